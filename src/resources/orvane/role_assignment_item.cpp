/*
 * Ties a single team, user or service account to a role, although the API hands out and takes a
 * role's assignments as whole lists. Create and Delete fetch those lists, change one entry and
 * send them back, holding roleAssignmentItemLock exclusively from fetch to write. Read and
 * ImportState take the lock shared and both go through read(). The resource ID holds role, type
 * and target, so Read and Delete need nothing else from the state, and the layout of that ID is
 * what ties the methods together.
 */
#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>

#include "client/access_control/access_control_client.h"
#include "core/sync.h"
#include "models/models.h"
#include "resources/orvane/framework.h"
#include "resources/orvane/internal.h"

namespace orvane {
namespace {

namespace typed = schema::typed;
using schema::Diagnostics;

// Guards the read-modify-write of a role's assignments by assignment items.
core::SharedMutex roleAssignmentItemLock;

// The names passed in Fields must match the attribute keys in Schema, so an attribute added to one
// needs an entry in the other.
struct resourceRoleAssignmentItemModel {
  typed::String ID{}, OrgID{}, RoleUID{}, TeamID{}, UserID{}, ServiceAccountID{};
  template <class F>
  void Fields(F&& f) {
    f("id", ID);
    f("org_id", OrgID);
    f("role_uid", RoleUID);
    f("team_id", TeamID);
    f("user_id", UserID);
    f("service_account_id", ServiceAccountID);
  }
};

// Null, unknown and empty text all count as not given, which is how Create finds the one target
// that was filled in.
bool set(const typed::String& s) { return !s.IsNull() && !s.IsUnknown() && !s.ValueString().empty(); }

// An ID part holds either text or an integer. Both come out as text, so that a target can be
// compared with std::to_string of a listed ID.
std::string text(const common::IDPart& p) {
  return std::holds_alternative<std::string>(p) ? std::get<std::string>(p) : std::to_string(std::get<int64_t>(p));
}

class resourceRoleAssignmentItem : public basePluginFrameworkResource {
 public:
  explicit resourceRoleAssignmentItem(std::shared_ptr<const common::ResourceID> format) : format_(std::move(format)) {}

  void Metadata(const core::Context&, const typed::MetadataRequest&, typed::MetadataResponse& resp) override {
    resp.TypeName = "orvane_role_assignment_item";
  }

  void Schema(const core::Context&, const typed::SchemaRequest&, typed::SchemaResponse& resp) override {
    const std::vector<schema::Path> targets{schema::Path::Root("team_id"), schema::Path::Root("user_id"),
                                            schema::Path::Root("service_account_id")};
    // Builds the three target attributes alike. The validator gets all three paths and demands
    // exactly one of them, and a changed target forces a replacement.
    auto target = [&](std::string description, bool orgScoped) {
      typed::Attribute a{.Type = typed::StringType, .Optional = true, .Description = std::move(description)};
      a.Validators = {typed::validators::ExactlyOneOf(targets)};
      a.PlanModifiers = {typed::planmodifiers::RequiresReplace()};
      // Goes to the front so that it stands before RequiresReplace in the list. Team and service
      // account IDs get it but user IDs do not, which matches Create: it splits the first two with
      // SplitOrgResourceID and takes a user ID as it stands.
      if (orgScoped)
        a.PlanModifiers.insert(a.PlanModifiers.begin(), std::make_shared<orgScopedAttributePlanModifier>());
      return a;
    };
    resp.Schema.Description =
        "Manages a single assignment for a role. Conflicts with the \"orvane_role_assignment\" resource which "
        "manages the entire set of assignments for a role.";
    resp.Schema.Attributes = {
        {"id", typed::Attribute{.Type = typed::StringType,
                                .Computed = true,
                                .PlanModifiers = {typed::planmodifiers::UseStateForUnknown()}}},
        {"org_id", pluginFrameworkOrgIDAttribute()},
        {"role_uid", typed::Attribute{.Type = typed::StringType,
                                      .Required = true,
                                      .Description = "The UID of the role.",
                                      .PlanModifiers = {typed::planmodifiers::RequiresReplace()}}},
        {"team_id", target("The team ID to assign the role to.", true)},
        {"user_id", target("The user ID to assign the role to.", false)},
        {"service_account_id", target("The service account ID to assign the role to.", true)},
    };
  }

