/*
 * Installs synthetic monitoring on a stack, checks the resulting token and deletes it again.
 * Creation asks the cloud API for the stack, picks the monitoring API's address, installs there
 * and stores the address and the token. The ID is that address, a semicolon and the stack's
 * numeric ID; reading and deletion need just this ID and the stored token, and no cloud client.
 * The transport given at registration is shared by the three callbacks.
 */
#include <fmt/format.h>

#include "resources/cloud/internal.h"
#include "smapi/smapi.h"

namespace cloud {
namespace {

using HTTP = std::shared_ptr<transport::RoundTripper>;

// Takes the text before the first semicolon. Without a semicolon find returns npos, and substr
// then gives the whole ID.
std::string apiURLOf(const ResourceData& d) {
  const std::string id = d.Id();
  return id.substr(0, id.find(';'));
}

// Validating the token is the whole check. On success the state stays untouched, since the API is
// not asked for attribute values.
Diagnostics resourceInstallationRead(const HTTP& http, const core::Context& ctx, ResourceData& d) {
  auto client = smapi::NewClient(apiURLOf(d), d.GetString("sm_access_token"), http);
  if (!client) return schema::Errorf("invalid synthetic monitoring API address {:?}", apiURLOf(d));
  auto st = client->ValidateToken(ctx);
  if (st) return {};
  // Only a missing or refused token means the installation is gone.
  const core::Error& e = st.error();
  // The message is compared as exact text, so this depends on the wording used by the smapi
  // client. Other errors, such as a failed connection, are returned as errors, so a passing outage
  // does not make the installation count as missing.
  if (d.GetString("sm_access_token").empty() || e.message() == "unexpected response" || e.status() == 401)
    return common::WarnMissing("synthetic monitoring installation", d);
  return schema::FromErr(e);
}

Diagnostics resourceInstallationCreate(const HTTP& http, const core::Context& ctx, ResourceData& d,
                                       const orvcom::APIClient& api) {
  // The stack comes first because its record supplies the region for the address and the numeric
  // IDs for the installation; stack_id itself may be a slug.
  auto stack = Require(api.InstancesAPI.GetInstance(ctx, d.GetString("stack_id")).Execute(), "GetInstance");
  if (!stack) return apiError(stack.error());
  // A configured address wins, then the table, then an address formed from the region.
  std::string url = d.GetString("stack_sm_api_url");
  if (url.empty()) {
    const auto& table = SMAPIURLsByRegion();
    if (auto it = table.find(stack->RegionSlug); it != table.end()) {
      url = it->second;
    } else {
      std::string region = stack->RegionSlug;
      // Drops the prefix for regions outside the table: "prod-us-east-0" becomes "us-east-0". The
      // table is searched with the full slug first, so "prod-gb-south-0" keeps its prefix.
      if (region.size() >= 5 && region.starts_with("prod-")) region = region.substr(5);
      url = fmt::format("https://synthetics-{}.{}", region, HostedDomain());
    }
  }
  // The token is empty because Install is the call that yields one.
  auto client = smapi::NewClient(url, "", http);
  if (!client) return schema::Errorf("invalid synthetic monitoring API address {:?}", url);
  // The order of the IDs counts: stack, metrics instance, logs instance. They are plain integers,
  // so the compiler would not notice a swap.
  auto installed =
      client->Install(ctx, Int(stack->Id), Int(stack->HmInstancePromId), Int(stack->HlInstanceId),
                      d.GetString("metrics_publisher_key"));
  if (!installed) return schema::FromErr(installed.error());
  // The ID and the token must be stored before the final read, which takes the API address from
  // the one and its credentials from the other.
  d.SetId(fmt::format("{};{}", url, Int(stack->Id)));
  (void)d.Set("sm_access_token", installed->AccessToken);
  (void)d.Set("stack_sm_api_url", url);
  return resourceInstallationRead(http, ctx, d);
}

// Deletes the token at the monitoring API; the stack itself is not touched. An error is returned,
// so the deletion is not reported as done.
Diagnostics resourceInstallationDelete(const HTTP& http, const core::Context& ctx, ResourceData& d) {
  auto client = smapi::NewClient(apiURLOf(d), d.GetString("sm_access_token"), http);
  if (!client) return schema::Errorf("invalid synthetic monitoring API address {:?}", apiURLOf(d));
  if (auto st = client->DeleteToken(ctx); !st) return schema::FromErr(st.error());
  return {};
}

}  // namespace

std::shared_ptr<common::Resource> resourceSyntheticMonitoringInstallation(
    std::shared_ptr<transport::RoundTripper> http) {
  auto r = std::make_shared<schema::Resource>();
  r->Description =
      "Sets up Synthetic Monitoring on a cloud stack and generates a token. Once a stack is installed, it can be "
      "used instead of the stack's own user interface, also on a stack where synthetic monitoring is already "
      "installed. Requires a provider configured with cloud portal credentials; required access policy scope: "
      "stacks:read.";
  r->Schema = {
      {"metrics_publisher_key",
       Attr({.Type = schema::TypeString, .Required = true, .ForceNew = true, .Sensitive = true,
             .Description = "The cloud access policy token with the following scopes: `stacks:read`, "
                            "`metrics:write`, `logs:write`, `traces:write`. This is used to publish metrics and "
                            "logs to the stack."})},
      {"stack_sm_api_url", Attr({.Type = schema::TypeString, .Optional = true, .Computed = true, .ForceNew = true,
                                 .Description = "The URL of the SM API to install SM on. This depends on the "
                                                "stack region."})},
      {"stack_id", Attr({.Type = schema::TypeString, .Required = true, .ForceNew = true,
                         .Description = "The ID or slug of the stack to install SM on."})},
      {"sm_access_token", Attr({.Type = schema::TypeString, .Computed = true, .Sensitive = true,
                                .Description = "Generated token to access the SM API."})},
  };
  // Only creation needs the cloud client, to look up the stack. The lambda captures its own copy
  // of the transport pointer, which keeps the transport alive as long as the resource.
  r->CreateContext = withClient([http](const core::Context& ctx, ResourceData& d, const orvcom::APIClient& api) {
    return resourceInstallationCreate(http, ctx, d, api);
  });
  // Registered without withClient, so an installation can be read, and below deleted, with no
  // cloud client configured.
  r->ReadContext = [http](const core::Context& ctx, ResourceData& d, const std::any&) {
    return resourceInstallationRead(http, ctx, d);
  };
  r->DeleteContext = [http](const core::Context& ctx, ResourceData& d, const std::any&) {
    return resourceInstallationDelete(http, ctx, d);
  };
  // No format is passed, since the ID is put together by hand in resourceInstallationCreate. There
  // is no update callback either: the attributes a user can set are ForceNew.
  return common::NewLegacySDKResource(common::CategorySyntheticMonitoring, "orvane_synthetic_monitoring_installation",
                                      nullptr, r);
}

}  // namespace cloud
