/*
 * Checks how SemVer reads, prints and orders versions: short forms are padded to three parts, a
 * leading v is dropped, and pre-release and build parts survive printing.
 */
#include "tfexec/semver.h"

#include <gtest/gtest.h>

namespace tfexec {
namespace {

TEST(SemVer, ParsesAndPrints) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"1.8.5", "1.8.5"},         {"v1.8.5", "1.8.5"},           {"1.2", "1.2.0"},
      {"0.15", "0.15.0"},         {"1.5.0-beta1", "1.5.0-beta1"}, {"1.5.0-rc.1+abc.1", "1.5.0-rc.1+abc.1"},
      {"1.2.3.4", "1.2.3.4"},
  };
  for (const auto& c : cases) {
    auto v = SemVer::Parse(c.in);
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ(v->String(), c.out);
  }
  for (const char* bad : {"", "v", "1..2", "1.x", "1.2.3-", "1.2.3+", "-1.2", "1.2.3-a..b"})
    EXPECT_FALSE(SemVer::Parse(bad)) << bad;
}

TEST(SemVer, OrdersByPrecedence) {
  const char* ascending[] = {"0.12.0", "0.14.11", "0.15.0", "1.4.6", "1.5.0-alpha", "1.5.0-alpha.1",
                             "1.5.0-alpha.beta", "1.5.0-beta.2", "1.5.0-beta.11", "1.5.0-rc.1", "1.5.0", "1.8.5",
                             "1.10.0"};
  // Each entry must sort before its neighbour. 1.5.0-beta.2 before beta.11 and 1.8.5 before 1.10.0
  // hold only when numeric parts are compared as numbers, not as text.
  for (size_t i = 0; i + 1 < std::size(ascending); ++i)
    EXPECT_LT(SemVer::Must(ascending[i]), SemVer::Must(ascending[i + 1])) << ascending[i];
  EXPECT_EQ(SemVer::Must("1.2"), SemVer::Must("1.2.0"));
  // Build metadata counts for equality here, although semantic versioning ignores it for
  // precedence.
  EXPECT_NE(SemVer::Must("1.2.0+a"), SemVer::Must("1.2.0+b"));
  EXPECT_EQ(SemVer::Must("1.5.0-beta1+x").Core().String(), "1.5.0");
}

}  // namespace
}  // namespace tfexec
