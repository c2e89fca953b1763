// What the cloud resource definitions share among themselves.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/catalogue.h"
#include "common/helpers.h"
#include "orvcom/client.h"
#include "resources/cloud/cloud.h"
#include "schema/retry.h"
#include "schema/schema.h"
#include "schema/typed.h"

namespace transport {
class RoundTripper;
}

namespace cloud {

using schema::Attr;
using schema::Diagnostics;
using schema::ResourceData;
using schema::Value;

// ---- identifier formats ----
const common::ResourceID& AccessPolicyID();
const common::ResourceID& AccessPolicyTokenID();
const common::ResourceID& OrgMemberID();
const common::ResourceID& PluginInstallationID();
const common::ResourceID& StackID();
const common::ResourceID& StackServiceAccountID();
std::shared_ptr<const common::ResourceID> SharedID(const common::ResourceID& id);

// ---- patterns ----
inline constexpr std::string_view kStackLabelPattern = "^[a-zA-Z0-9/\\-.]+$";
inline constexpr std::string_view kStackSlugPattern = "^[a-z][a-z0-9]+$";
bool MatchesStackLabel(const std::string& s);

// ---- listers ----
using CloudLister = std::function<core::Result<std::vector<std::string>>(
    const core::Context&, const orvcom::APIClient&, ListerData&)>;
common::ResourceListIDsFunc cloudListerFunction(CloudLister lister);

// ---- operations ----
using crudWithClientFunc =
    std::function<schema::Diagnostics(const core::Context&, schema::ResourceData&, const orvcom::APIClient&)>;
schema::OperationFunc withClient(crudWithClientFunc f);
// One error diagnostic: the error's text, and as detail the text and the
// portal's answer body (for an answer), or the text again.
schema::Diagnostics apiError(const std::optional<core::Error>& err);
// The split parts of an identifier as texts.
core::Result<std::vector<std::string>> SplitTexts(const common::ResourceID& format, std::string_view id);
// The identifier of texts.
std::string MakeID(const common::ResourceID& format, const std::vector<std::string>& parts);

// The record of an answer that must carry one: the call's error, or
// "<operation>: the portal answered without a body" for an empty success.
template <typename T>
core::Result<T> Require(orvcom::Answer<std::optional<T>> a, std::string_view operation) {
  if (a.Err) return std::unexpected(*a.Err);
  if (!a.Result) return core::Failf("{}: the portal answered without a body", operation);
  return std::move(*a.Result);
}
// The error of an answer, for the operations that read nothing from it.
template <typename A>
std::optional<core::Error> ErrOf(const A& a) {
  return a.Err;
}

// An RFC 3339 text of whole seconds.
std::string RFC3339(const orvcom::DateTime& t);
// A portal number as a 64-bit integer (fraction dropped).
int64_t Int(double v);

// ---- base of typed-model resources ----
class basePluginFrameworkResource : public schema::typed::Resource {
 public:
  void Configure(const core::Context& ctx, const schema::typed::ConfigureRequest& req,
                 schema::typed::ConfigureResponse& resp) override;

 protected:
  std::shared_ptr<orvcom::APIClient> client;
  bool configured = false;
};

// ---- timing (tests shorten it) ----
struct Timing {
  std::chrono::milliseconds conflictPause{10000};  // after a failed stack create attempt
  std::chrono::milliseconds createTimeout{120000};
  schema::RetryOptions retry{};
  std::chrono::milliseconds stackReadinessTimeout{300000};  // service accounts and tokens
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};
Timing& Pauses();

// ---- IP lists ----
// Where the published source-IP lists are fetched ("https://portal.<hosted domain>").
const std::string& IPListsBaseURL();
void SetIPListsBaseURL(std::string url);

// ---- stacks ----
// The stack's default address: "https://<slug>.<hosted domain>".
std::string DefaultStackURL(const std::string& slug);
// The address with the path resolved against it (RFC 3986).
core::Result<std::string> appendPath(const std::string& address, const std::string& path);
schema::Diagnostics waitForStackReadiness(const core::Context& ctx, std::chrono::milliseconds timeout,
                                          const std::string& stackURL);
schema::Diagnostics waitForStackReadinessFromSlug(const core::Context& ctx, std::chrono::milliseconds timeout,
                                                  const std::string& slug, const orvcom::APIClient& api);

// ---- record builders ----
std::shared_ptr<common::Resource> resourceAccessPolicy();
std::shared_ptr<common::Resource> resourceAccessPolicyToken();
std::shared_ptr<common::Resource> resourceOrgMember();
std::shared_ptr<common::Resource> resourcePluginInstallation();
std::shared_ptr<common::Resource> resourceStack();
std::shared_ptr<common::Resource> resourceStackServiceAccount();
std::shared_ptr<common::Resource> resourceStackServiceAccountToken();
// Its synthetic-monitoring calls go through `http`; none: the process's default client.
std::shared_ptr<common::Resource> resourceSyntheticMonitoringInstallation(
    std::shared_ptr<transport::RoundTripper> http = nullptr);
std::shared_ptr<schema::Resource> stackSchema();
std::shared_ptr<common::DataSource> datasourceIPs();
std::shared_ptr<common::DataSource> datasourceOrganization();
std::shared_ptr<common::DataSource> datasourceStack();
schema::Diagnostics readStack(const core::Context& ctx, schema::ResourceData& d, const orvcom::APIClient& api);

}  // namespace cloud
