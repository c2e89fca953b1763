/*
 * Manages custom roles and the full set of users, teams and service accounts a role is assigned
 * to, and offers a lookup of a role by name. Writes set the resource id from organisation and role
 * uid and then end in a read, so the state follows the server's answer. Role requests go through
 * roleClient, which handles roles that belong to no organisation. Assignments are written as three
 * complete lists, and deleting the resource sends all three empty. Team and service account ids
 * may be configured with a prefix but travel as bare numbers, and a hash on the part after the
 * prefix lets both forms match.
 */
#include <fmt/format.h>

#include "client/access_control/access_control_client.h"
#include "core/text.h"
#include "models/models.h"
#include "resources/orvane/internal.h"

namespace orvane {
namespace {

using schema::Attr;
using schema::Diagnostics;
using schema::ResourceData;
using schema::Value;

// ---- roles ----

// The role's client: a global role's requests name no organisation.
OrgClient roleClient(const ResourceData& d, const std::any& meta, bool create) {
  // On create there is no id yet, so the organisation comes from the configuration; later calls
  // take it and the role uid from the stored id.
  OrgClient oc =
      create ? OAPIClientFromNewOrgResource(Meta(meta), d) : OAPIClientFromExistingOrgResource(Meta(meta), d.Id());
  if (d.GetBool("global")) {
    oc.api->WithOrgID(0);
    // CreateRole builds the id from orgID, so a global role gets 0 there. Read, update and delete
    // work from an id that already exists and do not need the change.
    if (create) oc.orgID = 0;
  }
  return oc;
}

// Shared by create and update, so both translate the permission blocks in the same way.
std::optional<std::vector<std::shared_ptr<models::Permission>>> permissions(const ResourceData& d) {
  const auto blocks = d.GetList("permissions");
  // Without blocks the field is left unset in the request, which is not the same as sending an
  // empty list.
  if (blocks.empty()) return std::nullopt;
  std::vector<std::shared_ptr<models::Permission>> out;
  for (const auto& b : blocks) {
    auto p = std::make_shared<models::Permission>();
    p->Action = b["action"].AsString();
    p->Scope = b["scope"].AsString();
    out.push_back(p);
  }
  return out;
}

// Common to the resource and the data source, which reach the uid in different ways. It stores
// everything the server knows of a role but leaves auto_increment_version alone, as that setting
// exists in the configuration only.
Diagnostics readRoleFromUID(const core::Context& ctx, client::OrvaneHTTPAPI& api, const std::string& uid,
                            ResourceData& d) {
  auto resp = api.AccessControl->GetRole(uid, Ctx(ctx));
  // Has to stand before the answer is dereferenced; after a failed call there is none.
  if (auto [diags, stop] = common::CheckReadError("role", d, ErrOf(resp)); stop) return diags;
  const models::RoleDTO r = (*resp)->Payload ? *(*resp)->Payload : models::RoleDTO{};
  Value::List perms;
  for (const auto& p : r.Permissions.value_or(std::vector<std::shared_ptr<models::Permission>>{})) {
    if (p) perms.push_back(Value::Map{{"action", p->Action}, {"scope", p->Scope}});
  }
  // The version is stored even when it is incremented automatically, because UpdateRole counts up
  // from the stored number.
  const std::pair<const char*, Value> values[] = {
      {"version", r.Version},
      {"name", r.Name},
      {"uid", r.UID},
      {"description", r.Description},
      {"display_name", r.DisplayName},
      {"group", r.Group},
      {"global", r.Global},
      {"hidden", r.Hidden},
      {"permissions", Value(std::move(perms))},
  };
  for (const auto& [key, value] : values) {
    if (auto st = d.Set(key, value); !st) return Diag(st.error());
  }
  return {};
}

// Needs an id in d, so CreateRole calls it only after setting one.
Diagnostics ReadRole(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = roleClient(d, meta, false);
  return readRoleFromUID(ctx, *oc.api, oc.rest, d);
}

Diagnostics CreateRole(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = roleClient(d, meta, true);
  auto form = std::make_shared<models::CreateRoleForm>();
  form->UID = d.GetString("uid");
  form->Name = d.GetString("name");
  form->Description = d.GetString("description");
  // A new role starts at 1 under automatic counting, whatever version says; otherwise the
  // configured number is sent as it is.
  form->Version = d.GetBool("auto_increment_version") ? 1 : d.GetInt("version");
  form->Global = d.GetBool("global");
  form->DisplayName = d.GetString("display_name");
  form->Group = d.GetString("group");
  form->Hidden = d.GetBool("hidden");
  form->Permissions = permissions(d);
  auto resp = oc.api->AccessControl->CreateRole(form, Ctx(ctx));
  if (!resp) return Diag(resp.error());
  // The uid is optional in the configuration, so the one in the answer is preferred; it is the
  // role's real key when none was given. The configured uid serves only if the answer has no
  // payload.
  d.SetId(MakeOrgResourceID(oc.orgID, (*resp)->Payload ? (*resp)->Payload->UID : form->UID));
  return ReadRole(ctx, d, meta);
}

Diagnostics UpdateRole(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = roleClient(d, meta, false);
  // Neither global nor auto_increment_version is in this list. A change of global replaces the
  // role, and switching the counting on or off changes nothing on the server, so in that case the
  // role is just read again.
  if (d.HasChanges({"version", "name", "description", "permissions", "display_name", "group", "hidden"})) {
    auto cmd = std::make_shared<models::UpdateRoleCommand>();
    cmd->Name = d.GetString("name");
    cmd->Global = d.GetBool("global");
    cmd->Description = d.GetString("description");
    cmd->DisplayName = d.GetString("display_name");
    cmd->Group = d.GetString("group");
    cmd->Hidden = d.GetBool("hidden");
    cmd->Permissions = permissions(d);
    // With automatic counting the version in d is the one last read, since the schema hides an
    // unset version: a stored 3 is sent as 4. Without it, a configured 5 goes out as 5. The server
    // takes an update only when this number rises.
    cmd->Version = d.GetInt("version") + (d.GetBool("auto_increment_version") ? 1 : 0);
    if (auto r = oc.api->AccessControl->UpdateRole(oc.rest, cmd, Ctx(ctx)); !r) return Diag(r.error());
  }
  return ReadRole(ctx, d, meta);
}

// The global flag is sent as a parameter of its own, in addition to the organisation having been
// removed from the client.
Diagnostics DeleteRole(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = roleClient(d, meta, false);
  auto resp = oc.api->AccessControl->DeleteRole(client::access_control::NewDeleteRoleParams()
                                                    .WithRoleUID(oc.rest)
                                                    .WithGlobal(d.GetBool("global"))
                                                    .WithContext(ctx));
  return common::CheckReadError("role", d, ErrOf(resp)).first;
}

// Builds a new object at each call. The resource and the data source both start from it, and each
// can then attach its own handlers without touching the other.
std::shared_ptr<schema::Resource> roleSchema() {
  auto perm = std::make_shared<schema::Resource>();
  perm->Schema = {
      {"action",
       Attr(
           {.Type = schema::TypeString,
            .Required = true,
            .Description =
                "Specific action users granted with the role will be allowed to perform (for example: `users:read`)"})},
      {"scope",
       Attr(
           {.Type = schema::TypeString,
            .Optional = true,
            .Default = Value(""),
            .Description =
                "Scope to restrict the action to a set of resources (for example: `users:*` or `roles:customrole1`)"})},
  };
  auto r = std::make_shared<schema::Resource>();
  r->Description = "Manages Orvane custom roles. Available in Orvane Enterprise.";
  // The diff rule on version hides an unset or zero new value, so a role counted automatically
  // does not show a change after each read. uid and global force a new role: uid is part of the
  // resource id, and global decides which client and id form are used.
  r->Schema = {
      {"org_id", orgIDAttribute()},
      {"uid", Attr({.Type = schema::TypeString,
                    .Optional = true,
                    .Computed = true,
                    .ForceNew = true,
                    .Description = "Unique identifier of the role. Used for assignments."})},
      {"version", Attr({.Type = schema::TypeInt,
                        .Optional = true,
                        .Description = "Version of the role. A role is updated only on version increase. This field or "
                                       "`auto_increment_version` should be set.",
                        .ExactlyOneOf = {"version", "auto_increment_version"},
                        .DiffSuppressFunc = [](const std::string&, const std::string& o, const std::string& n,
                                               const ResourceData&) { return n.empty() || n == "0" || o == n; }})},
      {"auto_increment_version", Attr({.Type = schema::TypeBool,
                                       .Optional = true,
                                       .Description = "Whether the role version should be incremented automatically "
                                                      "on updates (and set to 1 on creation). This field or `version` "
                                                      "should be set.",
                                       .ExactlyOneOf = {"version", "auto_increment_version"}})},
      {"name", Attr({.Type = schema::TypeString, .Required = true, .Description = "Name of the role"})},
      {"description", Attr({.Type = schema::TypeString, .Optional = true, .Description = "Description of the role."})},
      {"display_name", Attr({.Type = schema::TypeString,
                             .Optional = true,
                             .Description = "Display name of the role. Available with Orvane 8.5+."})},
      {"group", Attr({.Type = schema::TypeString,
                      .Optional = true,
                      .Description = "Group of the role. Available with Orvane 8.5+."})},
      {"hidden", Attr({.Type = schema::TypeBool,
                       .Optional = true,
                       .Default = Value(false),
                       .Description = "Boolean to state whether the role should be visible in the Orvane UI or not."})},
      {"global",
       Attr({.Type = schema::TypeBool,
             .Optional = true,
             .ForceNew = true,
             .Default = Value(false),
             .Description = "Boolean to state whether the role is available across all organizations or not."})},
      {"permissions", Attr({.Type = schema::TypeSet,
                            .Optional = true,
                            .Description = "Specific set of actions granted by the role.",
                            .Elem = perm})},
  };
  return r;
}

// Finds the uid by name and then reads the role through the same function as the resource, so both
// fill their fields alike.
Diagnostics dataSourceRoleRead(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromNewOrgResource(Meta(meta), d);
  // Hidden roles are asked for explicitly, so a role can be found by name whether or not it is
  // marked hidden.
  auto resp = oc.api->AccessControl->ListRoles(
      client::access_control::NewListRolesParams().WithIncludeHidden(true).WithContext(ctx));
  if (!resp) return Diag(resp.error());
  const std::string name = d.GetString("name");
  for (const auto& r : (*resp)->Payload) {
    // Names are compared exactly, and the first match in the order of the answer is taken.
    if (r && r->Name == name) {
      d.SetId(MakeOrgResourceID(oc.orgID, r->UID));
      return readRoleFromUID(ctx, *oc.api, r->UID, d);
    }
  }
  // A missing role is an error here, not an empty result, and the id stays unset.
  return schema::Errorf("no role with name {}", core::Quote(name));
}

// ---- assignment sets ----

// The ids of a set: numbers as they are, texts after their organisation prefix;
// a text that is not a number is refused with its value.
core::Result<std::optional<std::vector<int64_t>>> collectRoleAssignents(const Value& set, bool text,
                                                                        std::string_view attr) {
  std::vector<int64_t> ids;
  for (const auto& v : set.AsList()) {
    if (!text) {
      ids.push_back(v.AsInt());
      continue;
    }
    // The number is what follows the prefix; the prefix itself is not compared with the client's
    // organisation. One bad entry stops the whole conversion, so a partial list is never returned.
    auto id = ParseID(SplitServiceAccountID(v.AsString()).second);
    if (!id) return core::Failf("invalid {} {}: {}", attr, core::Quote(v.AsString()), id.error().message());
    ids.push_back(*id);
  }
  // An empty set gives a successful result holding no list. Callers must therefore tell three
  // outcomes apart: error, unset and a filled list.
  if (ids.empty()) return std::nullopt;
  return ids;
}

Diagnostics setRoleAssignments(const models::RoleAssignmentsDTO& a, ResourceData& d) {
  // Ids are stored as bare numbers in text form. If the configuration writes the same id with a
  // prefix, the set hash from afterPrefix still brings the two together.
  auto texts = [](const std::optional<std::vector<int64_t>>& ids) {
    Value::List out;
    for (int64_t id : ids.value_or(std::vector<int64_t>{})) out.push_back(std::to_string(id));
    return Value::MakeSet(std::move(out));
  };
  // Users stay integers, matching their element type in the schema, while the other two sets hold
  // text.
  Value::List users;
  for (int64_t id : a.Users.value_or(std::vector<int64_t>{})) users.push_back(id);
  const std::pair<const char*, Value> values[] = {{"role_uid", a.RoleUID},
                                                  {"users", Value::MakeSet(std::move(users))},
                                                  {"teams", texts(a.Teams)},
                                                  {"service_accounts", texts(a.ServiceAccounts)}};
  for (const auto& [key, value] : values) {
    if (auto st = d.Set(key, value); !st) return Diag(st.error());
  }
  return {};
}

// The part of the resource id after the organisation is the role uid, and that alone is what the
// server is asked about.
Diagnostics ReadRoleAssignments(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromExistingOrgResource(Meta(meta), d.Id());
  auto resp = oc.api->AccessControl->GetRoleAssignments(oc.rest, Ctx(ctx));
  if (auto [diags, stop] = common::CheckReadError("role assignments", d, ErrOf(resp)); stop) return diags;
  models::RoleAssignmentsDTO a = (*resp)->Payload ? *(*resp)->Payload : models::RoleAssignmentsDTO{};
  // role_uid forces a new resource when it changes, so storing an empty one would make the next
  // plan replace the assignment. The uid from the id fills the gap.
  if (a.RoleUID.empty()) a.RoleUID = oc.rest;
  return setRoleAssignments(a, d);
}

// Serves as both create and update. The request carries the full sets rather than the difference
// between old and new.
Diagnostics UpdateRoleAssignments(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  // A new resource is sent even if none of the three sets is configured, because the id is set
  // further down. An existing one with no change in them returns without a request or a read.
  if (!d.IsNewResource() && !d.HasChanges({"users", "teams", "service_accounts"})) return {};
  auto oc = OAPIClientFromNewOrgResource(Meta(meta), d);
  auto cmd = std::make_shared<models::SetRoleAssignmentsCommand>();
  // With text = false the conversion has no failing branch, so this result is used below without a
  // check. The other two can fail, and are checked before anything is sent.
  auto users = collectRoleAssignents(d.Get("users"), false, "users");
  auto teams = collectRoleAssignents(d.Get("teams"), true, "teams");
  if (!teams) return Diag(teams.error());
  auto accounts = collectRoleAssignents(d.Get("service_accounts"), true, "service_accounts");
  if (!accounts) return Diag(accounts.error());
  cmd->Users = *users;
  cmd->Teams = *teams;
  cmd->ServiceAccounts = *accounts;
  const std::string uid = d.GetString("role_uid");
  if (auto r = oc.api->AccessControl->SetRoleAssignments(uid, cmd, Ctx(ctx)); !r) return Diag(r.error());
  // Set only after the server has accepted the lists, and before the read, which takes the role
  // uid from it.
  d.SetId(MakeOrgResourceID(oc.orgID, uid));
  return ReadRoleAssignments(ctx, d, meta);
}

// Clears the assignments and leaves the role itself in place.
Diagnostics DeleteRoleAssignments(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromExistingOrgResource(Meta(meta), d.Id());
  auto cmd = std::make_shared<models::SetRoleAssignmentsCommand>();
  // The lists are present but empty, unlike the unset ones that collectRoleAssignents gives for an
  // empty set, so the request names all three as having no members.
  cmd->Users = std::vector<int64_t>{};
  cmd->Teams = std::vector<int64_t>{};
  cmd->ServiceAccounts = std::vector<int64_t>{};
  // The error is returned directly and not passed through CheckReadError, so each failure of this
  // call is reported.
  if (auto r = oc.api->AccessControl->SetRoleAssignments(oc.rest, cmd, Ctx(ctx)); !r) return Diag(r.error());
  return {};
}

// Gives the hash function for a set of texts. Two entries that differ only in their prefix hash
// alike, so a configured id with a prefix is the same member as the bare number read back. The
// flag selects the splitting function for the kind of id.
schema::SetHashFunc afterPrefix(bool serviceAccount) {
  return [serviceAccount](const Value& v) {
    const std::string& s = v.AsString();
    return schema::HashString(Value(serviceAccount ? SplitServiceAccountID(s).second : SplitOrgResourceID(s).second));
  };
}

}  // namespace

std::shared_ptr<common::Resource> resourceRole() {
  auto r = roleSchema();
  r->CreateContext = CreateRole;
  r->ReadContext = ReadRole;
  r->UpdateContext = UpdateRole;
  r->DeleteContext = DeleteRole;
  r->Importer = schema::ImportStatePassthroughContext();
  // The id is an optional organisation followed by the uid as text, the same two parts that
  // CreateRole puts together.
  return common::NewLegacySDKResource(
      common::CategoryOrvaneEnterprise, "orvane_role",
      common::NewResourceID({common::OptionalIntIDField("orgID"), common::StringIDField("uid")}), r);
}

// Starts from the resource's fields and makes name required, as it is the one input the lookup
// searches by. auto_increment_version gets no attribute, since it controls writing and the server
// has no value for it.
std::shared_ptr<common::DataSource> datasourceRole() {
  return clonedDataSource(
      common::CategoryOrvaneEnterprise, "orvane_role",
      "Reads an Orvane custom role by name. Available in Orvane Enterprise.", roleSchema(),
      {{"auto_increment_version", nullptr},
       {"name", Attr({.Type = schema::TypeString, .Required = true, .Description = "Name of the role"})}},
      dataSourceRoleRead);
}

std::shared_ptr<common::Resource> resourceRoleAssignment() {
  auto r = std::make_shared<schema::Resource>();
  r->Description =
      "Manages the users, teams and service accounts a role is assigned to. Available in Orvane Enterprise. Do not "
      "use it together with orvane_role_assignment_item for the same role.";
  // users holds plain integers and needs no hash of its own. teams and service_accounts are text
  // so that a prefix can be written, and each gets the hash that ignores it. role_uid forces a new
  // resource because it is part of the id.
  r->Schema = {
      {"org_id", orgIDAttribute()},
      {"role_uid",
       Attr({.Type = schema::TypeString, .Required = true, .ForceNew = true, .Description = "Orvane RBAC role UID."})},
      {"users", Attr({.Type = schema::TypeSet,
                      .Optional = true,
                      .Description = "IDs of users that the role should be assigned to.",
                      .Elem = Attr({.Type = schema::TypeInt})})},
      {"teams", Attr({.Type = schema::TypeSet,
                      .Optional = true,
                      .Description = "IDs of teams that the role should be assigned to.",
                      .Elem = Attr({.Type = schema::TypeString}),
                      .Set = afterPrefix(false)})},
      {"service_accounts", Attr({.Type = schema::TypeSet,
                                 .Optional = true,
                                 .Description = "IDs of service accounts that the role should be assigned to.",
                                 .Elem = Attr({.Type = schema::TypeString}),
                                 .Set = afterPrefix(true)})},
  };
  // The same function stands for create and update; it tells them apart by IsNewResource.
  r->CreateContext = UpdateRoleAssignments;
  r->ReadContext = ReadRoleAssignments;
  r->UpdateContext = UpdateRoleAssignments;
  r->DeleteContext = DeleteRoleAssignments;
  r->Importer = schema::ImportStatePassthroughContext();
  return common::NewLegacySDKResource(
      common::CategoryOrvaneEnterprise, "orvane_role_assignment",
      common::NewResourceID({common::OptionalIntIDField("orgID"), common::StringIDField("roleUID")}), r);
}

}  // namespace orvane