  void Create(const core::Context& ctx, const typed::CreateRequest& req, typed::CreateResponse& resp) override {
    resourceRoleAssignmentItemModel m;
    resp.Diagnostics.Append(req.Plan.Get(ctx, m));
    if (resp.Diagnostics.HasError()) return;
    auto oc = clientFromNewOrgResource(m.OrgID.ValueString());
    if (!oc) return resp.Diagnostics.AddError("Failed to get client", oc.error().message());
    // Must be held before the fetch and until the write is done. Suppose a role has teams {1} and
    // two items add 2 and 3: if both fetched {1}, the later write would send {1, 3} and team 2
    // would be lost.
    std::unique_lock lock(roleAssignmentItemLock);
    auto got = oc->api->AccessControl->GetRoleAssignments(m.RoleUID.ValueString(), Ctx(ctx));
    if (!got) return resp.Diagnostics.AddError("Failed to get role assignments", got.error().message());
    models::RoleAssignmentsDTO a = (*got)->Payload ? *(*got)->Payload : models::RoleAssignmentsDTO{};
    std::string type, target;
    // Adds the parsed number, creating the list if the role had none of that type, and keeps the
    // text in target for the resource ID. On a parse failure it records the error and returns
    // false, so Create leaves before anything is written.
    auto append = [&](std::optional<std::vector<int64_t>>& list, const std::string& value, const char* what) {
      auto id = ParseID(value);
      if (!id) {
        resp.Diagnostics.AddError(fmt::format("Failed to parse {} ID", what), id.error().message());
        return false;
      }
      if (!list) list.emplace();
      list->push_back(*id);
      target = value;
      return true;
    };
    if (set(m.TeamID)) {
      type = "team";
      if (!append(a.Teams, SplitOrgResourceID(m.TeamID.ValueString()).second, "team")) return;
    } else if (set(m.UserID)) {
      type = "user";
      if (!append(a.Users, m.UserID.ValueString(), "user")) return;
    } else if (set(m.ServiceAccountID)) {
      type = "service_account";
      if (!append(a.ServiceAccounts, SplitOrgResourceID(m.ServiceAccountID.ValueString()).second, "service account"))
        return;
    }
    if (auto st = put(ctx, *oc->api, m.RoleUID.ValueString(), a); !st) {
      return resp.Diagnostics.AddError("Failed to set role assignments", st.error().message());
    }
    // read() and Delete rely on this order: after the organization come role, type and target.
    // Organization 1, role abc and team 7 give the parts 1, abc, team and 7.
    auto id = format_->Make({oc->orgID, m.RoleUID.ValueString(), type, target});
    m.ID = typed::StringValue(id ? *id : "");
    m.OrgID = typed::StringValue(std::to_string(oc->orgID));
    // The plan is the base, and Set then writes the model over it, with the ID and organization
    // filled in above.
    resp.State = req.Plan;
    resp.Diagnostics.Append(resp.State.Set(ctx, m));
  }

  void Read(const core::Context& ctx, const typed::ReadRequest& req, typed::ReadResponse& resp) override {
    resourceRoleAssignmentItemModel m;
    resp.Diagnostics.Append(req.State.Get(ctx, m));
    if (resp.Diagnostics.HasError()) return;
    // Reads may run side by side, but not between another item's fetch and write.
    std::shared_lock lock(roleAssignmentItemLock);
    auto found = read(ctx, m.ID.ValueString(), resp.Diagnostics);
    if (resp.Diagnostics.HasError()) return;
    resp.State = req.State;
    // An empty result without an error means that the role or the assignment is gone. The error
    // check above has to come first, since read() returns nothing on failure too, and a failed
    // request must not drop the item from the state.
    if (!found) return resp.State.RemoveResource(ctx);
    resp.Diagnostics.Append(resp.State.Set(ctx, *found));
  }

  void ImportState(const core::Context& ctx, const typed::ImportStateRequest& req,
                   typed::ImportStateResponse& resp) override {
    std::shared_lock lock(roleAssignmentItemLock);
    auto found = read(ctx, req.ID, resp.Diagnostics);
    if (resp.Diagnostics.HasError()) return;
    // Unlike in Read, a missing assignment is an error here, because there is no state to drop.
    if (!found) return resp.Diagnostics.AddError("Resource not found", "Resource not found");
    resp.Diagnostics.Append(resp.State.Set(ctx, *found));
  }

  // Role and target attributes force replacement, so a change to them arrives as Delete and Create
  // instead.
  void Update(const core::Context&, const typed::UpdateRequest&, typed::UpdateResponse& resp) override {
    resp.Diagnostics.AddError("Update not supported", "Update not supported");
  }

