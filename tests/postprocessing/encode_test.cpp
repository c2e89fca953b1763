// Encodings of the post-processing steps: dashboard JSON, YAML manifests, string literals,
// camel case and the forProvider object.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/limits.h"
#include "generate/postprocessing/encode.h"
#include "generate/postprocessing/postprocessing.h"
#include "generate/postprocessing/yaml.h"

namespace postprocessing {
namespace {

using nlohmann::json;

// Plain decimals reach from 1e-6 up to 1e20; 1e-7 and 1e21 are the first values here with an
// exponent, which is signed but not padded with zeros. The last case is 2^53 + 1, which no double
// can hold, so the literal is already 9007199254740992 before jsonNumber sees it.
TEST(PostprocessingJSONNumber, ShortestWithExponentOnlyAtTheEnds) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {0, "0"},          {1, "1"},           {-2.5, "-2.5"},        {0.1, "0.1"},
      {1e-6, "0.000001"}, {1e-7, "1e-7"},     {1.5e-10, "1.5e-10"},  {123456789, "123456789"},
      {1e20, "100000000000000000000"},        {1e21, "1e+21"},       {1.25e22, "1.25e+22"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::jsonNumber(c.in), c.out) << c.in;
}

// The exponent starts much sooner than in jsonNumber and has at least two digits: 999999 stays
// plain while 1e6 gives 1e+06, and 0.0001 stays plain while 0.00001 gives 1e-05.
TEST(PostprocessingYAMLNumber, ExponentFromAMillionAndBelowTenThousandth) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {0, "0"},         {1, "1"},           {12, "12"},             {999999, "999999"},
      {1e6, "1e+06"},   {1234567, "1.234567e+06"},                  {0.0001, "0.0001"},
      {0.00001, "1e-05"}, {-3.25, "-3.25"}, {123456.5, "123456.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::yamlNumber(c.in), c.out) << c.in;
}

TEST(PostprocessingEncodeJSON, TabIndentedSortedAndHTMLEscaped) {
  json v = json::parse(R"({"title":"a<b>&c","panels":[],"n":{"z":1e-7,"a":[1,2.5,null,true]},"e":{},"u":"\u2028"})");
  EXPECT_EQ(EncodeJSON(v),
            "{\n\t\"e\": {},\n\t\"n\": {\n\t\t\"a\": [\n\t\t\t1,\n\t\t\t2.5,\n\t\t\tnull,\n\t\t\ttrue\n\t\t],\n"
            "\t\t\"z\": 1e-7\n\t},\n\t\"panels\": [],\n\t\"title\": \"a\\u003cb\\u003e\\u0026c\",\n"
            "\t\"u\": \"\\u2028\"\n}");
  // An empty indent selects the compact form, without line breaks or spaces. Tab and newline get
  // their short escapes, U+0001 the six-character one.
  EXPECT_EQ(EncodeJSON(json::parse(R"({"b":"x\ty\n\u0001","a":1})"), ""), R"({"a":1,"b":"x\ty\n\u0001"})");
  // Integers keep their digits; a double is written from its value.
  EXPECT_EQ(EncodeJSON(json::parse(R"([9007199254740993,-9007199254740993,18446744073709551615,9007199254740993.0])"), ""),
            "[9007199254740993,-9007199254740993,18446744073709551615,9007199254740992]");
}

// The whole input must be one literal, so "a" + "b" is refused although it starts and ends with a
// quote. Hex and octal escapes both work: \x41 and \101 each give A. The template escape $${x} is
// not a backslash escape and passes through unchanged.
TEST(PostprocessingUnquote, BackslashEscapes) {
  struct Case {
    const char* in;
    const char* out;  // null: invalid
  } cases[] = {
      {R"("plain")", "plain"},
      {R"("{\"a\":\"x\\ny\"}")", R"({"a":"x\ny"})"},
      {R"("tab\there")", "tab\there"},
      {R"("\u00e9\x41\101")", "\xC3\xA9" "AA"},
      {R"("$${x}")", "$${x}"},
      {R"("a" + "b")", nullptr},
      {R"("unterminated)", nullptr},
      {R"("bad \q")", nullptr},
      {R"("\u12")", nullptr},
      {"\"\"", ""},
  };
  for (const auto& c : cases) {
    auto r = detail::unquote(c.in);
    if (c.out) {
      // The assertion has to come before *r, since an empty result must not be dereferenced.
      ASSERT_TRUE(r.has_value()) << c.in;
      EXPECT_EQ(*r, c.out) << c.in;
    } else {
      EXPECT_FALSE(r.has_value()) << c.in;
    }
  }
}

// What stands inside the call is kept as source text and quoted once more, so the argument "1"
// comes out with its own quotes escaped while 1 does not. A missing closing parenthesis is
// tolerated; a text without "jsonencode(" gives the empty string.
TEST(PostprocessingExtractJSONEncode, ReducesTheCallToAJSONString) {
  EXPECT_EQ(extractJSONEncode("jsonencode(\"1\")"), R"("\"1\"")");
  EXPECT_EQ(extractJSONEncode("jsonencode(1)"), R"("1")");
  EXPECT_EQ(extractJSONEncode("jsonencode(x"), R"("x")");
  EXPECT_EQ(extractJSONEncode("\"1\""), "");
  EXPECT_EQ(extractJSONEncode("jsonencode"), "");
}

// A run of underscores before a character counts as one, so a__b gives aB. With nothing after it
// one underscore is left: trailing_ stays as it is and a___ shrinks to a_. A digit has no upper
// case, so x_1y just loses the underscore.
TEST(PostprocessingToCamelCase, UpperCasesTheCharacterAfterEachUnderscore) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"folder_uid", "folderUid"}, {"a__b", "aB"},     {"_abc", "Abc"},       {"x_1y", "x1y"},
      {"config_json", "configJson"}, {"plain", "plain"}, {"trailing_", "trailing_"}, {"a___", "a_"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(toCamelCase(c.in), c.out) << c.in;
}

TEST(PostprocessingForProviderMap, CamelCasesObjectsReplacesExpressionsCopiesLists) {
  json body = json::parse(R"({
    "config_json": "${file(\"${path.module}/files/_abc.json\")}",
    "folder": "${orvane_folder._f.uid}",
    "labels": {"team_name": "a", "inner_map": {"deep_key": 1}},
    "nested_block": [{"snake_key": "${x}"}],
    "provider": "orvane.cloud",
    "message": "a literal",
    "missing_ref": "${orvane_x._y.id}"
  })");
  // The planned values leave out provider, message, nested_block and missing_ref. The first three
  // must therefore come from the body itself, while missing_ref, an expression with no planned
  // value, must become null. The list is taken over as it is, so snake_key and ${x} inside it
  // stay.
  json values = json::parse(R"({
    "config_json": "{\"title\":\"T\"}", "folder": "fuid",
    "labels": {"team_name": "a", "inner_map": {"deep_key": 1}}
  })");
  EXPECT_EQ(forProviderMap(body, values), json::parse(R"({
    "configJson": "{\"title\":\"T\"}", "folder": "fuid",
    "labels": {"teamName": "a", "innerMap": {"deepKey": 1}},
    "nestedBlock": [{"snake_key": "${x}"}],
    "provider": "orvane.cloud", "message": "a literal", "missingRef": null
  })"));
}

