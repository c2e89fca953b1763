/*
 * Checks that cancellation, deadlines and values pass from a context to those derived from it,
 * that the background context stays open, and that the test run has its environment variables.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParent) {
  auto parent = core::Context::Background().WithCancel();
  // The value layer between parent and child must not break the chain of cancellation.
  auto child = parent.WithValue("k", 1).WithCancel();
  EXPECT_FALSE(child.Done());
  child.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  auto other = parent.WithCancel();
  parent.Cancel();
  EXPECT_TRUE(other.Done());
  EXPECT_TRUE(other.Err()->Is(core::kCanceled));
}

TEST(Context, DeadlineEndsContextAndWakesSleepers) {
  auto ctx = core::Context::Background().WithTimeout(50ms);
  // False means the context ended first: the 50 ms deadline cuts the ten-second sleep short.
  EXPECT_FALSE(ctx.SleepFor(10s));
  ASSERT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.Err()->Is(core::kDeadlineExceeded));
  EXPECT_EQ(ctx.Err()->message(), "context deadline exceeded");
}

TEST(Context, ValuesAreInherited) {
  auto ctx = core::Context::Background().WithValue("a", std::string("x")).WithCancel().WithValue("b", 2);
  ASSERT_NE(ctx.ValueAs<std::string>("a"), nullptr);
  EXPECT_EQ(*ctx.ValueAs<std::string>("a"), "x");
  EXPECT_EQ(*ctx.ValueAs<int>("b"), 2);
  EXPECT_EQ(ctx.Value("c"), nullptr);
  // Asking for the wrong type gives null, just like an unknown key.
  EXPECT_EQ(ctx.ValueAs<int>("a"), nullptr);
}

TEST(Context, BackgroundNeverEnds) {
  auto bg = core::Context::Background();
  // Cancelling the background context has no effect.
  bg.Cancel();
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.SleepFor(1ms));
}

TEST(TestEnvironment, AllVariablesReachTests) {
  for (const char* name : {"STOCKWRIGHT_BIN", "STOCKWRIGHT_SOURCE", "STOCKWRIGHT_BUILD"})
    EXPECT_NE(std::getenv(name), nullptr) << name;
}
