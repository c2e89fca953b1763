/*
 * Takes a request through attempt, check and wait until the check settles it or the retries run
 * out. An attempt's own result is handed back only when the check asks for no repeat and gives no
 * error; the other endings are a "giving up" error or, when a wait is cut short, the context's
 * error.
 */
#include "http/retrying_client.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "core/limits.h"

namespace transport {
namespace {

// The URL with a password of its user information shown as "xxxxx".
std::string MaskPassword(std::string_view url) {
  const auto scheme_end = url.find("://");
  const std::size_t from = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", from), url.size());
  const std::size_t at = url.substr(from, end - from).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::size_t colon = url.substr(from, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, from + colon + 1)) + "xxxxx" + std::string(url.substr(from + at));
}

}  // namespace

RetryDecision DefaultRetryPolicy(const core::Context& ctx, const Response* resp, const core::Error* err) {
  // Asked first, because an attempt cut off by its context also shows up as a transport error,
  // which would otherwise be repeated.
  if (auto e = ctx.Err()) return {false, *e};
  if (err) {
    // A repeat would read the same oversized answer again.
    if (err->Is(core::kLimitExceeded)) return {false, *err};
    return {true, *err};
  }
  if (!resp) return {};
  if (resp->status == 429) return {true, {}};
  if (resp->status == 0 || (resp->status >= 500 && resp->status != 501)) return {true, {}};
  return {};
}

std::chrono::milliseconds DefaultBackoff(std::chrono::milliseconds min, std::chrono::milliseconds max, int attempt,
                                         const Response*) {
  std::chrono::milliseconds wait = min;
  // With 1 s and 30 s the waits run 1, 2, 4, 8, 16, 30. Doubling stops once max is reached, so a
  // high attempt number cannot overflow.
  for (int i = 0; i < attempt && wait < max; ++i) wait *= 2;
  return std::min(wait, max);
}

RetryingClient::RetryingClient() : RetryingClient(Options{}) {}

RetryingClient::RetryingClient(Options options) : options_(std::move(options)) {
  if (!options_.transport) options_.transport = DefaultClient();
  if (!options_.check) options_.check = DefaultRetryPolicy;
  if (!options_.wait) options_.wait = DefaultBackoff;
  if (!options_.clock) options_.clock = core::SystemClock();
  options_.retry_max = std::max(options_.retry_max, 0);
}

core::Result<Response> RetryingClient::RoundTrip(const core::Context& ctx, Request& req) {
  int attempts = 0;
  for (int n = 0;; ++n) {
    ++attempts;
    // The body is held in memory: every attempt sends all of it.
    auto resp = options_.transport->RoundTrip(ctx, req);
    const Response* answer = resp ? &*resp : nullptr;
    RetryDecision d = options_.check(ctx, answer, resp ? nullptr : &resp.error());
    if (!d.retry && !d.err) {
      if (resp) return resp;
      return core::Fail(resp.error());
    }
    // With retry_max 4 the fifth attempt has n == 4 and ends here, even if the check wants
    // another.
    if (!d.retry || n >= options_.retry_max) {
      const std::string url = MaskPassword(req.url);
      std::string text = fmt::format("{} {} giving up after {} attempt(s)", req.method, url, attempts);
      // The default policy gives no error for a repeatable status, so a final 503 ends with this
      // text and its response is dropped.
      if (!d.err) return core::Fail(core::Error(std::move(text)));
      // The transport's own text may quote the URL with its password.
      std::string cause = d.err->message();
      // An empty URL is equal to its masked form and skips the loop, where an empty search text
      // would match without end. Each search resumes behind the inserted text.
      if (url != req.url)
        for (std::size_t at = cause.find(req.url); at != std::string::npos; at = cause.find(req.url, at + url.size()))
          cause.replace(at, req.url.size(), url);
      core::Error e(text + ": " + cause);
      e.SetCause(*d.err);
      return core::Fail(std::move(e));
    }
    // n counts the retries already made, so the first wait is computed for attempt 0.
    auto wait = options_.wait(options_.wait_min, options_.wait_max, n, answer);
    if (!options_.clock->SleepUntil(ctx, options_.clock->Now() + wait)) {
      auto e = ctx.Err();
      return core::Fail(e ? *e : core::Error(core::kCanceled));
    }
  }
}

}  // namespace transport
