/*
 * Checks how generation errors are marked as warnings, how results are counted and what a fresh
 * configuration holds. A ResourceError or a plain error is turned into a marked core::Error, and
 * IsNonCriticalError then reads the mark. The mark belongs to one error value: the tests pin down
 * that neither a cause nor a wrapped or reworded copy passes it on.
 */
#include "generate/records.h"

#include <gtest/gtest.h>

#include "common/catalogue.h"

namespace generate {
namespace {

std::shared_ptr<common::Resource> Dashboard() {
  return common::NewLegacySDKResource(common::CategoryOrvaneOSS, "orvane_dashboard", nullptr, nullptr);
}

// ToError puts the resource name before the text and keeps the bare error as the cause, so "boom"
// can still be read alone.
TEST(ResourceError, TextAndMarker) {
  ResourceError re{Dashboard(), core::Error("boom")};
  EXPECT_EQ(re.Error(), "resource orvane_dashboard: boom");
  core::Error e = re.ToError();
  EXPECT_EQ(e.message(), "resource orvane_dashboard: boom");
  EXPECT_TRUE(IsNonCriticalError(e));
  ASSERT_TRUE(e.cause());
  EXPECT_EQ(e.cause()->message(), "boom");
}

TEST(NonCriticalGenerationFailure, KeepsTheTextAndMarks) {
  static const core::Sentinel kPlanFailed{"plan failed"};
  core::Error e = NonCriticalGenerationFailure(core::Error(kPlanFailed));
  EXPECT_EQ(e.message(), "plan failed");
  EXPECT_TRUE(IsNonCriticalError(e));
  // Marking must not hide what the error was: the sentinel is still found through Is.
  EXPECT_TRUE(e.Is(kPlanFailed));
}

TEST(NonCriticalError, OnlyTheErrorsOwnKindDecides) {
  EXPECT_FALSE(IsNonCriticalError(core::Error("x")));
  // A new error that merely holds a warning as its cause is not a warning.
  core::Error outer("export failed");
  outer.SetCause(NonCriticalGenerationFailure(core::Error("inner")));
  EXPECT_FALSE(IsNonCriticalError(outer));
  // Nor is one that wraps a warning's text, or rebuilds it.
  EXPECT_FALSE(IsNonCriticalError(NonCriticalGenerationFailure(core::Error("inner")).Wrap("export failed")));
  // Wrap and WithMessage each give an error without the mark, so adding context to a warning makes
  // it critical.
  EXPECT_FALSE(IsNonCriticalError(ResourceError{Dashboard(), core::Error("boom")}.ToError().Wrap("export failed")));
  EXPECT_FALSE(IsNonCriticalError(NonCriticalGenerationFailure(core::Error("inner")).WithMessage("export failed")));
}

TEST(GenerationResult, BlocksSumsTheSuccesses) {
  GenerationResult empty;
  EXPECT_EQ(empty.Blocks(), 0);
  GenerationResult r;
  // A success with no blocks is valid and adds nothing: 3 + 0 = 3.
  r.Successes = {{Dashboard(), 3}, {Dashboard(), 0}};
  EXPECT_EQ(r.Blocks(), 3);
}

TEST(Config, Defaults) {
  Config c;
  EXPECT_FALSE(c.Clobber);
  EXPECT_FALSE(c.OutputCredentials);
  EXPECT_FALSE(c.Orvane);
  EXPECT_FALSE(c.Cloud);
  EXPECT_FALSE(c.Terraform);
  EXPECT_FALSE(c.TerraformInstallConfig.Version);
  EXPECT_STREQ(kDefaultTerraformVersion, "1.8.5");
  stack s;
  EXPECT_FALSE(s.isCloud);
  EXPECT_TRUE(s.name.empty());
}

}  // namespace
}  // namespace generate
