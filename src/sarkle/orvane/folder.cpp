/*
 * Handles folders: reads them from the server, orders them for upload and sends create and update
 * commands. GetRemoteFolder is the shared read path, used by GetByUID, GetRemote and the dashboard
 * handler's Save. The general folder has no request behind it: reading it gives a fixed record,
 * and adding it succeeds without doing anything.
 */
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "sarkle/layout.h"
#include "sarkle/orvane/provider.h"

namespace sarkle::orvane {

namespace {

// The zero date-time as the server records write it.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00.000Z";

// Null and non-string values give an empty text, so callers need a single emptiness test.
std::string SpecText(const Resource& r, std::string_view key) {
  Value v = r.GetSpecValue(key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

}  // namespace

std::string FolderHandler::ResourceFilePath(const Resource& resource, std::string_view ext) const {
  return FolderFilePath(resource.Name(), ext);
}

Resource FolderHandler::Unprepare(const Resource& resource) {
  Resource r = resource;
  // Ids, permission flags and change records describe the folder on one server, so they do not
  // belong in a portable spec.
  for (const char* key : {"id", "version", "canAdmin", "canDelete", "canEdit", "canSave", "created",
                          "createdBy", "updated", "updatedBy", "url"})
    r.DeleteSpecKey(key);
  // The fixed record for the general folder has a null parents member; a real list is kept.
  if (r.GetSpecValue("parents").is_null()) r.DeleteSpecKey("parents");
  return r;
}

Resource FolderHandler::Prepare(const std::optional<Resource>&, const Resource& resource) {
  Resource r = resource;
  if (!r.HasSpecString("uid")) r.SetSpecString("uid", r.Name());
  return r;
}

// Puts parents before their children. Each pass adds the folders that have nothing left to wait
// for and repeats while others were deferred. For the input c (parent b), b (parent a), a, the
// first pass adds a, the second b and the third c.
Resources FolderHandler::Sort(const Resources& resources) const {
  std::vector<Resource> input = resources.AsList();
  std::unordered_map<std::string, bool> added;
  for (const Resource& r : input) added.emplace(r.Name(), false);
  Resources out;
  bool deferred = true;
  while (deferred) {
    deferred = false;
    bool progress = false;
    for (const Resource& r : input) {
      // Added in an earlier pass, or a repeated name, of which the first entry is kept.
      if (added[r.Name()]) continue;
      Value parent = r.GetSpecValue("parentUid");
      if (parent.is_string()) {
        auto it = added.find(parent.get<std::string>());
        // A parent outside this set will not turn up in a later pass, so it does not hold the
        // child back.
        if (it != added.end() && !it->second) {
          deferred = true;
          continue;
        }
      }
      added[r.Name()] = true;
      out.Add(r);
      progress = true;
    }
    // Parent links that form a cycle: keep the rest in input order.
    if (deferred && !progress) {
      // A folder naming itself as parent ends up here too, as do the descendants of a cycle.
      // Without this step the outer loop would never end.
      for (const Resource& r : input)
        if (!added[r.Name()]) {
          added[r.Name()] = true;
          out.Add(r);
        }
      break;
    }
  }
  return out;
}

core::Result<Resource> FolderHandler::GetRemoteFolder(const core::Context& ctx, const std::string& uid) {
  if (uid.empty()) return core::Failf("no folder UID provided");
  // Answered before the API client is requested, so it works without one. The uid keeps the
  // spelling asked for.
  if (uid == "General" || uid == "general") {
    return Document(uid, {{"created", kZeroTime},
                          {"parents", nullptr},
                          {"title", "General"},
                          {"uid", uid},
                          {"updated", kZeroTime}});
  }
  auto api = API();
  if (!api) return core::Fail(api.error());
  auto folder = (*api)->GetFolderByUID(ctx, uid);
  if (!folder) {
    int status = folder.error().status();
    // A forbidden folder is reported like a missing one. The wrapped error has to keep matching
    // ErrNotFound, which the dashboard handler's Save tests for.
    if (status == 404 || status == 403)
      return core::Fail(core::Error(ErrNotFound).Wrap(fmt::format("couldn't fetch folder '{}' from remote", uid)));
    return core::Fail(folder.error());
  }
  return Document(uid, std::move(*folder));
}

core::Result<Resource> FolderHandler::GetByUID(const core::Context& ctx, const std::string& uid) {
  auto doc = GetRemoteFolder(ctx, uid);
  if (!doc) return core::Fail(doc.error().Wrap(fmt::format("Error retrieving dashboard folder {}", uid)));
  return doc;
}

core::Result<Resource> FolderHandler::GetRemote(const core::Context& ctx, const Resource& resource) {
  return GetRemoteFolder(ctx, resource.Name());
}

core::Result<std::vector<std::string>> FolderHandler::ListRemote(const core::Context& ctx) {
  auto api = API();
  if (!api) return core::Fail(api.error());
  return SearchUIDs(ctx, **api, "dash-folder");
}

core::Status FolderHandler::Add(const core::Context& ctx, const Resource& resource) {
  std::string name = resource.Name();
  if (name == "General" || name == "general") return {};
  std::string title = SpecText(resource, "title");
  if (title.empty()) return core::Failf("missing title in folder spec");
  Value command = {{"title", title}};
  // An empty uid or parentUid is left out of the command, not sent as an empty string.
  if (std::string uid = SpecText(resource, "uid"); !uid.empty()) command["uid"] = uid;
  if (std::string parent = SpecText(resource, "parentUid"); !parent.empty()) command["parentUid"] = parent;
  auto api = API();
  if (!api) return core::Fail(api.error());
  return (*api)->CreateFolder(ctx, command);
}

// The folder is addressed by the resource name and just its title is sent; other spec members,
// parentUid included, are not part of the request.
core::Status FolderHandler::Update(const core::Context& ctx, const Resource&, const Resource& resource) {
  std::string title = SpecText(resource, "title");
  if (title.empty()) return core::Failf("missing title in folder spec");
  auto api = API();
  if (!api) return core::Fail(api.error());
  return (*api)->UpdateFolder(ctx, resource.Name(), {{"overwrite", true}, {"title", title}});
}

}  // namespace sarkle::orvane
