/*
 * Manages access permissions on server objects in two styles. The helper style owns the whole
 * permission set of an object: it compares the wanted entries with the server's, clears the
 * surplus and sends the missing ones in one request. The item style owns a single entry for one
 * role, team or user, and encodes organisation, object, kind and target in its identifier so that
 * a later read can find the entry again. In the item style an entry is removed by writing an empty
 * permission for its target. Identifiers may carry an organisation prefix, which is cut off before
 * they reach a request.
 */
#include "resources/orvane/permissions.h"

#include <fmt/format.h>

#include "client/access_control/access_control_client.h"
#include "core/text.h"
#include "models/models.h"
#include "resources/orvane/internal.h"
#include "schema/validation.h"

namespace orvane {

namespace typed = schema::typed;
using schema::Attr;
using schema::Diagnostics;
using schema::ResourceData;
using schema::Value;

namespace {

// The id after an optional organisation prefix: 0 when empty, an error naming
// the text when it is not a number.
core::Result<int64_t> blockID(std::string_view attr, const std::string& text) {
  // "2:15" and "15" both end as 15, and "2:" ends as 0. A prefix that is no number is not split
  // off, so "abc:15" reaches ParseID whole and fails.
  const std::string rest = SplitOrgResourceID(text).second;
  if (rest.empty()) return 0;
  auto id = ParseID(rest);
  if (!id) return core::Failf("invalid {} {}: {}", attr, core::Quote(text), id.error().message());
  return *id;
}

// True when the level and the holder both match. A changed level therefore makes two entries
// differ, even for the same team.
bool sameEntry(const models::ResourcePermissionDTO& have, const models::SetResourcePermissionCommand& want) {
  return have.Permission == want.Permission && have.TeamID == want.TeamID && have.UserID == want.UserID &&
         have.BuiltInRole == want.BuiltInRole;
}

}  // namespace

// Brings an object's permissions to the wanted set with one read and one write. For team 5 going
// from View to Edit, the View entry matches nothing wanted and yields a clear, then the Edit entry
// is added after it. An empty wanted list clears the managed, non-inherited entries.
core::Status updateResourcePermissions(
    const core::Context& ctx, client::OrvaneHTTPAPI& api, const std::string& resourceType,
    const std::string& resourceID, const std::vector<std::shared_ptr<models::SetResourcePermissionCommand>>& wanted) {
  auto current = api.AccessControl->GetResourcePermissions(resourceID, resourceType, Ctx(ctx));
  if (!current) return core::Fail(current.error());
  std::vector<std::shared_ptr<models::SetResourcePermissionCommand>> commands;
  for (const auto& have : (*current)->Payload) {
    // Entries that are inherited or not managed are left alone. readPermissions applies the same
    // filter, so what can be cleared here is what the state shows; change both together.
    if (!have || !have->IsManaged || have->IsInherited) continue;
    bool asked = std::any_of(wanted.begin(), wanted.end(), [&](const auto& w) { return sameEntry(*have, *w); });
    if (asked) continue;
    // Names the holder alone and leaves the permission unset, which is how this list asks for an
    // entry's removal.
    auto clear = std::make_shared<models::SetResourcePermissionCommand>();
    clear->TeamID = have->TeamID;
    clear->UserID = have->UserID;
    clear->BuiltInRole = have->BuiltInRole;
    commands.push_back(clear);
  }
  // Additions are queued after the clears, so for a holder whose level changes the new level comes
  // last in the list.
  for (const auto& w : wanted) {
    const auto& list = (*current)->Payload;
    if (std::none_of(list.begin(), list.end(), [&](const auto& have) { return have && sameEntry(*have, *w); })) {
      commands.push_back(w);
    }
  }
  auto body = std::make_shared<models::SetPermissionsCommand>();
  // Nothing to change goes out as a null list.
  if (!commands.empty()) body->Permissions = std::move(commands);
  auto r = api.AccessControl->SetResourcePermissions(client::access_control::NewSetResourcePermissionsParams()
                                                         .WithResource(resourceType)
                                                         .WithResourceID(resourceID)
                                                         .WithBody(body)
                                                         .WithContext(ctx));
  if (!r) return core::Fail(r.error());
  return {};
}

// Adds org_id and the permissions set to a resource's attributes, replacing entries already under
// those names. The role attribute appears only if the helper names one.
void resourcePermissionsHelper::addCommonSchemaAttributes(schema::SchemaMap& attrs) const {
  auto block = std::make_shared<schema::Resource>();
  // Data sources use Query as their lowest level, where the other types use View.
  const std::vector<std::string> levels = resourceType == "datasources"
                                              ? std::vector<std::string>{"Query", "Edit", "Admin"}
                                              : std::vector<std::string>{"View", "Edit", "Admin"};
  block->Schema = {
      {"team_id", Attr({.Type = schema::TypeString,
                        .Optional = true,
                        .Default = Value("0"),
                        .Description = "ID of the team to manage permissions for."})},
      {"user_id", Attr({.Type = schema::TypeString,
                        .Optional = true,
                        .Default = Value("0"),
                        .Description = "ID of the user or service account to manage permissions for."})},
      {"permission",
       Attr({.Type = schema::TypeString,
             .Required = true,
             .Description = common::AllowedValuesDescription("Permission to associate with item.", levels),
             .ValidateFunc = schema::validation::StringInSlice(levels)})},
  };
  if (!roleAttribute.empty()) {
    block->Schema[roleAttribute] =
        Attr({.Type = schema::TypeString,
              .Optional = true,
              .Description = "Name of the basic role to manage permissions for.",
              .ValidateFunc = schema::validation::StringInSlice({"Viewer", "Editor", "Admin"})});
  }
  // Copied so that the hash function below captures the name by value and does not refer to this
  // helper, which the schema might outlive.
  const std::string role = roleAttribute;
  attrs["org_id"] = orgIDAttribute();
  attrs["permissions"] = Attr({
      .Type = schema::TypeSet,
      .Optional = true,
      .Default = Value(Value::List{}),
      .Description = "The permission items to add/update. Items that are omitted from the list will be removed.",
      .Elem = block,
      .Set =
          [role](const Value& v) {
            // The hash ignores organisation prefixes, so a configured team "1:5" and the "5"
            // written by a read land on the same set element. With no role, user "0" and level
            // View, both give the key "_5_0_View".
            std::string key = role.empty() ? "" : v[role].AsString();
            key += "_" + SplitOrgResourceID(v["team_id"].AsString()).second;
            key += "_" + SplitOrgResourceID(v["user_id"].AsString()).second;
            key += "_" + v["permission"].AsString();
            return schema::HashString(Value(key));
          },
  });
}

// Serves as both create and update: resolves the object, turns the configured items into commands,
// applies the difference and reads the result back.
Diagnostics resourcePermissionsHelper::updatePermissions(const core::Context& ctx, ResourceData& d,
                                                         const std::any& meta) const {
  auto oc = OAPIClientFromNewOrgResource(Meta(meta), d);
  auto resource = getResource(ctx, d, meta);
  if (!resource) return Diag(resource.error());
  std::vector<std::shared_ptr<models::SetResourcePermissionCommand>> wanted;
  for (const auto& item : d.GetList("permissions")) {
    auto cmd = std::make_shared<models::SetResourcePermissionCommand>();
    if (!roleAttribute.empty()) cmd->BuiltInRole = item[roleAttribute].AsString();
    // An id that is not a number is refused before anything is sent.
    auto team = blockID("team_id", item["team_id"].AsString());
    if (!team) return Diag(team.error());
    auto user = blockID("user_id", item["user_id"].AsString());
    if (!user) return Diag(user.error());
    // 0 stands for no holder, matching the "0" default of team_id and user_id, so such ids are
    // left out of the command.
    if (*team > 0) cmd->TeamID = *team;
    if (*user > 0) cmd->UserID = *user;
    cmd->Permission = item["permission"].AsString();
    wanted.push_back(cmd);
  }
  if (auto st = updateResourcePermissions(ctx, *oc.api, resourceType, *resource, wanted); !st) {
    return Diag(st.error());
  }
  // Must be set before the read, which takes the organisation from the identifier.
  d.SetId(MakeOrgResourceID(oc.orgID, *resource));
  return readPermissions(ctx, d, meta);
}

// Refreshes the permission set from the server. The organisation comes from the identifier and the
// object from getResource; a failure of either lookup is handed to CheckReadError before the
// result is used.
Diagnostics resourcePermissionsHelper::readPermissions(const core::Context& ctx, ResourceData& d,
                                                       const std::any& meta) const {
  auto oc = OAPIClientFromExistingOrgResource(Meta(meta), d.Id());
  auto resource = getResource(ctx, d, meta);
  if (auto [diags, stop] = common::CheckReadError("resource", d, ErrOf(resource)); stop) return diags;
  auto list = oc.api->AccessControl->GetResourcePermissions(*resource, resourceType, Ctx(ctx));
  if (auto [diags, stop] = common::CheckReadError("permissions", d, ErrOf(list)); stop) return diags;
  Value::List items;
  for (const auto& p : (*list)->Payload) {
    if (!p || !p->IsManaged || p->IsInherited) continue;
    // Ids are written without a prefix. An entry without a team has team 0, which becomes "0" and
    // equals the schema default, so it shows no difference from an item that leaves team_id out.
    Value::Map item{
        {"team_id", std::to_string(p->TeamID)}, {"user_id", std::to_string(p->UserID)}, {"permission", p->Permission}};
    if (!roleAttribute.empty()) item[roleAttribute] = p->BuiltInRole;
    items.push_back(Value(std::move(item)));
  }
  (void)d.Set("permissions", Value(std::move(items)));
  // Rebuilt from the organisation and object actually used, so an identifier that came without an
  // organisation gains one after the first read.
  d.SetId(MakeOrgResourceID(oc.orgID, *resource));
  (void)d.Set("org_id", std::to_string(oc.orgID));
  return {};
}

// Passes an empty wanted list, so the managed, non-inherited entries are cleared and the object
// itself stays. The object id comes from the identifier, without a call to getResource.
Diagnostics resourcePermissionsHelper::deletePermissions(const core::Context& ctx, ResourceData& d,
                                                         const std::any& meta) const {
  auto oc = OAPIClientFromExistingOrgResource(Meta(meta), d.Id());
  auto st = updateResourcePermissions(ctx, *oc.api, resourceType, oc.rest, {});
  // The error is wrapped only on failure; an empty optional tells CheckReadError that there was
  // none.
  return common::CheckReadError("permissions", d, st ? std::nullopt : std::optional(st.error())).first;
}

// ---- items ----

void resourcePermissionBase::addInSchemaAttributes(std::map<std::string, typed::Attribute>& attrs) const {
  // Exactly one of these attributes must be set. Each of the three carries the same validator, so
  // the rule is checked whichever one is looked at.
  const std::vector<schema::Path> holders{schema::Path::Root("role"), schema::Path::Root("team"),
                                          schema::Path::Root("user")};
  // Builds one holder attribute: its own validators first, then the exactly-one rule, plus the
  // modifier for values that may carry an organisation prefix.
  auto holder = [&](std::string description, std::vector<typed::ValidatorPtr> extra) {
    typed::Attribute a{.Type = typed::StringType, .Optional = true, .Description = std::move(description)};
    a.Validators = std::move(extra);
    a.Validators.push_back(typed::validators::ExactlyOneOf(holders));
    a.PlanModifiers = {std::make_shared<orgScopedAttributePlanModifier>()};
    return a;
  };
  attrs["id"] = typed::Attribute{
      .Type = typed::StringType, .Computed = true, .PlanModifiers = {typed::planmodifiers::UseStateForUnknown()}};
  attrs["org_id"] = pluginFrameworkOrgIDAttribute();
  auto role = holder("the role onto which the permission is to be assigned",
                     {typed::validators::StringOneOf({"Editor", "Viewer"})});
  // A role is a plain name such as "Editor" and has no organisation prefix, so the modifier that
  // holder() adds is taken off again.
  role.PlanModifiers.clear();
  attrs["role"] = role;
  attrs["team"] = holder("the team onto which the permission is to be assigned", {});
  attrs["user"] = holder("the user or service account onto which the permission is to be assigned", {});
  attrs["permission"] =
      typed::Attribute{.Type = typed::StringType,
                       .Required = true,
                       .Description = "the permission to be assigned",
                       .Validators = {typed::validators::StringOneOf({"Query", "View", "Edit", "Admin"})}};
}

// Looks up the one entry that an identifier names. No value without an error means the object or
// the entry is gone; no value with an error means the lookup failed. Callers must therefore check
// the diagnostics before they treat an empty result as a removal.
std::optional<resourcePermissionItemBaseModel> resourcePermissionBase::readItem(const core::Context& ctx,
                                                                                const std::string& id,
                                                                                const permissionTargetQuery& exists,
                                                                                Diagnostics& diags) const {
  auto found = clientFromExistingOrgResource(*idFormat, id);
  // The organisation is split off first, so "1:abc:team:5" leaves exactly abc, team and 5. The
  // size check also protects the fixed indexes used below.
  if (!found || found->rest.size() != 3) {
    diags.AddError("Unable to parse resource ID",
                   found ? "expected three fields after the organisation" : found.error().message());
    return std::nullopt;
  }
  // A parsed field holds either text or a number; both are brought to text so they can be compared
  // and sent in the same way.
  auto text = [](const common::IDPart& p) {
    return std::holds_alternative<std::string>(p) ? std::get<std::string>(p) : std::to_string(std::get<int64_t>(p));
  };
  const std::string resourceID = text(found->rest[0]), type = text(found->rest[1]), target = text(found->rest[2]);
  // The object is checked before its permissions. If it no longer exists, the entry counts as gone
  // and no error is added.
  if (auto st = exists(ctx, *found->api, resourceID); !st) {
    if (!NotFound(st.error())) diags.AddError("Resource does not exist", st.error().message());
    return std::nullopt;
  }
  auto list = found->api->AccessControl->GetResourcePermissions(resourceID, resourceType, Ctx(ctx));
  if (!list) {
    if (!NotFound(list.error())) diags.AddError("Failed to read permissions", list.error().message());
    return std::nullopt;
  }
  // The first entry with a matching holder is returned, whatever its level, so a level changed on
  // the server shows up as a difference.
  for (const auto& p : (*list)->Payload) {
    if (!p) continue;
    resourcePermissionItemBaseModel m{.ID = typed::StringValue(id),
                                      .OrgID = typed::StringValue(std::to_string(found->orgID)),
                                      .Permission = typed::StringValue(p->Permission),
                                      .ResourceID = resourceID};
    if (type == "role") {
      if (p->BuiltInRole != target) continue;
      m.Role = typed::StringValue(p->BuiltInRole);
    } else if (type == "team") {
      // Compared as text, which works because writeItem stores the parsed number: a configured
      // "05" is saved in the identifier as "5", the form to_string gives here.
      if (std::to_string(p->TeamID) != target) continue;
      m.Team = typed::StringValue(target);
    } else if (type == "user") {
      if (std::to_string(p->UserID) != target) continue;
      m.User = typed::StringValue(target);
    } else {
      diags.AddError("Unknown permission target type", type);
      return std::nullopt;
    }
    return m;
  }
  // The object exists but has no entry for this holder, which callers take as a removed item.
  return std::nullopt;
}

// Writes the permission of one holder and completes the model with the organisation, the bare
// object id and the identifier. An empty permission clears the entry, which is how deletions and
// changes of target use it. On failure the identifier is left as it was.
Diagnostics resourcePermissionBase::writeItem(const core::Context& ctx, const std::string& resourceID,
                                              resourcePermissionItemBaseModel& model) const {
  Diagnostics diags;
  auto oc = clientFromNewOrgResource(model.OrgID.ValueString());
  if (!oc) {
    diags.AddError("Failed to get client", oc.error().message());
    return diags;
  }
  // The organisation actually used replaces the planned one, so a value that was left out becomes
  // known.
  model.OrgID = typed::StringValue(std::to_string(oc->orgID));
  // Both forms turn "2:7" into "7". They differ when the prefix is no number: "x:7" becomes "7"
  // for service accounts and stays whole for other types.
  model.ResourceID = resourceType == "serviceaccounts" ? SplitServiceAccountID(resourceID).second
                                                       : SplitOrgResourceID(resourceID).second;
  auto body = std::make_shared<models::SetPermissionCommand>();
  body->Permission = model.Permission.ValueString();
  std::string kind, target;
  // Starts as success; whichever of the three requests is sent records its failure here, so the
  // error handling below is shared.
  core::Status sent;
  // The user is tried first, then the team, and the role is what remains. The schema's exactly-one
  // rule means that at most one holder is set by the time a plan gets here.
  if (!model.User.IsNull() && !model.User.ValueString().empty()) {
    // The prefix is dropped before parsing, so "1:42" and "42" address the same user. Text that is
    // no number ends the write before a request is sent.
    auto id = ParseID(SplitOrgResourceID(model.User.ValueString()).second);
    if (!id) {
      diags.AddError("Failed to parse user ID", id.error().message());
      return diags;
    }
    kind = "user", target = std::to_string(*id);
    auto r = oc->api->AccessControl->SetResourcePermissionsForUser(
        client::access_control::NewSetResourcePermissionsForUserParams()
            .WithResource(resourceType)
            .WithResourceID(model.ResourceID)
            .WithUserID(*id)
            .WithBody(body)
            .WithContext(ctx));
    if (!r) sent = core::Fail(r.error());
  } else if (!model.Team.IsNull() && !model.Team.ValueString().empty()) {
    auto id = ParseID(SplitOrgResourceID(model.Team.ValueString()).second);
    if (!id) {
      diags.AddError("Failed to parse team ID", id.error().message());
      return diags;
    }
    kind = "team", target = std::to_string(*id);
    auto r = oc->api->AccessControl->SetResourcePermissionsForTeam(
        client::access_control::NewSetResourcePermissionsForTeamParams()
            .WithResource(resourceType)
            .WithResourceID(model.ResourceID)
            .WithTeamID(*id)
            .WithBody(body)
            .WithContext(ctx));
    if (!r) sent = core::Fail(r.error());
  } else {
    kind = "role", target = model.Role.ValueString();
    auto r = oc->api->AccessControl->SetResourcePermissionsForBuiltInRole(
        client::access_control::NewSetResourcePermissionsForBuiltInRoleParams()
            .WithResource(resourceType)
            .WithResourceID(model.ResourceID)
            .WithBuiltInRole(target)
            .WithBody(body)
            .WithContext(ctx));
    if (!r) sent = core::Fail(r.error());
  }
  if (!sent) {
    diags.AddError("Failed to write permissions", sent.error().message());
    return diags;
  }
  // The field order must match the format in newPermissionItem and the indexes in readItem.
  // Organisation 1, object abc and team 5 give "1:abc:team:5".
  model.ID = typed::StringValue(fmt::format("{}:{}:{}:{}", oc->orgID, model.ResourceID, kind, target));
  return diags;
}

}  // namespace orvane

