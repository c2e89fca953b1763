// A token bucket: a burst of tokens, refilled at a steady rate, taken one per
// call. The clock is injectable so waits can be tested without sleeping.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/sync.h"

namespace tolvapi {

using Clock = core::Clock;
using core::SystemClock;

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
  core::Mutex mu_;
  double tokens_;
  Clock::time_point last_;
};

}  // namespace tolvapi
