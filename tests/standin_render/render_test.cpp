// Rendering of read objects as generated configuration and planned values.
#include "render.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "peer.h"
#include "peers/peers.h"
#include "schema/schema.h"
#include "schema/typed.h"

namespace standin {
namespace {

using schema::Attr;
using schema::Value;

// A schema-map definition with an attribute of every kind, a sensitive
// required attribute and nested blocks.
std::shared_ptr<schema::Resource> widgetSchema() {
  // The definitions are built from the innermost block outwards, because each outer one holds the
  // inner one as its Elem.
  auto match = std::make_shared<schema::Resource>();
  match->Schema = {{"field", Attr({.Type = schema::TypeString, .Required = true})}};
  auto rule = std::make_shared<schema::Resource>();
  // The sensitive attribute is optional here, unlike password below, so one rule can carry a
  // secret while another has none. The tests use both cases.
  rule->Schema = {
      {"kind", Attr({.Type = schema::TypeString, .Required = true})},
      {"weight", Attr({.Type = schema::TypeInt, .Optional = true})},
      {"secret", Attr({.Type = schema::TypeString, .Optional = true, .Sensitive = true})},
      {"match", Attr({.Type = schema::TypeList, .Optional = true, .Elem = match})},
  };
  auto history = std::make_shared<schema::Resource>();
  history->Schema = {{"at", Attr({.Type = schema::TypeString, .Computed = true})}};
  auto r = std::make_shared<schema::Resource>();
  // Flags decide what reaches the configuration: uid is optional as well as computed and is
  // written, while url and history are computed alone and are left out. The id that the read state
  // carries has no entry here.
  r->Schema = {
      {"name", Attr({.Type = schema::TypeString, .Required = true})},
      {"note", Attr({.Type = schema::TypeString, .Optional = true})},
      {"config_json", Attr({.Type = schema::TypeString, .Optional = true})},
      {"count", Attr({.Type = schema::TypeInt, .Optional = true})},
      {"ratio", Attr({.Type = schema::TypeFloat, .Optional = true})},
      {"enabled", Attr({.Type = schema::TypeBool, .Optional = true})},
      {"tags", Attr({.Type = schema::TypeList, .Optional = true, .Elem = Attr({.Type = schema::TypeString})})},
      {"ports", Attr({.Type = schema::TypeSet, .Optional = true, .Elem = Attr({.Type = schema::TypeInt})})},
      {"labels", Attr({.Type = schema::TypeMap, .Optional = true, .Elem = Attr({.Type = schema::TypeString})})},
      {"password", Attr({.Type = schema::TypeString, .Required = true, .Sensitive = true})},
      {"uid", Attr({.Type = schema::TypeString, .Optional = true, .Computed = true})},
      {"url", Attr({.Type = schema::TypeString, .Computed = true})},
      {"rule", Attr({.Type = schema::TypeList, .Optional = true, .Elem = rule})},
      {"history", Attr({.Type = schema::TypeList, .Computed = true, .Elem = history})},
  };
  return r;
}

// The j delimiter is needed because the JSON contains a parenthesis followed by a quote, after
// [5m], which would end a plain raw string early. The backslashes around prod are real characters
// of the value, so rendering has to escape them a second time.
const char* kDashboardJSON = R"j({"title":"CPU \"prod\"","panels":[{"expr":"rate(x[5m])","legend":"${instance}"}]})j";

// Each call builds a fresh object, so a test can change its state without affecting the others.
// The provider stays unset, which is why no provider line is expected for it.
ReadObject widget() {
  ReadObject o;
  o.type = "orvane_widget";
  o.name = "_1_w";
  o.import_id = "1:w";
  o.block = schema::BlockOf(*widgetSchema());
  // Several values are picked to expose a lossy path. The count is 2^53 + 1, which a double cannot
  // hold and would turn into 9007199254740992. The ports are given as 443, 80 and expected as 80,
  // 443. There is no note entry, so that attribute counts as unset.
  o.state = {
      {"id", Value("1:w")},
      {"name", Value("Widget \"one\"")},
      {"config_json", Value(kDashboardJSON)},
      {"count", Value(9007199254740993)},
      {"ratio", Value(0.25)},
      {"enabled", Value(true)},
      {"tags", Value(Value::List{Value("a"), Value("b c")})},
      {"ports", Value::MakeSet({Value(443), Value(80)})},
      {"labels", Value(Value::Map{{"team", Value("ops")}, {"cost-centre", Value("42")}, {"9lives", Value("x")}})},
      {"password", Value("hunter2")},
      {"uid", Value("w")},
      {"url", Value("http://h/w")},
      {"rule", Value(Value::List{
                   Value(Value::Map{{"kind", Value("first")},
                                    {"weight", Value(2)},
                                    {"secret", Value("s1")},
                                    {"match", Value(Value::List{Value(Value::Map{{"field", Value("f")}})})}}),
                   Value(Value::Map{{"kind", Value("second")}}),
               })},
      {"history", Value(Value::List{Value(Value::Map{{"at", Value("2026-01-01")}})})},
  };
  return o;
}

