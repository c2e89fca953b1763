/*
 * Translates data sources between local resources and the server's API. Reads try the identifier
 * as a uid and then as a name, while writes send a command cut down to a fixed set of spec keys.
 * Update addresses the data source by numeric id, which Prepare copies from the existing remote
 * resource, so Prepare has to run with that resource first.
 */
#include <cmath>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "sarkle/layout.h"
#include "sarkle/orvane/provider.h"

namespace sarkle::orvane {

namespace {

// The spec members a create or update command carries.
Value Command(const Resource& resource, bool with_version) {
  // Spec keys outside this list, such as id, are dropped without notice; a listed key the spec
  // lacks is left out, not sent as null.
  static constexpr const char* kKeys[] = {"access",   "basicAuth", "basicAuthUser", "database",
                                          "isDefault", "jsonData", "name",          "secureJsonData",
                                          "type",     "uid",       "url",           "user",
                                          "withCredentials"};
  Value command = Value::object();
  const Value& spec = resource.Spec();
  for (const char* key : kKeys)
    if (spec.contains(key)) command[key] = spec[key];
  if (with_version && spec.contains("version")) command["version"] = spec["version"];
  return command;
}

}  // namespace

std::string DatasourceHandler::ResourceFilePath(const Resource& resource, std::string_view ext) const {
  return DatasourceFilePath(resource.Name(), ext);
}

Resource DatasourceHandler::Unprepare(const Resource& resource) {
  Resource r = resource;
  r.DeleteSpecKey("version");
  r.DeleteSpecKey("id");
  return r;
}

Resource DatasourceHandler::Prepare(const std::optional<Resource>& existing, const Resource& resource) {
  Resource r = resource;
  // Unprepare strips the id from local specs, so it is taken from the remote resource here. A null
  // remote id is not copied, and a local one then stays.
  if (existing) {
    Value id = existing->GetSpecValue("id");
    if (!id.is_null()) r.SetSpecValue("id", id);
  }
  r.DeleteSpecKey("version");
  if (!r.HasSpecString("uid")) r.SetSpecString("uid", r.Name());
  return r;
}

core::Result<Resource> DatasourceHandler::GetByUID(const core::Context& ctx, const std::string& uid) {
  auto api = API();
  if (!api) return core::Fail(api.error());
  auto found = (*api)->GetDataSourceByUID(ctx, uid);
  if (!found) {
    // Just a 404 leads to the second lookup; other failures are returned at once, so they are not
    // mistaken for a missing uid.
    if (found.error().status() != 404) return core::Fail(found.error());
    found = (*api)->GetDataSourceByName(ctx, uid);
    if (!found) {
      if (found.error().status() == 404) return core::Fail(core::Error(ErrNotFound));
      return core::Fail(found.error());
    }
  }
  // Document gets the identifier as asked for, even when the lookup by name was the one that
  // matched.
  return Document(uid, std::move(*found));
}

core::Result<Resource> DatasourceHandler::GetRemote(const core::Context& ctx, const Resource& resource) {
  return GetByUID(ctx, resource.Name());
}

core::Result<std::vector<std::string>> DatasourceHandler::ListRemote(const core::Context& ctx) {
  auto api = API();
  if (!api) return core::Fail(api.error());
  return UIDsOf((*api)->GetDataSources(ctx));
}

core::Status DatasourceHandler::Add(const core::Context& ctx, const Resource& resource) {
  auto api = API();
  if (!api) return core::Fail(api.error());
  return (*api)->AddDataSource(ctx, Command(resource, false));
}

core::Status DatasourceHandler::Update(const core::Context& ctx, const Resource&, const Resource& resource) {
  Value id = resource.GetSpecValue("id");
  // Stays "0" when the id is null.
  std::string id_text = "0";
  if (id.is_number_integer()) {
    id_text = id.dump();
  } else if (id.is_number_float()) {
    double d = id.get<double>();
    // A float must be whole: 12.0 becomes "12" and 12.5 is refused. Infinity equals its own
    // truncation, hence the finite test; NaN already fails the first comparison.
    if (d != std::trunc(d) || !std::isfinite(d)) return core::Failf("invalid data source id {}", id.dump());
    id_text = fmt::format("{:.0f}", d);
  } else if (!id.is_null()) {
    return core::Failf("invalid data source id {}", id.dump());
  }
  auto api = API();
  if (!api) return core::Fail(api.error());
  return (*api)->UpdateDataSourceByID(ctx, id_text, Command(resource, true));
}

}  // namespace sarkle::orvane
