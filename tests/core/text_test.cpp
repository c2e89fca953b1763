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

}  // namespace
