/*
 * Wires the check and probe schemas and operations into resource and data source objects and hands
 * out the finished lists. Operations pass through withClient, which finds the API client in the
 * provider data on each call and refuses the call if there is none. The listers get the client
 * directly and return ids as decimal strings. Lists and id formats are function-local statics,
 * built on first use and shared from then on.
 */
#include <string>

#include "common/helpers.h"
#include "internal.h"
#include "schema/diag.h"
#include "smapi/smapi.h"
#include "smpb/checks.h"
#include "syntheticmonitoring.h"

namespace syntheticmonitoring {
namespace {

core::Result<std::vector<std::string>> listChecks(const core::Context& ctx, const std::shared_ptr<common::Client>& client,
                                                  const std::any&) {
  if (!client || !client->SMAPI) return core::Failf("client not configured for SM API");
  auto checks = client->SMAPI->ListChecks(ctx);
  if (!checks) return core::Fail(checks.error());
  std::vector<std::string> ids;
  for (const auto& c : *checks) ids.push_back(std::to_string(c.Id));
  return ids;
}

core::Result<std::vector<std::string>> listProbes(const core::Context& ctx, const std::shared_ptr<common::Client>& client,
                                                  const std::any&) {
  if (!client || !client->SMAPI) return core::Failf("client not configured for SM API");
  auto probes = client->SMAPI->ListProbes(ctx);
  if (!probes) return core::Fail(probes.error());
  std::vector<std::string> ids;
  // Public probes are left out, so the listing offers only private ones.
  for (const auto& p : *probes)
    if (!p.Public) ids.push_back(std::to_string(p.Id));
  return ids;
}

}  // namespace

schema::OperationFunc withClient(crudWithClientFunc op) {
  // The closure owns the operation, since it outlives this call. The client is looked up inside
  // because the provider data arrives only with each call, and the local pointer is held until the
  // operation returns.
  return [op = std::move(op)](const core::Context& ctx, schema::ResourceData& d, const std::any& meta) {
    auto client = common::ClientFromProviderData(meta);
    if (!client || !client->SMAPI)
      return schema::Errorf("the SM client is required for this resource. Set the sm_access_token provider attribute");
    return op(ctx, d, *client->SMAPI);
  };
}

const std::shared_ptr<const common::ResourceID>& checkID() {
  static const std::shared_ptr<const common::ResourceID> id = common::NewResourceID({common::IntIDField("id")});
  return id;
}

const std::shared_ptr<const common::ResourceID>& probeID() {
  // The second field is optional because an import may give the number alone or the number with a
  // token. The integer must stay first, as probe.cpp reads it as int64_t.
  static const std::shared_ptr<const common::ResourceID> id =
      common::NewResourceID({common::IntIDField("id"), common::OptionalStringIDField("authToken")});
  return id;
}

std::shared_ptr<common::Resource> resourceCheck() {
  auto r = std::make_shared<schema::Resource>();
  r->Schema = checkSchema();
  r->CreateContext = withClient(resourceCheckCreate);
  r->ReadContext = withClient(resourceCheckRead);
  r->UpdateContext = withClient(resourceCheckUpdate);
  r->DeleteContext = withClient(resourceCheckDelete);
  r->CustomizeDiff = resourceCheckCustomizeDiff;
  // A check is imported by its id unchanged; only the probe needs an importer of its own, to split
  // off the token.
  r->Importer = schema::ImportStatePassthroughContext();
  r->Description =
      "Synthetic Monitoring checks are tests that run on selected probes at defined intervals and report metrics and "
      "logs back to your Orvane Cloud account. The target for checks can be a domain name, a server, or a website, "
      "depending on what information you would like to gather about your endpoint. You can define multiple checks "
      "for a single endpoint to check different capabilities.";
  return common::NewLegacySDKResource(common::CategorySyntheticMonitoring, "orvane_synthetic_monitoring_check",
                                      checkID(), r)
      ->WithLister(listChecks);
}

std::shared_ptr<common::Resource> resourceProbe() {
  auto r = std::make_shared<schema::Resource>();
  r->Schema = probeSchema();
  r->CreateContext = withClient(resourceProbeCreate);
  r->ReadContext = withClient(resourceProbeRead);
  r->UpdateContext = withClient(resourceProbeUpdate);
  r->DeleteContext = withClient(resourceProbeDelete);
  r->Importer = ImportProbeStateWithToken;
  r->Description =
      "Besides the public probes run by the service operator, you can install private probes. These are only "
      "accessible to you and only write data to your Orvane Cloud account. Private probes are instances of the "
      "open source synthetic-monitoring agent.";
  return common::NewLegacySDKResource(common::CategorySyntheticMonitoring, "orvane_synthetic_monitoring_probe",
                                      probeID(), r)
      ->WithLister(listProbes);
}

const std::vector<std::shared_ptr<common::Resource>>& SyntheticMonitoringResources() {
  static const std::vector<std::shared_ptr<common::Resource>> list = [] {
    (void)checkSettingsBlock();
    // Resources are created once, so each caller shares the same objects and should not alter
    // them.
    return std::vector<std::shared_ptr<common::Resource>>{resourceCheck(), resourceProbe()};
  }();
  return list;
}

const std::vector<std::shared_ptr<common::DataSource>>& SyntheticMonitoringDataSources() {
  static const std::vector<std::shared_ptr<common::DataSource>> list = {dataSourceProbe(), dataSourceProbes()};
  return list;
}

// Matches the full type name exactly and returns null for an unknown one, so callers must test the
// result. The first call may build the whole list.
std::shared_ptr<common::Resource> FindResource(std::string_view type) {
  for (const auto& r : SyntheticMonitoringResources())
    if (r->Name == type) return r;
  return nullptr;
}

}  // namespace syntheticmonitoring
