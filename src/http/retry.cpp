/*
 * Sends one request through the wrapped transport up to NumRetries + 1 times, pausing before each
 * repeat, and reports only the newest outcome. matchRetryCode decides from the status alone
 * whether the loop goes round again. When the repeats run out on a matching status, the caller
 * still gets that response as a success, not an error.
 */
#include "http/retry.h"

#include <fmt/format.h>

#include "core/limits.h"

namespace transport {

core::Result<bool> matchRetryCode(int code, const std::vector<std::string>& patterns) {
  static const std::vector<std::string> kDefault = {"429", "5xx"};
  const auto& list = patterns.empty() ? kDefault : patterns;
  std::string text = std::to_string(code);
  for (const auto& p : list) {
    // Lengths are checked as the list is walked: with {"5xx", "50"} a 503 matches before the short
    // pattern is seen, while a 200 reaches it and fails.
    if (p.size() != 3) return core::Failf("invalid retry status code: {}", p);
    if (text.size() != 3) continue;
    bool match = true;
    for (size_t i = 0; i < 3; ++i) {
      if (p[i] != 'x' && p[i] != text[i]) {
        match = false;
        break;
      }
    }
    if (match) return true;
  }
  return false;
}

core::Result<Response> RetryableTransport::RoundTrip(const core::Context& ctx, Request& req) {
  for (const auto& [name, value] : HTTPHeaders) {
    req.headers.Set(CanonicalHeaderKey(name), value);
    req.host_headers.push_back(name);
  }
  // The body is already held in memory, so every attempt sends all of it.
  std::optional<Response> last;
  std::optional<core::Error> last_err;
  for (int n = 0; n <= NumRetries; ++n) {
    if (n > 0) {
      // Repeat 1 waits 2 s, repeat 3 waits 8 s; the exponent stops growing at 30, which bounds the
      // shift.
      auto wait = RetryTimeout.count() != 0 ? std::chrono::duration_cast<core::Context::Clock::duration>(RetryTimeout)
                                            : std::chrono::duration_cast<core::Context::Clock::duration>(
                                                  std::chrono::seconds(int64_t{1} << std::min(n, 30)));
      if (!ctx.SleepFor(wait)) {
        auto e = ctx.Err();
        return core::Fail(e ? *e : core::Error(core::kCanceled));
      }
    }
    auto resp = Transport->RoundTrip(ctx, req);
    if (!resp) {
      // A repeat would read the same oversized answer again.
      if (resp.error().Is(core::kLimitExceeded)) return resp;
      // At most one of last and last_err is set, so an older response cannot hide a newer failure.
      last.reset();
      last_err = resp.error();
      continue;
    }
    last_err.reset();
    auto retry = matchRetryCode(resp->status, RetryStatusCodes);
    if (!retry) return core::Fail(retry.error());
    last = std::move(*resp);
    if (!*retry) break;
  }
  if (last) return std::move(*last);
  if (last_err) return core::Fail(*last_err);
  // Reached only when NumRetries is negative and the loop never ran.
  return core::Failf("{} {}: no attempt made ({} retries)", req.method, req.url, NumRetries);
}

}  // namespace transport