  void Delete(const core::Context& ctx, const typed::DeleteRequest& req, typed::DeleteResponse& resp) override {
    resourceRoleAssignmentItemModel m;
    resp.Diagnostics.Append(req.State.Get(ctx, m));
    if (resp.Diagnostics.HasError()) return;
    auto ex = clientFromExistingOrgResource(*format_, m.ID.ValueString());
    // Exactly three parts must follow the organization, since they are taken by index below.
    if (!ex || ex->rest.size() != 3) {
      return resp.Diagnostics.AddError("Failed to get client", ex ? "unexpected identifier" : ex.error().message());
    }
    const std::string uid = text(ex->rest[0]), type = text(ex->rest[1]), target = text(ex->rest[2]);
    std::unique_lock lock(roleAssignmentItemLock);
    auto got = ex->api->AccessControl->GetRoleAssignments(uid, Ctx(ctx));
    if (!got) return resp.Diagnostics.AddError("Failed to get role assignments", got.error().message());
    models::RoleAssignmentsDTO a = (*got)->Payload ? *(*got)->Payload : models::RoleAssignmentsDTO{};
    auto* list = listOf(a, type);
    if (!list) return resp.Diagnostics.AddError("Invalid assignment type", type);
    // With no list or no matching entry there is nothing to erase and the lists go back as
    // fetched, so an assignment that is already gone is not an error in itself.
    if (*list) {
      auto it =
          std::find_if((*list)->begin(), (*list)->end(), [&](int64_t id) { return std::to_string(id) == target; });
      if (it != (*list)->end()) (*list)->erase(it);
    }
    if (auto st = put(ctx, *ex->api, uid, a); !st) {
      resp.Diagnostics.AddError("Failed to set role assignments", st.error().message());
    }
  }

 private:
  // Points into the caller's object, so that Delete can erase through it and put() sees the
  // change; the pointer is valid only while that object lives. The names must be the ones Create
  // writes into the ID, and anything else gives null.
  static std::optional<std::vector<int64_t>>* listOf(models::RoleAssignmentsDTO& a, const std::string& type) {
    if (type == "team") return &a.Teams;
    if (type == "user") return &a.Users;
    if (type == "service_account") return &a.ServiceAccounts;
    return nullptr;
  }

  // Sends all three lists although one entry changed, so the other types go back as they were
  // fetched.
  static core::Status put(const core::Context& ctx, client::OrvaneHTTPAPI& api, const std::string& uid,
                          const models::RoleAssignmentsDTO& a) {
    auto cmd = std::make_shared<models::SetRoleAssignmentsCommand>();
    cmd->Users = a.Users;
    cmd->Teams = a.Teams;
    cmd->ServiceAccounts = a.ServiceAccounts;
    if (auto r = api.AccessControl->SetRoleAssignments(uid, cmd, Ctx(ctx)); !r) return core::Fail(r.error());
    return {};
  }

  std::optional<resourceRoleAssignmentItemModel> read(const core::Context& ctx, const std::string& id,
                                                      Diagnostics& diags) const {
    auto ex = clientFromExistingOrgResource(*format_, id);
    if (!ex || ex->rest.size() != 3) {
      diags.AddError("Failed to get client", ex ? "unexpected identifier" : ex.error().message());
      return std::nullopt;
    }
    const std::string uid = text(ex->rest[0]), type = text(ex->rest[1]), target = text(ex->rest[2]);
    // Asking for the role first tells a deleted role, which gives nothing and no error, from a
    // failed request, which is added to diags.
    if (auto role = ex->api->AccessControl->GetRole(uid, Ctx(ctx)); !role) {
      if (!NotFound(role.error())) diags.AddError("Failed to get role", role.error().message());
      return std::nullopt;
    }
    auto got = ex->api->AccessControl->GetRoleAssignments(uid, Ctx(ctx));
    if (!got) {
      diags.AddError("Failed to get role assignments", got.error().message());
      return std::nullopt;
    }
    models::RoleAssignmentsDTO a = (*got)->Payload ? *(*got)->Payload : models::RoleAssignmentsDTO{};
    resourceRoleAssignmentItemModel m{.ID = typed::StringValue(id),
                                      .OrgID = typed::StringValue(std::to_string(ex->orgID)),
                                      .RoleUID = typed::StringValue(uid)};
    auto* list = listOf(a, type);
    if (!list) {
      diags.AddError("Invalid assignment type", type);
      return std::nullopt;
    }
    // The last branch can stand for service accounts because listOf has already turned down
    // unknown types.
    typed::String* field = type == "team" ? &m.TeamID : type == "user" ? &m.UserID : &m.ServiceAccountID;
    for (int64_t v : list->value_or(std::vector<int64_t>{})) {
      if (std::to_string(v) == target) {
        *field = typed::StringValue(target);
        return m;
      }
    }
    return std::nullopt;
  }

  std::shared_ptr<const common::ResourceID> format_;
};

}  // namespace

std::shared_ptr<common::Resource> makeResourceRoleAssignmentItem() {
  // One format object goes to both the registration and the resource, so IDs are built and taken
  // apart by the same rule.
  auto format = common::NewResourceID({common::OptionalIntIDField("orgID"), common::StringIDField("roleUID"),
                                       common::StringIDField("type (user, team or service_account)"),
                                       common::StringIDField("identifier")});
  return common::NewResource(common::CategoryOrvaneEnterprise, "orvane_role_assignment_item", format,
                             std::make_shared<resourceRoleAssignmentItem>(format));
}

}  // namespace orvane