namespace orvane {

// Wraps a helper into a full resource: the parent's attributes plus the shared ones, with
// callbacks that forward to the helper. Each callback holds a shared pointer, so the helper lives
// as long as the resource can be called.
std::shared_ptr<schema::Resource> newPermissionsResource(std::shared_ptr<const resourcePermissionsHelper> helper,
                                                         std::string description, schema::SchemaMap parent) {
  auto r = std::make_shared<schema::Resource>();
  r->Description = std::move(description);
  r->Schema = std::move(parent);
  // Runs after the parent's attributes are in place, so the shared org_id and permissions win over
  // entries of the same name.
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
  return r;
}

namespace {

// The model of one item; `kind` names its parent attribute and whether it
// has a role.
struct resourcePermissionItemModel {
  // Points into the resource item that made the model, so a model must not outlive that item. It
  // has to be set before Fields or SetFromBase is used, as both read it.
  const permissionItemKind* kind;
  typed::String ID{}, OrgID{}, Role{}, Team{}, User{}, Permission{}, Parent{};
  // Pairs attribute names with members for loading and storing. The names must match what Schema()
  // declares: role is skipped for kinds without roles, because the attribute is erased there, and
  // the parent's name varies by kind.
  template <class F>
  void Fields(F&& f) {
    f("id", ID);
    f("org_id", OrgID);
    if (kind->roles) f("role", Role);
    f("team", Team);
    f("user", User);
    f("permission", Permission);
    f(kind->parent.c_str(), Parent);
  }
  // Leaves the object id empty, since the parent may still carry an organisation prefix. writeItem
  // takes the parent separately and fills in the bare id.
  resourcePermissionItemBaseModel ToBase() const {
    return {.ID = ID, .OrgID = OrgID, .Role = Role, .Team = Team, .User = User, .Permission = Permission};
  }
  // The parent too unless the kind keeps it; an import always takes it.
  void SetFromBase(const resourcePermissionItemBaseModel& b, bool importing = false) {
    ID = b.ID;
    OrgID = b.OrgID;
    Role = b.Role;
    Team = b.Team;
    User = b.User;
    Permission = b.Permission;
    // The stored id has no organisation prefix, so a configured "1:abc" would turn into "abc".
    // Kinds with keepParent hold on to the configured text instead.
    if (importing || !kind->keepParent) Parent = typed::StringValue(b.ResourceID);
  }
  // Compares the holder alone. The level is left out because writing it again for the same holder
  // replaces it, and a changed parent replaces the whole resource.
  bool SameTarget(const resourcePermissionItemModel& o) const {
    return Role.ValueString() == o.Role.ValueString() && Team.ValueString() == o.Team.ValueString() &&
           User.ValueString() == o.User.ValueString();
  }
};

// The resource for one permission entry, with the kind supplying names, texts and the check that
// the object exists. Create and Update share write(), Read and ImportState share readItem(), and
// Delete is a write with an empty permission.
class resourcePermissionItem : public resourcePermissionBase {
 public:
  explicit resourcePermissionItem(permissionItemKind k) : kind_(std::move(k)) {}

