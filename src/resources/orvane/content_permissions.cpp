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

namespace typed = schema::typed;
using schema::Attr;
using schema::ResourceData;

// ---- parent lookups of the lists ----

// The client of the object: from the identifier once there is one.
OrgClient ParentClient(const std::any& meta, const ResourceData& d, std::string& uid) {
  if (d.Id().empty()) return OAPIClientFromNewOrgResource(Meta(meta), d);
  auto oc = OAPIClientFromExistingOrgResource(Meta(meta), d.Id());
  uid = oc.rest;
  return oc;
}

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
  std::string uid = SplitOrgResourceID(d.GetString("datasource_uid")).second;
  auto oc = ParentClient(meta, d, uid);
  auto r = oc.api->Datasources->GetDataSourceByUIDWithParams(
      client::datasources::NewGetDataSourceByUIDParams().WithUID(uid).WithContext(ctx));
  if (!r) return std::unexpected(r.error());
  if ((*r)->Payload && !(*r)->Payload->UID.empty()) uid = (*r)->Payload->UID;
  (void)d.Set("datasource_uid", uid);
  return uid;
}

core::Result<std::string> resourceFolderPermissionGet(const core::Context& ctx, ResourceData& d,
                                                      const std::any& meta) {
  std::string uid = d.GetString("folder_uid");
  auto oc = ParentClient(meta, d, uid);
  auto r = oc.api->Folders->GetFolderByUIDWithParams(
      client::folders::NewGetFolderByUIDParams().WithFolderUID(uid).WithContext(ctx));
  if (!r) return std::unexpected(r.error());
  if ((*r)->Payload && !(*r)->Payload->UID.empty()) uid = (*r)->Payload->UID;
  (void)d.Set("folder_uid", uid);
  return uid;
}

struct ListKind {
  const char* type;
  common::ResourceCategory category;
  const char* resourceType;
  const char* roleAttribute;
  const char* parent;
  const char* idField;
  const char* object;  // "a dashboard"
  decltype(&resourceDashboardPermissionGet) get;
};

std::shared_ptr<common::Resource> permissionList(const ListKind& k, std::shared_ptr<schema::Schema> parent) {
  auto helper = std::make_shared<resourcePermissionsHelper>();
  helper->resourceType = k.resourceType;
  helper->roleAttribute = k.roleAttribute;
  helper->getResource = k.get;
  auto r = std::make_shared<schema::Resource>();
  r->Description = fmt::format(
      "Manages the entire set of permissions for {}. Permissions that aren't specified when applying this resource "
      "will be removed.",
      k.object);
  r->Schema = {{k.parent, std::move(parent)}};
  helper->addCommonSchemaAttributes(r->Schema);
  auto update = [helper](const core::Context& ctx, ResourceData& d, const std::any& meta) {
    return helper->updatePermissions(ctx, d, meta);
  };
  r->CreateContext = update;
  r->UpdateContext = update;
  r->ReadContext = [helper](const core::Context& ctx, ResourceData& d, const std::any& meta) {
    return helper->readPermissions(ctx, d, meta);
  };
  r->DeleteContext = [helper](const core::Context& ctx, ResourceData& d, const std::any& meta) {
    return helper->deletePermissions(ctx, d, meta);
  };
  r->Importer = schema::ImportStatePassthroughContext();
  return common::NewLegacySDKResource(
      k.category, k.type, common::NewResourceID({common::OptionalIntIDField("orgID"), common::StringIDField(k.idField)}),
      r);
}

// ---- items ----

core::Status dashboardQuery(const core::Context& ctx, client::OrvaneHTTPAPI& api, const std::string& uid) {
  auto r = api.Dashboards->GetDashboardByUIDWithParams(
      client::dashboards::NewGetDashboardByUIDParams().WithUID(uid).WithContext(ctx));
  if (!r) return core::Fail(r.error());
  return {};
}

