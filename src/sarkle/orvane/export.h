// The resource-file export of one "/generate" request with a sarkle format.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "sarkle/orvane/provider.h"

namespace sarkle::orvane {

struct ExportRequest {
  OrvaneConfig Server;
  ServerAPIFactory API;      // none: the generated server API client
  std::string OutputFormat;  // "sarkle-yaml", "sarkle-json"
  std::vector<std::string> Targets;
  std::string Dir;           // the request's fresh output directory
  // Objects fetched at once (at most kMaxPullConcurrency); 0: the process
  // setting, PullConcurrency().
  std::size_t Concurrency = 0;
  // The synthetic-monitoring provider joins the server's when set.
  std::optional<SyntheticMonitoringConfig> SyntheticMonitoring{};
};

// A fresh registry with the server provider (and the synthetic-monitoring
// one when asked for); one event line per object on
// events; goes on past failed objects and answers every error as one
// multi-error.
core::Status Export(const core::Context& ctx, const ExportRequest& request, std::ostream& events,
                    Console& console = Console::Default());

inline constexpr std::size_t kDefaultPullConcurrency = 8;
// The server client keeps up to 16 connections open for reuse.
inline constexpr std::size_t kMaxPullConcurrency = 16;

// Objects an export fetches at once: OV_SARKLE_PULL_CONCURRENCY, read once and
// capped at kMaxPullConcurrency; kDefaultPullConcurrency when unset or not a
// positive number.
std::size_t PullConcurrency();

// The kinds the export writes, in registration order; the synthetic-monitoring
// kind with `syntheticMonitoring`.
std::vector<std::string> ExportKinds(bool syntheticMonitoring = false);

}  // namespace sarkle::orvane
