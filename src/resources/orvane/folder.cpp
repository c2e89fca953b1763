/*
 * Manages server folders for a configuration resource and answers two lookups, one folder by title
 * and the list of folders. Control converges on ReadFolder: create, update and the title lookup
 * finish there, and it fills the attributes from the server's answer. The resource ID, made of
 * organisation and folder UID, links the steps; it has to be set before ReadFolder runs, which
 * takes both parts from it. SearchFolders does the paging for both lookups. The functions at the
 * end tie these handlers to their schemas.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>

#include "client/folders/folders_client.h"
#include "client/search/search_client.h"
#include "resources/orvane/internal.h"

namespace orvane {
namespace {

using schema::Attr;
using schema::Diagnostics;
using schema::ResourceData;
using schema::Value;

// Accepts either form of folder identifier. A whole decimal number is tried as a numeric ID first,
// and a not-found answer falls through to the UID lookup, because a UID can itself consist of
// digits; other errors end the lookup. For example, "42" asks for ID 42 and then, if that is
// missing, for UID "42", while "42a" goes straight to the UID. Where both exist, the numeric ID
// wins.
core::Result<std::shared_ptr<models::Folder>> GetFolderByIDorUID(const core::Context& ctx, client::OrvaneHTTPAPI& api,
                                                                 const std::string& id) {
  int64_t numeric = 0;
  auto [p, ec] = std::from_chars(id.data(), id.data() + id.size(), numeric);
  // from_chars stops at the first character that is not part of the number, so the end check is
  // what turns "42a" away. Empty text and numbers too large for int64_t come back with an error
  // code and use the UID lookup as well.
  if (ec == std::errc() && p == id.data() + id.size()) {
    auto resp = api.Folders->GetFolderByIDWithParams(
        client::folders::NewGetFolderByIDParams().WithFolderID(numeric).WithContext(ctx));
    if (resp) return (*resp)->Payload;
    if (!NotFound(resp.error())) return std::unexpected(resp.error());
  }
  auto resp = api.Folders->GetFolderByUIDWithParams(
      client::folders::NewGetFolderByUIDParams().WithFolderUID(id).WithContext(ctx));
  if (!resp) return std::unexpected(resp.error());
  return (*resp)->Payload;
}

Diagnostics CreateFolder(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromNewOrgResource(Meta(meta), d);
  auto cmd = std::make_shared<models::CreateFolderCommand>();
  cmd->Title = d.GetString("title");
  // The optional fields go into the command just when GetOk reports them as set, so an omitted uid
  // is not sent as a chosen value.
  if (auto [v, ok] = d.GetOk("uid"); ok) cmd->UID = v.AsString();
  if (auto [v, ok] = d.GetOk("parent_folder_uid"); ok) cmd->ParentUID = v.AsString();
  auto resp =
      oc.api->Folders->CreateFolderWithParams(client::folders::NewCreateFolderParams().WithBody(cmd).WithContext(ctx));
  if (!resp) return schema::Errorf("failed to create folder: {}", resp.error().message());
  // The UID comes from the answer, not the configuration, since uid is optional and computed. The
  // ID must be in place here because ReadFolder finds the folder through it.
  d.SetId(MakeOrgResourceID(oc.orgID, (*resp)->Payload ? (*resp)->Payload->UID : std::string()));
  return ReadFolder(ctx, d, meta);
}

Diagnostics UpdateFolder(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromExistingOrgResource(Meta(meta), d.Id());
  // The folder part of the ID can still be a numeric ID, while the update call addresses folders
  // by UID, so the folder is fetched first to learn its UID.
  auto folder = GetFolderByIDorUID(ctx, *oc.api, oc.rest);
  if (!folder) return schema::Errorf("failed to get folder {}: {}", oc.rest, folder.error().message());
  // Title is the one attribute sent. The schema marks uid and parent_folder_uid as ForceNew, so a
  // change to either replaces the folder instead of arriving here; dropping ForceNew from them
  // would need matching fields in this command.
  auto cmd = std::make_shared<models::UpdateFolderCommand>();
  cmd->Title = d.GetString("title");
  cmd->Overwrite = true;
  auto resp = oc.api->Folders->UpdateFolderWithParams(
      client::folders::NewUpdateFolderParams().WithFolderUID((*folder)->UID).WithBody(cmd).WithContext(ctx));
  if (!resp) return Diag(resp.error());
  return ReadFolder(ctx, d, meta);
}

Diagnostics DeleteFolder(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromExistingOrgResource(Meta(meta), d.Id());
  // The folder part is used as a UID without a lookup. This relies on ReadFolder having rewritten
  // the ID to its UID form, also for a folder imported by number.
  auto params = client::folders::NewDeleteFolderParams().WithFolderUID(oc.rest).WithContext(ctx);
  if (d.GetBool("prevent_destroy_if_not_empty")) {
    auto search = oc.api->Search->Search(client::search::NewSearchParams().WithFolderUIDs({oc.rest}).WithContext(ctx));
    if (!search) return schema::Errorf("failed to search for dashboards in folder: {}", search.error().message());
    // A single hit is enough to block the delete, so one search request suffices. The titles in
    // the message are those of this answer and need not be the folder's complete contents.
    if (!(*search)->Payload.empty()) {
      std::vector<std::string> titles;
      for (const auto& hit : (*search)->Payload) titles.push_back(hit ? hit->Title : "");
      return schema::Errorf(
          "folder {} is not empty and prevent_destroy_if_not_empty is set. It contains the following dashboards "
          "and/or folders: [{}]",
          oc.rest, fmt::join(titles, " "));
    }
  } else {
    // Forced rule deletion is requested in this branch alone. With prevent_destroy_if_not_empty
    // set, the delete goes out without it, even after a search that found nothing.
    params.SetForceDeleteRules(true);
  }
  auto resp = oc.api->Folders->DeleteFolder(params);
  // The delete's error passes through the same check as a read. There is nothing left to do
  // afterwards, so the stop flag is dropped and the diagnostics are returned.
  return common::CheckReadError("folder", d, ErrOf(resp)).first;
}

// "dash-folder" hits page by page from 1, while f answers true for a page.
core::Status SearchFolders(const core::Context& ctx, client::OrvaneHTTPAPI& api,
                           const std::function<bool(const std::vector<std::shared_ptr<models::Hit>>&)>& f) {
  return EveryPage([&](int64_t page) -> core::Result<bool> {
    auto resp =
        api.Search->Search(client::search::NewSearchParams().WithType("dash-folder").WithPage(page).WithContext(ctx));
    if (!resp) return std::unexpected(resp.error());
    // An empty page ends the walk before f is called, so f gets at least one entry, though an
    // entry may be a null pointer.
    return !(*resp)->Payload.empty() && f((*resp)->Payload);
  });
}

// Compares titles exactly, including case, and takes the first match in search order; a second
// folder with the same title goes unnoticed. Finding none is an error, not an empty result.
core::Result<std::string> findFolderWithTitle(const core::Context& ctx, client::OrvaneHTTPAPI& api,
                                              const std::string& title) {
  std::optional<std::string> uid;
  auto st = SearchFolders(ctx, api, [&](const auto& hits) {
    for (const auto& hit : hits) {
      if (hit && hit->Title == title) {
        uid = hit->UID;
        // Leaves the lambda, not just the loop, and the false stops further pages from being
        // requested.
        return false;
      }
    }
    return true;
  });
  if (!st) return std::unexpected(st.error());
  if (!uid) return core::Failf("folder with title {} not found", title);
  return *uid;
}

// Turns the title into a UID, stores it in the ID and lets ReadFolder fetch the folder, so the
// data source and the resource fill their attributes through the same code.
Diagnostics dataSourceFolderRead(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromNewOrgResource(Meta(meta), d);
  auto uid = findFolderWithTitle(ctx, *oc.api, d.GetString("title"));
  if (!uid) return Diag(uid.error());
  d.SetId(MakeOrgResourceID(oc.orgID, *uid));
  return ReadFolder(ctx, d, meta);
}

Diagnostics readFolders(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  const auto& c = Meta(meta);
  auto oc = OAPIClientFromNewOrgResource(c, d);
  Value::List folders;
  auto st = SearchFolders(ctx, *oc.api, [&](const auto& hits) {
    for (const auto& hit : hits) {
      if (!hit) continue;
      folders.push_back(
          Value::Map{{"title", hit->Title}, {"id", hit->ID}, {"uid", hit->UID}, {"url", c.OrvaneSubpath(hit->URL)}});
    }
    // No page is refused, so the walk goes on until an empty page or an error; on error no partial
    // list is stored.
    return true;
  });
  if (!st) return Diag(st.error());
  // The list has no identifier of its own, so a fixed word under the organisation serves as its ID
  // and stays the same however the folders change.
  d.SetId(MakeOrgResourceID(oc.orgID, "folders"));
  if (auto st = d.Set("folders", Value(std::move(folders))); !st) return Diag(st.error());
  return {};
}

}  // namespace

// Also the last step of create, update and the title lookup. Organisation and folder come from the
// ID, not from the attributes, which is why an import can start from an ID alone.
Diagnostics ReadFolder(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  const auto& c = Meta(meta);
  auto oc = OAPIClientFromExistingOrgResource(c, d.Id());
  auto folder = GetFolderByIDorUID(ctx, *oc.api, oc.rest);
  // When the check says stop, its diagnostics are the whole result and no attribute is touched.
  if (auto [diags, stop] = common::CheckReadError("folder", d, ErrOf(folder)); stop) return diags;
  const models::Folder& f = *folder ? **folder : models::Folder{};
  // Rewrites the ID from the fetched folder: one imported with numeric ID 42 whose UID is "abc" is
  // stored under "abc" from here on, the form DeleteFolder expects.
  d.SetId(MakeOrgResourceID(oc.orgID, f.UID));
  (void)d.Set("org_id", std::to_string(oc.orgID));
  (void)d.Set("title", f.Title);
  (void)d.Set("uid", f.UID);
  (void)d.Set("url", c.OrvaneSubpath(f.URL));
  // A folder at the root has no parent: the attribute is left unset (it reads
  // back empty), so generated configuration does not pin it to "".
  (void)d.Set("parent_folder_uid", f.ParentUID.empty() ? Value::Null() : Value(f.ParentUID));
  return {};
}

// Builds a new schema object per call, so the resource and the data source derived from it share
// no instance. Of the attributes the user can set, title and prevent_destroy_if_not_empty can
// change without replacing the folder.
std::shared_ptr<schema::Resource> folderSchema() {
  auto r = std::make_shared<schema::Resource>();
  r->Description = "Manages Orvane folders.";
  r->Schema = {
      {"org_id", orgIDAttribute()},
      {"uid", Attr({.Type = schema::TypeString,
                    .Optional = true,
                    .Computed = true,
                    .ForceNew = true,
                    .Description = "Unique identifier.",
                    .ValidateFunc = folderUIDValidation()})},
      {"title", Attr({.Type = schema::TypeString, .Required = true, .Description = "The title of the folder."})},
      {"url", Attr({.Type = schema::TypeString, .Computed = true, .Description = "The full URL of the folder."})},
      {"prevent_destroy_if_not_empty",
       Attr({.Type = schema::TypeBool,
             .Optional = true,
             .Default = Value(false),
             .Description = "Prevent deletion of the folder if it is not empty (contains dashboards or alert rules). "
                            "This feature requires Orvane 10.2 or later."})},
      {"parent_folder_uid",
       Attr({.Type = schema::TypeString,
             .Optional = true,
             .ForceNew = true,
             .Description = "The uid of the parent folder. If set, the folder will be nested. If not set, the folder "
                            "will be created in the root folder. Note: This requires the nestedFolders feature flag "
                            "to be enabled on your Orvane instance."})},
  };
  r->CreateContext = CreateFolder;
  r->ReadContext = ReadFolder;
  r->UpdateContext = UpdateFolder;
  r->DeleteContext = DeleteFolder;
  // The import text becomes the ID as typed; ReadFolder then resolves a numeric ID or UID and
  // normalises it.
  r->Importer = schema::ImportStatePassthroughContext();
  return r;
}

std::shared_ptr<common::Resource> resourceFolder() {
  return common::NewLegacySDKResource(common::CategoryOrvaneOSS, "orvane_folder", OrgUIDFormat(), folderSchema())
      ->WithLister(listerFunction(
          listerFunctionOrgResource([](const core::Context& ctx, const std::shared_ptr<client::OrvaneHTTPAPI>& api,
                                       int64_t org) { return listDashboardOrFolder(ctx, *api, org, "dash-folder"); })));
}

std::shared_ptr<common::DataSource> datasourceFolder() {
  auto base = folderSchema();
  auto r = std::make_shared<schema::Resource>();
  r->Description = base->Description;
  // Starts from the resource's schema and overrides what differs. The flag given as null matters
  // to DeleteFolder alone, which a data source lacks, and title is required because it is the
  // search key.
  r->Schema = common::CloneResourceSchemaForDatasource(
      *base,
      {{"prevent_destroy_if_not_empty", nullptr},
       {"org_id", orgIDAttribute()},
       {"title", Attr({.Type = schema::TypeString, .Required = true, .Description = "The title of the folder."})}});
  r->ReadContext = dataSourceFolderRead;
  return common::NewLegacySDKDataSource(common::CategoryOrvaneOSS, "orvane_folder", r);
}

std::shared_ptr<common::DataSource> datasourceFolders() {
  auto r = std::make_shared<schema::Resource>();
  r->Description = "Lists the folders of an organisation.";
  auto member = std::make_shared<schema::Resource>();
  // The keys and types here must match the maps built in readFolders; a field added on one side
  // needs its counterpart on the other.
  member->Schema = {{"title", common::ComputedStringWithDescription("The folder title.")},
                    {"id", common::ComputedIntWithDescription("The folder ID.")},
                    {"uid", common::ComputedStringWithDescription("The folder's unique identifier.")},
                    {"url", common::ComputedStringWithDescription("The folder's URL")}};
  r->Schema = {{"org_id", orgIDAttribute()},
               {"folders", Attr({.Type = schema::TypeSet,
                                 .Computed = true,
                                 .Description = "The Orvane instance's folders.",
                                 .Elem = member})}};
  r->ReadContext = readFolders;
  return common::NewLegacySDKDataSource(common::CategoryOrvaneOSS, "orvane_folders", r);
}

}  // namespace orvane
