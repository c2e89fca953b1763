// Retry with a time-out: a step is run until it succeeds, reports a
// non-retryable failure, the time-out passes or the context ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"

namespace schema {

struct RetryError {
  core::Error err;
  bool retryable = true;
};
inline RetryError RetryableError(core::Error e) { return {std::move(e), true}; }
inline RetryError NonRetryableError(core::Error e) { return {std::move(e), false}; }

// One attempt: nothing on success, else the failure and whether to go on.
using RetryFunc = std::function<std::optional<RetryError>()>;

struct RetryOptions {
  // Pauses double from the first up to the longest, which then repeats:
  // 0.5 s, 1 s, 2 s, 4 s, 8 s, 10 s, 10 s, ...
  std::chrono::milliseconds first_pause{500};
  std::chrono::milliseconds longest_pause{10000};
  // Time and pauses; none: the steady clock.
  std::shared_ptr<core::Clock> clock{};
};

// Runs f (at least once while the context runs) until it succeeds or fails
// for good. When the time-out passes or the context ends after an attempt,
// that attempt's error is returned; a context that ended before the first
// attempt gives its own error.
core::Status RetryContext(const core::Context& ctx, std::chrono::milliseconds timeout, const RetryFunc& f,
                          const RetryOptions& options = {});

}  // namespace schema
