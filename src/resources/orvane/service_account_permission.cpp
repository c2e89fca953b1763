#include <fmt/format.h>

#include "client/service_accounts/service_accounts_client.h"
#include "models/models.h"
#include "resources/orvane/internal.h"
#include "resources/orvane/permissions.h"

namespace orvane {
namespace {

namespace typed = schema::typed;
using schema::Attr;
using schema::Diagnostics;
using schema::ResourceData;

// The existence test of a service account.
core::Status serviceAccountQuery(const core::Context& ctx, client::OrvaneHTTPAPI& api, const std::string& text) {
  auto id = ParseID(text);
  if (!id) return std::unexpected(id.error());
  auto r = api.ServiceAccounts->RetrieveServiceAccount(*id, Ctx(ctx));
  if (!r) return core::Fail(r.error());
  return {};
}

core::Result<std::string> resourceServiceAccountPermissionGet(const core::Context& ctx, ResourceData& d,
                                                              const std::any& meta) {
  auto oc = OAPIClientFromNewOrgResource(Meta(meta), d);
  std::string text = SplitServiceAccountID(d.GetString("service_account_id")).second;
  if (!d.Id().empty()) {
    oc = OAPIClientFromExistingOrgResource(Meta(meta), d.Id());
    text = oc.rest;
  }
  auto id = ParseID(text);
  if (!id) return std::unexpected(id.error());
  auto r = oc.api->ServiceAccounts->RetrieveServiceAccount(*id, Ctx(ctx));
  if (!r) return std::unexpected(r.error());
  const std::string out = std::to_string((*r)->Payload ? (*r)->Payload->ID : *id);
  (void)d.Set("service_account_id", out);
  return out;
}

// ---- item ----

struct resourceServiceAccountPermissionItemModel {
  typed::String ID{}, OrgID{}, Team{}, User{}, Permission{}, ServiceAccountID{};
  template <class F>
  void Fields(F&& f) {
    f("id", ID);
    f("org_id", OrgID);
    f("team", Team);
    f("user", User);
    f("permission", Permission);
    f("service_account_id", ServiceAccountID);
  }
  resourcePermissionItemBaseModel ToBase() const {
    return {.ID = ID, .OrgID = OrgID, .Team = Team, .User = User, .Permission = Permission};
  }
  void SetFromBase(const resourcePermissionItemBaseModel& b) {
    ID = b.ID;
    OrgID = b.OrgID;
    Team = b.Team;
    User = b.User;
    Permission = b.Permission;
    ServiceAccountID = typed::StringValue(b.ResourceID);
  }
};

class resourceServiceAccountPermissionItem : public resourcePermissionBase {
 public:
  void Metadata(const core::Context&, const typed::MetadataRequest&, typed::MetadataResponse& resp) override {
    resp.TypeName = "orvane_service_account_permission_item";
  }

  void Schema(const core::Context&, const typed::SchemaRequest&, typed::SchemaResponse& resp) override {
    resp.Schema.Description =
        "Manages a single permission item for a service account. Conflicts with the "
        "\"orvane_service_account_permission\" resource which manages the entire set of permissions for a service "
        "account.";
    addInSchemaAttributes(resp.Schema.Attributes);
    resp.Schema.Attributes.erase("role");
    const std::vector<schema::Path> holders{schema::Path::Root("team"), schema::Path::Root("user")};
    for (const char* k : {"team", "user"})
      resp.Schema.Attributes[k].Validators = {typed::validators::ExactlyOneOf(holders)};
    resp.Schema.Attributes["service_account_id"] = typed::Attribute{
        .Type = typed::StringType,
        .Required = true,
        .Description = "The ID of the service account.",
        .PlanModifiers = {typed::planmodifiers::RequiresReplace(), std::make_shared<orgScopedAttributePlanModifier>()}};
  }

  void Create(const core::Context& ctx, const typed::CreateRequest& req, typed::CreateResponse& resp) override {
    write(ctx, req.Plan, nullptr, resp.State, resp.Diagnostics);
  }

  void Update(const core::Context& ctx, const typed::UpdateRequest& req, typed::UpdateResponse& resp) override {
    write(ctx, req.Plan, &req.State, resp.State, resp.Diagnostics);
  }

