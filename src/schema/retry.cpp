#include "schema/retry.h"

#include <algorithm>

namespace schema {

core::Status RetryContext(const core::Context& ctx, std::chrono::milliseconds timeout, const RetryFunc& f,
                          const RetryOptions& options) {
  core::Context limited = ctx.WithTimeout(timeout);
  std::optional<core::Error> last;
  auto pause = options.first_pause;
  while (true) {
    if (auto err = ctx.Err()) return core::Fail(*err);
    std::optional<RetryError> r = f();
    if (!r) return {};
    if (!r->retryable) return core::Fail(std::move(r->err));
    last = std::move(r->err);
    if (!limited.SleepFor(pause)) break;
    pause = std::min(pause * 2, options.longest_pause);
  }
  // The caller's own end wins over the time-out.
  if (auto err = ctx.Err()) return core::Fail(*err);
  return core::Fail(std::move(*last));
}

}  // namespace schema