  void Metadata(const core::Context&, const typed::MetadataRequest&, typed::MetadataResponse& resp) override {
    resp.TypeName = kind_.type;
  }

  void Schema(const core::Context&, const typed::SchemaRequest&, typed::SchemaResponse& resp) override {
    resp.Schema.Description = kind_.description;
    auto& attrs = resp.Schema.Attributes;
    addInSchemaAttributes(attrs);
    // Without roles, the attribute goes and so must the mention of it: the base validators for
    // team and user name the role path, so they are replaced by a rule over the remaining two.
    if (!kind_.roles) {
      attrs.erase("role");
      const std::vector<schema::Path> holders{schema::Path::Root("team"), schema::Path::Root("user")};
      for (const char* k : {"team", "user"}) attrs[k].Validators = {typed::validators::ExactlyOneOf(holders)};
    }
    // A new parent forces a replacement, so Update can assume that the object stays the same and
    // only the holder or the level changes.
    typed::Attribute parent{.Type = typed::StringType,
                            .Required = true,
                            .Description = kind_.parentDescription,
                            .PlanModifiers = {typed::planmodifiers::RequiresReplace()}};
    if (kind_.orgScopedParent) parent.PlanModifiers.push_back(std::make_shared<orgScopedAttributePlanModifier>());
    attrs[kind_.parent] = parent;
  }

