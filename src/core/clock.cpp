/*
 * Provides the process-wide steady clock, whose waits end early with the context; a time already
 * reached gives true without asking the context.
 */
#include "core/clock.h"

namespace core {
namespace {

class Steady : public Clock {
 public:
  time_point Now() override { return std::chrono::steady_clock::now(); }
  bool SleepUntil(const Context& ctx, time_point t) override {
    const auto now = Now();
    return t <= now || ctx.SleepFor(t - now);
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<Steady>();
  return clock;
}

}  // namespace core