core::Status datasourceQuery(const core::Context& ctx, client::OrvaneHTTPAPI& api, const std::string& uid) {
  auto r = api.Datasources->GetDataSourceByUIDWithParams(
      client::datasources::NewGetDataSourceByUIDParams().WithUID(uid).WithContext(ctx));
  if (!r) return core::Fail(r.error());
  return {};
}

core::Status folderQuery(const core::Context& ctx, client::OrvaneHTTPAPI& api, const std::string& uid) {
  auto r = api.Folders->GetFolderByUIDWithParams(
      client::folders::NewGetFolderByUIDParams().WithFolderUID(uid).WithContext(ctx));
  if (!r) return core::Fail(r.error());
  return {};
}

// The model of one item; `parentKey` names its parent attribute.
struct resourcePermissionItemModel {
  std::string parentKey;
  typed::String ID{}, OrgID{}, Role{}, Team{}, User{}, Permission{}, Parent{};
  template <class F>
  void Fields(F&& f) {
    f("id", ID);
    f("org_id", OrgID);
    f("role", Role);
    f("team", Team);
    f("user", User);
    f("permission", Permission);
    f(parentKey.c_str(), Parent);
  }
  resourcePermissionItemBaseModel ToBase() const {
    return {.ID = ID, .OrgID = OrgID, .Role = Role, .Team = Team, .User = User, .Permission = Permission};
  }
  void SetFromBase(const resourcePermissionItemBaseModel& b) {
    ID = b.ID;
    OrgID = b.OrgID;
    Role = b.Role;
    Team = b.Team;
    User = b.User;
    Permission = b.Permission;
    Parent = typed::StringValue(b.ResourceID);
  }
  bool SameTarget(const resourcePermissionItemModel& o) const {
    return Role.ValueString() == o.Role.ValueString() && Team.ValueString() == o.Team.ValueString() &&
           User.ValueString() == o.User.ValueString();
  }
};

struct ItemKind {
  const char* type;
  const char* parent;
  const char* parentDescription;
  const char* object;  // "a dashboard"
  const char* list;    // the list resource it conflicts with
  permissionTargetQuery query;
};

class resourceContentPermissionItem : public resourcePermissionBase {
 public:
  explicit resourceContentPermissionItem(ItemKind k) : kind_(std::move(k)) {}

  void Metadata(const core::Context&, const typed::MetadataRequest&, typed::MetadataResponse& resp) override {
    resp.TypeName = kind_.type;
  }

  void Schema(const core::Context&, const typed::SchemaRequest&, typed::SchemaResponse& resp) override {
    resp.Schema.Description =
        fmt::format("Manages a single permission item for {}. Conflicts with the \"{}\" resource which manages the "
                    "entire set of permissions for {}.",
                    kind_.object, kind_.list, kind_.object);
    addInSchemaAttributes(resp.Schema.Attributes);
    resp.Schema.Attributes[kind_.parent] = typed::Attribute{.Type = typed::StringType,
                                                            .Required = true,
                                                            .Description = kind_.parentDescription,
                                                            .PlanModifiers = {typed::planmodifiers::RequiresReplace()}};
  }

  void Create(const core::Context& ctx, const typed::CreateRequest& req, typed::CreateResponse& resp) override {
    write(ctx, req.Plan, nullptr, resp.State, resp.Diagnostics);
  }

  void Update(const core::Context& ctx, const typed::UpdateRequest& req, typed::UpdateResponse& resp) override {
    write(ctx, req.Plan, &req.State, resp.State, resp.Diagnostics);
  }

  void Read(const core::Context& ctx, const typed::ReadRequest& req, typed::ReadResponse& resp) override {
    auto model = Model();
    resp.Diagnostics.Append(req.State.Get(ctx, model));
    if (resp.Diagnostics.HasError()) return;
    auto found = readItem(ctx, model.ID.ValueString(), kind_.query, resp.Diagnostics);
    if (resp.Diagnostics.HasError()) return;
    resp.State = req.State;
    if (!found) {
      resp.State.RemoveResource(ctx);
      return;
    }
    model.SetFromBase(*found);
    resp.Diagnostics.Append(resp.State.Set(ctx, model));
  }

