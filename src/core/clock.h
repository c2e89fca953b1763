// A clock that can be replaced in tests: the time now, and waits that end
// early when a context ends.
#pragma once

#include <chrono>
#include <memory>

#include "core/context.h"

namespace core {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point Now() = 0;
  // Waits until t or until ctx ends; false when ctx ended first.
  virtual bool SleepUntil(const Context& ctx, time_point t) = 0;
};

// The steady clock, sleeping for real.
std::shared_ptr<Clock> SystemClock();

}  // namespace core
