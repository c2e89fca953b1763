// The sharing and reporting state of one organisation of the fake instance:
// playlists with their items, reports and public dashboards, with the routes
// that serve them.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fakes/orvane/fake_orvane.h"
#include "fakes/orvane/instance_alerting.h"

namespace testing_instance {

struct Sharing {
  std::vector<nlohmann::json> playlists;          // {"id", "uid", "name", "interval", "items": [PlaylistItem]}
  std::vector<nlohmann::json> reports;            // Report records
  std::vector<nlohmann::json> public_dashboards;  // PublicDashboard records
  bool reports_not_found = false;                 // GET /api/reports answers 404 (a server without reports)
  std::map<std::string, ScriptedAnswer> scripts;  // path -> answer
  int64_t next_id = 1000;

  // {"playlists", "reports", "publicDashboards", "reportsNotFound"}.
  void Load(const nlohmann::json& sample);
};

// The answer to a playlist, report or public-dashboard request, or nothing
// for any other path.
std::optional<fakes::Reply> ServeSharing(const fakes::RecordedRequest& r, int64_t org_id, Sharing& state);

}  // namespace testing_instance