// Equals signs align within a run of single-line attributes, and a multi-line value ends the run.
// config_json, count and enabled are padded to 11 characters; after labels, name to uid are padded
// to the 8 of password. Inside labels the quotes count towards the width, and 9lives needs them
// because an identifier cannot start with a digit.
TEST(Render, ResourceAsTerraformGeneratesIt) {
  // Attributes in name order with aligned equals signs, unset optional ones as
  // null, no computed-only ones and no id, then the nested blocks.
  EXPECT_EQ(RenderResource(widget(), {}),
            "resource \"orvane_widget\" \"_1_w\" {\n"
            "  config_json = \"{\\\"title\\\":\\\"CPU \\\\\\\"prod\\\\\\\"\\\",\\\"panels\\\":[{\\\"expr\\\":"
            "\\\"rate(x[5m])\\\",\\\"legend\\\":\\\"$${instance}\\\"}]}\"\n"
            "  count       = 9007199254740993\n"
            "  enabled     = true\n"
            "  labels = {\n"
            "    \"9lives\"    = \"x\"\n"
            "    cost-centre = \"42\"\n"
            "    team        = \"ops\"\n"
            "  }\n"
            "  name     = \"Widget \\\"one\\\"\"\n"
            "  note     = null\n"
            "  password = null # sensitive\n"
            "  ports    = [80, 443]\n"
            "  ratio    = 0.25\n"
            "  tags     = [\"a\", \"b c\"]\n"
            "  uid      = \"w\"\n"
            "  rule {\n"
            "    kind   = \"first\"\n"
            "    secret = null # sensitive\n"
            "    weight = 2\n"
            "    match {\n"
            "      field = \"f\"\n"
            "    }\n"
            "  }\n"
            "  rule {\n"
            "    kind   = \"second\"\n"
            "    secret = null # sensitive\n"
            "    weight = null\n"
            "  }\n"
            "}\n");
}

// The line an attribute of the widget renders as, with `note` set to `v`.
std::string noteLine(const Value& v, const RenderOptions& options = {}) {
  // The object is a local copy, so setting note here leaves later calls unchanged.
  ReadObject o = widget();
  o.state["note"] = v;
  const std::string text = RenderResource(o, options);
  // The result keeps the two-space indentation, so callers compare with it included. A newline
  // inside the value is written as an escape, so the first real newline ends the attribute. If no
  // such line existed, substr would throw std::out_of_range.
  const size_t at = text.find("  note ");
  return text.substr(at, text.find('\n', at) - at);
}

// The five spaces after note come from aligning with password: 4 of padding plus 1 before the
// equals sign. A template opener gets one more $ or % whatever stands before it, so $${ becomes
// $$${. An empty string stays "" and does not turn into null, which is kept for unset values.
TEST(Render, StringsAreQuotedWithEscapes) {
  struct Case {
    std::string value;
    std::string line;
  } cases[] = {
      {"plain", R"(note     = "plain")"},
      {"quote \" and \\", R"(note     = "quote \" and \\")"},
      {"two\nlines\tand tab", R"(note     = "two\nlines\tand tab")"},
      {"carriage\rreturn", R"(note     = "carriage\rreturn")"},
      {"${var.x} stays literal", R"(note     = "$${var.x} stays literal")"},
      {"%{ if true }x%{ endif }", R"(note     = "%%{ if true }x%%{ endif }")"},
      {"$${already}", R"(note     = "$$${already}")"},
      {"Grüße ✓", R"(note     = "Grüße ✓")"},
      {"", R"(note     = "")"},
  };
  for (const auto& c : cases) EXPECT_EQ(noteLine(Value(c.value)), "  " + c.line) << c.value;
}

TEST(Render, ValuesOfOtherKindsFollowTheAttributeType) {
  // A number read into a string attribute is a string, as Terraform converts it.
  EXPECT_EQ(noteLine(Value(12)), "  note     = \"12\"");
  EXPECT_EQ(noteLine(Value(true)), "  note     = \"true\"");
  // An unknown value renders just as an unset one does.
  EXPECT_EQ(noteLine(Value::Unknown()), "  note     = null");
}

