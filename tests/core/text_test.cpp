/*
 * Tables of inputs and wanted results for the text helpers: escaping, path cleaning, UTF-8 coding,
 * case folding and trimming. Malformed UTF-8 runs through many of them. Decoding reports it as
 * length 0, folding compares the raw bytes, quoting writes them as \x escapes, and stepping
 * through a text yields each byte's own value.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(EscapeJSONHTML, EscapesOnlyTheHTMLSpecials) {
  struct Case {
    std::string_view in, want;
  };
  // The input is finished JSON text, so its quotes and backslashes pass through untouched.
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
  // A leading .. stays in a relative path but vanishes at the root. In ../a/../../b the second ..
  // cancels a, and the first and third remain. A path with nothing left becomes a single dot.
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
  // Length 0 means rejected. The overlong rows both spell U+002F in more bytes than it needs,
  // \xED\xA0\x80 would be U+D800, and \xF4\x90\x80\x80 would be U+110000, one past the last code
  // point.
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
  // The values sit at the edges of the encoded lengths: 0x7F and 0x80 part one byte from two,
  // 0x7FF and 0x800 two from three, 0xFFFF and 0x10000 three from four.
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
  // In ASCII the slash comes right before 0, as g comes right after f, so a range one too wide is
  // caught.
  EXPECT_EQ(core::HexDigit('/'), -1);
}

TEST(EscapeJSONHTML, LineSeparatorsOnRequest) {
  // U+20AC starts with the same byte \xE2 as the two separators and must stay. The literal is
  // split before b, which would otherwise be read as a further digit of \xA8.
  EXPECT_EQ(core::EscapeJSONHTML("\"a\xE2\x80\xA8" "b\xE2\x80\xA9<\xE2\x82\xAC\"", true),
            "\"a\\u2028b\\u2029\\u003c\xE2\x82\xAC\"");
  EXPECT_EQ(core::EscapeJSONHTML("\"\xE2\x80\xA8\""), "\"\xE2\x80\xA8\"");
}

TEST(EqualFold, FoldsByUnicodeSimpleCaseFolding) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  // Equal texts may differ in byte length: the Kelvin sign takes three bytes and k takes one. The
  // multiplication and division signs lie 0x20 apart, like the Latin-1 letter pairs, but are no
  // pair.
  const Case cases[] = {
      {"Content-Type", "content-type", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9", true},    // Latin-1
      {"\xCE\xA3", "\xCF\x82", true},                      // Greek capital and final sigma
      {"\xD0\x81", "\xD1\x91", true},                      // Cyrillic
      {"\xC4\x80", "\xC4\x81", true},                      // Latin Extended-A
      {"\xE2\x84\xAA", "k", true},                          // Kelvin sign
      {"\xC5\xBF", "S", true},                               // long s
      {"\xE1\xBA\x9E", "\xC3\x9F", true},                  // capital and small sharp s
      {"\xEA\xAD\xB0", "\xE1\x8E\xA0", true},              // Cherokee small and capital letter
      {"\xD4\xB1", "\xD5\xA1", true},                      // Armenian
      {"\xC4\xB0", "i", false},                              // dotted capital I has no simple folding
      {"\xC3\x97", "\xC3\xB7", false},                     // multiplication and division signs
      {"\xC9", "\xC3\xA9", false},                         // an invalid byte is not the letter it numbers
      {"a\xFF", "A\xFF", true},
      {"a\xFE", "a\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(core::EqualFold(c.a, c.b), c.want) << c.a << " ~ " << c.b;
}

TEST(Trim, DropsOnlyTheGivenBytesAtBothEnds) {
  EXPECT_EQ(core::Trim(" \t\n\v\f\ra b\r\n"), "a b");
  EXPECT_EQ(core::Trim(" \n "), "");
  // A set given by the caller replaces the default one, so the newlines stay here.
  EXPECT_EQ(core::Trim("\n a \n", " \t"), "\n a \n");
  EXPECT_EQ(core::Trim("\t a\t", " \t"), "a");
}

TEST(Quote, EscapesAsGoQuotingDoes) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"tab\tnl\nbell\a\x01\x7f", R"("tab\tnl\nbell\a\x01\x7f")"},
      {"caf\xC3\xA9 \xC2\x85", R"("café \u0085")"},
      {"\xFF\xC3", R"("\xff\xc3")"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::Quote(c.in), c.want) << c.in;
}

TEST(NextCodePoint, InvalidBytesStandForThemselves) {
  // The last two bytes begin a three-byte sequence that the text cuts off, so they come out one at
  // a time. The loop ends because each call moves i, by two for the accented letter and by one for
  // an invalid byte.
  std::string_view s = "a\xC3\xA9\xFF\xE2\x82";
  std::size_t i = 0;
  std::vector<std::uint32_t> got;
  while (i < s.size()) got.push_back(core::NextCodePoint(s, i));
  EXPECT_EQ(got, (std::vector<std::uint32_t>{'a', 0xE9, 0xFF, 0xE2, 0x82}));
  EXPECT_TRUE(core::ValidUTF8("a\xC3\xA9"));
  EXPECT_FALSE(core::ValidUTF8("a\xC3"));
}

TEST(Text, TrimUnicodeSpace) {
  // The lone \x85 and \xA0 are the last bytes of U+0085 and U+00A0, so a trim that looked at
  // single bytes would wrongly drop them.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  Hello\n", "Hello"},
      {"Hello", "Hello"},
      {"\xC2\xA0\xE3\x80\x80Hi there\xE2\x80\xA8\xC2\x85", "Hi there"},  // U+00A0, U+3000, U+2028, U+0085
      {"\xE2\x80\x80\xE2\x80\x8A" "a\xE2\x80\xAF\xE2\x81\x9F", "a"},      // U+2000, U+200A, U+202F, U+205F
      {"\xE1\x9A\x80x\t\v\f\r", "x"},                                      // U+1680
      {"\xE2\x80\x8B" "a\xEF\xBB\xBF", "\xE2\x80\x8B" "a\xEF\xBB\xBF"},    // U+200B, U+FEFF are no white space
      {"\x85" "a\xA0", "\x85" "a\xA0"},                                    // lone bytes are not code points
      {"a \xC2\xA0 b", "a \xC2\xA0 b"},                                    // the text between stays
      {" \xC2\xA0\n", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(core::TrimUnicodeSpace(in), want) << in;
}
