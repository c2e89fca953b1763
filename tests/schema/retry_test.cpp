#include "schema/retry.h"

#include <gtest/gtest.h>

#include <thread>

namespace schema {
namespace {

using namespace std::chrono_literals;

const RetryOptions kFast{1ms, 4ms};

TEST(Retry, StopsAtTheFirstSuccess) {
  int calls = 0;
  auto st = RetryContext(core::Context::Background(), 5s, [&]() -> std::optional<RetryError> {
    if (++calls < 3) return RetryableError(core::Error("not yet"));
    return std::nullopt;
  }, kFast);
  EXPECT_TRUE(st);
  EXPECT_EQ(calls, 3);
}

TEST(Retry, StopsAtANonRetryableFailure) {
  int calls = 0;
  auto st = RetryContext(core::Context::Background(), 5s, [&]() -> std::optional<RetryError> {
    ++calls;
    return NonRetryableError(core::Error("broken"));
  }, kFast);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "broken");
  EXPECT_EQ(calls, 1);
}

TEST(Retry, TimeOutReturnsTheLastError) {
  int calls = 0;
  auto st = RetryContext(core::Context::Background(), 30ms, [&]() -> std::optional<RetryError> {
    return RetryableError(core::Error("attempt " + std::to_string(++calls)));
  }, kFast);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "attempt " + std::to_string(calls));
  EXPECT_GT(calls, 1);
}

TEST(Retry, CancellationEndsTheWaitAtOnce) {
  core::Context ctx = core::Context::Background().WithCancel();
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  // Default pauses (0.5 s, 1 s, ...) and a long time-out: only the cancel ends it.
  auto st = RetryContext(ctx, 60s, [] { return std::optional<RetryError>(RetryableError(core::Error("busy"))); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(core::kCanceled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(Retry, AnEndedContextRunsNoAttempt) {
  core::Context ctx = core::Context::Background().WithCancel();
  ctx.Cancel();
  int calls = 0;
  auto st = RetryContext(ctx, 1s, [&] {
    ++calls;
    return std::optional<RetryError>();
  });
  EXPECT_FALSE(st);
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace schema