// The value text of a top-level attribute line, alignment aside.
std::string valueOf(const std::string& text, const std::string& name) {
  // The newline and exactly two spaces tie the match to the top level, since attributes in nested
  // blocks are indented by four or more. The space after the name keeps a longer name with the
  // same beginning from matching.
  const size_t at = text.find("\n  " + name + " ");
  // A visible marker makes a missing attribute fail the comparison with a readable message.
  if (at == std::string::npos) return "<absent>";
  const size_t eq = text.find("= ", at);
  // The start skips the two characters of the equals sign and its space, and the length is reduced
  // by the same two. For a value spread over several lines this gives just its first line, such as
  // a lone opening brace.
  return text.substr(eq + 2, text.find('\n', eq) - eq - 2);
}

TEST(Render, NumbersAndCollections) {
  ReadObject o = widget();
  // Empty collections differ from unset ones: they render as [] or {} on one line, where a missing
  // entry gives null.
  o.state["count"] = Value(-7);
  o.state["ratio"] = Value(0.0001);
  o.state["tags"] = Value(Value::List{});
  o.state["labels"] = Value(Value::Map{});
  o.state["ports"] = Value::MakeSet({});
  const std::string text = RenderResource(o, {});
  EXPECT_EQ(valueOf(text, "count"), "-7");
  EXPECT_EQ(valueOf(text, "ratio"), "0.0001");
  EXPECT_EQ(valueOf(text, "tags"), "[]");
  EXPECT_EQ(valueOf(text, "ports"), "[]");
  EXPECT_EQ(valueOf(text, "labels"), "{}");
  // The value is far above the 64-bit integer range of about 9.2e18, and default stream formatting
  // would print 1e+21. The expected text is a 1 followed by 21 zeros, without an exponent.
  o.state["ratio"] = Value(1e21);
  EXPECT_EQ(valueOf(RenderResource(o, {}), "ratio"), "1000000000000000000000");
}

// With no multi-line value to break the run, all attributes align to the 11 characters of
// config_json. The password has no value in the state and still gets the sensitive marker, so the
// marker follows the schema and not the data.
TEST(Render, UnsetBlocksAreLeftOutAndUnsetAttributesAreNull) {
  ReadObject o;
  o.type = "orvane_widget";
  o.name = "_bare";
  o.block = schema::BlockOf(*widgetSchema());
  o.state = {{"id", Value("bare")}, {"name", Value("bare")}};
  EXPECT_EQ(RenderResource(o, {}),
            "resource \"orvane_widget\" \"_bare\" {\n"
            "  config_json = null\n"
            "  count       = null\n"
            "  enabled     = null\n"
            "  labels      = null\n"
            "  name        = \"bare\"\n"
            "  note        = null\n"
            "  password    = null # sensitive\n"
            "  ports       = null\n"
            "  ratio       = null\n"
            "  tags        = null\n"
            "  uid         = null\n"
            "}\n");
}

