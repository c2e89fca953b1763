/*
 * Checks that an error keeps its sentinel and HTTP status when it is wrapped or reworded while its
 * non-critical mark stays behind, and that joined errors give one line each.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace {
const core::Sentinel kNotFound{"not found"};
const core::Sentinel kOther{"not found"};
}  // namespace

TEST(Error, WrapKeepsIdentityButNotTheWarningMarker) {
  core::Error inner = core::Error(kNotFound).SetNonCritical();
  inner.SetHTTP(404, "{}");
  // Wrap is called on a named error here and on a temporary next; both must give the same result.
  const core::Error copied = inner.Wrap("reading folder \"a\"");
  core::Error moved = core::Error(inner).Wrap("reading folder \"b\"");
  const core::Error rebuilt = inner.WithMessage("folder \"c\" is gone");
  struct Case {
    // Held by reference, so the three errors above have to outlive the table.
    const core::Error& e;
    std::string_view text;
  } cases[] = {{copied, "reading folder \"a\": not found"},
               {moved, "reading folder \"b\": not found"},
               {rebuilt, "folder \"c\" is gone"}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.message(), c.text);
    EXPECT_TRUE(c.e.Is(kNotFound)) << c.text;
    EXPECT_FALSE(c.e.Is(kOther)) << c.text;  // same text, another sentinel
    EXPECT_EQ(c.e.status(), 404) << c.text;
    // A wrapping error is not a warning because it holds one.
    EXPECT_FALSE(c.e.non_critical()) << c.text;
  }
  EXPECT_TRUE(inner.non_critical());  // the wrapped error itself is unchanged
}

TEST(Error, JoinLinesUp) {
  EXPECT_EQ(core::Join({core::Error("a"), core::Error("b")}).message(), "a\nb");
  EXPECT_EQ(core::Join({}).message(), "");
}
