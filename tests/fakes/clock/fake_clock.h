// A clock for the waits of the code under test: every wait is recorded (as the
// time waited for, from the start) instead of slept; an advancing clock then
// stands at that time, a frozen one stays at its start.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "core/clock.h"

namespace fakes {

class FakeClock : public core::Clock {
 public:
  explicit FakeClock(bool advances = true) : advances_(advances) {}
  time_point Now() override;
  bool SleepUntil(const core::Context& ctx, time_point t) override;
  std::chrono::milliseconds Elapsed();
  std::vector<std::chrono::milliseconds> Waits();

 private:
  const bool advances_;
  std::mutex mu_;
  const time_point start_ = std::chrono::steady_clock::now();
  time_point now_ = start_;
  std::vector<std::chrono::milliseconds> waits_;
};

}  // namespace fakes
