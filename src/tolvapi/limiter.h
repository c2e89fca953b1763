// A token bucket: a burst of tokens, refilled at a steady rate, taken one per
// call. The clock is injectable so waits can be tested without sleeping.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "core/context.h"
#include "core/error.h"

namespace tolvapi {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point Now() = 0;
  // Waits until t or until ctx ends; false when ctx ended first.
  virtual bool SleepUntil(const core::Context& ctx, time_point t) = 0;
};

// The steady clock, sleeping for real.
std::shared_ptr<Clock> SystemClock();

class TokenBucket {
 public:
  // Starts full.
  TokenBucket(double burst, double perSecond, std::shared_ptr<Clock> clock = SystemClock());

  // Takes one token, waiting for it when the bucket is empty; fails with the
  // context's error (the token given back) when ctx ends first.
  core::Status Wait(const core::Context& ctx);

 private:
  double burst_;
  double rate_;
  std::shared_ptr<Clock> clock_;
  std::mutex mu_;
  double tokens_;
  Clock::time_point last_;
};

}  // namespace tolvapi
