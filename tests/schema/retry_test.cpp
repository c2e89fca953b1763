/*
 * Checks when the retry loop ends and which error the caller then gets. A step answers nullopt for
 * success, or an error marked as retryable or not, and only the retryable kind leads to another
 * attempt. Once at least one attempt has failed, running out of time or being cancelled gives back
 * the step's own last error. Some cases run on the real clock with short pauses, others on a fake
 * clock whose recorded waits are compared.
 */
#include "schema/retry.h"

#include <gtest/gtest.h>

#include <thread>

#include "fakes/clock/fake_clock.h"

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
  // How many attempts fit into 30 ms varies from run to run, so the message is compared with the
  // counter instead of a fixed number.
  EXPECT_EQ(st.error().message(), "attempt " + std::to_string(calls));
  EXPECT_GT(calls, 1);
}

TEST(Retry, RunningOutOfTimeGivesTheLastStepError) {
  auto clock = std::make_shared<fakes::FakeClock>();
  int calls = 0;
  auto st = RetryContext(core::Context::Background(), 120s, [&]() -> std::optional<RetryError> {
    return RetryableError(core::Error::Format("status 500 (attempt {})", ++calls));
  }, {.clock = clock});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "status 500 (attempt " + std::to_string(calls) + ")");
  EXPECT_FALSE(st.error().Is(core::kCanceled));
  EXPECT_FALSE(st.error().Is(core::kDeadlineExceeded));
  // 0.5 s, then doubling up to 10 s, the last pause cut at the limit.
  const auto waits = clock->Waits();
  ASSERT_FALSE(waits.empty());
  // Waits are counted from the start, not from one another: 0.5 s, then 0.5 + 1 = 1.5 s, and the
  // last one ends at 120 s.
  EXPECT_EQ(waits[0], 500ms);
  EXPECT_EQ(waits[1], 1500ms);
  EXPECT_EQ(waits.back(), 120s);
  EXPECT_EQ(clock->Elapsed(), 120s);
  // One wait follows each attempt and no attempt runs at the limit itself, so both counts agree.
  EXPECT_EQ(calls, static_cast<int>(waits.size()));
}

TEST(Retry, AnEndedContextGivesTheLastStepError) {
  core::Context ctx = core::Context::Background().WithCancel();
  auto clock = std::make_shared<fakes::FakeClock>();
  int calls = 0;
  auto st = RetryContext(ctx, 120s, [&]() -> std::optional<RetryError> {
    // Cancels from inside the third attempt, which still returns its error, so "busy 3" has to win
    // over the cancellation.
    if (++calls == 3) ctx.Cancel();
    return RetryableError(core::Error::Format("busy {}", calls));
  }, {.clock = clock});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "busy 3");
  EXPECT_FALSE(st.error().Is(core::kCanceled));
  EXPECT_EQ(calls, 3);
}

TEST(Retry, CancellationEndsTheWaitAtOnce) {
  core::Context ctx = core::Context::Background().WithCancel();
  // The thread cancels through its own copy of ctx, so copies must share the cancelled state. The
  // jthread joins when the test returns, also after a failed ASSERT.
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  // Default pauses (0.5 s, 1 s, ...) and a long time-out: only the cancel ends it.
  auto st = RetryContext(ctx, 60s, [] { return std::optional<RetryError>(RetryableError(core::Error("busy"))); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "busy");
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
  ASSERT_FALSE(st);
  // With no attempt made there is no step error to return, so the cancellation itself comes back.
  EXPECT_TRUE(st.error().Is(core::kCanceled));
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace schema
