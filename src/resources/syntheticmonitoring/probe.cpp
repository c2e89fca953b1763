// orvane_synthetic_monitoring_probe and the probe data sources.
#include <fmt/format.h>

#include "common/helpers.h"
#include "internal.h"
#include "schema/diag.h"
#include "smapi/records.h"
#include "smpb/checks.h"
#include "smpb/coding.h"

namespace syntheticmonitoring {
namespace {

namespace sm = synthetic_monitoring;
using schema::Attr;
using schema::Value;

// Create and update both send this full record, so an attribute added to the schema must be copied
// here to reach the service.
sm::Probe makeProbe(const schema::ResourceData& d) {
  sm::Probe p;
  // The identifier was checked by the read that stored it.
  if (auto id = probeID()->Single(d.Id()); id) p.Id = std::get<int64_t>(*id);
  // Engages the optional even when no labels are configured, so the record carries an empty list
  // instead of none.
  p.Labels.emplace();
  for (const auto& [name, value] : d.GetMap("labels")) p.Labels->push_back({name, value.AsString()});
  p.TenantId = d.GetInt("tenant_id");
  p.Name = d.GetString("name");
  // The record stores 32-bit floats, so digits can be lost: 0.1 comes back through setProbe as
  // 0.10000000149011612. The schema's SchemaDiffFloat32 belongs with this narrowing.
  p.Latitude = static_cast<float>(d.GetFloat("latitude"));
  p.Longitude = static_cast<float>(d.GetFloat("longitude"));
  p.Region = d.GetString("region");
  p.Public = d.GetBool("public");
  p.Capabilities = sm::Probe_Capabilities{d.GetBool("disable_scripted_checks")};
  return p;
}

// An absent label list yields an empty map, and if a name occurs twice the later value wins.
Value labelMap(const sm::Probe& p) {
  Value::Map labels;
  for (const auto& l : p.Labels.value_or(std::vector<sm::Label>{})) labels[l.Name] = Value(l.Value);
  return Value(std::move(labels));
}

// The probe's values shared by the resource and the data source.
void setProbe(schema::ResourceData& d, const sm::Probe& p) {
  (void)d.Set("tenant_id", Value(p.TenantId));
  (void)d.Set("name", Value(p.Name));
  (void)d.Set("latitude", Value(static_cast<double>(p.Latitude)));
  (void)d.Set("longitude", Value(static_cast<double>(p.Longitude)));
  (void)d.Set("region", Value(p.Region));
  (void)d.Set("public", Value(p.Public));
  // Labels removed in the service leave an empty map, not the old ones.
  (void)d.Set("labels", labelMap(p));
}

// The std::get relies on the integer being the first field of probeID.
core::Result<int64_t> probeNumber(const std::string& id) {
  auto part = probeID()->Single(id);
  if (!part) return core::Fail(part.error());
  return std::get<int64_t>(*part);
}

// Takes the first probe whose name is exactly equal, including case. Without a match nothing is
// stored and an error is returned.
schema::Diagnostics dataSourceProbeRead(const core::Context& ctx, schema::ResourceData& d, smapi::Client& c) {
  auto probes = c.ListProbes(ctx);
  if (!probes) return schema::FromErr(probes.error());
  const std::string name = d.GetString("name");
  for (const auto& p : *probes) {
    if (p.Name != name) continue;
    d.SetId(std::to_string(p.Id));
    setProbe(d, p);
    return {};
  }
  return schema::Errorf("Probe with name {} not found", name);
}

schema::Diagnostics dataSourceProbesRead(const core::Context& ctx, schema::ResourceData& d, smapi::Client& c) {
  auto probes = c.ListProbes(ctx);
  if (!probes) return schema::FromErr(probes.error());
  const bool filter = d.GetBool("filter_deprecated");
  Value::Map byName;
  // Deprecated probes are dropped only while the filter is on. Names are the keys, so a later
  // probe of the same name replaces an earlier one.
  for (const auto& p : *probes)
    if (!(filter && p.Deprecated)) byName[p.Name] = Value(p.Id);
  // The result is a collection with no identifier of its own, so a constant is used.
  d.SetId("probes");
  (void)d.Set("probes", Value(std::move(byName)));
  return {};
}

}  // namespace

schema::Diagnostics validateProbeLabels(const Value& labels, const schema::Path& path) {
  for (const auto& [name, value] : labels.AsMap()) {
    sm::Label l{name, value.AsString()};
    // The rule itself lives in the record's Validate; this stops at the first refusal and reports
    // it against the path of the whole labels attribute.
    if (auto st = l.Validate(); !st) {
      schema::Diagnostics d;
      d.AddError(fmt::format("invalid label \"{}={}\": {}", name, l.Value, st.error().message()), "", path);
      return d;
    }
  }
  return {};
}

schema::Diagnostics resourceProbeRead(const core::Context& ctx, schema::ResourceData& d, smapi::Client& c) {
  auto id = probeNumber(d.Id());
  if (!id) return schema::FromErr(id.error());
  auto probe = c.GetProbe(ctx, *id);
  if (!probe) {
    // Only a not-found answer is treated as a missing probe. Other failures are returned as
    // errors.
    if (smapi::IsNotFound(probe.error())) return common::WarnMissing("probe", d);
    return schema::FromErr(probe.error());
  }
  // The auth_token is not touched by a read, so the value stored by create or import remains.
  setProbe(d, *probe);
  (void)d.Set("disable_scripted_checks",
              Value(probe->Capabilities ? probe->Capabilities->DisableScriptedChecks : false));
  return {};
}

schema::Diagnostics resourceProbeCreate(const core::Context& ctx, schema::ResourceData& d, smapi::Client& c) {
  auto added = c.AddProbe(ctx, makeProbe(d));
  if (!added) return schema::FromErr(added.error());
  // Stored before the read below, so the new probe stays known by its id even if that read fails.
  // The token must be kept here too, as the read does not supply it.
  d.SetId(std::to_string(added->Probe.Id));
  (void)d.Set("tenant_id", Value(added->Probe.TenantId));
  (void)d.Set("auth_token", Value(sm::detail::Base64Encode(added->Token)));
  return resourceProbeRead(ctx, d, c);
}

schema::Diagnostics resourceProbeUpdate(const core::Context& ctx, schema::ResourceData& d, smapi::Client& c) {
  if (auto updated = c.UpdateProbe(ctx, makeProbe(d)); !updated) return schema::FromErr(updated.error());
  return resourceProbeRead(ctx, d, c);
}

// Every check is examined before any is changed, so a refusal leaves them all
// as they were.
schema::Diagnostics resourceProbeDelete(const core::Context& ctx, schema::ResourceData& d, smapi::Client& c) {
  auto id = probeNumber(d.Id());
  if (!id) return schema::FromErr(id.error());
  auto checks = c.ListChecks(ctx);
  if (!checks) return schema::FromErr(checks.error());
  std::vector<sm::Check> changed;
  for (auto& check : *checks) {
    auto& probes = check.Probes;
    if (!probes) continue;
    auto it = std::find(probes->begin(), probes->end(), *id);
    if (it == probes->end()) continue;
    // For probe 7, a check on {7, 9} is queued with {9}, one on {3} is skipped, and one on {7}
    // stops the deletion before any update is sent.
    if (probes->size() == 1)
      return schema::Errorf(
          "could not delete probe {}. It is the only probe for check {:?}.\nYou must also taint the check, or assign a "
          "new probe to it before deleting this probe.",
          *id, check.Job);
    probes->erase(it);
    // Moved only after the erase, because probes and it refer into this check and must not be used
    // afterwards.
    changed.push_back(std::move(check));
  }
  // Checks are updated before the probe is deleted, so none still lists it by then. If an update
  // fails the probe stays, and a repeated run skips the checks that no longer contain it.
  for (const auto& check : changed)
    if (auto updated = c.UpdateCheck(ctx, check); !updated)
      return schema::Errorf("error while deleting probe {}, failed to remove it from check {:?}: {}.", *id, check.Job,
                            updated.error().message());
  if (auto st = c.DeleteProbe(ctx, *id); !st) return schema::FromErr(st.error());
  return {};
}

core::Status ImportProbeStateWithToken(const core::Context&, schema::ResourceData& d, const std::any&) {
  const std::string id = d.Id();
  const auto colon = id.find(':');
  // An id without a colon is left as it is, and no token is stored. "12:YWJj" gives id 12 and
  // token YWJj, while "12:" and ":YWJj" are refused.
  if (colon != std::string::npos) {
    const std::string number = id.substr(0, colon), token = id.substr(colon + 1);
    if (number.empty() || token.empty())
      return core::Failf("invalid id {:?}, expected format 'probe_id:auth_token'", id);
    // Decoded only to test the format. The encoded text is what gets stored, the same form that
    // create writes.
    if (!sm::detail::Base64Decode(token)) return core::Failf("invalid auth_token {:?}, expecting a base64-encoded string", token);
    if (auto st = d.Set("auth_token", Value(token)); !st)
      return core::Failf("failed to set auth_token: {}", st.error().message());
    // Comes last, so a refused import leaves the id unchanged. Later reads then see the number
    // alone.
    d.SetId(number);
  }
  return core::Ok();
}

std::shared_ptr<common::DataSource> dataSourceProbe() {
  auto r = std::make_shared<schema::Resource>();
  schema::Resource fresh;
  fresh.Schema = probeSchema();
  // The lookup goes by name, so name is supplied anew as a required attribute.
  r->Schema = common::CloneResourceSchemaForDatasource(
      fresh, {{"auth_token", nullptr},
              {"name", Attr({.Type = schema::TypeString, .Required = true, .Description = "Name of the probe."})}});
  r->ReadContext = withClient(dataSourceProbeRead);
  r->Description = "Data source for retrieving a single probe by name.";
  return common::NewLegacySDKDataSource(common::CategorySyntheticMonitoring, "orvane_synthetic_monitoring_probe", r);
}

std::shared_ptr<common::DataSource> dataSourceProbes() {
  auto r = std::make_shared<schema::Resource>();
  r->Schema = {
      {"filter_deprecated", Attr({.Type = schema::TypeBool, .Optional = true, .Default = Value(true),
                                  .Description = "If true, only probes that are not deprecated will be returned."})},
      {"probes", Attr({.Type = schema::TypeMap, .Computed = true,
                       .Description = "Map of probes with their names as keys and IDs as values.",
                       .Elem = Attr({.Type = schema::TypeInt})})},
  };
  r->ReadContext = withClient(dataSourceProbesRead);
  r->Description = "Data source for retrieving all probes.";
  return common::NewLegacySDKDataSource(common::CategorySyntheticMonitoring, "orvane_synthetic_monitoring_probes", r);
}

}  // namespace syntheticmonitoring