  void Create(const core::Context& ctx, const typed::CreateRequest& req, typed::CreateResponse& resp) override {
    // No prior state is passed, so write() has no earlier holder to clear.
    write(ctx, req.Plan, nullptr, resp.State, resp.Diagnostics);
  }

  void Update(const core::Context& ctx, const typed::UpdateRequest& req, typed::UpdateResponse& resp) override {
    write(ctx, req.Plan, &req.State, resp.State, resp.Diagnostics);
  }

  void Read(const core::Context& ctx, const typed::ReadRequest& req, typed::ReadResponse& resp) override {
    resourcePermissionItemModel model{&kind_};
    resp.Diagnostics.Append(req.State.Get(ctx, model));
    if (resp.Diagnostics.HasError()) return;
    auto found = readItem(ctx, model.ID.ValueString(), kind_.query, resp.Diagnostics);
    // An empty result is ambiguous until errors are ruled out. Without this check, a failed
    // request would drop the item from the state as if it had been deleted.
    if (resp.Diagnostics.HasError()) return;
    resp.State = req.State;
    if (!found) {
      resp.State.RemoveResource(ctx);
      return;
    }
    // Overwrites the loaded model with what the server holds; the parent's text survives for kinds
    // that keep it.
    model.SetFromBase(*found);
    resp.Diagnostics.Append(resp.State.Set(ctx, model));
  }