  void ImportState(const core::Context& ctx, const typed::ImportStateRequest& req,
                   typed::ImportStateResponse& resp) override {
    auto found = readItem(ctx, req.ID, kind_.query, resp.Diagnostics);
    if (resp.Diagnostics.HasError()) return;
    if (!found) {
      resp.Diagnostics.AddError("Resource not found", "Resource not found");
      return;
    }
    auto model = Model();
    model.SetFromBase(*found);
    resp.Diagnostics.Append(resp.State.Set(ctx, model));
  }

  void Delete(const core::Context& ctx, const typed::DeleteRequest& req, typed::DeleteResponse& resp) override {
    auto model = Model();
    resp.Diagnostics.Append(req.State.Get(ctx, model));
    if (resp.Diagnostics.HasError()) return;
    auto base = model.ToBase();
    base.Permission = typed::StringValue("");
    resp.Diagnostics.Append(writeItem(ctx, model.Parent.ValueString(), base));
  }

 private:
  resourcePermissionItemModel Model() const { return {.parentKey = kind_.parent}; }

  // Writes the planned entry; when the target changed, the previous target's
  // entry is cleared after the new one is written.
  void write(const core::Context& ctx, const typed::Data& plan, const typed::Data* prior, typed::Data& out,
             schema::Diagnostics& diags) {
    auto model = Model();
    diags.Append(plan.Get(ctx, model));
    if (diags.HasError()) return;
    auto base = model.ToBase();
    diags.Append(writeItem(ctx, model.Parent.ValueString(), base));
    if (diags.HasError()) return;
    if (prior && !prior->null) {
      auto before = Model();
      diags.Append(prior->Get(ctx, before));
      if (diags.HasError()) return;
      if (!before.SameTarget(model)) {
        auto old = before.ToBase();
        old.Permission = typed::StringValue("");
        diags.Append(writeItem(ctx, before.Parent.ValueString(), old));
        if (diags.HasError()) return;
      }
    }
    model.SetFromBase(base);
    out = plan;
    diags.Append(out.Set(ctx, model));
  }

  ItemKind kind_;
};

std::shared_ptr<common::Resource> permissionItem(ItemKind k, common::ResourceCategory category,
                                                 const char* resourceType, const char* idField) {
  auto format =
      common::NewResourceID({common::OptionalIntIDField("orgID"), common::StringIDField(idField),
                             common::StringIDField("type (role, team, or user)"), common::StringIDField("identifier")});
  const std::string type = k.type;
  auto item = std::make_shared<resourceContentPermissionItem>(std::move(k));
  item->resourceType = resourceType;
  item->idFormat = format;
  return common::NewResource(category, type, format, item);
}

}  // namespace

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

std::shared_ptr<common::Resource> makeResourceDashboardPermissionItem() {
  return permissionItem({"orvane_dashboard_permission_item", "dashboard_uid", "The UID of the dashboard.",
                         "a dashboard", "orvane_dashboard_permission", dashboardQuery},
                        common::CategoryOrvaneOSS, "dashboards", "dashboardUID");
}

std::shared_ptr<common::Resource> makeResourceDatasourcePermissionItem() {
  return permissionItem({"orvane_data_source_permission_item", "datasource_uid", "The UID of the datasource.",
                         "a datasource", "orvane_data_source_permission", datasourceQuery},
                        common::CategoryOrvaneEnterprise, "datasources", "datasourceUID");
}

std::shared_ptr<common::Resource> makeResourceFolderPermissionItem() {
  return permissionItem({"orvane_folder_permission_item", "folder_uid", "The UID of the folder.", "a folder",
                         "orvane_folder_permission", folderQuery},
                        common::CategoryOrvaneOSS, "folders", "folderUID");
}

}  // namespace orvane
