/*
 * Moves dashboards between the server and local resources. Reads go through Fetch, which takes the
 * dashboard object out of the server's answer and records the folder as metadata. Writes go
 * through Save, which turns that folder metadata back into the numeric folder id of the post
 * command. Prepare has to run before GetRemote and Save, since it fills in the uid and folder they
 * rely on.
 */
#include <nlohmann/json.hpp>

#include "core/context.h"
#include "sarkle/layout.h"
#include "sarkle/orvane/provider.h"

namespace sarkle::orvane {

namespace {

// Just these two spellings count; Save looks up any other, such as "GENERAL", as a real folder.
bool IsGeneralFolder(std::string_view uid) { return uid == "General" || uid == "general"; }

}  // namespace

std::string DashboardHandler::ResourceFilePath(const Resource& resource, std::string_view ext) const {
  return DashboardFilePath(resource.GetMetadata("folder"), resource.Name(), ext);
}

Resource DashboardHandler::Unprepare(const Resource& resource) {
  Resource r = resource;
  r.DeleteSpecKey("id");
  r.DeleteSpecKey("version");
  return r;
}

// The existing copy is ignored. A missing uid is taken from the name, which GetRemote requires to
// be equal, and a missing folder becomes "general", which Save maps to folder id 0.
Resource DashboardHandler::Prepare(const std::optional<Resource>&, const Resource& resource) {
  Resource r = resource;
  if (!r.HasSpecString("uid")) r.SetSpecString("uid", r.Name());
  if (!r.HasMetadata("folder")) r.SetMetadata("folder", "general");
  return r;
}

// Judges by shape: all three keys must be present, but their values are not looked at, so a null
// title still counts.
bool DashboardHandler::Detect(const Value& raw) const {
  return raw.is_object() && raw.contains("panels") && raw.contains("title") && raw.contains("schemaVersion");
}

core::Result<Resource> DashboardHandler::Fetch(const core::Context& ctx, const std::string& uid) {
  auto api = API();
  if (!api) return core::Fail(api.error());
  auto full = (*api)->GetDashboardByUID(ctx, uid);
  if (!full) {
    // A 404 becomes ErrNotFound, so that callers can tell an absent dashboard from a failed
    // request.
    if (full.error().status() == 404) return core::Fail(core::Error(ErrNotFound));
    return core::Fail(full.error());
  }
  // The spec stays an empty object when the answer is no object or has no "dashboard" member.
  Value spec = Value::object();
  if (full->is_object()) {
    if (auto it = full->find("dashboard"); it != full->end()) spec = std::move(*it);
  }
  auto doc = Document(uid, std::move(spec));
  if (!doc) return doc;
  doc->SetMetadata("folder", ExtractFolderUID(ctx, **api, *full));
  return doc;
}

core::Result<Resource> DashboardHandler::GetByUID(const core::Context& ctx, const std::string& uid) {
  auto doc = Fetch(ctx, uid);
  if (!doc) return core::Fail(doc.error().Wrap(fmt::format("Error retrieving dashboard {}", uid)));
  return doc;
}

core::Result<Resource> DashboardHandler::GetRemote(const core::Context& ctx, const Resource& resource) {
  std::string uid = resource.GetSpecString("uid").first;
  // Fetch looks up by name, so a different uid in the spec would bring back another dashboard than
  // the spec describes.
  if (uid != resource.Name())
    return core::Failf("uid '{}' and name '{}', don't match", uid, resource.Name());
  return Fetch(ctx, resource.Name());
}

core::Result<std::vector<std::string>> DashboardHandler::ListRemote(const core::Context& ctx) {
  auto api = API();
  if (!api) return core::Fail(api.error());
  return SearchUIDs(ctx, **api, "dash-db");
}

core::Status DashboardHandler::Save(const core::Context& ctx, const Resource& resource) {
  std::string folder = resource.GetMetadata("folder");
  // Id 0 means the general folder; it is also sent when the folder found has no numeric id.
  std::int64_t folder_id = 0;
  if (!IsGeneralFolder(folder)) {
    FolderHandler folders(Server());
    auto found = folders.GetRemoteFolder(ctx, folder);
    if (!found) {
      // GetRemoteFolder reports 403 as well as 404 as ErrNotFound, so a forbidden folder gets this
      // message too.
      if (found.error().Is(ErrNotFound))
        return core::Failf("cannot upload dashboard {} as folder {} not found", resource.Name(), folder);
      return core::Fail(found.error().Wrap(fmt::format("cannot upload dashboard {}", resource.Name())));
    }
    Value id = found->GetSpecValue("id");
    // Going through double accepts 12 and 12.0 alike and sends 12.
    if (id.is_number()) folder_id = static_cast<std::int64_t>(id.get<double>());
  }
  Value command = {{"dashboard", resource.Spec()}, {"folderId", folder_id}, {"overwrite", true}};
  auto api = API();
  if (!api) return core::Fail(api.error());
  return (*api)->PostDashboard(ctx, command);
}

core::Status DashboardHandler::Add(const core::Context& ctx, const Resource& resource) {
  Resource r = resource;
  r.DeleteSpecKey("id");
  r.DeleteSpecKey("version");
  return Save(ctx, r);
}

core::Status DashboardHandler::Update(const core::Context& ctx, const Resource&, const Resource& resource) {
  return Add(ctx, resource);
}

core::Status DashboardHandler::Snapshot(const core::Context& ctx, const Resource& resource, std::int64_t expires,
                                        Console& console) {
  Value command = Value::object();
  command["dashboard"] = {{"Object", resource.Spec()}};
  // Zero or a negative value leaves the key out, and the end of the method then prints the delete
  // link in place of the expiry notice.
  if (expires > 0) command["expires"] = expires;
  auto api = API();
  if (!api) return core::Fail(api.error());
  auto answer = (*api)->CreateDashboardSnapshot(ctx, command);
  if (!answer) return core::Fail(answer.error());
  // A missing or non-string member gives an empty text, so the label is still printed.
  auto text = [&](const char* key) {
    auto it = answer->find(key);
    return it != answer->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string subject = resource.Ref().String();
  console.Info(subject, "view: " + text("url"));
  if (expires <= 0) {
    console.Error(subject, "delete: " + text("deleteUrl"));
  } else {
    console.Warn(subject, fmt::format("Snapshots will expire and be deleted automatically in {} seconds\n", expires));
  }
  return {};
}

}  // namespace sarkle::orvane