  void Read(const core::Context& ctx, const typed::ReadRequest& req, typed::ReadResponse& resp) override {
    resourceServiceAccountPermissionItemModel model;
    resp.Diagnostics.Append(req.State.Get(ctx, model));
    if (resp.Diagnostics.HasError()) return;
    auto found = readItem(ctx, model.ID.ValueString(), serviceAccountQuery, resp.Diagnostics);
    if (resp.Diagnostics.HasError()) return;
    resp.State = req.State;
    if (!found) {
      resp.State.RemoveResource(ctx);
      return;
    }
    auto sa = model.ServiceAccountID;
    model.SetFromBase(*found);
    model.ServiceAccountID = sa;
    resp.Diagnostics.Append(resp.State.Set(ctx, model));
  }

  void ImportState(const core::Context& ctx, const typed::ImportStateRequest& req,
                   typed::ImportStateResponse& resp) override {
    auto found = readItem(ctx, req.ID, serviceAccountQuery, resp.Diagnostics);
    if (resp.Diagnostics.HasError()) return;
    if (!found) {
      resp.Diagnostics.AddError("Resource not found", "Resource not found");
      return;
    }
    resourceServiceAccountPermissionItemModel model;
    model.SetFromBase(*found);
    resp.Diagnostics.Append(resp.State.Set(ctx, model));
  }

  void Delete(const core::Context& ctx, const typed::DeleteRequest& req, typed::DeleteResponse& resp) override {
    resourceServiceAccountPermissionItemModel model;
    resp.Diagnostics.Append(req.State.Get(ctx, model));
    if (resp.Diagnostics.HasError()) return;
    auto base = model.ToBase();
    base.Permission = typed::StringValue("");
    resp.Diagnostics.Append(writeItem(ctx, model.ServiceAccountID.ValueString(), base));
  }

 private:
  // Writes the planned entry; when the holder changed, the previous holder's
  // entry is cleared after the new one is written.
  void write(const core::Context& ctx, const typed::Data& plan, const typed::Data* prior, typed::Data& out,
             Diagnostics& diags) {
    resourceServiceAccountPermissionItemModel model;
    diags.Append(plan.Get(ctx, model));
    if (diags.HasError()) return;
    auto base = model.ToBase();
    diags.Append(writeItem(ctx, model.ServiceAccountID.ValueString(), base));
    if (diags.HasError()) return;
    if (prior && !prior->null) {
      resourceServiceAccountPermissionItemModel before;
      diags.Append(prior->Get(ctx, before));
      if (diags.HasError()) return;
      if (before.Team.ValueString() != model.Team.ValueString() ||
          before.User.ValueString() != model.User.ValueString()) {
        auto old = before.ToBase();
        old.Permission = typed::StringValue("");
        diags.Append(writeItem(ctx, before.ServiceAccountID.ValueString(), old));
        if (diags.HasError()) return;
      }
    }
    auto sa = model.ServiceAccountID;
    model.SetFromBase(base);
    model.ServiceAccountID = sa;
    out = plan;
    diags.Append(out.Set(ctx, model));
  }
};

}  // namespace

std::shared_ptr<common::Resource> resourceServiceAccountPermission() {
  auto helper = std::make_shared<resourcePermissionsHelper>();
  helper->resourceType = "serviceaccounts";
  helper->getResource = resourceServiceAccountPermissionGet;
  auto r = std::make_shared<schema::Resource>();
  r->Description =
      "Manages the permission items of an Orvane service account. Items omitted from the configuration are removed. "
      "Do not use it together with orvane_service_account_permission_item for the same service account.";
  r->Schema = {
      {"service_account_id",
       Attr({.Type = schema::TypeString,
             .Required = true,
             .ForceNew = true,
             .Description = "The id of the service account.",
             .DiffSuppressFunc =
                 [](const std::string&, const std::string& o, const std::string& n, const ResourceData&) {
                   return SplitServiceAccountID(o).second == SplitServiceAccountID(n).second;
                 }})},
  };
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
      common::CategoryOrvaneOSS, "orvane_service_account_permission",
      common::NewResourceID({common::OptionalIntIDField("orgID"), common::IntIDField("serviceAccountID")}), r);
}

std::shared_ptr<common::Resource> makeResourceServiceAccountPermissionItem() {
  auto format =
      common::NewResourceID({common::OptionalIntIDField("orgID"), common::StringIDField("serviceAccountID"),
                             common::StringIDField("type (role, team, or user)"), common::StringIDField("identifier")});
  auto item = std::make_shared<resourceServiceAccountPermissionItem>();
  item->resourceType = "serviceaccounts";
  item->idFormat = format;
  return common::NewResource(common::CategoryOrvaneOSS, "orvane_service_account_permission_item", format, item);
}

}  // namespace orvane
