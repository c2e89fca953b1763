/*
 * Runs one export by assembling providers into a registry and handing it to Pull together with the
 * options derived from the request. Events reach the caller's stream as plain text through a
 * recorder. The process-wide concurrency setting applies when the request names none.
 */
#include "sarkle/orvane/export.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "core/context.h"
#include "sarkle/orvane/client_api.h"
#include "sarkle/syntheticmonitoring/provider.h"

namespace sarkle::orvane {

core::Status Export(const core::Context& ctx, const ExportRequest& request, std::ostream& events,
                    Console& console) {
  ServerAPIFactory api = request.API ? request.API : ClientServerAPIFactory();
  std::vector<std::shared_ptr<sarkle::Provider>> providers{NewProvider(request.Server, std::move(api))};
  if (request.SyntheticMonitoring) {
    auto sm = syntheticmonitoring::NewProvider(std::make_shared<SyntheticMonitoringConfig>(*request.SyntheticMonitoring));
    // Fills in the default service URL when the settings leave it out.
    if (auto st = sm->Validate(); !st) return st;
    providers.push_back(std::move(sm));
  }
  Registry registry = NewRegistry(std::move(providers));
  WriterRecorder recorder(events, EventToPlainText);
  std::string_view format = request.OutputFormat;
  // The prefix is seven characters long: "sarkle-yaml" becomes "yaml". A format without it passes
  // unchanged.
  if (format.starts_with("sarkle-")) format.remove_prefix(7);
  PullOptions options{request.Dir, false, std::string(format), request.Targets, true};
  // A positive request value wins over the process setting but is capped too: 40 becomes 16.
  options.Concurrency = request.Concurrency > 0 ? std::min(request.Concurrency, kMaxPullConcurrency) : PullConcurrency();
  return Pull(ctx, registry, options, recorder, console);
}

std::size_t PullConcurrency() {
  static const std::size_t value = [] {
    const char* v = std::getenv("OV_SARKLE_PULL_CONCURRENCY");
    if (!v || !*v) return kDefaultPullConcurrency;
    std::size_t n = 0;
    std::string_view s(v);
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // Tested before the general error case, so that a number too large for size_t means the cap
    // and not the default.
    if (ec == std::errc::result_out_of_range) return kMaxPullConcurrency;
    // The whole text must be digits: "8x" stops early and "-1" does not parse, so both give the
    // default.
    if (ec != std::errc() || end != s.data() + s.size() || n == 0) return kDefaultPullConcurrency;
    return std::min(n, kMaxPullConcurrency);
  }();
  return value;
}

std::vector<std::string> ExportKinds(bool syntheticMonitoring) {
  // An empty config and no API factory will do, as the handlers are asked just for their Kind().
  std::vector<std::shared_ptr<sarkle::Provider>> providers{NewProvider({}, nullptr)};
  if (syntheticMonitoring)
    providers.push_back(syntheticmonitoring::NewProvider(std::make_shared<SyntheticMonitoringConfig>()));
  std::vector<std::string> kinds;
  for (const auto& h : NewRegistry(std::move(providers)).HandlerOrder) kinds.push_back(h->Kind());
  return kinds;
}

}  // namespace sarkle::orvane
