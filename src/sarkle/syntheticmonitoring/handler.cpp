// The "SyntheticMonitoringCheck" handler: checks by "<type>.<job>", probe ids
// written as probe names and read back as ids.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "sarkle/layout.h"
#include "sarkle/syntheticmonitoring/provider.h"
#include "smapi/smapi.h"
#include "smpb/checks.h"

namespace sarkle::syntheticmonitoring {

namespace sm = synthetic_monitoring;

// Probes that are both online and public, by id and by name.
struct SyntheticMonitoringHandler::ProbeTables {
  // This table turns the ids of a remote check into names on reading; the one by name turns them
  // back into ids on sending.
  std::map<int64_t, sm::Probe> byID;
  std::map<std::string, sm::Probe> byName;
};

// The first settings member present decides, in the order ping, http, tcp, dns. With none of them
// the type is "", and CheckUID gives "." followed by the job.
std::string CheckType(const sm::Check& check) {
  const auto& s = check.Settings;
  if (s.Ping) return "ping";
  if (s.Http) return "http";
  if (s.Tcp) return "tcp";
  if (s.Dns) return "dns";
  return "";
}

// An http check with job "web" gives "http.web". Two checks can share this text, which is why
// getRemoteCheck also takes a position.
std::string CheckUID(const sm::Check& check) { return CheckType(check) + "." + check.Job; }

// The spec goes through JSON text so that the check's own decoder fills the typed fields. Probes
// must be ids by then, not names.
core::Result<sm::Check> SpecToCheck(const Resource& resource) {
  auto text = resource.SpecAsJSON();
  if (!text) return core::Fail(text.error());
  sm::Check check;
  if (auto st = check.UnmarshalJSON(*text); !st) return core::Fail(st.error());
  return check;
}

core::Result<std::string> SyntheticMonitoringHandler::GetUID(const Resource& resource) const {
  // Only the presence of the type is tested; the result must have the same form as CheckUID for a
  // document to match its remote check.
  if (!resource.HasMetadata("type"))
    return core::Failf("{} {} lacks a type metadata element", Kind(), resource.GetMetadata("name"));
  return resource.GetMetadata("type") + "." + resource.GetMetadata("name");
}

std::string SyntheticMonitoringHandler::ResourceFilePath(const Resource& resource, std::string_view ext) const {
  // Checks of one job (of different types, or repeated) each keep a file.
  const std::string stem = "synthetic-monitoring/check-" + PathSegment(resource.GetMetadata("name"));
  std::lock_guard lock(mu_);
  std::string path = fmt::format("{}.{}", stem, ext);
  // Each call claims a new path, even for a document seen before. With ext "yaml" and a stem
  // ending in "check-web", the first call gives check-web.yaml, the second check-web-2.yaml. The
  // lock spans the search and the insert so that two threads cannot claim the same path.
  for (int n = 2; paths_.contains(path); ++n) path = fmt::format("{}-{}.{}", stem, n, ext);
  paths_.insert(path);
  return path;
}

Resource SyntheticMonitoringHandler::Unprepare(const Resource& resource) {
  // The copy shares its body with the argument, so the keys below disappear from the caller's
  // document as well.
  Resource r = resource;
  for (const char* key : {"tenantId", "id", "modified", "created"}) r.DeleteSpecKey(key);
  return r;
}

Resource SyntheticMonitoringHandler::Prepare(const std::optional<Resource>& existing, const Resource& resource) {
  Resource r = resource;
  // Both fields are overwritten whatever the file held: with the remote values when the check
  // exists, otherwise with null.
  r.SetSpecValue("tenantId", existing ? existing->GetSpecValue("tenantId") : Value());
  r.SetSpecValue("id", existing ? existing->GetSpecValue("id") : Value());
  // Validate accepts a missing job because it is filled in from the name here.
  if (!r.Spec().contains("job")) r.SetSpecString("job", r.GetMetadata("name"));
  return r;
}

core::Status SyntheticMonitoringHandler::Validate(const Resource& resource) const {
  const std::string name = resource.GetMetadata("name");
  if (auto [job, ok] = resource.GetSpecString("job"); ok && job != name)
    return core::Failf("job '{}' and name '{}', don't match", job, name);
  const std::string type = resource.GetMetadata("type");
  const Value settings = resource.GetSpecValue("settings");
  // The type must be a key of settings, so type "http" needs a settings.http entry.
  if (settings.is_object() && settings.contains(type)) return core::Ok();
  return core::Failf("type '{}' is incorrect", type);
}

core::Result<std::string> SyntheticMonitoringHandler::GetSpecUID(const Resource&) const {
  return core::Failf("GetSpecUID not implemented for Synthetic Monitoring");
}

core::Result<SyntheticMonitoringHandler::ProbeTables> SyntheticMonitoringHandler::getProbeList(
    const core::Context& ctx) const {
  auto client = provider_->Client(ctx);
  if (!client) return core::Fail(client.error());
  auto probes = (*client)->ListProbes(ctx.WithTimeout(kRequestLimit));
  if (!probes) return core::Failf("failed to initialize probes list: {}", probes.error().message());
  ProbeTables t;
  for (auto& p : *probes) {
    // Probes skipped here cannot be translated: their ids read back as "" and their names are sent
    // as 0.
    if (!p.Online || !p.Public) continue;
    // The copy by name has to come first, since the next statement moves the probe away.
    t.byName[p.Name] = p;
    t.byID[p.Id] = std::move(p);
  }
  return t;
}

core::Result<std::vector<std::string>> SyntheticMonitoringHandler::ListRemote(const core::Context& ctx) {
  auto client = provider_->Client(ctx);
  if (!client) return core::Fail(client.error());
  auto checks = (*client)->ListChecks(ctx.WithTimeout(kRequestLimit));
  if (!checks) return core::Failf("failed to get checks list: {}", checks.error().message());
  std::vector<std::string> uids;
  // A UID appears once per check, repeats included, and GetByUID relies on being called once for
  // each entry.
  for (const auto& c : *checks) uids.push_back(CheckUID(c));
  return uids;
}

core::Result<Resource> SyntheticMonitoringHandler::getRemoteCheck(const core::Context& ctx, const std::string& uid,
                                                                  size_t nth) {
  auto client = provider_->Client(ctx);
  if (!client) return core::Fail(client.error());
  auto checks = (*client)->ListChecks(ctx.WithTimeout(kRequestLimit));
  if (!checks) return core::Failf("failed to get checks list: {}", checks.error().message());
  auto probes = getProbeList(ctx);
  if (!probes) return core::Fail(probes.error());
  const sm::Check* found = nullptr;
  // The position drops only on a matching UID, because && stops before it otherwise. With nth 1
  // the first match is passed over and the second is taken; too few matches end in ErrNotFound.
  for (const auto& c : *checks)
    if (CheckUID(c) == uid && nth-- == 0) {
      found = &c;
      break;
    }
  if (!found) return core::Fail(core::Error(ErrNotFound));
  Value names = Value::array();
  for (int64_t id : found->Probes.value_or(std::vector<int64_t>{})) {
    auto it = probes->byID.find(id);
    // An unknown id becomes "" instead of being left out, so the names keep the number and order
    // of the ids.
    names.push_back(it == probes->byID.end() ? std::string() : it->second.Name);
  }
  auto text = found->MarshalJSON();
  if (!text) return core::Fail(text.error());
  // With exceptions turned off, bad text gives a discarded value, which is tested next.
  Value spec = Value::parse(*text, nullptr, false);
  if (spec.is_discarded()) return core::Failf("check {} is no JSON object", uid);
  spec["probes"] = std::move(names);
  auto doc = NewResource(provider_->APIVersion(), Kind(), found->Job, std::move(spec));
  if (!doc) return core::Fail(doc.error());
  // GetUID and Validate read the type from metadata, so it has to be stored beside the name.
  doc->SetMetadata("type", CheckType(*found));
  return doc;
}

core::Result<Resource> SyntheticMonitoringHandler::GetByUID(const core::Context& ctx, const std::string& uid) {
  size_t nth;
  {
    std::lock_guard lock(mu_);
    // The first call for a UID takes position 0, the next 1, so repeated UIDs from ListRemote
    // reach different checks. One call more than there are checks gives ErrNotFound. The lock
    // covers only the counter, leaving the remote requests free to overlap.
    nth = fetched_[uid]++;
  }
  return getRemoteCheck(ctx, uid, nth);
}

core::Result<Resource> SyntheticMonitoringHandler::GetRemote(const core::Context& ctx, const Resource& resource) {
  // Position 0 picks the first matching check and leaves the counters of GetByUID alone.
  return getRemoteCheck(ctx, resource.GetMetadata("type") + "." + resource.GetMetadata("name"), 0);
}

core::Status SyntheticMonitoringHandler::convertProbeNameToID(const core::Context& ctx, Resource& resource) const {
  auto probes = getProbeList(ctx);
  if (!probes) return core::Fail(probes.error());
  Value ids = Value::array();
  // An absent probes value is null, which iterates as empty, so the result is an empty list.
  for (const auto& name : resource.GetSpecValue("probes")) {
    auto it = name.is_string() ? probes->byName.find(name.get<std::string>()) : probes->byName.end();
    // A name that is not in the table, or an entry that is not a string, is sent as id 0.
    ids.push_back(it == probes->byName.end() ? int64_t{0} : it->second.Id);
  }
  resource.SetSpecValue("probes", std::move(ids));
  return core::Ok();
}

core::Status SyntheticMonitoringHandler::send(const core::Context& ctx, const Resource& resource, bool create) {
  auto client = provider_->Client(ctx);
  if (!client) return core::Fail(client.error());
  // One deadline covers both the probe lookup and the request that sends the check.
  const core::Context limited = ctx.WithTimeout(kRequestLimit);
  Resource doc = resource;
  if (auto st = convertProbeNameToID(limited, doc); !st) return st;
  auto check = SpecToCheck(doc);
  if (!check) return core::Failf("input file is invalid: {}", check.error().message());
  auto sent = create ? (*client)->AddCheck(limited, *check) : (*client)->UpdateCheck(limited, *check);
  if (!sent) return core::Fail(sent.error());
  return core::Ok();
}

core::Status SyntheticMonitoringHandler::Add(const core::Context& ctx, const Resource& resource) {
  return send(ctx, resource, true);
}

// The existing document is not read: id and tenantId must already be in the new one, where Prepare
// puts them.
core::Status SyntheticMonitoringHandler::Update(const core::Context& ctx, const Resource&, const Resource& resource) {
  return send(ctx, resource, false);
}

}  // namespace sarkle::syntheticmonitoring
