#include "schema/retry.h"

#include <algorithm>

namespace schema {

core::Status RetryContext(const core::Context& ctx, std::chrono::milliseconds timeout, const RetryFunc& f,
                          const RetryOptions& options) {
  const std::shared_ptr<core::Clock> clock = options.clock ? options.clock : core::SystemClock();
  const auto deadline = clock->Now() + timeout;
  auto pause = options.first_pause;
  while (true) {
    // Only before the first attempt is there no step error to give back.
    if (auto err = ctx.Err()) return core::Fail(*err);
    std::optional<RetryError> r = f();
    if (!r) return {};
    if (!r->retryable) return core::Fail(std::move(r->err));
    const auto wake = std::min(clock->Now() + pause, deadline);
    // Out of time or the context ended: the step's last error says why.
    if (!clock->SleepUntil(ctx, wake) || ctx.Done() || wake >= deadline) return core::Fail(std::move(r->err));
    pause = std::min(pause * 2, options.longest_pause);
  }
}

}  // namespace schema
