/*
 * Keeps the time and the recorded waits under one mutex, so a test can read them while other
 * threads wait on the clock.
 */
#include "fakes/clock/fake_clock.h"

#include <algorithm>

namespace fakes {

FakeClock::time_point FakeClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

bool FakeClock::SleepUntil(const core::Context& ctx, time_point t) {
  std::lock_guard lock(mu_);
  waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(t - start_));
  // A deadline already passed must not turn the clock back.
  if (advances_) now_ = std::max(now_, t);
  return !ctx.Done();
}

std::chrono::milliseconds FakeClock::Elapsed() {
  std::lock_guard lock(mu_);
  return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - start_);
}

std::vector<std::chrono::milliseconds> FakeClock::Waits() {
  std::lock_guard lock(mu_);
  return waits_;
}

}  // namespace fakes