  void ImportState(const core::Context& ctx, const typed::ImportStateRequest& req,
                   typed::ImportStateResponse& resp) override {
    auto found = readItem(ctx, req.ID, kind_.query, resp.Diagnostics);
    if (resp.Diagnostics.HasError()) return;
    // Unlike a read, which removes a missing item from the state, an import has nothing to fall
    // back on and reports an error.
    if (!found) {
      resp.Diagnostics.AddError("Resource not found", "Resource not found");
      return;
    }
    resourcePermissionItemModel model{&kind_};
    // Takes the parent from the identifier even for kinds that keep it, because an import has no
    // configured text to preserve.
    model.SetFromBase(*found, true);
    resp.Diagnostics.Append(resp.State.Set(ctx, model));
  }

  void Delete(const core::Context& ctx, const typed::DeleteRequest& req, typed::DeleteResponse& resp) override {
    resourcePermissionItemModel model{&kind_};
    resp.Diagnostics.Append(req.State.Get(ctx, model));
    if (resp.Diagnostics.HasError()) return;
    auto base = model.ToBase();
    // An empty permission asks the server to drop the entry; the holder and the organisation come
    // from the state, not from a plan.
    base.Permission = typed::StringValue("");
    resp.Diagnostics.Append(writeItem(ctx, model.Parent.ValueString(), base));
  }

