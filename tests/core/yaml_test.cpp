/*
 * Writes JSON values as YAML in a default and a strict style and compares the text byte for byte.
 * One value goes through both styles to show where they part, and single scalars show what a whole
 * document looks like. Malformed texts, binary values and too deep nesting must come back as
 * errors in both styles.
 */
#include "core/yaml.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/limits.h"

namespace {

using core::YAMLStyle;

const YAMLStyle kDefault{};
const YAMLStyle kStrict{.indent = 4,
                        .indent_sequences = true,
                        .literal_blocks = false,
                        .strict_plain = true,
                        .escapes = YAMLStyle::Escapes::kUnicode,
                        .numbers = YAMLStyle::Numbers::kIntegersExact};

TEST(YAML, StylesDecideIndentationTextsAndNumbers) {
  // The keys y and n and the text n are quoted in both styles, because YAML 1.1 knows them as
  // booleans, while x stays plain.
  const auto value = nlohmann::json::parse(R"({
    "c": "\u0085\u2028\u0000\u0080\u0009",
    "it's": "it's",
    "list": ["x", {"k": "v", "a": 1}, ["n"], []],
    "map": {"inner": {"x": 1.5, "y": 2.0}},
    "multi": "one\n\ttwo\n",
    "n": 1234567,
    "u": 18446744073709551615
  })");
  // Numbers are written as doubles here, so 18446744073709551615 loses its last digits. List
  // dashes stand level with their key.
  EXPECT_EQ(*core::WriteYAML(value, kDefault),
            "c: \"\\N\\L\\x00\\x80\\t\"\n"
            "it's: it's\n"
            "list:\n"
            "- x\n"
            "- a: 1\n"
            "  k: v\n"
            "- - \"n\"\n"
            "- []\n"
            "map:\n"
            "  inner:\n"
            "    x: 1.5\n"
            "    \"y\": 2\n"
            "multi: |\n"
            "  one\n"
            "  \ttwo\n"
            "\"n\": 1.234567e+06\n"
            "u: 1.8446744073709552e+19\n");
  // The indent of 4 moves the dash, but further keys of an item align two columns after it, so k
  // stands under a.
  EXPECT_EQ(*core::WriteYAML(value, kStrict),
            "c: \"\\u0085\\u2028\\0\\u0080\\t\"\n"
            "\"it's\": \"it's\"\n"
            "list:\n"
            "    - x\n"
            "    - a: 1\n"
            "      k: v\n"
            "    - - \"n\"\n"
            "    - []\n"
            "map:\n"
            "    inner:\n"
            "        x: 1.5\n"
            "        \"y\": 2\n"
            "multi: \"one\\n\\ttwo\\n\"\n"
            "\"n\": 1234567\n"
            "u: 18446744073709551615\n");
}

TEST(YAML, DocumentsOfOneScalar) {
  // The text true needs its quotes, or it would read back as a boolean. The minus in |- says that
  // the text has no newline at its end.
  struct Case {
    nlohmann::json value;
    std::string_view want;
  } cases[] = {
      {nlohmann::json::object(), "{}\n"},
      {nlohmann::json::array(), "[]\n"},
      {nullptr, "null\n"},
      {"true", "\"true\"\n"},
      // A literal block at the root stands in, so a line cannot end the document.
      {"a\n---\nb", "|-\n  a\n  ---\n  b\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(*core::WriteYAML(c.value, kDefault), c.want) << c.value.dump();
}

TEST(YAML, ValuesNoDocumentCarriesAreErrors) {
  // A list holding one pair that starts with a text becomes an object with one key. \xc3 lacks its
  // second byte and \xed\xa0\x80 is a surrogate, so neither is valid UTF-8.
  struct Case {
    nlohmann::json value;
    std::string_view message;
  } cases[] = {
      {{{"x", "bad \xc3"}}, "invalid UTF-8 in string value"},
      {{{"\xed\xa0\x80", 1}}, "invalid UTF-8 in map key"},
      {{{"x", nlohmann::json::binary({1, 2})}}, "unsupported value: binary"},
  };
  for (const auto& c : cases) {
    for (const auto* style : {&kDefault, &kStrict}) {
      auto text = core::WriteYAML(c.value, *style);
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().message(), c.message);
    }
  }
}

TEST(YAML, DeepValuesFailInsteadOfOverflowing) {
  // The parser copes with this depth, so the error has to come from the writer.
  const int levels = 100000;
  const std::string deep = std::string(levels, '[') + std::string(levels, ']');
  const std::string fits = std::string(core::kMaxNestingDepth, '[') + std::string(core::kMaxNestingDepth, ']');
  for (const auto* style : {&kDefault, &kStrict}) {
    auto text = core::WriteYAML(nlohmann::json::parse(deep), *style);
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().Is(core::kLimitExceeded)) << text.error().message();
    // The writer takes both JSON types, and each must stop at the limit.
    auto ordered = core::WriteYAML(nlohmann::ordered_json::parse(deep), *style);
    ASSERT_FALSE(ordered);
    EXPECT_TRUE(ordered.error().Is(core::kLimitExceeded)) << ordered.error().message();
    EXPECT_TRUE(core::WriteYAML(nlohmann::json::parse(fits), *style));
    // One more pair of brackets around the deepest text that fits goes past the limit.
    EXPECT_FALSE(core::WriteYAML(nlohmann::json::parse("[" + fits + "]"), *style));
  }
}

}  // namespace
