// The catalogue of the cloud portal's resource types and data sources, and the
// lister data the cloud listers of one export share.
#pragma once

#include <any>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/catalogue.h"
#include "core/context.h"
#include "core/error.h"

namespace orvcom {
struct FormattedApiInstance;
}

namespace cloud {

// ---- catalogue ----
// The cloud resource types, in catalogue order; built once, read-only.
const std::vector<std::shared_ptr<common::Resource>>& CloudResources();
const std::vector<std::shared_ptr<common::DataSource>>& CloudDataSources();
// The cloud resource type of that name, or null.
std::shared_ptr<common::Resource> FindResource(std::string_view type);
std::shared_ptr<common::DataSource> FindDataSource(std::string_view type);

// ---- hosted-service settings ----
// Hosts of the hosted service, read once from the environment:
// "ORVANE_CLOUD_HOSTED_DOMAIN" (default "orvane.cloud") gives the stacks'
// default addresses "https://<slug>.<domain>" and the synthetic-monitoring
// addresses "https://synthetics-<region>.<domain>".
const std::string& HostedDomain();
// Region slug to the synthetic-monitoring API of that region.
const std::map<std::string, std::string>& SMAPIURLsByRegion();

// ---- lister data ----
// The lister state of one cloud export: the organisation's id and its stacks,
// each fetched at most once. A failed fetch is kept and given to every caller.
class ListerData {
 public:
  explicit ListerData(std::string orgSlug);
  ~ListerData();
  const std::string& OrgSlug() const { return orgSlug_; }
  core::Result<int64_t> OrgID(const core::Context& ctx, const orvcom::APIClient& api);
  // Every page of the portal's stack list.
  core::Result<std::vector<orvcom::FormattedApiInstance>> Stacks(const core::Context& ctx,
                                                                 const orvcom::APIClient& api);

 private:
  std::string orgSlug_;
  std::once_flag orgInit_;
  int64_t orgID_ = 0;
  std::optional<core::Error> orgErr_;
  std::once_flag stacksInit_;
  std::shared_ptr<std::vector<orvcom::FormattedApiInstance>> stacks_;
  std::optional<core::Error> stacksErr_;
};
// A new record; the lister data of CloudResources' listers is a
// std::shared_ptr<ListerData> in a std::any.
std::shared_ptr<ListerData> NewListerData(std::string orgSlug);

// "tf-" and 16 random bytes as 8-4-4-4-12 lower-case hex digits; empty when
// the random source fails.
std::string ClientRequestID();

// ---- temporary stack client ----
// A server client of the stack authenticated by a token of a temporary Admin
// service account that lives 60 s, and the clean-up that deletes the account
// (through the stack, else through the portal; the first error is returned).
struct TemporaryStackClient {
  std::shared_ptr<client::OrvaneHTTPAPI> client;
  std::function<core::Status()> cleanup;
};
// Nothing stays behind on failure: an account whose token cannot be made is
// deleted through the portal.
core::Result<TemporaryStackClient> CreateTemporaryStackOrvaneClient(const core::Context& ctx,
                                                                   const orvcom::APIClient& api,
                                                                   const std::string& stackSlug,
                                                                   const std::string& namePrefix);

}  // namespace cloud