// Letters sort before other characters (ab before a_), and a shorter text before one it begins (a
// before ab). For a1x and a01 the digit runs have the same value, and the one without the leading
// zero wins before the x is looked at.
TEST(PostprocessingNaturalOrder, LettersFirstDigitRunsByValue) {
  struct Case {
    const char* a;
    const char* b;
  } less[] = {
      {"a", "b"}, {"a", "ab"}, {"a2", "a10"}, {"x9", "x10"}, {"ab", "a_"}, {"a", "_a"},
      {"B", "a"}, {"v1.2", "v1.10"}, {"a1x", "a01"}, {"item2b", "item10a"},
  };
  for (const auto& c : less) {
    EXPECT_TRUE(yaml::naturalLess(c.a, c.b)) << c.a << " < " << c.b;
    // The reverse must be false as well: a comparison that is true both ways is no strict order,
    // and sorting with it is undefined.
    EXPECT_FALSE(yaml::naturalLess(c.b, c.a)) << c.b << " !< " << c.a;
  }
}

TEST(PostprocessingNaturalOrder, DeepValuesFailInsteadOfOverflowing) {
  // One level adds an object and a list, so the value is nested twice as deep as the argument:
  // 50000 gives 100000. That is why the accepted depth below is half of kMaxNestingDepth.
  auto nested = [](int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += "{\"k\":[";
    text += "1";
    for (int i = 0; i < levels; ++i) text += "]}";
    return json::parse(text);
  };
  auto deep = yaml::FromJSON(nested(50000));
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().Is(core::kLimitExceeded)) << deep.error().message();
  EXPECT_TRUE(yaml::FromJSON(nested(core::kMaxNestingDepth / 2)));
}

