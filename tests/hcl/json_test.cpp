/*
 * Checks the conversion of parsed HCL to JSON, both as a value tree and as text written directly,
 * against fixed expectations and against a Node converter used as a peer. convert takes source
 * text through the strict parser to a JSON value, while peer runs the Node script once over a list
 * of files and gives an object keyed by file path. A test must therefore look up its result by the
 * same path string it passed in. Only the corpus test and the edited-file test need Node.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "core/limits.h"
#include "hcl/hcl.h"
#include "hcl/json.h"
#include "peers/peers.h"
#include "test_util.h"

namespace {

using nlohmann::json;

// A failed parse or conversion is recorded as a test failure and gives JSON null, so the caller's
// comparison still runs instead of reading an empty result.
json convert(const std::string& src) {
  auto f = hcl::parseFile(src, "x.tf");
  EXPECT_TRUE(f.has_value()) << f.error().message();
  if (!f) return nullptr;
  auto j = hcl::toJSON(f->body());
  EXPECT_TRUE(j.has_value());
  return j ? *j : json();
}

// Runs @cdktf/hcl2json on the files; nothing when node or the peers are not installed.
std::optional<json> peer(const std::vector<std::filesystem::path>& files) {
  auto modules = hcltest::sourceDir() / "tests" / "peers" / "node_modules" / "@cdktf" / "hcl2json";
  if (!std::filesystem::exists(modules)) return std::nullopt;
  // The quotes keep a path with spaces as one shell argument.
  std::string cmd = "node '" + (hcltest::sourceDir() / "tests" / "hcl" / "hcl2json.js").string() + "'";
  for (const auto& f : files) cmd += " '" + f.string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[65536];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // popen starts a shell, so a missing node shows up here as a non-zero exit status and not as a
  // null stream above. Output of a failed run is dropped before it reaches the parser.
  if (pclose(p) != 0) return std::nullopt;
  return json::parse(out);
}

TEST(JSON, CorpusEqualsHcl2json) {
  auto files = hcltest::corpusFiles();
  auto expected = peer(files);
  // expected is dereferenced below without another check, so this line has to leave the test.
  if (!expected) PEERS_MISSING("node or tests/peers/node_modules missing (run npm ci in tests/peers)");
  for (const auto& f : files) {
    const json& want = expected->at(f.string());
    // An entry with an "error" key is the peer's refusal of that file. A corpus file must not have
    // a top-level argument or block named error, or it would be taken for one.
    ASSERT_FALSE(want.contains("error")) << f << ": " << want.dump();
    EXPECT_EQ(convert(hcltest::readAll(f)), want) << f;
  }
}

TEST(JSON, EditedFilesEqualHcl2json) {
  // What the post-processing writes must convert as the peer converts it.
  auto src = hcltest::readAll(hcltest::corpusDir() / "generated_resources.tf");
  auto f = hcl::parseFile(src);
  ASSERT_TRUE(f.has_value());
  for (hcl::Block* b : f->body().blocks("resource")) {
    b->body().removeAttribute("folder");
    // The raw text replaces a value only where the block already has the attribute, whereas the
    // traversal below is set on each resource block. The raw text holds an escaped template and a
    // list, so the formatter has something to align and to keep.
    if (auto* a = b->body().attribute("config_json"))
      a->setRaw("jsonencode({\n  title = \"x $${y}\"\n  list  = [1, 2]\n})");
    b->body().setAttributeTraversal("org", hcl::traversal("orvane_organization", {"_1", "id"}));
  }
  hcltest::TempDir dir;
  auto path = dir.path / "edited.tf";
  // The edited tree is written out and read back, so both converters start from the same bytes.
  hcltest::writeAll(path, f->formatted());
  auto expected = peer({path});
  if (!expected) PEERS_MISSING("node or tests/peers/node_modules missing (run npm ci in tests/peers)");
  EXPECT_EQ(convert(hcltest::readAll(path)), expected->at(path.string()));
}

// An escaped template start keeps its doubled sign in the JSON, in quoted strings and heredocs
// alike. Otherwise "$${q}" and the live "${r}" in c could not be told apart by a reader of the
// JSON.
TEST(JSON, LiteralTemplateEscapesStay) {
  json j = convert("a = \"$${x} %%{y}\"\nb = <<EOT\n$${z}\nEOT\nc = \"p $${q} ${r}\"\n");
  EXPECT_EQ(j["a"], "$${x} %%{y}");
  EXPECT_EQ(j["b"], "$${z}\n");
  EXPECT_EQ(j["c"], "p $${q} ${r}");
}

// Labels become nested object keys and the bodies under them become arrays, so the two h blocks
// give [{"i": 1}, {"i": 2}] and an empty block gives [{}]. Expressions that are not literals are
// wrapped as "${...}", which makes d = var.x and f = "${var.x}" come out the same.
TEST(JSON, Shapes) {
  json j = convert(R"(resource "t" "n" {
  a = 1
  b = [true, null, "s"]
  c = { x = 1, "y-z" = var.v }
  d = var.x
  e = -2.5
  f = "${var.x}"
  g = upper("x")
  h {
    i = 1
  }
  h {
    i = 2
  }
}
resource "t" "m" {
}
terraform {
}
)");
  EXPECT_EQ(j, json::parse(R"({
    "resource": {"t": {
      "n": [{"a": 1, "b": [true, null, "s"], "c": {"x": 1, "y-z": "${var.v}"}, "d": "${var.x}",
             "e": -2.5, "f": "${var.x}", "g": "${upper(\"x\")}", "h": [{"i": 1}, {"i": 2}]}],
      "m": [{}]}},
    "terraform": [{}]
  })"));
}

// The JSON text is written from the source literals without decoding them where it can; it
// must say what the decoded value says.
TEST(JSON, TextOfLiteralsEqualsDumpOfValue) {
  const char* literals[] = {
      R"("")",
      R"("plain")",
      R"("q \" b \\ n \n r \r t \t")",
      R"("{\"expr\":\"rate(x{job=\\\"api\\\"}[5m])\",\"title\":\"D ✓\"}")",
      R"("<a> & <b>")",
      "\"tab\there\"",
      R"("\u00e9 \u003c \U0001F600 \u2028")",
      R"("\u0024{x} \u0025{y}")",
      R"("$${a} %%{b} \\$${c}")",
      R"("bad \q escape")",
      "\"invalid \xff\xc3 utf8\"",
      "\"\xe2\x80\xa8 line separator\"",
      R"("ends with \\")",
  };
  for (const char* lit : literals) {
    // Each literal is used as an attribute value, an object value and an argument name. A quoted
    // argument name is a syntax error, so the source goes through hcl::parse, which still hands
    // back the file, and not through parseFile, which would fail.
    std::string src = std::string("a = ") + lit + "\nb = { k = " + lit + " }\n" + lit + " = 1\n";
    hcl::ParseResult r = hcl::parse(src, "x.tf");
    auto j = hcl::toJSON(r.file.body());
    auto text = hcl::toJSONText(r.file.body());
    ASSERT_TRUE(j.has_value() && text.has_value()) << lit;
    EXPECT_EQ(*text, hcl::dumpJSON(*j)) << lit;
  }
}

TEST(JSON, DumpEscapesHtmlAndEndsWithNewline) {
  // The keys are given as b, a, c and expected as a, b, c, since the JSON object type keeps them
  // sorted.
  json j = {{"b", "<a & b>"}, {"a", json::array({1, 2})}, {"c", json::object()}};
  EXPECT_EQ(hcl::dumpJSON(j),
            "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": \"\\u003ca \\u0026 b\\u003e\",\n  \"c\": {}\n}\n");
}

// With a limit of 1000, 999 nested blocks plus the file just fit. So do 999 labels: one for the
// file, one for the block and 998 for the labels past the first. One more label makes 1001.
TEST(JSON, ConversionStopsAtTheNestingLimit) {
  auto nestedBlocks = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "b {\n";
    for (int i = 0; i < n; ++i) s += "}\n";
    return s;
  };
  auto labels = [](int n) {
    std::string s = "b";
    for (int i = 0; i < n; ++i) s += " \"x\"";
    return s + " {}\n";
  };
  // The file, each block and each label past a block's first are one level.
  struct Case {
    std::string name, src;
    bool fits;
  } cases[] = {
      {"blocks at the limit", nestedBlocks(999), true},
      {"labels at the limit", labels(999), true},
      {"labels past the limit", labels(1000), false},
      {"100,000 labels", labels(100000), false},
  };
  for (const auto& c : cases) {
    // Labels do not nest in the parser, so even 100,000 of them parse, and the limit is met only
    // in the conversion.
    auto f = hcl::parseFile(c.src, "x.tf");
    ASSERT_TRUE(f.has_value()) << c.name << ": " << f.error().message();
    auto j = hcl::toJSON(f->body());
    auto text = hcl::toJSONText(f->body());
    EXPECT_EQ(j.has_value(), c.fits) << c.name;
    EXPECT_EQ(text.has_value(), c.fits) << c.name;
    if (c.fits && j && text) {
      // Twice as deep as JSON: past the JSON writer's own limit.
      EXPECT_FALSE(hcl::dumpJSON(*j)) << c.name;
    } else if (!c.fits && !j && !text) {
      EXPECT_TRUE(j.error().Is(core::kLimitExceeded)) << c.name;
      EXPECT_TRUE(text.error().Is(core::kLimitExceeded)) << c.name;
    }
  }
}

}  // namespace
