// The alerting state of one organisation of the fake instance, and the
// provisioning routes that serve it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/orvane/fake_orvane.h"

namespace testing_instance {

// An answer a test puts in place of the instance's for one path.
struct ScriptedAnswer {
  int status = 200;
  int times = -1;           // answered this many times, then the instance answers; -1: always
  std::string content_type{};  // empty: application/json
  std::string body{};
};

struct Alerting {
  std::vector<nlohmann::json> rules;                  // ProvisionedAlertRule records; groups are derived
  std::map<std::string, std::int64_t> intervals;      // "<folder UID>/<group>" -> seconds
  std::vector<nlohmann::json> receivers;              // EmbeddedContactPoint records
  std::vector<nlohmann::json> templates;              // NotificationTemplate records
  std::vector<nlohmann::json> mute_timings;           // MuteTimeInterval records
  nlohmann::json policy;                              // the root Route
  std::map<std::string, ScriptedAnswer> scripts;      // escaped path -> answer
  std::int64_t next_id = 1;

  // Fills the state from {"rules", "intervals", "receivers", "templates",
  // "muteTimings", "policy"}; a missing policy is the default tree.
  void Load(const nlohmann::json& sample);
};

// The answer to a "/api/v1/provisioning/" request other than the exports, or
// nothing for any other path.
std::optional<fakes::Reply> ServeAlerting(const fakes::RecordedRequest& r, std::int64_t org_id, Alerting& state);

}  // namespace testing_instance
