#include "core/error.h"

#include <gtest/gtest.h>

namespace {
const core::Sentinel kNotFound{"not found"};
const core::Sentinel kOther{"not found"};
}  // namespace

TEST(Error, WrapKeepsMarkersAndIdentity) {
  core::Error e = core::Error(kNotFound).SetNonCritical().Wrap("reading folder \"a\"");
  EXPECT_EQ(e.message(), "reading folder \"a\": not found");
  EXPECT_TRUE(e.Is(kNotFound));
  EXPECT_FALSE(e.Is(kOther));  // same text, another sentinel
  EXPECT_TRUE(e.non_critical());
}

TEST(Error, JoinLinesUp) {
  EXPECT_EQ(core::Join({core::Error("a"), core::Error("b")}).message(), "a\nb");
  EXPECT_EQ(core::Join({}).message(), "");
}
