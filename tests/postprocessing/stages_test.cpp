// Each post-processing step on reviewed fixtures: fixtures/<case>/input is copied to a fresh
// output directory, the step runs (with fixtures/<case>/plan.json as the planned state where
// it needs one) and the directory must then equal fixtures/<case>/expected byte for byte, or
// stay equal to the input when the step fails. STOCKWRIGHT_UPDATE_FIXTURES=1 writes the
// results into expected/ for review.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/catalogue.h"
#include "generate/postprocessing/postprocessing.h"
#include "generate/postprocessing/yaml.h"
#include "hcl/hcl.h"
#include "hcl/value.h"
#include "peers/peers.h"
#include "schema/schema.h"
#include "tfexec/tfjson.h"

namespace postprocessing {
namespace {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;  // relative path -> bytes

fs::path fixtures() { return fs::path(POSTPROCESSING_FIXTURES); }

// Binary mode keeps line endings as they are for the byte comparisons. A file that cannot be
// opened reads as an empty string, so a missing output shows up as a mismatch and not as an
// exception.
std::string readBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeBytes(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement, and the
  // step that runs next sees the complete file.
  std::ofstream(p, std::ios::binary) << bytes;
}

// Keys are relative to the root, so trees from different directories compare directly. Directories
// themselves get no entry, and a root that does not exist gives an empty tree.
Tree readTree(const fs::path& root) {
  Tree tree;
  if (!fs::exists(root)) return tree;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) tree[fs::relative(e.path(), root).string()] = readBytes(e.path());
  return tree;
}

// Owns a fresh directory for one test. The destructor also runs when a failed ASSERT returns from
// the test early, so the directory is removed with its contents in that case too.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template must be a writable string.
    std::string tmpl = (fs::temp_directory_path() / "postprocessing-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The planned values of a plan document as the plan record holds them.
tfexec::Plan loadPlan(const fs::path& file) {
  tfexec::Plan plan;
  // Fixtures without a plan.json get a plan whose PlannedValues is unset; their steps either
  // ignore the plan or are meant to run without it.
  if (!fs::exists(file)) return plan;
  auto doc = nlohmann::json::parse(readBytes(file));
  // PlannedValues has to hold a value before resources can be added through it.
  plan.PlannedValues.emplace();
  // On the non-const document a missing key yields null, and looping over null does nothing, so a
  // plan without resources loads as an empty list. Inside the loop r is const, where a missing key
  // is not allowed: each resource must have type, name and values. Resources of child modules are
  // not read.
  for (const auto& r : doc["planned_values"]["root_module"]["resources"]) {
    tfexec::StateResource res;
    res.Type = r["type"];
    res.Name = r["name"];
    res.AttributeValues = r["values"];
    plan.PlannedValues->RootModule.Resources.push_back(std::move(res));
  }
  return plan;
}

// Builds a catalogue entry that has a legacy schema. The pair of each attribute is (sensitive,
// required), and optional is set as the opposite of required, so exactly one of the two holds.
std::shared_ptr<common::Resource> legacyResource(std::string name,
                                                 std::map<std::string, std::pair<bool, bool>> attrs) {
  auto r = std::make_shared<common::Resource>();
  r->Name = std::move(name);
  r->Schema = std::make_shared<schema::Resource>();
  for (auto& [attr, flags] : attrs) {
    auto s = std::make_shared<schema::Schema>();
    s->Sensitive = flags.first;
    s->Required = flags.second;
    s->Optional = !flags.second;
    r->Schema->Schema[attr] = s;
  }
  return r;
}

// The user resource mixes the flags: password is sensitive and required, login only required,
// email sensitive but optional. The typed resource keeps its Schema unset, which is what makes the
// placeholder step log it as not using the legacy SDK.
std::vector<std::shared_ptr<common::Resource>> testCatalogue() {
  auto typed = std::make_shared<common::Resource>();
  typed->Name = "orvane_typed";
  return {
      legacyResource("orvane_user", {{"password", {true, true}}, {"login", {false, true}}, {"email", {true, false}}}),
      typed,
  };
}

using Run = std::function<core::Status(const fs::path& dir, const tfexec::Plan& plan)>;

// The name is both the fixture directory and the suffix of the test name, so it must be unique and
// consist of letters, digits and underscores.
struct Case {
  std::string name;
  Run run;
  std::string error{};  // a text the step's error holds; empty: the step succeeds
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a parameter would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Case> cases() {
  return {
      {"strip_defaults",
       [](const fs::path& d, const tfexec::Plan&) { return StripDefaults(d / "resources.tf", {{"org_id", true}}); }},
      {"strip_org_id_text",
       [](const fs::path& d, const tfexec::Plan&) {
         // The default is given as a text that includes its quotes, where the case before passes
         // the boolean true. The explicit std::string keeps the literal from being taken for a
         // pointer and converted to a boolean.
         return StripDefaults(d / "resources.tf", {{"org_id", std::string("\"1\"")}});
       }},
      {"placeholders",
       [](const fs::path& d, const tfexec::Plan&) {
         auto catalogue = testCatalogue();
         return ReplaceNullSensitiveAttributes(d / "resources.tf", catalogue);
       }},
      {"redact", [](const fs::path& d, const tfexec::Plan&) { return RedactCredentials(d); }},
      {"syntax_error", [](const fs::path& d, const tfexec::Plan&) { return StripDefaults(d / "resources.tf"); },
       "resources.tf:2"},
      {"dashboards",
       [](const fs::path& d, const tfexec::Plan&) -> core::Status {
         // The two files run one after the other in the same directory, so the files directory
         // already exists when the stack's dashboards are written. An error of the first is
         // returned before the second is touched.
         if (auto st = AbstractDashboards(d / "resources.tf"); !st) return st;
         return AbstractDashboards(d / "stack-s1-resources.tf");
       }},
      {"dashboards_conflict",
       [](const fs::path& d, const tfexec::Plan&) { return AbstractDashboards(d / "resources.tf"); },
       "already exists with other content"},
      {"dashboards_not_object",
       [](const fs::path& d, const tfexec::Plan&) { return AbstractDashboards(d / "resources.tf"); },
       "config_json: cannot decode an array into an object"},
      {"dashboards_number_overflow",
       [](const fs::path& d, const tfexec::Plan&) { return AbstractDashboards(d / "resources.tf"); },
       "config_json: invalid JSON"},
      {"wrap_json", [](const fs::path& d, const tfexec::Plan&) { return WrapJSONFieldsInFunction(d / "resources.tf"); }},
      {"references",
       [](const fs::path& d, const tfexec::Plan& plan) {
         // An extra rule has the form of the built-in ones, with * standing in place of a resource
         // type.
         std::vector<std::string> extra{"*.org_id=orvane_organization.id"};
         return ReplaceReferences(d / "resources.tf", plan, extra);
       }},
      {"references_same_org",
       [](const fs::path& d, const tfexec::Plan& plan) { return ReplaceReferences(d / "resources.tf", plan); }},
      // Under a token the answers' organisation ids and the identifiers' 0 are one organisation.
      {"references_one_org",
       [](const fs::path& d, const tfexec::Plan& plan) {
         // The empty braces pass no extra rules; they are needed only to reach the last argument.
         return ReplaceReferences(d / "resources.tf", plan, {}, Organisations::kOne);
       }},
      // Integers past 2^53 name the target with exactly their value, or none.
      {"references_big_integers",
       [](const fs::path& d, const tfexec::Plan& plan) { return ReplaceReferences(d / "resources.tf", plan); }},
      {"references_missing_plan",
       [](const fs::path& d, const tfexec::Plan& plan) { return ReplaceReferences(d / "resources.tf", plan); },
       "resource orvane_dashboard._abc not found in planned state"},
      {"crossplane", [](const fs::path& d, const tfexec::Plan& plan) { return ConvertToCrossplane(d, plan); }},
  };
}

class PostprocessingStages : public ::testing::TestWithParam<Case> {};

// Runs one step on a copy of its input, so the fixture itself is never changed. A case with an
// error text must fail and leave the copy as it was; the others must succeed and produce exactly
// the expected files.
TEST_P(PostprocessingStages, MatchesTheReviewedFixture) {
  const Case& c = GetParam();
  const fs::path dir = fixtures() / c.name;
  TempDir out;
  fs::copy(dir / "input", out.path(), fs::copy_options::recursive);
  // The plan is read from the fixture and not copied to the output, so it does not appear in the
  // compared tree.
  tfexec::Plan plan = loadPlan(dir / "plan.json");

  auto st = c.run(out.path(), plan);
  // The tree is read before the status is looked at, because both branches below compare what the
  // step left behind.
  Tree actual = readTree(out.path());
  if (!c.error.empty()) {
    ASSERT_FALSE(st.has_value()) << "the step should fail";
    // Only a part of the message is compared, since the full text may contain the random name of
    // the temporary directory.
    EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
    EXPECT_EQ(actual, readTree(dir / "input")) << "a failing step must leave its files unchanged";
    return;
  }
  ASSERT_TRUE(st.has_value()) << st.error().message();
  if (std::getenv("STOCKWRIGHT_UPDATE_FIXTURES")) {
    // The old directory goes first, so files the step no longer writes do not linger among the
    // expected ones. The comparison below then runs against what was just written. Cases that
    // should fail have returned above and never get an expected directory.
    fs::remove_all(dir / "expected");
    for (const auto& [rel, bytes] : actual) writeBytes(dir / "expected" / rel, bytes);
  }
  Tree expected = readTree(dir / "expected");
  // Equal sizes together with the loop below, which finds each expected file in the output, rule
  // out extra files as well as missing ones.
  ASSERT_EQ(actual.size(), expected.size());
  for (const auto& [rel, bytes] : expected) {
    // Checked before the lookup, because operator[] would insert an empty entry for a missing path
    // and hide the real reason.
    ASSERT_TRUE(actual.contains(rel)) << rel;
    EXPECT_EQ(actual[rel], bytes) << rel;
  }
}

// Naming by case allows a single fixture to be selected, for example
// Fixtures/PostprocessingStages.MatchesTheReviewedFixture/redact.
INSTANTIATE_TEST_SUITE_P(Fixtures, PostprocessingStages, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// ---- the frame ------------------------------------------------------------------------------

TEST(PostprocessingFrame, UnchangedFileIsNotRewritten) {
  TempDir out;
  const fs::path file = out.path() / "resources.tf";
  // The text is already formatted and has neither a null attribute nor a credential, so both steps
  // below have nothing to change.
  writeBytes(file, "resource \"orvane_folder\" \"_f\" {\n  title = \"F\"\n}\n");
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  ASSERT_TRUE(StripDefaults(file).has_value());
  ASSERT_TRUE(RedactCredentials(out.path()).has_value());
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  // The inode changes when a file is replaced by renaming a new one over it, the modification time
  // when it is written in place; checking both covers either way of rewriting.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

TEST(PostprocessingFrame, RewriteKeepsTheFileMode) {
  TempDir out;
  const fs::path file = out.path() / "resources.tf";
  // The null org_id gives StripDefaults something to remove, so the file really is rewritten and
  // the mode check means something.
  writeBytes(file, "resource \"orvane_folder\" \"_f\" {\n  org_id = null\n  title  = \"F\"\n}\n");
  // 0640 is neither the usual 0644 of a new file nor the 0600 of a temporary one, so a mode that
  // was not carried over would show.
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  ASSERT_TRUE(StripDefaults(file).has_value());
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits in the comparison.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(readBytes(file).find("org_id"), std::string::npos);
  EXPECT_EQ(readTree(out.path()).size(), 1u) << "no temporary file stays behind";
}

TEST(PostprocessingFrame, FailingStepWritesNothing) {
  TempDir out;
  const fs::path file = out.path() / "resources.tf";
  const std::string text = "resource \"orvane_folder\" \"_f\" {\n  org_id = null\n}\n";
  writeBytes(file, text);
  auto st = postprocessFile(file, [](hcl::File& f) -> core::Status {
    // The parsed file is changed before the failure is returned. If the frame saved it regardless
    // of the status, the org_id line would be gone from disk.
    f.body().blocks().front()->body().removeAttribute("org_id");
    return core::Failf("step failed");
  });
  ASSERT_FALSE(st.has_value());
  // The message is compared in full: the frame passes the step's error on without adding to it.
  EXPECT_EQ(st.error().message(), "step failed");
  EXPECT_EQ(readBytes(file), text);
}

TEST(PostprocessingFrame, MissingFileFails) {
  TempDir out;
  EXPECT_FALSE(ReadHCLFile(out.path() / "absent.tf").has_value());
  EXPECT_FALSE(StripDefaults(out.path() / "absent.tf").has_value());
}

TEST(PostprocessingPlaceholders, TypedModelResourceIsLoggedPerBlock) {
  TempDir out;
  const fs::path file = out.path() / "resources.tf";
  // Two blocks of the same type, so that a message logged once per type would be told apart from
  // one logged per block.
  writeBytes(file, "resource \"orvane_typed\" \"_a\" {\n  password = null\n}\n\n"
                   "resource \"orvane_typed\" \"_b\" {\n  password = null\n}\n");
  auto catalogue = testCatalogue();
  ::testing::internal::CaptureStderr();
  auto st = ReplaceNullSensitiveAttributes(file, catalogue);
  // Capturing ends here, before any assertion can return, so that stderr is not left redirected
  // for the tests that follow.
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(st.has_value());
  std::size_t lines = 0;
  // Each search starts one character past the previous match; without the ++p the same line would
  // be found forever.
  for (std::size_t p = 0; (p = log.find("resource orvane_typed doesn't use the legacy SDK\n", p)) != std::string::npos; ++p)
    ++lines;
  EXPECT_EQ(lines, 2u) << log;
}

TEST(PostprocessingRedaction, StopsAtTheFirstFailingFile) {
  TempDir out;
  const std::string provider = "provider \"orvane\" {\n  auth = \"secret\"\n}\n";
  writeBytes(out.path() / "a-provider.tf", provider);
  // The block is never closed, so this file cannot be parsed. It sits between the other two by
  // name, which shows the order of work: the first file keeps its redaction, the last is not
  // reached, and nothing is rolled back.
  writeBytes(out.path() / "b.tf", "provider \"orvane\" {\n");
  writeBytes(out.path() / "c-provider.tf", provider);
  auto st = RedactCredentials(out.path());
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("b.tf"), std::string::npos) << st.error().message();
  EXPECT_EQ(readBytes(out.path() / "a-provider.tf"), "provider \"orvane\" {\n  auth = \"REDACTED\"\n}\n");
  EXPECT_EQ(readBytes(out.path() / "c-provider.tf"), provider);
}

// attributeToMap has three outcomes: an error, success with nothing in it, and an object. Nothing
// is the answer for expressions that are not a quoted string, such as a reference, a number, a
// heredoc or a jsonencode call, and for the JSON text null. Template escapes are undone before the
// JSON is read, so 100%%{y} arrives as 100%{y}, while a string with a real interpolation is an
// error.
TEST(PostprocessingJSONAttributes, OnlyQuotedJSONObjectsAreRead) {
  struct Case {
    const char* expr;
    const char* object;  // the object's compact JSON; "" nothing; null an error
    const char* error = nullptr;  // the error, when it is a value of another kind
  } cases[] = {
      {R"("{\"b\":[1,2.5],\"a\":\"$${x}\"}")", R"({"a":"${x}","b":[1.0,2.5]})"},
      {R"("{\"p\":\"100%%{y}\"}")", R"({"p":"100%{y}"})"},
      {R"("null")", ""},
      {R"(jsonencode({ a = 1 }))", ""},
      {R"(orvane_folder._f.uid)", ""},
      {R"(5)", ""},
      {"<<EOT\n{}\nEOT", ""},
      {R"("[1,2]")", nullptr, "a: cannot decode an array into an object"},
      {R"("5")", nullptr, "a: cannot decode a number into an object"},
      {R"("2.5")", nullptr, "a: cannot decode a number into an object"},
      {R"("18446744073709551615")", nullptr, "a: cannot decode a number into an object"},
      {R"("\"text\"")", nullptr, "a: cannot decode a text into an object"},
      {R"("true")", nullptr, "a: cannot decode a boolean into an object"},
      {R"("not json")", nullptr},
      {R"("{}${var.x}")", nullptr},
  };
  for (const auto& c : cases) {
    // The added newline ends the attribute, and for the heredoc case it also ends the line of the
    // closing marker.
    auto file = hcl::parseFile(std::string("a = ") + c.expr + "\n", "t.tf");
    ASSERT_TRUE(file.has_value()) << c.expr << ": " << file.error().message();
    const hcl::Attribute& attr = *file->body().attribute("a");
    auto got = attributeToMap(attr);
    if (!c.object) {
      ASSERT_FALSE(got.has_value()) << c.expr;
      if (c.error) {
        EXPECT_EQ(got.error().message(), c.error);
        // attributeToJSON has to refuse the same values with the same words, as either function
        // may be the one that reports them.
        auto text = attributeToJSON(attr);
        ASSERT_FALSE(text.has_value()) << c.expr;
        EXPECT_EQ(text.error().message(), c.error);
      }
    } else if (!*c.object) {
      ASSERT_TRUE(got.has_value()) << c.expr << ": " << got.error().message();
      // Success with an empty inner optional, which callers must tell apart from an error.
      EXPECT_FALSE(got->has_value()) << c.expr;
    } else {
      ASSERT_TRUE(got.has_value() && got->has_value()) << c.expr;
      // JSON numbers compare by value across integer and floating types, so the 1.0 in the
      // expected text also matches a stored integer 1.
      EXPECT_EQ(**got, nlohmann::json::parse(c.object)) << c.expr;
    }
  }
}

// The dashboard file text is the model's tab-indented JSON as EncodeJSON writes the decoded
// object: keys sorted, the last of equal keys kept, 64-bit integers exact and other numbers as
// doubles, strings escaped alike; what is not an object fails with the same message.
TEST(PostprocessingJSONAttributes, ModelTextMatchesTheEncodedObject) {
  // No expected texts are listed because the two ways check each other. The first cases have
  // unsorted or repeated keys, later ones arrive sorted. The rest probe refusals: lone surrogates,
  // bytes that are not UTF-8 (a stray 0xff and an overlong slash), a leading zero, a trailing
  // comma and a cut-off word. 1e400 is beyond the range of a double, 1e-400 below it.
  const char* cases[] = {
      R"({"b":[1,2.5,-0,1e300,18446744073709551615,123456789012345678901234],"a":"$${x}","c":{}})",
      R"({"k":1,"k":{"z":[],"a":[{"y":null,"x":true}]},"j":false})",
      R"({"s":"tab\t nl\n \u00e9 \u2028 <&> \"q\" \\ \u0001","\u00e9":1,"E":2,"e":3})",
      R"({"deep":[[[{"a":[[]]}]]],"n":0.000001,"m":1e-7,"p":1e21})",
      R"({})",
      R"("text")",
      R"([1,{"a":2}])",
      R"(5)",
      R"(true)",
      R"({"a":1} trailing)",
      R"({"a":)",
      R"({"a":"\ud800"})",
      // Keys already in order, as key-sorting encoders write them.
      R"({"a":[1,2.5,-0,-0.0,1e300,1E2,0.1,9223372036854775808,-9223372036854775809,1e-5],"b":"$${x}","c":{},"d":[]})",
      R"( { "a" : "\ud83d\ude00 \u00e9 \u00E9 é \/ \b\f\r" , "b" : { "x" : null , "y" : [ true , false ] } } )",
      R"({"E":{"a":{"b":{"c":[{"d":1},{"d":2}]}}},"e":"\u2028<&>","\u00e9":"\"q\" \\"})",
      R"({"a":1e-400,"b":1e400})",
      R"({"z":[9007199254740993,-9007199254740993,-9223372036854775808,18446744073709551616],"a":-0})",
      R"({"a":1,"b":2,"b":3})",
      R"({"b":1,"a":{"y":1,"x":2}})",
      R"({"a":"x\ud800y"})",
      R"({"a":"\udc00"})",
      "{\"a\":\"\xff\"}",
      "{\"a\":\"\xe0\x80\xaf\"}",
      R"({"a":01})",
      R"({"a":1,})",
      R"({"a":tru})",
      R"({"a":-})",
  };
  for (const char* model : cases) {
    SCOPED_TRACE(model);
    // quoteString turns the model into an HCL string literal, so its quotes and backslashes reach
    // the JSON reader unchanged.
    auto file = hcl::parseFile("config_json = " + hcl::quoteString(model) + "\n", "t.tf");
    ASSERT_TRUE(file.has_value()) << file.error().message();
    const hcl::Attribute& attr = *file->body().attribute("config_json");
    auto object = attributeToMap(attr);
    auto text = attributeToJSON(attr);
    // Both ways must agree on success before their results are compared; the error text is read
    // only when there is one.
    ASSERT_EQ(object.has_value(), text.has_value()) << (text ? "" : text.error().message());
    if (!object) {
      EXPECT_EQ(text.error().message(), object.error().message());
      continue;
    }
    ASSERT_EQ(object->has_value(), text->has_value());
    // Neither side found an object here, so there is no text to compare.
    if (!*object) continue;
    auto encoded = EncodeJSON(**object, "\t");
    ASSERT_TRUE(encoded);
    EXPECT_EQ(**text, *encoded);
  }
}

// A number of a JSON attribute as the wrapping step writes it in jsonencode and as the
// dashboard file holds it (through both of its writers: keys already sorted and not). Integers
// of 64 bits keep every digit; every other number is written from its double.
TEST(PostprocessingJSONAttributes, NumbersInJsonencodeAndDashboardFiles) {
  // The same number is written differently in the two places. In jsonencode it is spelled out
  // without an exponent, so 1.5e-7 becomes 0.00000015, while the dashboard file keeps the short
  // form. -9223372036854775809 is one below the smallest 64-bit integer, so it goes through a
  // double and comes out ending in 808. -0 loses its sign in both.
  struct Case {
    std::string json, hcl, file;
  } cases[] = {
      {"9007199254740993", "9007199254740993", "9007199254740993"},
      {"-9007199254740993", "-9007199254740993", "-9007199254740993"},
      {"9223372036854775807", "9223372036854775807", "9223372036854775807"},
      {"9223372036854775808", "9223372036854775808", "9223372036854775808"},
      {"18446744073709551615", "18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808", "-9223372036854775808"},
      {"42", "42", "42"},
      {"-0", "0", "0"},
      // Past 64 bits, and everything written with a fraction or an exponent, is a double.
      {"18446744073709551616", "18446744073709551616", "18446744073709551616"},
      {"-9223372036854775809", "-9223372036854775808", "-9223372036854775808"},
      {"9007199254740993.0", "9007199254740992", "9007199254740992"},
      {"1e15", "1000000000000000", "1000000000000000"},
      {"0.5", "0.5", "0.5"},
      {"-2.25", "-2.25", "-2.25"},
      {"1.5e-7", "0.00000015", "1.5e-7"},
      {"1e21", "1000000000000000000000", "1e+21"},
      // The double's exact decimal expansion.
      {"1e300",
       "1000000000000000052504760255204420248704468581108159154915854115511802457988908195786371375080447864"
       "0437044438328838781769425232353604305756447921847867069828483872009265758037378302337947880900593689"
       "5323497079994508111903896764088007465274278014249457925878882005684283811566947219638686545940054016"
       "0",
       "1e+300"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const std::string sorted = R"({"n":)" + c.json + "}";
    // Here z comes before n, so this text cannot take the path for keys that are already sorted.
    const std::string unsorted = R"({"z":[)" + c.json + R"(],"n":)" + c.json + "}";
    auto file = hcl::parseFile(
        "r {\n  a = " + hcl::quoteString(sorted) + "\n  b = " + hcl::quoteString(unsorted) + "\n}\n", "t.tf");
    ASSERT_TRUE(file.has_value()) << file.error().message();
    hcl::Body& body = file->body().blocks().front()->body();
    // The dashboard text is read before the wrapping step runs, because that step turns the quoted
    // strings into jsonencode calls, from which attributeToJSON would get nothing.
    for (const char* name : {"a", "b"}) {
      auto text = attributeToJSON(*body.attribute(name));
      ASSERT_TRUE(text && *text) << name;
      // The file has n before z in both cases. Attribute a ends after n, attribute b goes on with
      // the list, one more tab deep.
      const std::string want = std::string("{\n\t\"n\": ") + c.file +
                               (*name == 'a' ? "\n}" : std::string(",\n\t\"z\": [\n\t\t") + c.file + "\n\t]\n}");
      EXPECT_EQ(**text, want) << name;
    }
    ASSERT_TRUE(WrapJSONFieldsStep()(*file));
    // body refers into the parsed file, so it shows the expressions the step has just put in.
    // exprText includes the space after the equals sign.
    EXPECT_EQ(body.attribute("a")->exprText(), std::string(" jsonencode({\n  n = ") + c.hcl + "\n})");
    EXPECT_EQ(body.attribute("b")->exprText(),
              std::string(" jsonencode({\n  n = ") + c.hcl + "\n  z = [" + c.hcl + "]\n})");
  }
}

// Each JSON kind maps to its HCL counterpart, and a null stays as a member instead of being
// dropped. The one fixed text under u becomes an unknown value, whereas x stays a string.
TEST(PostprocessingJSONAttributes, ConfigValuesBecomeHCLValues) {
  auto v = hcl2ValueFromConfigValue(nlohmann::json::parse(
      R"({"n":1,"s":"x","b":true,"z":null,"l":[1,"two"],"u":"74D93920-ED26-11E3-AC10-0800200C9A66"})"));
  ASSERT_EQ(v.kind(), hcl::Value::Kind::Object);
  const auto& m = v.members();
  EXPECT_EQ(m.at("n").kind(), hcl::Value::Kind::Number);
  EXPECT_EQ(m.at("n").asNumber(), 1.0);
  EXPECT_EQ(m.at("s").asString(), "x");
  EXPECT_TRUE(m.at("b").asBool());
  EXPECT_TRUE(m.at("z").isNull());
  ASSERT_EQ(m.at("l").elements().size(), 2u);
  EXPECT_EQ(m.at("l").elements()[1].asString(), "two");
  EXPECT_TRUE(m.at("u").isUnknown());
  // The object itself is known, so this holds only because the search goes into its members.
  EXPECT_TRUE(v.containsUnknown());
}

TEST(PostprocessingDashboards, FilesAreOwnerOnlyInAnExistingDirectory) {
  TempDir out;
  fs::copy(fixtures() / "dashboards" / "input", out.path(), fs::copy_options::recursive);
  ASSERT_TRUE(AbstractDashboards(out.path() / "resources.tf").has_value());
  struct stat dir {}, file {};
  ASSERT_EQ(::stat((out.path() / "files").c_str(), &dir), 0);
  ASSERT_EQ(::stat((out.path() / "files" / "_abc.json").c_str(), &file), 0);
  // Only the permission bits are compared; group and others must have none of them.
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  // A second run over the same file finds its own dashboard files and succeeds.
  ASSERT_TRUE(AbstractDashboards(out.path() / "stack-s1-resources.tf").has_value());
  EXPECT_TRUE(fs::exists(out.path() / "files" / "s1_home.json"));
}

TEST(PostprocessingDashboards, NoDashboardNoFilesDirectory) {
  TempDir out;
  // The attribute has the right name but belongs to a folder, so the block type decides what is
  // taken out. With nothing to write, the files directory must not be created either.
  writeBytes(out.path() / "resources.tf", "resource \"orvane_folder\" \"_f\" {\n  config_json = \"{}\"\n}\n");
  ASSERT_TRUE(AbstractDashboards(out.path() / "resources.tf").has_value());
  EXPECT_FALSE(fs::exists(out.path() / "files"));
}

// "e" with a combining acute accent in the generated strings comes out as the one composed
// character, in the texts inside jsonencode and in a dashboard's file name and its reference.
TEST(PostprocessingJSON, TextsAreWrittenInNormalisationFormC) {
  TempDir out;
  const fs::path file = out.path() / "resources.tf";
  // The accents are separate combining characters in a text, in a key, in a list entry and in a
  // block label, so each of these places is checked for composition.
  writeBytes(file,
             "resource \"orvane_contact_point\" \"_cp\" {\n"
             "  settings = \"{\\\"name\\\":\\\"cafe\u0301\\\",\\\"cafe\u0301\\\":[\\\"cre\u0300me\\\"]}\"\n"
             "}\n\n"
             "resource \"orvane_dashboard\" \"_cafe\u0301\" {\n"
             "  config_json = \"{\\\"title\\\":\\\"T\\\"}\"\n"
             "}\n");
  // Dashboards have to be taken out first. Wrapping would turn config_json into a jsonencode call,
  // which no longer counts as quoted JSON.
  ASSERT_TRUE(AbstractDashboards(file).has_value());
  ASSERT_TRUE(WrapJSONFieldsInFunction(file).has_value());
  const std::string text = readBytes(file);
  // The composed key is quoted while name stays bare. The equals signs line up by characters and
  // not bytes: the quoted key is six characters wide but seven bytes long, and name gets three
  // spaces to match.
  EXPECT_NE(text.find("  settings = jsonencode({\n    \"caf\u00e9\" = [\"cr\u00e8me\"]\n    name   = \"caf\u00e9\"\n  })\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("config_json = file(\"${path.module}/files/_caf\u00e9.json\")"), std::string::npos) << text;
  EXPECT_EQ(readBytes(out.path() / "files" / "_caf\u00e9.json"), "{\n\t\"title\": \"T\"\n}");
}

// The loop looks at the top level only. That is enough, because a directory left behind would
// itself fail the check for a regular file.
TEST(PostprocessingCrossplane, EveryOtherEntryIsRemoved) {
  TempDir out;
  fs::copy(fixtures() / "crossplane" / "input", out.path(), fs::copy_options::recursive);
  ASSERT_TRUE(ConvertToCrossplane(out.path(), loadPlan(fixtures() / "crossplane" / "plan.json")).has_value());
  for (const auto& e : fs::directory_iterator(out.path())) {
    EXPECT_TRUE(e.is_regular_file()) << e.path();
    EXPECT_EQ(e.path().extension(), ".yaml") << e.path();
  }
}

// A managed-resource manifest carries the generated configuration's values, sensitive ones
// in clear, so it is as private as the configuration; the provider configuration holds none.
TEST(PostprocessingCrossplane, ResourceManifestsArePrivate) {
  TempDir out;
  writeBytes(out.path() / "resources.tf",
             "resource \"orvane_contact_point\" \"_cp\" {\n  name = \"cp\"\n  password = \"hunter2\"\n}\n");
  ::chmod((out.path() / "resources.tf").c_str(), 0600);
  // The loaded plan comes with PlannedValues set; its resources are cleared so that only the one
  // built here is converted.
  auto plan = loadPlan(fixtures() / "crossplane" / "plan.json");
  plan.PlannedValues->RootModule.Resources.clear();
  tfexec::StateResource r;
  r.Type = "orvane_contact_point";
  r.Name = "_cp";
  r.AttributeValues = {{"id", "cp"}, {"name", "cp"}, {"password", "hunter2"}};
  plan.PlannedValues->RootModule.Resources.push_back(r);
  // With this mask a file created in the ordinary way gets 0644, whatever the environment's own
  // mask is. The 0600 of the manifest must then be the converter's doing.
  const mode_t mask = ::umask(022);
  // The result is stored and not asserted at once, so the old mask is restored before a failure
  // can leave the test.
  const bool converted = ConvertToCrossplane(out.path(), plan).has_value();
  ::umask(mask);
  ASSERT_TRUE(converted);
  auto mode = [](const fs::path& p) {
    struct stat sb {};
    // A file that does not exist gives 0, which matches neither of the expected modes.
    return ::stat(p.c_str(), &sb) == 0 ? sb.st_mode & 07777 : 0u;
  };
  const fs::path manifest = out.path() / "contact-point-cp.yaml";
  // Makes sure the password really is in the manifest; otherwise the check of its mode would prove
  // little.
  ASSERT_NE(readBytes(manifest).find("hunter2"), std::string::npos) << readBytes(manifest);
  EXPECT_EQ(mode(manifest), 0600u);
  EXPECT_EQ(mode(out.path() / "provider.yaml"), 0644u);
}

// Resources whose manifests would share a document or a file all get one: the first keeps
// the name, later ones a suffix in resource order that no other resource's name has.
TEST(PostprocessingCrossplane, ManifestsThatWouldShareANameGetDistinctOnes) {
  // _a_b turns into a-b, which is taken, and a-b-2 is what _a_b_2 turns into by itself, so it
  // becomes a-b-3. A folder named permission-x and a folder permission named x would both be
  // written to folder-permission-x.yaml; the later one gets -2 in its file and in its document
  // name. A dashboard may share the name a-b with a folder, since both its kind and its file
  // differ.
  struct Resource {
    const char* type;
    const char* name;
    const char* file;      // the manifest it gets
    const char* document;  // its metadata.name
  } resources[] = {
      {"orvane_folder", "_a-b", "folder-a-b.yaml", "a-b"},
      {"orvane_folder", "_a_b", "folder-a-b-3.yaml", "a-b-3"},  // "a-b-2" is the next one's own
      {"orvane_folder", "_a_b_2", "folder-a-b-2.yaml", "a-b-2"},
      {"orvane_folder", "_permission_x", "folder-permission-x.yaml", "permission-x"},
      {"orvane_folder_permission", "_x", "folder-permission-x-2.yaml", "x-2"},  // same file, other kind
      {"orvane_dashboard", "_a_b", "dashboard-a-b.yaml", "a-b"},  // same document name, other kind
  };
  TempDir out;
  std::string tf;
  auto plan = loadPlan(fixtures() / "crossplane" / "plan.json");
  plan.PlannedValues->RootModule.Resources.clear();
  for (const auto& res : resources) {
    tf += fmt::format("resource \"{}\" \"{}\" {{\n  title = \"{}\"\n}}\n\n", res.type, res.name, res.name);
    tfexec::StateResource r;
    r.Type = res.type;
    r.Name = res.name;
    // The id contains the resource's own name, so the external-name line proves that a manifest
    // belongs to the resource it is listed for.
    r.AttributeValues = {{"id", std::string("id") + res.name}, {"title", res.name}};
    plan.PlannedValues->RootModule.Resources.push_back(r);
  }
  writeBytes(out.path() / "resources.tf", tf);
  // The second run starts with the manifests of the first still in the directory; they must
  // neither push the names further nor add to the number of files.
  for (int run = 0; run < 2; ++run) {  // the same names every time
    ASSERT_TRUE(ConvertToCrossplane(out.path(), plan).has_value());
    Tree files = readTree(out.path());
    // One manifest per resource plus provider.yaml, seven files in all. This also shows that
    // resources.tf is gone.
    EXPECT_EQ(files.size(), std::size(resources) + 1);
    EXPECT_TRUE(files.contains("provider.yaml"));
    for (const auto& res : resources) {
      // A missing file gives an empty string here, so the searches below fail and name it.
      const std::string& manifest = files[res.file];
      // The line breaks on both sides pin the whole line; without the last one a-b would also be
      // found in a-b-2.
      EXPECT_NE(manifest.find(fmt::format("\n  name: {}\n", res.document)), std::string::npos) << res.file << manifest;
      EXPECT_NE(manifest.find(fmt::format("external-name: id{}\n", res.name)), std::string::npos) << manifest;
      EXPECT_NE(manifest.find(fmt::format("title: {}\n", res.name)), std::string::npos) << manifest;
    }
    // The conversion removes resources.tf, so it has to be written again for the next run.
    writeBytes(out.path() / "resources.tf", tf);
  }
}

// ---- independent readers judge the reviewed outputs -------------------------------------------

// The command that runs check_peers.js, or empty when the peers are not installed.
std::string peerCommand() {
  const fs::path peers = fs::path(POSTPROCESSING_SOURCE) / ".." / "peers" / "node_modules";
  // Both packages are needed, one to read HCL and one to read YAML, so having only one counts as
  // not installed.
  if (!fs::exists(peers / "@cdktf" / "hcl2json") || !fs::exists(peers / "js-yaml")) return {};
  // NODE_PATH lets the script load the packages although they are not in a directory above it. The
  // quotes keep paths with spaces in one piece.
  return "NODE_PATH='" + peers.string() + "' node '" +
         (fs::path(POSTPROCESSING_SOURCE) / "check_peers.js").string() + "'";
}

TEST(PostprocessingPeers, ExpectedFilesAreAcceptedByHCL2JSONAndJSYAML) {
  std::string cmd = peerCommand();
  if (cmd.empty()) PEERS_MISSING("tests/peers/node_modules missing (run npm ci in tests/peers)");
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(fixtures())) {
    // Only expected outputs are judged; inputs may be broken on purpose, as for the syntax error
    // case.
    if (!e.is_regular_file() || e.path().string().find("/expected/") == std::string::npos) continue;
    auto ext = e.path().extension();
    if (ext != ".tf" && ext != ".yaml") continue;
    cmd += " '" + e.path().string() + "'";
    ++files;
  }
  // Without any file the script would have nothing to refuse and could succeed without checking
  // anything.
  ASSERT_GT(files, 0u);
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

TEST(PostprocessingPeers, YAMLReadsBackTheSameTexts) {
  std::string cmd = peerCommand();
  if (cmd.empty()) PEERS_MISSING("tests/peers/node_modules missing (run npm ci in tests/peers)");
  nlohmann::json texts = nlohmann::json::array();
  // Each text is one a YAML reader could change if it were written carelessly: words and numbers
  // that look like other types (1:20 is a base-60 number to older readers), texts starting with an
  // indicator, spaces at either end, line breaks in different places, and control characters up to
  // U+009F.
  for (const char* s : {"", "true", "True", "yes", "No", "off", "null", "~", "1", "-1", "1.5", "1e3", "1e+06",
                        ".5", "0x1F", "0o17", "017", "1:20", "2024-01-02", "2024-01-02T10:00:00Z", ".inf",
                        "-.inf", ".NaN", "a: b", "a #b", "#c", "- x", "-x", "? q", ": q", "[a]", "{a}", "*ref",
                        "&anc", "!tag", "|lit", ">fold", "'q'", "\"dq\"", "%p", "@at", "`bt", " lead", "trail ",
                        "tab\there", "multi\nline", "multi\nline\n", "multi\n\n", "\ttab\nx", "  sp\nx",
                        "ctl\x01", "uni \xC3\xA9 \xE2\x9C\x93", "sep\xE2\x80\xA8x", "a:b", "http://h:1/y?z=1#f",
                        "=", "<<", "x,y", "-", "--- doc", "...", "a\r\nb", "trailing\n  ", "c1 \xC2\x80\xC2\x9F",
                        "c1\n\xC2\x9F"})
    texts.push_back(s);
  // Keys go through the same quoting as values, so the empty key and keys that look like a number
  // or a boolean are here too. The empty object and list are spelled out because a bare pair of
  // braces would not say which is meant.
  nlohmann::json doc = {{"texts", texts},
                        {"as keys", {{"a: b", 1}, {"", 2}, {"#k", 3}, {"1", 4}, {"true", 5}, {"x y", 6}}},
                        {"numbers", {0, 1, -2.5, 1e6, 1234567, 1e-5, 0.0001, 1e21}},
                        {"nested", {{"list", {nlohmann::json::object(), nlohmann::json::array(), nullptr, true,
                                              {{"k", {1, {2, 3}}}}}}}}};
  TempDir out;
  // Both files are written from the same value, so the JSON file serves as the reference for what
  // the YAML must mean.
  writeBytes(out.path() / "doc.yaml", *core::WriteYAML(*yaml::FromJSON(doc), yaml::kManifestStyle));
  writeBytes(out.path() / "doc.json", doc.dump());
  cmd += " --same '" + (out.path() / "doc.yaml").string() + "' '" + (out.path() / "doc.json").string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << readBytes(out.path() / "doc.yaml");
}

}  // namespace
}  // namespace postprocessing