TEST(PostprocessingYAMLEmit, BlockStyleWithListsAtTheParentIndentation) {
  json v = json::parse(R"({
    "name": "abc-1", "count": 3, "big": 1234567, "flag": false, "none": null,
    "empty_list": [], "empty_map": {},
    "list": ["x", 2, {"k": "v", "a": "b"}, ["n"]],
    "map": {"item10": 1, "item2": 2, "_x": 3},
    "quoted": ["", "true", "yes", "1.5", "0x1F", "2024-01-02", "a: b", "- x", "#c", " lead", "tab\there",
               "null", "ctl\u0001"],
    "plain": ["http://h:3000/x", "a-b", "it's", "x:y"],
    "multi": "line one\n\tline two\n"
  })");
  // Strings that would read back as another type or as YAML syntax are quoted, including the
  // single letter n, which older YAML readers take for a boolean. Keys follow naturalLess, so
  // item2 precedes item10 and _x comes last. The integer 1234567 gets an exponent just as a double
  // would.
  EXPECT_EQ(*core::WriteYAML(*yaml::FromJSON(v), yaml::kManifestStyle),
            "big: 1.234567e+06\n"
            "count: 3\n"
            "empty_list: []\n"
            "empty_map: {}\n"
            "flag: false\n"
            "list:\n"
            "- x\n"
            "- 2\n"
            "- a: b\n"
            "  k: v\n"
            "- - \"n\"\n"
            "map:\n"
            "  item2: 2\n"
            "  item10: 1\n"
            "  _x: 3\n"
            "multi: |\n"
            "  line one\n"
            "  \tline two\n"
            "name: abc-1\n"
            "none: null\n"
            "plain:\n"
            "- http://h:3000/x\n"
            "- a-b\n"
            "- it's\n"
            "- x:y\n"
            "quoted:\n"
            "- \"\"\n"
            "- \"true\"\n"
            "- \"yes\"\n"
            "- \"1.5\"\n"
            "- \"0x1F\"\n"
            "- \"2024-01-02\"\n"
            "- \"a: b\"\n"
            "- \"- x\"\n"
            "- \"#c\"\n"
            "- \" lead\"\n"
            "- \"tab\\there\"\n"
            "- \"null\"\n"
            "- \"ctl\\x01\"\n");
}

TEST(PostprocessingReferenceRules, TableHoldsEveryRuleInOrder) {
  auto rules = BuiltinReferenceRules();
  // The indexed checks below need this size, so a wrong count has to end the test here.
  ASSERT_EQ(rules.size(), 118u);
  EXPECT_EQ(rules.front(), "orvane_annotation.dashboard_uid=orvane_dashboard.uid");
  EXPECT_EQ(rules[12], "orvane_dashboard.folder=orvane_folder.id");
  EXPECT_EQ(rules[13], "orvane_dashboard.folder=orvane_folder.uid");
  EXPECT_EQ(rules[110], "orvane_synthetic_monitoring_installation.sm_access_token="
                        "orvane_synthetic_monitoring_installation.sm_access_token");
  EXPECT_EQ(rules.back(), "orvane_team_preferences.team_id=orvane_team.id");
  for (auto r : rules) {
    auto eq = r.find('=');
    // This has to stop the test: npos + 1 wraps to 0, and the next check would then search the
    // whole rule for a dot instead of the part after the equals sign.
    ASSERT_NE(eq, std::string_view::npos) << r;
    EXPECT_NE(r.substr(eq + 1).find('.'), std::string_view::npos) << r;
  }
}

}  // namespace
}  // namespace postprocessing
