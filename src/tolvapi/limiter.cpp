/*
 * Limits the rate of calls by letting the token count go below zero: a call takes its token at
 * once under the lock, then sleeps outside the lock until its own share of the debt is refilled. A
 * call whose context ends during the sleep puts its token back.
 */
#include "tolvapi/limiter.h"

#include <algorithm>

namespace tolvapi {
namespace {

class Steady : public Clock {
 public:
  time_point Now() override { return std::chrono::steady_clock::now(); }
  bool SleepUntil(const core::Context& ctx, time_point t) override {
    const auto now = Now();
    return t <= now || ctx.SleepFor(t - now);
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<Steady>();
  return clock;
}

TokenBucket::TokenBucket(double burst, double perSecond, std::shared_ptr<Clock> clock)
    : burst_(burst), rate_(perSecond), clock_(std::move(clock)), tokens_(burst), last_(clock_->Now()) {}

core::Status TokenBucket::Wait(const core::Context& ctx) {
  if (auto e = ctx.Err()) return core::Fail(*e);
  Clock::time_point ready, now;
  {
    std::lock_guard lock(mu_);
    // Not before last_, so the refill is never negative.
    now = std::max(clock_->Now(), last_);
    tokens_ = std::min(burst_, tokens_ + std::chrono::duration<double>(now - last_).count() * rate_);
    last_ = now;
    // At 2 tokens per second, a call finding 0 leaves -1 and is due in 0.5 s.
    tokens_ -= 1;
    ready = now;
    if (tokens_ < 0)
      ready += std::chrono::duration_cast<Clock::time_point::duration>(std::chrono::duration<double>(-tokens_ / rate_));
  }
  if (ready <= now || clock_->SleepUntil(ctx, ready)) return core::Ok();
  {
    std::lock_guard lock(mu_);
    tokens_ = std::min(burst_, tokens_ + 1);
  }
  auto e = ctx.Err();
  return core::Fail(e ? *e : core::Error(core::kCanceled));
}

}  // namespace tolvapi