 private:
  // Writes the planned entry; when the target changed, the previous target's
  // entry is cleared after the new one is written, so that it keeps no access.
  void write(const core::Context& ctx, const typed::Data& plan, const typed::Data* prior, typed::Data& out,
             Diagnostics& diags) {
    resourcePermissionItemModel model{&kind_};
    diags.Append(plan.Get(ctx, model));
    if (diags.HasError()) return;
    // Passed by reference to writeItem, which fills in the identifier, organisation and object id
    // that SetFromBase later copies back.
    auto base = model.ToBase();
    diags.Append(writeItem(ctx, model.Parent.ValueString(), base));
    if (diags.HasError()) return;
    // Only an update with an existing state has a previous holder to look at.
    if (prior && !prior->null) {
      resourcePermissionItemModel before{&kind_};
      diags.Append(prior->Get(ctx, before));
      if (diags.HasError()) return;
      // For an unchanged holder this step must be skipped, because the clear would take away the
      // access just written. When team 5 gives way to team 8, team 8 is written first and team 5
      // is cleared next.
      if (!before.SameTarget(model)) {
        auto old = before.ToBase();
        old.Permission = typed::StringValue("");
        diags.Append(writeItem(ctx, before.Parent.ValueString(), old));
        if (diags.HasError()) return;
      }
    }
    model.SetFromBase(base);
    // Starts from the plan and then lays the completed model over it, so values unknown at
    // planning time, such as the identifier, are filled in.
    out = plan;
    diags.Append(out.Set(ctx, model));
  }

  // Const and held by value, because the models made by the methods above point at it.
  const permissionItemKind kind_;
};

}  // namespace

// Assembles the resource for one kind of item and registers it under the kind's type name.
std::shared_ptr<common::Resource> newPermissionItem(permissionItemKind kind, common::ResourceCategory category,
                                                    const std::string& resourceType, const std::string& idField) {
  // An optional organisation followed by three text fields, in the order that writeItem prints and
  // readItem indexes. Parsing and printing must change together, or stored identifiers stop
  // resolving.
  auto format =
      common::NewResourceID({common::OptionalIntIDField("orgID"), common::StringIDField(idField),
                             common::StringIDField("type (role, team, or user)"), common::StringIDField("identifier")});
  // Copied before the kind is moved into the item on the next line, as the name is needed again
  // for the registration.
  const std::string type = kind.type;
  auto item = std::make_shared<resourcePermissionItem>(std::move(kind));
  // Both members are set here and not by the constructor. readItem dereferences the format and the
  // requests need the type, so this must happen before the item is handed out.
  item->resourceType = resourceType;
  item->idFormat = format;
  return common::NewResource(std::move(category), type, format, item);
}

}  // namespace orvane
