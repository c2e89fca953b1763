/*
 * Implements the single-user resource, a data source for one user and a data source for the full
 * list, all over the Orvane HTTP API. Profile fields go through the Users endpoints, while
 * creation, deletion, passwords and the admin flag go through AdminUsers, so one create or update
 * may take several requests. Create and update both finish by calling the read function, which
 * makes the server's answer the stored state. The decimal form of the numeric user id ties
 * everything together: it is the resource ID, the lister's output and what read, update and delete
 * parse back.
 */
#include <fmt/format.h>

#include <set>

#include "client/admin_users/admin_users_client.h"
#include "client/users/users_client.h"
#include "core/text.h"
#include "models/models.h"
#include "resources/orvane/internal.h"

namespace orvane {

using schema::Attr;
using schema::Diagnostics;
using schema::ResourceData;
using schema::Value;

bool caseInsensitiveDiff(const std::string&, const std::string& oldValue, const std::string& newValue,
                         const ResourceData&) {
  return core::EqualFold(oldValue, newValue);
}

namespace {

// Every user id, page by page with the server's page size, until a page
// brings no new user.
core::Result<std::vector<std::string>> listUsers(const core::Context& ctx,
                                                 const std::shared_ptr<client::OrvaneHTTPAPI>& api, ListerData&) {
  // Collects ids in the order the pages return them, while the set remembers which ones were
  // already taken. With pages {1,2}, {2,3}, {3}, the second adds only 3 and the third adds
  // nothing, which yields false and ends the walk.
  std::vector<std::string> ids;
  std::set<int64_t> seen;
  auto st = EveryPage([&](int64_t page) -> core::Result<bool> {
    auto resp = api->Users->SearchUsers(client::users::NewSearchUsersParams().WithPage(page).WithContext(ctx));
    if (!resp) return std::unexpected(resp.error());
    bool added = false;
    for (const auto& u : (*resp)->Payload) {
      // Null entries are skipped, and insert().second is true only for an id not met before.
      // Judging a page by new ids rather than by its size also ends the walk when the server
      // repeats a page.
      if (u && seen.insert(u->ID).second) {
        ids.push_back(std::to_string(u->ID));
        added = true;
      }
    }
    return added;
  });
  // An error on any page discards the ids gathered so far, so a caller gets no partial list.
  if (!st) return std::unexpected(st.error());
  return ids;
}

// Shared by the resource read and the single-user data source, so both must declare these five
// attributes. The password is not written here, so a read leaves the value already held in the
// state, and a password changed on the server does not show up as a diff.
void setUser(ResourceData& d, const models::UserProfileDTO& u) {
  (void)d.Set("user_id", u.ID);
  (void)d.Set("email", u.Email);
  (void)d.Set("name", u.Name);
  (void)d.Set("login", u.Login);
  (void)d.Set("is_admin", u.IsOrvaneAdmin);
}

Diagnostics ReadUser(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto api = OAPIGlobalClient(Meta(meta));
  if (!api) return Diag(api.error());
  auto id = ParseID(d.Id());
  if (!id) return Diag(id.error());
  auto resp = (*api)->Users->GetUserByID(*id, Ctx(ctx));
  // Must run before the response is dereferenced below: when stop is set, there may be no response
  // to use, and the diagnostics are the final result.
  if (auto [diags, stop] = common::CheckReadError("user", d, ErrOf(resp)); stop) return diags;
  setUser(d, (*resp)->Payload ? *(*resp)->Payload : models::UserProfileDTO{});
  return {};
}

// The admin flag travels in a request of its own, because neither the create form nor the update
// command built in this code carries it.
core::Status updatePermissions(const core::Context& ctx, client::OrvaneHTTPAPI& api, int64_t id, bool admin) {
  auto form = std::make_shared<models::AdminUpdateUserPermissionsForm>();
  form->IsOrvaneAdmin = admin;
  if (auto r = api.AdminUsers->AdminUpdateUserPermissions(id, form, Ctx(ctx)); !r) return core::Fail(r.error());
  return {};
}

Diagnostics CreateUser(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto api = OAPIGlobalClient(Meta(meta));
  if (!api) return Diag(api.error());
  auto form = std::make_shared<models::AdminCreateUserForm>();
  form->Email = d.GetString("email");
  form->Login = d.GetString("login");
  form->Name = d.GetString("name");
  form->Password = d.GetString("password");
  auto resp = (*api)->AdminUsers->AdminCreateUser(form, Ctx(ctx));
  if (!resp) return Diag(resp.error());
  // The create response is used only for its id; the other fields come from the read at the end.
  const int64_t id = (*resp)->Payload ? (*resp)->Payload->ID : 0;
  // The user exists from here on: keep its id even when a later call fails.
  d.SetId(std::to_string(id));
  // Runs after SetId, so a failure here returns an error while the new user stays tracked under
  // its id.
  if (d.HasChange("is_admin")) {
    if (auto st = updatePermissions(ctx, **api, id, d.GetBool("is_admin")); !st) return Diag(st.error());
  }
  return ReadUser(ctx, d, meta);
}

// Sends up to three requests in turn: profile, password, admin flag. They are not atomic: if a
// later one fails, the earlier changes are already on the server and the closing read is skipped.
Diagnostics UpdateUser(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto api = OAPIGlobalClient(Meta(meta));
  if (!api) return Diag(api.error());
  auto id = ParseID(d.Id());
  if (!id) return Diag(id.error());
  // All three profile fields are sent on each update, including those that did not change.
  auto cmd = std::make_shared<models::UpdateUserCommand>();
  cmd->Email = d.GetString("email");
  cmd->Login = d.GetString("login");
  cmd->Name = d.GetString("name");
  if (auto r = (*api)->Users->UpdateUser(*id, cmd, Ctx(ctx)); !r) return Diag(r.error());
  // The password is sent only when it changed, so an edit of the name alone does not reset it.
  if (d.HasChange("password")) {
    auto form = std::make_shared<models::AdminUpdateUserPasswordForm>();
    form->Password = d.GetString("password");
    if (auto r = (*api)->AdminUsers->AdminUpdateUserPassword(*id, form, Ctx(ctx)); !r) return Diag(r.error());
  }
  if (d.HasChange("is_admin")) {
    if (auto st = updatePermissions(ctx, **api, *id, d.GetBool("is_admin")); !st) return Diag(st.error());
  }
  return ReadUser(ctx, d, meta);
}

Diagnostics DeleteUser(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto api = OAPIGlobalClient(Meta(meta));
  if (!api) return Diag(api.error());
  auto id = ParseID(d.Id());
  if (!id) return Diag(id.error());
  // The delete result goes through the same error check as a read. Only the diagnostics are
  // returned; the stop flag is not needed, as nothing follows.
  auto resp = (*api)->AdminUsers->AdminDeleteUser(*id, Ctx(ctx));
  return common::CheckReadError("user", d, ErrOf(resp)).first;
}

// Picks one lookup key in a fixed order: user_id, then email, then login. With user_id 7 and an
// email both set, only the id is used; with user_id -1, an empty email and login "ann", the lookup
// is by "ann".
Diagnostics dataSourceUserRead(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto api = OAPIGlobalClient(Meta(meta));
  if (!api) return Diag(api.error());
  std::string lookup = d.GetString("email");
  if (lookup.empty()) lookup = d.GetString("login");
  const int64_t id = d.GetInt("user_id");
  std::shared_ptr<models::UserProfileDTO> user;
  // The schema default of -1 means "not given", so 0 still counts as an id to look up.
  if (id >= 0) {
    auto r = (*api)->Users->GetUserByID(id, Ctx(ctx));
    if (!r) return Diag(r.error());
    user = (*r)->Payload;
  } else if (!lookup.empty()) {
    auto r = (*api)->Users->GetUserByLoginOrEmail(lookup, Ctx(ctx));
    if (!r) return Diag(r.error());
    user = (*r)->Payload;
  } else {
    // Reached only when the id is negative and both strings are empty.
    return schema::Errorf("must specify one of user_id, email, or login");
  }
  const models::UserProfileDTO u = user ? *user : models::UserProfileDTO{};
  d.SetId(std::to_string(u.ID));
  setUser(d, u);
  return {};
}

Diagnostics readUsers(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto api = OAPIGlobalClient(Meta(meta));
  if (!api) return Diag(api.error());
  auto users = getAllUsers(ctx, **api);
  if (!users) return Diag(users.error());
  // The list has no id of its own, so a constant stands in for it.
  d.SetId("orvane_users");
  Value::List blocks;
  for (const auto& u : *users) {
    // These keys must match the nested schema in datasourceUsers.
    blocks.push_back(Value::Map{
        {"id", u->ID}, {"login", u->Login}, {"name", u->Name}, {"email", u->Email}, {"is_admin", u->IsAdmin}});
  }
  if (auto st = d.Set("users", Value(std::move(blocks))); !st) return Diag(st.error());
  return {};
}

// Begins with a space because it is appended directly to a finished sentence in each description.
constexpr const char* kGlobalNote =
    " This resource is server-wide and uses the server's admin operations: it cannot be managed with API tokens or "
    "service accounts. Use basic authentication.";

}  // namespace

std::shared_ptr<common::Resource> resourceUser() {
  auto r = std::make_shared<schema::Resource>();
  r->Description = std::string("Manages Orvane users.") + kGlobalNote;
  r->Schema = {
      {"user_id",
       Attr({.Type = schema::TypeInt, .Computed = true, .Description = "The numerical ID of the Orvane user."})},
      {"email", Attr({.Type = schema::TypeString,
                      .Required = true,
                      .Description = "The email address of the Orvane user.",
                      .DiffSuppressFunc = caseInsensitiveDiff})},
      {"name",
       Attr({.Type = schema::TypeString, .Optional = true, .Description = "The display name for the Orvane user."})},
      {"login", Attr({.Type = schema::TypeString,
                      .Optional = true,
                      .Description = "The username for the Orvane user.",
                      .DiffSuppressFunc = caseInsensitiveDiff})},
      {"password", Attr({.Type = schema::TypeString,
                         .Required = true,
                         .Sensitive = true,
                         .Description = "The password for the Orvane user."})},
      {"is_admin", Attr({.Type = schema::TypeBool,
                         .Optional = true,
                         .Default = Value(false),
                         .Description = "Whether to make user an admin."})},
  };
  r->CreateContext = CreateUser;
  r->ReadContext = ReadUser;
  r->UpdateContext = UpdateUser;
  r->DeleteContext = DeleteUser;
  // The import ID is taken over as the resource ID, so it has to be the numeric user id that
  // ReadUser can parse.
  r->Importer = schema::ImportStatePassthroughContext();
  return common::NewLegacySDKResource(common::CategoryOrvaneOSS, "orvane_user",
                                      common::NewResourceID({common::IntIDField("id")}), r)
      ->WithLister(listerFunction(listUsers));
}

std::shared_ptr<common::DataSource> datasourceUser() {
  auto r = std::make_shared<schema::Resource>();
  r->Description = std::string("Reads one Orvane user by ID, e-mail or login.") + kGlobalNote;
  // The defaults of -1 and empty strings are the "not given" values that dataSourceUserRead tests
  // for; changing one means changing the other.
  r->Schema = {
      {"user_id", Attr({.Type = schema::TypeInt,
                        .Optional = true,
                        .Default = Value(-1),
                        .Description = "The numerical ID of the Orvane user."})},
      {"email", Attr({.Type = schema::TypeString,
                      .Optional = true,
                      .Default = Value(""),
                      .Description = "The email address of the Orvane user."})},
      {"login", Attr({.Type = schema::TypeString,
                      .Optional = true,
                      .Default = Value(""),
                      .Description = "The username for the Orvane user."})},
      {"name",
       Attr({.Type = schema::TypeString, .Computed = true, .Description = "The display name for the Orvane user."})},
      {"is_admin", Attr({.Type = schema::TypeBool, .Computed = true, .Description = "Whether the user is an admin."})},
  };
  r->ReadContext = dataSourceUserRead;
  return common::NewLegacySDKDataSource(common::CategoryOrvaneOSS, "orvane_user", r);
}

std::shared_ptr<common::DataSource> datasourceUsers() {
  // Describes one element of the users set; every attribute is computed, as the data source takes
  // no input.
  auto user = std::make_shared<schema::Resource>();
  user->Schema = {
      {"id", Attr({.Type = schema::TypeInt, .Computed = true, .Description = "The user's numerical ID."})},
      {"login", Attr({.Type = schema::TypeString, .Computed = true, .Description = "The user's login."})},
      {"name", Attr({.Type = schema::TypeString, .Computed = true, .Description = "The user's name."})},
      {"email", Attr({.Type = schema::TypeString, .Computed = true, .Description = "The user's email."})},
      {"is_admin", Attr({.Type = schema::TypeBool, .Computed = true, .Description = "Whether the user is an admin."})},
  };
  auto r = std::make_shared<schema::Resource>();
  r->Description = std::string("Reads every Orvane user.") + kGlobalNote;
  r->Schema = {
      {"users",
       Attr({.Type = schema::TypeSet, .Computed = true, .Description = "The Orvane instance's users.", .Elem = user})},
  };
  r->ReadContext = readUsers;
  return common::NewLegacySDKDataSource(common::CategoryOrvaneOSS, "orvane_users", r);
}

}  // namespace orvane
