/*
 * Checks that EncodeYAML and EncodeJSON write a Value as stable text and return an error for what
 * they cannot carry. Whole documents are compared with fixture files, small cases with literals.
 * The js-yaml tests hand the YAML to a separate parser and compare what it read with the original
 * value, so they need node on the path and the packages installed in tests/peers.
 */
#include <cmath>
#include <cstdio>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/limits.h"
#include "sarkle/pull.h"
#include "test_util.h"

namespace sarkle {
namespace {

using testing::Fixture;
using testing::ReadFile;
using testing::SourceDir;
using testing::TempDir;

TEST(EncodeTest, DocumentMatchesTheReviewedYAML) {
  Value doc = Value::parse(ReadFile(Fixture("document.json")));
  auto yaml = EncodeYAML(doc);
  ASSERT_TRUE(yaml) << yaml.error().message();
  EXPECT_EQ(*yaml, ReadFile(Fixture("document.yaml")));
}

TEST(EncodeTest, DocumentMatchesTheReviewedJSON) {
  Value doc = Value::parse(ReadFile(Fixture("document.json")));
  auto json = EncodeJSON(doc);
  ASSERT_TRUE(json) << json.error().message();
  EXPECT_EQ(*json, ReadFile(Fixture("document.expected.json")));
  // JSON text ends without a newline, unlike the YAML text, which ends with one.
  EXPECT_NE(json->back(), '\n');
  EXPECT_EQ(Value::parse(*json), doc);
}

TEST(EncodeTest, ValuesNeitherFormatCarriesAreErrors) {
  EXPECT_FALSE(EncodeJSON(Value{{"x", std::numeric_limits<double>::infinity()}}));
  EXPECT_FALSE(EncodeJSON(Value{{"x", std::nan("")}}));
  EXPECT_FALSE(EncodeJSON(Value{{"x", std::string("\xff\xfe")}}));
  EXPECT_FALSE(EncodeYAML(Value{{"x", std::string("bad \xc3")}}));
  // These bytes encode a surrogate half, which is not valid UTF-8. Keys are checked as well as
  // values.
  EXPECT_FALSE(EncodeYAML(Value{{std::string("\xed\xa0\x80"), 1}}));
  // YAML has a spelling for infinity and JSON has none, so the same value passes here and fails
  // above.
  EXPECT_EQ(*EncodeYAML(Value{{"x", std::numeric_limits<double>::infinity()}}), "x: .inf\n");
}

TEST(EncodeTest, DeepValuesFailInsteadOfOverflowing) {
  // At this depth plain recursion could exhaust the stack, so the encoders must stop at a limit of
  // their own and return kLimitExceeded. The 1000 levels below must still fit.
  const int levels = 100000;
  auto deep = nlohmann::json::parse(std::string(levels, '[') + std::string(levels, ']'));
  for (auto* encode : {&EncodeJSON, &EncodeYAML}) {
    auto text = encode(deep);
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().Is(core::kLimitExceeded)) << text.error().message();
  }
  auto fits = nlohmann::json::parse(std::string(1000, '[') + std::string(1000, ']'));
  EXPECT_TRUE(EncodeYAML(fits));
  EXPECT_TRUE(EncodeJSON(fits));
}

TEST(EncodeTest, ScalarsAndEmptyDocuments) {
  EXPECT_EQ(*EncodeYAML(Value::object()), "{}\n");
  EXPECT_EQ(*EncodeJSON(Value::object()), "{}");
  // Keys come out sorted. The key n is quoted because YAML 1.1 readers may take it for a boolean,
  // and 2.0 is written without a fraction.
  EXPECT_EQ(*EncodeYAML(Value{{"n", 1.5e-7}, {"big", 1e21}, {"i", -3}, {"f", 2.0}}),
            "big: 1e+21\nf: 2\ni: -3\n\"n\": 1.5e-07\n");
  // This is the largest unsigned 64-bit number; passing it through a double would change its
  // digits.
  EXPECT_EQ(*EncodeJSON(Value{{"f", 2.0}, {"u", 18446744073709551615ULL}}),
            "{\n  \"f\": 2,\n  \"u\": 18446744073709551615\n}");
}

// Runs js-yaml over the text and answers what it read, as JSON.
Value ReadWithJsYaml(const std::string& yaml) {
  TempDir dir;
  auto in = dir.path() / "in.yaml";
  auto out = dir.path() / "out.json";
  {
    // The inner scope closes the file, so the text is flushed before node opens it. Binary mode
    // prevents newline translation.
    std::ofstream f(in, std::ios::binary);
    f << yaml;
  }
  auto modules = SourceDir() / "tests" / "peers" / "node_modules";
  if (!std::filesystem::exists(modules / "js-yaml"))
    ADD_FAILURE() << "js-yaml is missing: run npm ci in tests/peers";
  // With node -e there is no script name, so argv[1] is the input path and argv[2] the output
  // path.
  std::string cmd = "NODE_PATH='" + modules.string() +
                    "' node -e \"const y=require('js-yaml'),fs=require('fs');"
                    "fs.writeFileSync(process.argv[2],JSON.stringify(y.load(fs.readFileSync(process.argv[1],'utf8'))))\" '" +
                    in.string() + "' '" + out.string() + "'";
  int rc = std::system(cmd.c_str());
  EXPECT_EQ(rc, 0) << "js-yaml rejected:\n" << yaml;
  if (rc != 0) return nullptr;
  return Value::parse(ReadFile(out));
}

TEST(EncodeTest, JsYamlReadsTheDocumentBack) {
  Value doc = Value::parse(ReadFile(Fixture("document.json")));
  EXPECT_EQ(ReadWithJsYaml(*EncodeYAML(doc)), doc);
}

TEST(EncodeTest, JsYamlReadsEveryHostileStringBackUnchanged) {
  // The list mixes indicators, blanks, control characters and words that a plain scalar would turn
  // into a number, boolean, null or date. The NUL case passes its length, and split literals stop
  // a hex escape from taking the next letter.
  const std::vector<std::string> strings = {
      "", " ", "  lead", "trail ", "-", "- a", "-a", "?", "? x", ":", "a:", "a:b", "a: b", "#",
      "a #b", "a#b", "!tag", "&anchor", "*alias", "|", ">", "%", "@", "`", "'", "\"", "0", "007",
      "0x10", "0o17", "1e3", "1_000", ".5", "+1", "-1", ".inf", "-.inf", ".NaN", "~", "Null",
      "NULL", "NO", "off", "On", "Y", "n", "True", "2001-12-14t21:59:43.10-05:00", "2024-01-01",
      "12:30", "<<", "=", "a\u2028b", "\u00a0lead", "tab\t", "\ttab", "back\\slash", "é", "{a}",
      "[a]", "a,b", "a]", "multi\nline\n", "\r\n", std::string("nul\0x", 5), "\x01" "ctl", "\x7f",
      "\xef\xbb\xbf" "bom", "\xc2\x85" "nel", "\xc2\x9f", "😀 emoji", "a\"b'c", "${var}", "{{x}}",
      "/path/with spaces", "https://x.example/a?b=c#d", "key: value # comment", "...", "---",
      "--- x", "... x"};
  Value doc = Value::object();
  Value list = Value::array();
  for (size_t i = 0; i < strings.size(); ++i) {
    list.push_back(strings[i]);
    // Using each string as a key too tests quoting in both positions; the index shows which entry
    // was lost.
    doc[strings[i]] = static_cast<int>(i);
  }
  doc["list"] = list;
  doc["nested"] = Value::array({Value::array({Value::array({"x"})}), Value::object({{"a", list}})});
  doc["numbers"] = Value::array({0, -1, 1.5, 1e300, 123456789012, 0.1, -2.5e-8});
  EXPECT_EQ(ReadWithJsYaml(*EncodeYAML(doc)), doc);
}

}  // namespace
}  // namespace sarkle