TEST(Render, UnsensitiveMarkerWritesSensitiveValuesInClear) {
  const std::string text = RenderResource(widget(), {.unsensitive = true});
  EXPECT_EQ(valueOf(text, "password"), "\"hunter2\"") << text;
  // The four-space indentation places this match inside a rule block.
  EXPECT_NE(text.find("    secret = \"s1\"\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("# sensitive"), std::string::npos) << text;
  // Without it the secret never reaches the file.
  EXPECT_EQ(RenderResource(widget(), {}).find("hunter2"), std::string::npos);
  // This search works because nothing else in the rendered widget contains s1. Fixture values
  // added later must keep it that way.
  EXPECT_EQ(RenderResource(widget(), {}).find("s1"), std::string::npos);
}

// A typed-model definition: a single nested block, a set of blocks and an
// object attribute.
schema::BlockInfo typedBlock() {
  using namespace schema::typed;
  // limits is an attribute of object type and renders with an equals sign, while settings and
  // member are blocks and render without one. version is computed alone, so it appears in the plan
  // but not in the configuration.
  Schema s{
      .Attributes =
          {
              {"id", {.Computed = true}},
              {"title", {.Required = true}},
              {"org_id", {.Optional = true, .Computed = true}},
              {"limits", {.Type = ObjectOf({{"max", Int64Type}, {"unit", StringType}}), .Optional = true}},
              {"version", {.Type = Int64Type, .Computed = true}},
          },
      .Blocks = {
          {"settings", {.Nesting = schema::NestedBlockInfo::Single, .Attributes = {{"theme", {.Optional = true}}}}},
          {"member", {.Nesting = schema::NestedBlockInfo::Set, .Attributes = {{"login", {.Required = true}}}}},
      }};
  return BlockOf(s);
}

ReadObject typedObject() {
  ReadObject o;
  o.type = "orvane_team";
  o.name = "_1_t";
  o.import_id = "1:t";
  o.provider = "orvane.stack-a";
  o.block = typedBlock();
  // limits leaves out unit, which is still expected as null because the object type names it. A
  // map such as the widget's labels lists just the keys it holds.
  o.state = {
      {"id", Value("1:t")},
      {"title", Value("Team")},
      {"org_id", Value("1")},
      {"limits", Value(Value::Map{{"max", Value(3)}})},
      {"version", Value(4)},
      {"settings", Value(Value::Map{{"theme", Value("dark")}})},
      {"member",
       Value::MakeSet({Value(Value::Map{{"login", Value("ann")}}), Value(Value::Map{{"login", Value("bob")}})})},
  };
  return o;
}

TEST(Render, TypedModelBlocksAndProviderReference) {
  const ReadObject o = typedObject();
  const std::string ann = "  member {\n    login = \"ann\"\n  }\n";
  const std::string bob = "  member {\n    login = \"bob\"\n  }\n";
  // The set decides the order of its elements, so the test reads that order back and builds the
  // expected text from it.
  const auto& members = o.state.at("member").AsList();
  const bool annFirst = members[0]["login"] == Value("ann");
  // Blocks come in name order, member before settings, although the schema declares settings
  // first.
  EXPECT_EQ(RenderResource(o, {}),
            "resource \"orvane_team\" \"_1_t\" {\n"
            "  provider = orvane.stack-a\n"
            "  limits = {\n"
            "    max  = 3\n"
            "    unit = null\n"
            "  }\n"
            "  org_id = \"1\"\n"
            "  title  = \"Team\"\n" +
                (annFirst ? ann + bob : bob + ann) +
                "  settings {\n"
                "    theme = \"dark\"\n"
                "  }\n"
                "}\n");
}

TEST(Render, GeneratedFileHasTerraformsHeaders) {
  ReadObject a;
  a.type = "orvane_widget";
  a.name = "_a";
  // The quotes in the import id check that it is escaped in the header comment as a string value
  // would be.
  a.import_id = "a \"quoted\"";
  a.block = schema::BlockOf(*widgetSchema());
  a.state = {{"name", Value("a")}, {"password", Value("p")}};
  const std::string text = RenderGeneratedFile({a}, {});
  EXPECT_TRUE(
      text.starts_with("# __generated__ by Terraform\n"
                       "# Please review these resources and move them into your main configuration files.\n"
                       "\n"
                       "# __generated__ by Terraform from \"a \\\"quoted\\\"\"\n"
                       "resource \"orvane_widget\" \"_a\" {\n"))
      << text;
  EXPECT_TRUE(text.ends_with("}\n"));
  // One blank line between resources and none inside them, which is what the
  // sorting of generated files splits on.
  const std::string two = RenderGeneratedFile({widget(), typedObject()}, {});
  // Two blank lines are expected: one after the file header and one between the two resources.
  // Newlines inside values are escaped and cannot add to the count, whereas a blank line within a
  // resource or at the end would raise it.
  size_t blanks = 0;
  for (size_t i = two.find("\n\n"); i != std::string::npos; i = two.find("\n\n", i + 1)) ++blanks;
  EXPECT_EQ(blanks, 2u) << two;
}

TEST(Render, PeerReadsTheValuesBack) {
  // Sensitive values are written out here so that the password can be compared after the round
  // trip.
  const std::string text = RenderGeneratedFile({widget(), typedObject()}, {.unsensitive = true});
  auto doc = standin_test::Hcl2JSON(text);
  // An empty result means the peer could not run. A text it fails to parse is reported through the
  // error member checked next.
  if (!doc) PEERS_MISSING("node or tests/peers/node_modules missing (run npm ci in tests/peers)");
  ASSERT_FALSE(doc->contains("error")) << doc->dump() << "\n" << text;
  // The peer gives a list for each labelled block, hence the trailing index.
  const auto& w = (*doc)["resource"]["orvane_widget"]["_1_w"][0];
  // The peer keeps template escapes as written; undone they give the value read.
  auto literal = [](std::string s) {
    // Each hit loses one dollar sign, so $${instance} becomes ${instance} again, as in
    // kDashboardJSON.
    for (size_t i = s.find("$${"); i != std::string::npos; i = s.find("$${", i + 1)) s.erase(i, 1);
    return s;
  };
  EXPECT_EQ(literal(w["config_json"]), kDashboardJSON);
  EXPECT_EQ(w["name"], "Widget \"one\"");
  EXPECT_EQ(w["count"].get<double>(), 9007199254740993.0);  // the peer reads numbers as doubles
  EXPECT_EQ(w["ports"], nlohmann::json({80, 443}));
  EXPECT_EQ(w["labels"], nlohmann::json({{"team", "ops"}, {"cost-centre", "42"}, {"9lives", "x"}}));
  EXPECT_EQ(w["password"], "hunter2");
  EXPECT_EQ(w["rule"].size(), 2u);
  EXPECT_EQ(w["rule"][0]["match"][0]["field"], "f");
  EXPECT_FALSE(w.contains("url"));
  EXPECT_FALSE(w.contains("history"));
  const auto& t = (*doc)["resource"]["orvane_team"]["_1_t"][0];
  // The peer wraps a bare reference in ${ }, so this also shows that the provider was written
  // unquoted.
  EXPECT_EQ(t["provider"], "${orvane.stack-a}");
  EXPECT_EQ(t["settings"][0]["theme"], "dark");
}

TEST(Plan, PlannedValuesHoldEveryAttribute) {
  const auto plan = PlanDocument({widget(), typedObject()}, "1.8.5", "registry.terraform.io/orvane/orvane");
  EXPECT_EQ(plan["format_version"], "1.2");
  const auto& resources = plan["planned_values"]["root_module"]["resources"];
  // This has to stop the test on a mismatch, because the lines below index both resources.
  ASSERT_EQ(resources.size(), 2u);
  const auto& w = resources[0];
  EXPECT_EQ(w["address"], "orvane_widget._1_w");
  EXPECT_EQ(w["type"], "orvane_widget");
  EXPECT_EQ(w["name"], "_1_w");
  EXPECT_EQ(w["mode"], "managed");
  EXPECT_EQ(w["provider_name"], "registry.terraform.io/orvane/orvane");
  const auto& v = w["values"];
  // Computed attributes and the id are there; unset ones are null; numbers stay numbers.
  EXPECT_EQ(v["id"], "1:w");
  EXPECT_EQ(v["url"], "http://h/w");
  EXPECT_EQ(v["history"], nlohmann::json::parse(R"([{"at":"2026-01-01"}])"));
  // The key has to be present with a null value. The plan is const, and the const operator[] of
  // nlohmann::json requires an existing key, so absence is tested with contains instead.
  EXPECT_TRUE(v["note"].is_null());
  EXPECT_EQ(v["count"], 9007199254740993);
  // The equality above is not enough alone: nlohmann::json compares an integer with a float as
  // doubles, where 9007199254740993 and 9007199254740992 are equal. The type check rules out a
  // float.
  EXPECT_TRUE(v["count"].is_number_integer());
  EXPECT_EQ(v["ports"], nlohmann::json({80, 443}));
  EXPECT_EQ(v["rule"][1]["kind"], "second");
  // The plan holds the real password and marks it separately in sensitive_values, unlike the
  // configuration, which writes null by default.
  EXPECT_EQ(v["password"], "hunter2");
  EXPECT_EQ(w["sensitive_values"]["password"], true);
  EXPECT_EQ(w["sensitive_values"]["rule"][0]["secret"], true);
  // The second rule has no secret, so no mark is expected for it even though the schema calls the
  // attribute sensitive.
  EXPECT_FALSE(w["sensitive_values"]["rule"][1].contains("secret"));
  const auto& t = resources[1]["values"];
  EXPECT_EQ(t["version"], 4);
  // A single nested block is a plain object in the plan, without the list index that the peer's
  // output needs for the same block.
  EXPECT_EQ(t["settings"]["theme"], "dark");
  // Changes follow the order in which the objects were passed in, so index 1 is the typed object.
  EXPECT_EQ(plan["resource_changes"][1]["change"]["importing"]["id"], "1:t");
  EXPECT_EQ(plan["resource_changes"][0]["change"]["actions"], nlohmann::json({"no-op"}));
}

TEST(Plan, EmptySingleBlockIsNullAndEmptyListIsEmpty) {
  ReadObject o = typedObject();
  o.state.erase("settings");
  o.state.erase("member");
  // The values are copied, so they do not depend on how long the result of the call lives.
  const auto v = PlannedResource(o, "p")["values"];
  // The nesting mode picks the empty form: a missing single block is null, while a missing set of
  // blocks is an empty array.
  EXPECT_TRUE(v["settings"].is_null());
  EXPECT_EQ(v["member"], nlohmann::json::array());
}

}  // namespace
}  // namespace standin
