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

}  // namespace
