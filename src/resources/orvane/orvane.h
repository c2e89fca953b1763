// The catalogue of the Orvane server's resource types and data sources, and the
// organisation-scoped machinery they share: identifiers with the organisation
// in front, per-organisation client copies, and listers that run once per
// reachable organisation.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/catalogue.h"
#include "core/context.h"
#include "core/error.h"

namespace core {
class Clock;
}

namespace schema {
class ResourceData;
}

namespace orvane {

// ---- catalogue ----
// The server resource types, in catalogue order; built once, read-only.
const std::vector<std::shared_ptr<common::Resource>>& ServerResources();
const std::vector<std::shared_ptr<common::DataSource>>& ServerDataSources();
// The resource type of that name, or null.
std::shared_ptr<common::Resource> FindResource(std::string_view type);
std::shared_ptr<common::DataSource> FindDataSource(std::string_view type);

// ---- identifiers ----
// "<org>:<id>".
std::string MakeOrgResourceID(int64_t orgID, const common::IDValue& id);
// (org, rest) when the text before the first ":" is a decimal integer, else
// (0, the whole text).
std::pair<int64_t, std::string> SplitOrgResourceID(std::string_view id);
// As SplitOrgResourceID, but an unparsable prefix gives organisation 1 and
// is dropped.
std::pair<int64_t, std::string> SplitServiceAccountID(std::string_view id);

// ---- clients ----
// A private copy of the provider's server client switched to the
// identifier's organisation (org 0: the provider's own, reported as such);
// also the organisation and the rest of the identifier.
struct OrgClient {
  std::shared_ptr<client::OrvaneHTTPAPI> api;
  int64_t orgID = 0;
  std::string rest;
};
OrgClient OAPIClientFromExistingOrgResource(const common::Client& meta, std::string_view id);
OrgClient OAPIClientFromNewOrgResource(const common::Client& meta, const schema::ResourceData& d);
// A copy without organisation header; refused under token authentication.
core::Result<std::shared_ptr<client::OrvaneHTTPAPI>> OAPIGlobalClient(const common::Client& meta);
// `org_id` as a signed 64-bit number: 0 when empty or not a number, clamped.
int64_t parseOrgID(const schema::ResourceData& d);

// ---- listers ----
// The lister data of one export: the organisations to enumerate, searched once.
class ListerData {
 public:
  explicit ListerData(bool singleOrg) : singleOrg_(singleOrg) {}
  bool SingleOrg() const { return singleOrg_; }
  // [0] in single-organisation mode; otherwise the organisations of the
  // search, which runs once per record. Its failure reaches every caller.
  core::Result<std::vector<int64_t>> OrgIDs(const core::Context& ctx, const client::OrvaneHTTPAPI& api);

 private:
  bool singleOrg_ = false;
  std::once_flag orgsInit_;
  std::vector<int64_t> orgIDs_;
  std::optional<core::Error> orgsErr_;
};
// A new record; the lister data passed to ServerResources' listers is a
// std::shared_ptr<ListerData> in a std::any.
std::shared_ptr<ListerData> NewListerData(bool singleOrg);

using OrvaneListerFunc = std::function<core::Result<std::vector<std::string>>(
    const core::Context&, const std::shared_ptr<client::OrvaneHTTPAPI>&, ListerData&)>;
using OrvaneOrgResourceListerFunc = std::function<core::Result<std::vector<std::string>>(
    const core::Context&, const std::shared_ptr<client::OrvaneHTTPAPI>&, int64_t orgID)>;

common::ResourceListIDsFunc listerFunction(OrvaneListerFunc f);
OrvaneListerFunc listerFunctionOrgResource(OrvaneOrgResourceListerFunc f);

// ---- alerting ----
// The time limit of the alerting retry, 120 s unless a test shortened it.
void SetAlertingRetryLimit(std::chrono::milliseconds limit);
std::chrono::milliseconds AlertingRetryLimit();
// The clock of the alerting retry's time and pauses; none: the steady clock.
void SetAlertingClock(std::shared_ptr<core::Clock> clock);

// ---- JSON normal form ----
// Compact JSON with sorted keys, HTML-safe and invalid UTF-8 escaped, numbers
// in their shortest form. Fails past core::kMaxNestingDepth levels.
core::Result<std::string> NormalJSON(const nlohmann::json& v);
// The dashboard model without ids and versions, library-panel references cut
// to name and uid; the SHA-256 of that when the provider asks for digests. A
// text that does not parse comes back unchanged.
std::string NormalizeDashboardConfigJSON(const std::string& configJSON, bool sha256);

}  // namespace orvane
