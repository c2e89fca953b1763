// Permission lists and single permission items of dashboards, data sources
// and folders.
#include <fmt/format.h>

#include "client/dashboards/dashboards_client.h"
#include "client/datasources/datasources_client.h"
#include "client/folders/folders_client.h"
#include "models/models.h"
#include "resources/orvane/internal.h"
#include "resources/orvane/permissions.h"

namespace orvane {
namespace {

using schema::Attr;
using schema::ResourceData;

// ---- parent lookups of the lists ----

// The client of the object: from the identifier once there is one.
OrgClient ParentClient(const std::any& meta, const ResourceData& d, std::string& uid) {
  // Before creation there is no identifier, so the organisation comes from the attributes and uid
  // keeps what the caller put into it. Callers must therefore fill uid first.
  if (d.Id().empty()) return OAPIClientFromNewOrgResource(Meta(meta), d);
  auto oc = OAPIClientFromExistingOrgResource(Meta(meta), d.Id());
  // The identifier wins over the attribute: for "1:abc" the caller's uid becomes "abc", even if
  // the parent attribute is empty or differs.
  uid = oc.rest;
  return oc;
}

// Fetches the dashboard to make sure that it exists and returns the UID it asked with; the content
// of the answer is not used. The UID is also written to the attribute, which fills it when only
// the identifier was known.
core::Result<std::string> resourceDashboardPermissionGet(const core::Context& ctx, ResourceData& d,
                                                         const std::any& meta) {
  std::string uid = d.GetString("dashboard_uid");
  auto oc = ParentClient(meta, d, uid);
  auto r = oc.api->Dashboards->GetDashboardByUIDWithParams(
      client::dashboards::NewGetDashboardByUIDParams().WithUID(uid).WithContext(ctx));
  if (!r) return std::unexpected(r.error());
  (void)d.Set("dashboard_uid", uid);
  return uid;
}

core::Result<std::string> resourceDatasourcePermissionGet(const core::Context& ctx, ResourceData& d,
                                                          const std::any& meta) {
  // The attribute may carry an organisation prefix, and only the rest is a UID the API can look
  // up: "1:abc" is sent as "abc".
  std::string uid = SplitOrgResourceID(d.GetString("datasource_uid")).second;
  auto oc = ParentClient(meta, d, uid);
  auto r = oc.api->Datasources->GetDataSourceByUIDWithParams(
      client::datasources::NewGetDataSourceByUIDParams().WithUID(uid).WithContext(ctx));
  if (!r) return std::unexpected(r.error());
  // The UID in the answer takes precedence over the one asked for. If the answer has no payload or
  // an empty UID, the one asked for stays.
  if ((*r)->Payload && !(*r)->Payload->UID.empty()) uid = (*r)->Payload->UID;
  (void)d.Set("datasource_uid", uid);
  return uid;
}

// Follows the data source lookup, except that folder_uid is used as it stands, with no
// organisation prefix taken off.
core::Result<std::string> resourceFolderPermissionGet(const core::Context& ctx, ResourceData& d,
                                                      const std::any& meta) {
  std::string uid = d.GetString("folder_uid");
  auto oc = ParentClient(meta, d, uid);
  auto r = oc.api->Folders->GetFolderByUIDWithParams(
      client::folders::NewGetFolderByUIDParams().WithFolderUID(uid).WithContext(ctx));
  if (!r) return std::unexpected(r.error());
  // As with data sources, a UID in the answer replaces the one asked for, so the attribute and the
  // returned value agree.
  if ((*r)->Payload && !(*r)->Payload->UID.empty()) uid = (*r)->Payload->UID;
  (void)d.Set("folder_uid", uid);
  return uid;
}

// What differs between the three permission lists; permissionList turns one such record into a
// resource. The texts are plain pointers that this type does not own, and the callers fill them
// with string literals.
struct ListKind {
  const char* type;
  common::ResourceCategory category;
  const char* resourceType;
  // Differs by object: "role" for dashboards and folders, "built_in_role" for data sources.
  const char* roleAttribute;
  // The attribute that names the object. The lookup in `get` writes to an attribute by its own
  // literal name, so the two must agree.
  const char* parent;
  // The name of the UID's field within the identifier, which is spelled differently from the
  // attribute, as in "folderUID" and "folder_uid".
  const char* idField;
  const char* object;  // "a dashboard"
  // The three lookups share one signature, so the type of the dashboard lookup fits them all; one
  // with other parameters would not compile.
  decltype(&resourceDashboardPermissionGet) get;
};

// The helper carries the API side (resource type, role attribute, lookup), while the parent
// attribute is handed over separately because its schema is not the same for each object.
std::shared_ptr<common::Resource> permissionList(const ListKind& k, std::shared_ptr<schema::Schema> parent) {
  auto helper = std::make_shared<resourcePermissionsHelper>();
  helper->resourceType = k.resourceType;
  helper->roleAttribute = k.roleAttribute;
  helper->getResource = k.get;
  auto r = newPermissionsResource(
      helper,
      fmt::format("Manages the entire set of permissions for {}. Permissions that aren't specified when applying this "
                  "resource will be removed.",
                  k.object),
      {{k.parent, std::move(parent)}});
  // The identifier is an optional organisation followed by the object's UID, the form that
  // ParentClient takes apart again.
  return common::NewLegacySDKResource(
      k.category, k.type, common::NewResourceID({common::OptionalIntIDField("orgID"), common::StringIDField(k.idField)}),
      r);
}

// ---- items ----

core::Status dashboardQuery(const core::Context& ctx, client::OrvaneHTTPAPI& api, const std::string& uid) {
  // The existence check for a single item: only success or failure counts. Unlike the list lookups
  // it gets the client and the UID ready-made and touches no resource data.
  auto r = api.Dashboards->GetDashboardByUIDWithParams(
      client::dashboards::NewGetDashboardByUIDParams().WithUID(uid).WithContext(ctx));
  if (!r) return core::Fail(r.error());
  return {};
}

core::Status datasourceQuery(const core::Context& ctx, client::OrvaneHTTPAPI& api, const std::string& uid) {
  // The UID in the answer is ignored here, whereas the list lookup adopts it.
  auto r = api.Datasources->GetDataSourceByUIDWithParams(
      client::datasources::NewGetDataSourceByUIDParams().WithUID(uid).WithContext(ctx));
  if (!r) return core::Fail(r.error());
  return {};
}

// The object appears twice in the text, so it has to carry its article: "a folder" gives
// "permission item for a folder" and "set of permissions for a folder".
std::string ItemDescription(const char* object, const char* list) {
  return fmt::format(
      "Manages a single permission item for {}. Conflicts with the \"{}\" resource which manages the entire set of "
      "permissions for {}.",
      object, list, object);
}

core::Status folderQuery(const core::Context& ctx, client::OrvaneHTTPAPI& api, const std::string& uid) {
  auto r = api.Folders->GetFolderByUIDWithParams(
      client::folders::NewGetFolderByUIDParams().WithFolderUID(uid).WithContext(ctx));
  // The error is passed on unchanged, so the caller still sees the API's own failure.
  if (!r) return core::Fail(r.error());
  return {};
}

}  // namespace

// The only list whose parent attribute is optional and computed: the lookup can supply the UID.
// The other two require theirs. A changed UID forces a new resource in all three, since the
// identifier is built on it.
std::shared_ptr<common::Resource> resourceDashboardPermission() {
  return permissionList({.type = "orvane_dashboard_permission",
                         .category = common::CategoryOrvaneOSS,
                         .resourceType = "dashboards",
                         .roleAttribute = "role",
                         .parent = "dashboard_uid",
                         .idField = "dashboardUID",
                         .object = "a dashboard",
                         .get = resourceDashboardPermissionGet},
                        Attr({.Type = schema::TypeString,
                              .Optional = true,
                              .Computed = true,
                              .ForceNew = true,
                              .Description = "UID of the dashboard to apply permissions to."}));
}

// Differs from the other two lists in its category, Enterprise, and in the name of its role
// attribute.
std::shared_ptr<common::Resource> resourceDatasourcePermission() {
  return permissionList({.type = "orvane_data_source_permission",
                         .category = common::CategoryOrvaneEnterprise,
                         .resourceType = "datasources",
                         .roleAttribute = "built_in_role",
                         .parent = "datasource_uid",
                         .idField = "datasourceUID",
                         .object = "a datasource",
                         .get = resourceDatasourcePermissionGet},
                        Attr({.Type = schema::TypeString,
                              .Required = true,
                              .ForceNew = true,
                              .Description = "UID of the datasource to apply permissions to."}));
}

// The only one of the three whose parent attribute is validated, through folderUIDValidation.
std::shared_ptr<common::Resource> resourceFolderPermission() {
  return permissionList({.type = "orvane_folder_permission",
                         .category = common::CategoryOrvaneOSS,
                         .resourceType = "folders",
                         .roleAttribute = "role",
                         .parent = "folder_uid",
                         .idField = "folderUID",
                         .object = "a folder",
                         .get = resourceFolderPermissionGet},
                        Attr({.Type = schema::TypeString,
                              .Required = true,
                              .ForceNew = true,
                              .Description = "The UID of the folder.",
                              .ValidateFunc = folderUIDValidation()}));
}

// The second argument of ItemDescription must be the type name of the matching list, because the
// description warns that the two conflict.
std::shared_ptr<common::Resource> makeResourceDashboardPermissionItem() {
  return newPermissionItem({.type = "orvane_dashboard_permission_item",
                            .parent = "dashboard_uid",
                            .parentDescription = "The UID of the dashboard.",
                            .description = ItemDescription("a dashboard", "orvane_dashboard_permission"),
                            .query = dashboardQuery},
                           common::CategoryOrvaneOSS, "dashboards", "dashboardUID");
}

// Stays in the Enterprise category like the data source list, and its identifier field has the
// same name as there.
std::shared_ptr<common::Resource> makeResourceDatasourcePermissionItem() {
  return newPermissionItem({.type = "orvane_data_source_permission_item",
                            .parent = "datasource_uid",
                            .parentDescription = "The UID of the datasource.",
                            .description = ItemDescription("a datasource", "orvane_data_source_permission"),
                            .query = datasourceQuery},
                           common::CategoryOrvaneEnterprise, "datasources", "datasourceUID");
}

// Shares "folders" and "folderUID" with the folder list, so both address the same API resource and
// name the UID alike.
std::shared_ptr<common::Resource> makeResourceFolderPermissionItem() {
  return newPermissionItem({.type = "orvane_folder_permission_item",
                            .parent = "folder_uid",
                            .parentDescription = "The UID of the folder.",
                            .description = ItemDescription("a folder", "orvane_folder_permission"),
                            .query = folderQuery},
                           common::CategoryOrvaneOSS, "folders", "folderUID");
}

}  // namespace orvane
