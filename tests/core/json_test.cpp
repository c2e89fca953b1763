/*
 * Covers the escaping of JSON strings and the writing of whole JSON values. The string tests hold
 * three routes to the same bytes: the quoted string, the computed size of its body and the write
 * into a bounded buffer. The value tests fix key order, number spelling and indentation for each
 * style, and expect an error once nesting passes the limit.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/limits.h"

namespace {

using core::JSONStringStyle;
using Invalid = JSONStringStyle::Invalid;

TEST(JSONString, StylesDecideOnlyTheirBytes) {
  const JSONStringStyle plain{.escape_html = false, .escape_line_separators = false,
                              .short_backspace_formfeed = false, .invalid = Invalid::kKeep};
  const JSONStringStyle escaped{.escape_html = true, .escape_line_separators = true,
                                .short_backspace_formfeed = true, .invalid = Invalid::kEscapedReplacement};
  struct Case {
    std::string_view in;
    JSONStringStyle style;
    std::string_view want;
  };
  // An empty style means the defaults. Invalid input is replaced byte by byte: \xFF and the three
  // bytes of the surrogate \xED\xA0\x80 give four replacement characters, not two.
  const Case cases[] = {
      {"a\"b\\c\n\r\t\x01\x7f", {}, R"("a\"b\\c\n\r\t\u0001)" "\x7f\""},
      {"<a&b>", {}, R"("\u003ca\u0026b\u003e")"},
      {"<a&b>", plain, R"("<a&b>")"},
      {"\b\f", {}, R"("\b\f")"},
      {"\b\f", plain, R"("\u0008\u000c")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", {}, R"("\u2028\u2029")"},
      {"\xE2\x80\xA8", plain, "\"\xE2\x80\xA8\""},
      {"caf\xC3\xA9 \xFF\xED\xA0\x80", {}, "\"caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xFF\xC3", escaped, R"("\ufffd\ufffd")"},
      {"\xFF\xC3", plain, "\"\xFF\xC3\""},
      {"\xF0\x9F\x98\x80 end", {}, "\"\xF0\x9F\x98\x80 end\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::JSONString(c.in, c.style), c.want) << c.in;
    const std::size_t size = core::JSONStringBodySize(c.in, c.style);
    // The size leaves out the two quotes. For <a&b> in the default style it is 3 * 6 + 2 = 20,
    // against 22 wanted bytes.
    EXPECT_EQ(size + 2, c.want.size()) << c.in;
    // Written within its exact room it fills it; with a byte less it does not fit.
    std::string room(size, '?');
    EXPECT_EQ(core::WriteJSONStringBodyWithin(room.data(), room.data() + size, c.in, c.style), room.data() + size);
    EXPECT_EQ("\"" + room + "\"", c.want) << c.in;
    // Needs a body of at least one byte, or the end would lie before the start of room.
    EXPECT_EQ(core::WriteJSONStringBodyWithin(room.data(), room.data() + size - 1, c.in, c.style), nullptr) << c.in;
  }
}

// Long plain runs are skipped word by word: a byte to escape is found at every offset.
TEST(JSONString, EscapesAtEveryOffsetOfLongRuns) {
  const std::pair<std::string_view, std::string_view> specials[] = {
      {"\"", "\\\""}, {"\\", "\\\\"}, {"<", "\\u003c"}, {">", "\\u003e"}, {"&", "\\u0026"},
      {"\x1f", "\\u001f"}, {"\x7f", "\x7f"}, {"\xC3\xA9", "\xC3\xA9"}, {"\xFF", "\xEF\xBF\xBD"}};
  for (const auto& [in, want] : specials)
    for (std::size_t at : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 300}) {
      // The tail is 20 bytes for offsets divisible by 3, such as 9 and 300, and 300 bytes for the
      // others.
      const std::string before(at, 'a'), after(at % 3 == 0 ? 20 : 300, 'z');
      const std::string text = before + std::string(in) + after;
      EXPECT_EQ(core::JSONString(text), "\"" + before + std::string(want) + after + "\"") << at << " " << in;
      EXPECT_EQ(core::JSONStringBodySize(text), before.size() + want.size() + after.size()) << at << " " << in;
    }
}

TEST(WriteJSON, IndentAndNumberForms) {
  auto v = nlohmann::json::parse(R"({"b":[1,2.5,1e-7,{}],"a":{"k":[]},"n":null,"t":true,"u":18446744073709551615})");
  // Keys come out sorted because nlohmann::json keeps objects in a sorted map. The default style
  // pads the exponent, 1e-07, where the exact one writes 1e-7.
  EXPECT_EQ(*core::WriteJSON(v), R"({"a":{"k":[]},"b":[1,2.5,1e-07,{}],"n":null,"t":true,"u":18446744073709551615})");
  core::JSONStyle exact;
  exact.numbers = core::JSONStyle::Numbers::kIntegersExact;
  EXPECT_EQ(*core::WriteJSON(v, exact),
            R"({"a":{"k":[]},"b":[1,2.5,1e-7,{}],"n":null,"t":true,"u":18446744073709551615})");
  core::JSONStyle tabs;
  tabs.indent = "\t";
  tabs.numbers = core::JSONStyle::Numbers::kAllAsDouble;
  // The number 1e23 does not fit 64 bits, so the parser already holds it as a double.
  EXPECT_EQ(*core::WriteJSON(nlohmann::json::parse(R"({"a":[1,{"b":100000000000000000000000}]})"), tabs),
            "{\n\t\"a\": [\n\t\t1,\n\t\t{\n\t\t\t\"b\": 1e+23\n\t\t}\n\t]\n}");
}

TEST(WriteJSON, FailsPastTheNestingLimit) {
  const int levels = 100000;
  auto deep = nlohmann::json::parse(std::string(levels, '[') + std::string(levels, ']'));
  auto text = core::WriteJSON(deep);
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().Is(core::kLimitExceeded));
  EXPECT_EQ(text.error().message(), "JSON value is nested deeper than 1000 levels");

  const int fits = core::kMaxNestingDepth;
  auto ok = core::WriteJSON(nlohmann::json::parse(std::string(fits, '[') + std::string(fits, ']')));
  ASSERT_TRUE(ok) << ok.error().message();
  // Each level costs one opening and one closing bracket, so 1000 levels take 2000 bytes.
  EXPECT_EQ(ok->size(), 2u * fits);
}

}  // namespace
