#include "core/text.h"

#include <gtest/gtest.h>

namespace {

TEST(EscapeJSONHTML, EscapesOnlyTheHTMLSpecials) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", ""},
      {R"({"a":"b"})", R"({"a":"b"})"},
      {R"({"t":"<b>&amp;</b>"})", R"({"t":"\u003cb\u003e\u0026amp;\u003c/b\u003e"})"},
      {"\"\xC3\xA9\\n\"", "\"\xC3\xA9\\n\""},  // other bytes and escapes stay as they are
  };
  for (const auto& c : cases) EXPECT_EQ(core::EscapeJSONHTML(c.in), c.want) << c.in;
}

TEST(CleanPath, ResolvesSegments) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", "."},          {".", "."},          {"/", "/"},          {"a//b/./c/", "a/b/c"},
      {"/a/../b", "/b"},  {"/../x", "/x"},     {"a/..", "."},       {"../a/../../b", "../../b"},
      {"a/b/../..", "."}, {"//a/b//", "/a/b"}, {"..", ".."},        {"/..", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::CleanPath(c.in), c.want) << c.in;
}

TEST(DecodeUTF8, AcceptsValidAndRejectsInvalidSequences) {
  struct Case {
    std::string_view in;
    std::size_t len;
    std::uint32_t cp;
  };
  const Case cases[] = {
      {"a", 1, 'a'},
      {"\xC3\xA9", 2, 0xE9},
      {"\xE2\x80\xA8", 3, 0x2028},
      {"\xF0\x9F\x98\x80", 4, 0x1F600},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"\xC3", 0, 0},              // truncated
      {"\xC3\x28", 0, 0},         // bad continuation byte
      {"\xC0\xAF", 0, 0},         // overlong
      {"\xE0\x80\xAF", 0, 0},    // overlong
      {"\xED\xA0\x80", 0, 0},    // surrogate
      {"\xF4\x90\x80\x80", 0, 0},  // past U+10FFFF
      {"\x80", 0, 0},              // lone continuation byte
      {"\xFF", 0, 0},
  };
  for (const auto& c : cases) {
    std::uint32_t cp = 0;
    EXPECT_EQ(core::DecodeUTF8(c.in, 0, cp), c.len) << testing::PrintToString(c.in);
    if (c.len) {
      EXPECT_EQ(cp, c.cp) << testing::PrintToString(c.in);
    }
  }
  std::uint32_t cp = 0;
  EXPECT_EQ(core::DecodeUTF8("x\xC3\xA9", 1, cp), 2u);  // decodes at the given offset
  EXPECT_EQ(cp, 0xE9u);
}

}  // namespace

TEST(Text, AppendUTF8RoundTripsThroughDecode) {
  for (std::uint32_t cp : {0x24u, 0x7Fu, 0x80u, 0xA2u, 0x7FFu, 0x800u, 0x20ACu, 0xFFFFu, 0x10000u, 0x10348u, 0x10FFFFu}) {
    std::string s;
    core::AppendUTF8(s, cp);
    std::uint32_t back = 0;
    EXPECT_EQ(core::DecodeUTF8(s, 0, back), s.size()) << cp;
    EXPECT_EQ(back, cp);
  }
}

TEST(Text, HexDigit) {
  EXPECT_EQ(core::HexDigit('0'), 0);
  EXPECT_EQ(core::HexDigit('9'), 9);
  EXPECT_EQ(core::HexDigit('a'), 10);
  EXPECT_EQ(core::HexDigit('F'), 15);
  EXPECT_EQ(core::HexDigit('g'), -1);
  EXPECT_EQ(core::HexDigit('/'), -1);
}
