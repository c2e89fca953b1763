/*
 * Checks the synthetic monitoring configuration and builds the clients its handler uses. Each
 * client gets a fresh HTTP transport whose requests are limited by an environment setting, then
 * either uses the access token directly or is installed with the stack ids and token. Validate
 * writes the default URL into the configuration that Client reads, so with an empty URL it has to
 * run first.
 */
#include "sarkle/syntheticmonitoring/provider.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>

#include "http/http.h"
#include "smapi/smapi.h"

namespace sarkle::syntheticmonitoring {
namespace {

// Every request under one overall limit.
class LimitedClient : public transport::RoundTripper {
 public:
  LimitedClient(std::shared_ptr<transport::RoundTripper> inner, std::chrono::seconds limit)
      : inner_(std::move(inner)), limit_(limit) {}
  core::Result<transport::Response> RoundTrip(const core::Context& ctx, transport::Request& req) override {
    // A limit of zero or less adds no deadline; the one in the caller's context, if any, still
    // applies.
    if (limit_.count() <= 0) return inner_->RoundTrip(ctx, req);
    return inner_->RoundTrip(ctx.WithTimeout(limit_), req);
  }

 private:
  std::shared_ptr<transport::RoundTripper> inner_;
  std::chrono::seconds limit_;
};

core::Result<std::chrono::seconds> httpTimeout() {
  const char* v = std::getenv("SARKLE_HTTP_TIMEOUT");
  if (!v || !*v) return std::chrono::seconds(10);
  const std::string_view s(v);
  int64_t n = 0;
  // from_chars takes a minus sign but no plus, so a leading plus is stepped over: "+30" gives 30
  // seconds.
  const char* begin = s.data() + (s.starts_with('+') ? 1 : 0);
  auto [end, ec] = std::from_chars(begin, s.data() + s.size(), n);
  if (ec == std::errc::result_out_of_range) return core::Failf("parsing {:?}: value out of range", s);
  // The whole text must be a number: "10s" stops at the "s" and is rejected, as is a lone "+".
  if (ec != std::errc() || end != s.data() + s.size() || begin == s.data() + s.size())
    return core::Failf("parsing {:?}: invalid syntax", s);
  return std::chrono::seconds(n);
}

}  // namespace

core::Result<std::shared_ptr<transport::RoundTripper>> NewHTTPClient() {
  auto limit = httpTimeout();
  if (!limit) return core::Fail(limit.error());
  return std::shared_ptr<transport::RoundTripper>(
      std::make_shared<LimitedClient>(std::make_shared<transport::HTTPClient>(), *limit));
}

std::string Provider::Group() const { return std::string(kResourceGroup); }

core::Status Provider::Validate() const {
  SyntheticMonitoringConfig& c = *config_;
  if (c.URL.empty()) c.URL = std::string(kDefaultURL);
  // The stack counts only when all four values are set, so an access token beside just a stack id
  // is accepted.
  const bool stack = c.StackID != 0 && c.MetricsID != 0 && c.LogsID != 0 && !c.Token.empty();
  if (!c.AccessToken.empty() && stack)
    return core::Failf(
        "both access token and stack configuration (stack id, metrics id, logs id, token) are set. Only one can be "
        "used");
  if (!c.AccessToken.empty() || stack) return core::Ok();
  return core::Failf(
      "neither access token nor stack configuration (stack id, metrics id, logs id, token) are set. One must be set");
}

std::vector<std::shared_ptr<Handler>> Provider::GetHandlers() {
  // The provider must already be owned by a shared_ptr, as NewProvider arranges; the handler then
  // shares that ownership. The cast is needed because the base class hands out its own type.
  auto self = std::static_pointer_cast<Provider>(shared_from_this());
  return {std::make_shared<SyntheticMonitoringHandler>(std::move(self))};
}

core::Result<std::shared_ptr<smapi::Client>> Provider::Client(const core::Context& ctx) const {
  // The timeout is read again on every call, so a malformed value fails here and not at startup.
  auto http = NewHTTPClient();
  if (!http) return core::Fail(http.error());
  const SyntheticMonitoringConfig& c = *config_;
  auto client = smapi::NewClient(c.URL, c.AccessToken, *http);
  if (!client) return core::Failf("invalid synthetic monitoring URL {:?}", c.URL);
  if (!c.AccessToken.empty()) return client;
  // Without an access token, every call performs this installation before the client is handed
  // out.
  auto installed = client->Install(ctx.WithTimeout(kRequestLimit), c.StackID, c.MetricsID, c.LogsID, c.Token);
  if (!installed) return core::Failf("failed to install synthetic monitoring client : {}", installed.error().message());
  return client;
}

std::shared_ptr<Provider> NewProvider(std::shared_ptr<SyntheticMonitoringConfig> config) {
  return std::make_shared<Provider>(std::move(config));
}

}  // namespace sarkle::syntheticmonitoring
