// A retrying HTTP client: each attempt goes through the wrapped transport
// with the whole body again; a retry check decides on repeats and a wait rule
// on the pause before them. Waits end with the request's context.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/clock.h"
#include "http/http.h"

namespace transport {

struct RetryDecision {
  bool retry = false;
  // Ends the request with this error (or, with retry, names the cause of the repeat).
  std::optional<core::Error> err;
};

// Called after every attempt with its answer or its transport error.
using RetryCheck = std::function<RetryDecision(const core::Context&, const Response*, const core::Error*)>;
// The wait before retry number `attempt` + 1 (counted from 0).
using WaitRule = std::function<std::chrono::milliseconds(std::chrono::milliseconds min, std::chrono::milliseconds max,
                                                         int attempt, const Response*)>;

// Repeats after a transport error and after 429 or 5xx other than 501; never
// after the context ended or an answer that broke the size limits.
RetryDecision DefaultRetryPolicy(const core::Context& ctx, const Response* resp, const core::Error* err);
// min doubled per attempt, at most max.
std::chrono::milliseconds DefaultBackoff(std::chrono::milliseconds min, std::chrono::milliseconds max, int attempt,
                                         const Response* resp);

class RetryingClient : public RoundTripper {
 public:
  struct Options {
    std::shared_ptr<RoundTripper> transport{};  // none: the default client
    int retry_max = 4;
    std::chrono::milliseconds wait_min{std::chrono::seconds(1)};
    std::chrono::milliseconds wait_max{std::chrono::seconds(30)};
    RetryCheck check{};  // none: DefaultRetryPolicy
    WaitRule wait{};     // none: DefaultBackoff
    std::shared_ptr<core::Clock> clock{};  // of the waits; none: the steady clock
  };

  RetryingClient();
  explicit RetryingClient(Options options);
  const Options& options() const { return options_; }

  // After the last permitted attempt, or when the check ends with an error:
  // "<method> <url> giving up after <n> attempt(s)" (": <error>" added when
  // the check gave one, kept as the cause).
  core::Result<Response> RoundTrip(const core::Context& ctx, Request& req) override;

 private:
  Options options_;
};

}  // namespace transport
