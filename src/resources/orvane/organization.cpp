/*
 * Manages organisations, their members and their preferences on the server, as two resources and
 * two data sources. Organisation operations go through the global client, which token
 * authentication is refused, while preferences go through a client switched to one organisation.
 * Membership is kept as email lists per role: a write turns the difference between the old and new
 * lists into add, update and remove steps, fills in user ids, then sends them in turn. A create
 * sets the identifier before it writes members, because the later steps read the organisation from
 * it. The source of random bytes, which a mutex guards, is the one piece of shared mutable state
 * held here.
 */
#include <fmt/format.h>
#include <openssl/rand.h>

#include <charconv>
#include <map>
#include <mutex>
#include <set>

#include "client/admin_users/admin_users_client.h"
#include "client/org_preferences/org_preferences_client.h"
#include "client/orgs/orgs_client.h"
#include "client/transport_config.h"
#include "client/users/users_client.h"
#include "core/sync.h"
#include "core/text.h"
#include "models/models.h"
#include "resources/orvane/internal.h"
#include "schema/validation.h"

namespace orvane {

using schema::Attr;
using schema::Diagnostics;
using schema::ResourceData;
using schema::Value;

// Wraps a context in the option list that the generated client calls take. The lambda holds its
// own copy of the context, so the options do not depend on the lifetime of the caller's reference.
client::ClientOptions Ctx(const core::Context& ctx) {
  return {[ctx](client::ClientOperation& op) { op.Context = ctx; }};
}

// Reads a signed decimal that must fill the whole text. "-5" gives -5; "12x" fails because parsing
// stops before the x; an empty text, a leading space or a leading "+" fails too, since from_chars
// skips neither.
core::Result<int64_t> ParseID(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Tested first so that a number too large for 64 bits, such as 99999999999999999999, gets its
  // own message instead of being called no number.
  if (ec == std::errc::result_out_of_range) {
    return core::Failf("whole number out of range: \"{}\"", s);
  }
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) {
    return core::Failf("not a whole number: \"{}\"", s);
  }
  return v;
}

bool IsStatus(const core::Error& e, int code) { return client::IsCode(e, code); }

// Builds a data source from a resource's schema. Just the attributes of the base are taken, cloned
// with the overrides applied; its description and callbacks are not, so the read function has to
// be passed in.
std::shared_ptr<common::DataSource> clonedDataSource(common::ResourceCategory category, std::string name,
                                                     std::string description, std::shared_ptr<schema::Resource> base,
                                                     const common::SchemaOverrides& overrides,
                                                     schema::OperationFunc read) {
  auto r = std::make_shared<schema::Resource>();
  r->Description = std::move(description);
  r->Schema = common::CloneResourceSchemaForDatasource(*base, overrides);
  r->ReadContext = std::move(read);
  return common::NewLegacySDKDataSource(std::move(category), std::move(name), r);
}

namespace {

// Guards the source held by randomSource(); take it before touching that reference.
core::Mutex randomMu;

// Fills the span from OpenSSL, whose RAND_bytes returns 1 on success. Other results become an
// error, so callers must not use the buffer after a failure.
core::Status systemRandom(std::span<unsigned char> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return core::Failf("no random bytes");
  return {};
}

// Holds the current source in a function-local static, set to the system source on first use. It
// returns a reference into shared state, so callers hold randomMu while they read or assign it.
RandomSource& randomSource() {
  static RandomSource s = systemRandom;
  return s;
}

}  // namespace

// Replaces the source for later RandomBytes calls. An empty function brings the system source
// back, so the stored source can be called without a check.
void SetRandomSource(RandomSource source) {
  std::lock_guard lock(randomMu);
  randomSource() = source ? std::move(source) : RandomSource(systemRandom);
}

core::Status RandomBytes(std::span<unsigned char> out) {
  RandomSource s;
  {
    std::lock_guard lock(randomMu);
    // The source is copied under the lock and called after it is released. A slow source then
    // blocks nobody, and one that itself calls SetRandomSource does not deadlock.
    s = randomSource();
  }
  return s(out);
}

// Collects the server's users page by page, keeping the first entry seen for each id. Null entries
// are dropped, so callers may dereference each element. An error on one page discards what was
// gathered before it.
core::Result<std::vector<std::shared_ptr<models::UserSearchHitDTO>>> getAllUsers(const core::Context& ctx,
                                                                                 client::OrvaneHTTPAPI& api) {
  constexpr int64_t kPerPage = 1000;
  std::vector<std::shared_ptr<models::UserSearchHitDTO>> all;
  // Ids already collected. They drop users that show up on two pages, and they end the loop: a
  // page that repeats known users adds nothing.
  std::set<int64_t> seen;
  auto st = EveryPage([&](int64_t page) -> core::Result<bool> {
    auto resp = api.Users->SearchUsers(
        client::users::NewSearchUsersParams().WithPage(page).WithPerpage(kPerPage).WithContext(ctx));
    if (!resp) return std::unexpected(resp.error());
    const auto& users = (*resp)->Payload;
    bool added = false;
    for (const auto& u : users) {
      // insert().second is true just for an id not seen before. If page 1 holds ids 1 and 2 and
      // page 2 holds 2 and 3, page 2 adds only 3 and still counts as progress.
      if (u && seen.insert(u->ID).second) {
        all.push_back(u);
        added = true;
      }
    }
    // A server may cap pages below kPerPage: read on until a page brings no new user.
    return added;
  });
  if (!st) return std::unexpected(st.error());
  return all;
}

namespace {

// ---- listers ----

core::Result<std::vector<std::string>> listOrganizations(const core::Context& ctx,
                                                         const std::shared_ptr<client::OrvaneHTTPAPI>& api,
                                                         ListerData& data) {
  // Asked for even in single-organisation mode, so a failed search is reported before the mode is
  // looked at.
  auto orgs = data.OrgIDs(ctx, *api);
  if (!orgs) return std::unexpected(orgs.error());
  std::vector<std::string> ids;
  // Single-organisation mode lists no organisations, because they are managed through the
  // server-wide client.
  if (data.SingleOrg()) return ids;
  for (int64_t org : *orgs) {
    // Organisation 1 is left out of the organisation listing; listOrganizationPreferences adds it
    // back, since its preferences can still be managed.
    if (org != 1) ids.push_back(std::to_string(org));
  }
  return ids;
}

// Extends the organisation listing with organisation 1. With organisations 1, 4 and 7 the base
// gives 4 and 7, and this gives 4, 7 and 1; in single-organisation mode the result is just 1.
core::Result<std::vector<std::string>> listOrganizationPreferences(const core::Context& ctx,
                                                                   const std::shared_ptr<client::OrvaneHTTPAPI>& api,
                                                                   ListerData& data) {
  auto ids = listOrganizations(ctx, api, data);
  if (!ids) return ids;
  ids->push_back("1");
  return ids;
}

// ---- membership ----

struct OrgUser {
  // Stays 0 from collectUsers until addIdsToChanges looks the user up. Update and remove requests
  // need it, while an add goes by email.
  int64_t ID = 0;
  std::string Email;
  std::string Role;
};
// The steps that applyChanges can send for one member. An update stands for a changed role, as the
// role is the one part of a membership compared here.
enum class ChangeType : int8_t { Add, Update, Remove };
// One pending step. For an add or update the user carries the newly configured role; for a
// removal, the role from the previous state.
struct UserChange {
  ChangeType Type;
  OrgUser User;
};

// The attribute names that hold members. They must match the sets declared in
// resourceOrganization, and getRoleName must turn each into the role the server knows.
constexpr const char* kRoleLists[] = {"admins", "editors", "viewers", "users_without_access"};

// Turns a list attribute into a role by dropping the final "s" and raising the first letter:
// "admins" becomes "admin", then "Admin". The list of members without access does not follow that
// pattern and is mapped by hand.
std::string getRoleName(std::string_view list) {
  if (list == "users_without_access") return "None";
  std::string r(list.substr(0, list.size() - 1));
  if (!r.empty()) r[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(r[0])));
  return r;
}

// The reverse of getRoleName: "Viewer" becomes "viewer", then "viewers". "None" needs its own
// case, or it would become "nones", which is no attribute.
std::string getRoleListName(std::string_view role) {
  if (role == "None") return "users_without_access";
  std::string r;
  for (char c : role) r += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r + "s";
}

// The organisation number held in the identifier, or 0 when the identifier is empty or not a whole
// number.
int64_t idOf(const ResourceData& d) { return ParseID(d.Id()).value_or(0); }

// Stores the members as one email set per role. The organisation comes from the identifier, so
// that must be set before this is called.
core::Status ReadUsers(const core::Context& ctx, ResourceData& d, const common::Client& meta) {
  auto api = OAPIGlobalClient(meta);
  if (!api) return std::unexpected(api.error());
  auto resp = (*api)->Orgs->GetOrgUsers(idOf(d), Ctx(ctx));
  if (!resp) return std::unexpected(resp.error());
  // The four roles are seeded with empty lists so that a role which lost its last member is
  // written back as an empty set instead of keeping its old emails.
  std::map<std::string, std::vector<std::string>> byRole{{"Admin", {}}, {"Editor", {}}, {"Viewer", {}}, {"None", {}}};
  const std::string admin = d.GetString("admin_user");
  for (const auto& u : (*resp)->Payload) {
    // The configured admin account is matched by login, not email, and kept out of the lists.
    // Otherwise it would appear as a member that the configuration does not name, and the next
    // update would remove it.
    if (!u || u->Login == admin) continue;
    byRole[u->Role].push_back(u->Email);
  }
  for (const auto& [role, emails] : byRole) (void)d.Set(getRoleListName(role), common::StringSliceToSet(emails));
  return {};
}

// Flattens the role lists into two maps from email to user, one for the previous state and one for
// the configuration. An email may appear once per side, because a member has a single role;
// standing in both "admins" and "editors" of one side is an error.
core::Result<std::pair<std::map<std::string, OrgUser>, std::map<std::string, OrgUser>>> collectUsers(
    const ResourceData& d) {
  std::map<std::string, OrgUser> state, config;
  for (const char* list : kRoleLists) {
    const std::string role = getRoleName(list);
    auto [before, after] = d.GetChange(list);
    // Handles both sides with the same code: before feeds the state map, after feeds the config
    // map.
    for (auto [side, value] : {std::pair{&state, &before}, std::pair{&config, &after}}) {
      for (const auto& email : common::SetToStringSlice(*value)) {
        // The check is per side, so a member who moves from one list to another between state and
        // configuration passes.
        if (side->contains(email)) return core::Failf("error: User '{}' cannot be specified multiple times", email);
        (*side)[email] = OrgUser{0, email, role};
      }
    }
  }
  return std::pair{std::move(state), std::move(config)};
}

// Creates an account for an address the server does not know and returns its id. Email, login and
// name are all the address, and the password is drawn from RandomBytes and not kept, so a failed
// draw stops the creation.
core::Result<int64_t> createUser(const core::Context& ctx, const common::Client& meta, const std::string& email) {
  auto api = OAPIGlobalClient(meta);
  if (!api) return std::unexpected(api.error());
  unsigned char raw[64];
  if (auto st = RandomBytes(raw); !st) return std::unexpected(st.error());
  auto form = std::make_shared<models::AdminCreateUserForm>();
  form->Email = email;
  form->Login = email;
  form->Name = email;
  form->Password = std::string(reinterpret_cast<const char*>(raw), sizeof raw);
  auto resp = (*api)->AdminUsers->AdminCreateUser(form, Ctx(ctx));
  if (!resp) return std::unexpected(resp.error());
  return (*resp)->Payload ? (*resp)->Payload->ID : 0;
}

// Gives each pending change the user id the server knows, looking users up by email. Changes come
// back in their original order, except that removals of users who no longer exist are dropped with
// a warning.
core::Result<std::vector<UserChange>> addIdsToChanges(const core::Context& ctx, const ResourceData& d,
                                                      const common::Client& meta, std::vector<UserChange> changes) {
  auto api = OAPIGlobalClient(meta);
  if (!api) return std::unexpected(api.error());
  auto users = getAllUsers(ctx, **api);
  if (!users) return std::unexpected(users.error());
  std::map<std::string, int64_t> ids;
  // emplace keeps the first id when two users share an email.
  for (const auto& u : *users) ids.emplace(u->Email, u->ID);
  const bool create = d.GetBool("create_users");
  std::vector<UserChange> out;
  for (auto& c : changes) {
    if (auto it = ids.find(c.User.Email); it != ids.end()) {
      c.User.ID = it->second;
    } else if (c.Type == ChangeType::Remove) {
      common::LogLine(
          fmt::format("[WARN] can't remove user {} from organization {} because it no longer exists in orvane",
                      c.User.Email, d.Id()));
      // An account that is gone has no membership left to remove, so the step is skipped instead
      // of failing the update.
      continue;
    } else if (!create) {
      // With create_users off, an unknown address ends the update here, before applyChanges has
      // sent any membership change.
      return core::Failf("error adding user {}. User does not exist in Orvane", c.User.Email);
    } else {
      auto id = createUser(ctx, meta, c.User.Email);
      if (!id) return std::unexpected(id.error());
      c.User.ID = *id;
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Sends the changes one by one in the order given. The first failure other than a conflict ends
// the loop, and the changes sent before it stay in place.
core::Status applyChanges(const core::Context& ctx, const common::Client& meta, int64_t orgID,
                          const std::vector<UserChange>& changes) {
  auto api = OAPIGlobalClient(meta);
  if (!api) return std::unexpected(api.error());
  for (const auto& c : changes) {
    // Starts out as success on each pass, so a status left by one change does not carry over to
    // the next.
    core::Status st;
    switch (c.Type) {
      case ChangeType::Add: {
        auto cmd = std::make_shared<models::AddOrgUserCommand>();
        cmd->LoginOrEmail = c.User.Email;
        cmd->Role = c.User.Role;
        if (auto r = (*api)->Orgs->AddOrgUser(orgID, cmd, Ctx(ctx)); !r) st = core::Fail(r.error());
        break;
      }
      case ChangeType::Update: {
        auto cmd = std::make_shared<models::UpdateOrgUserCommand>();
        cmd->Role = c.User.Role;
        auto r = (*api)->Orgs->UpdateOrgUser(
            client::orgs::NewUpdateOrgUserParams().WithOrgID(orgID).WithUserID(c.User.ID).WithBody(cmd).WithContext(
                ctx));
        if (!r) st = core::Fail(r.error());
        break;
      }
      case ChangeType::Remove:
        if (auto r = (*api)->Orgs->RemoveOrgUser(c.User.ID, orgID, Ctx(ctx)); !r) st = core::Fail(r.error());
        break;
    }
    // A conflict (the member is already there) is no failure.
    if (!st && !IsStatus(st.error(), 409)) return st;
  }
  return {};
}

// Compares the previous lists with the configured ones and applies the difference. If state has
// a@x as Editor and b@x as Viewer, and the configuration has a@x as Viewer and c@x as Admin, the
// result is an update of a@x, an add of c@x and a removal of b@x.
core::Status UpdateUsers(const core::Context& ctx, const ResourceData& d, const common::Client& meta) {
  auto maps = collectUsers(d);
  if (!maps) return std::unexpected(maps.error());
  auto& [state, config] = *maps;
  std::vector<UserChange> changes;
  for (const auto& [email, u] : config) {
    auto it = state.find(email);
    if (it == state.end()) {
      // Additions and role changes are queued in this first pass, so they are sent before the
      // removals gathered below.
      changes.push_back({ChangeType::Add, u});
    } else if (it->second.Role != u.Role) {
      changes.push_back({ChangeType::Update, u});
    }
  }
  for (const auto& [email, u] : state) {
    if (!config.contains(email)) changes.push_back({ChangeType::Remove, u});
  }
  // Ids must be filled in before anything is applied, as update and remove address users by id.
  // When nothing differs, the list is empty and applyChanges sends nothing.
  auto withIDs = addIdsToChanges(ctx, d, meta, std::move(changes));
  if (!withIDs) return std::unexpected(withIDs.error());
  return applyChanges(ctx, meta, idOf(d), *withIDs);
}

// ---- organisation ----

Diagnostics ReadOrganization(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto api = OAPIGlobalClient(Meta(meta));
  if (!api) return Diag(api.error());
  auto resp = (*api)->Orgs->GetOrgByID(idOf(d), Ctx(ctx));
  // When CheckReadError says to stop, its diagnostics are the whole answer. The payload may be
  // touched only past this point, since resp holds no value on an error.
  if (auto [diags, stop] = common::CheckReadError("organization", d, ErrOf(resp)); stop) return diags;
  const auto& org = (*resp)->Payload;
  (void)d.Set("org_id", org ? org->ID : 0);
  (void)d.Set("name", org ? org->Name : "");
  if (auto st = ReadUsers(ctx, d, Meta(meta)); !st) return Diag(st.error());
  return {};
}

Diagnostics CreateOrganization(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto api = OAPIGlobalClient(Meta(meta));
  if (!api) return Diag(api.error());
  auto cmd = std::make_shared<models::CreateOrgCommand>();
  cmd->Name = d.GetString("name");
  auto resp = (*api)->Orgs->CreateOrg(cmd, Ctx(ctx));
  if (!resp) {
    // A conflict on creation means the name is taken, so it is reported with the name instead of
    // as a bare server error.
    if (IsStatus(resp.error(), 409)) {
      return schema::Errorf("Error: A Orvane Organization with the name '{}' already exists.", cmd->Name);
    }
    return Diag(resp.error());
  }
  const auto& body = (*resp)->Payload;
  // Without an id the new organisation could not be addressed again, so an answer that lacks one
  // counts as a failure.
  if (!body || !body->OrgID) return schema::Errorf("the server answered no organization id");
  // Set before the members are written: UpdateUsers and the final read take the organisation from
  // this identifier. If adding members fails, the resource still carries the id of the
  // organisation that was created.
  d.SetId(std::to_string(*body->OrgID));
  if (auto st = UpdateUsers(ctx, d, Meta(meta)); !st) return Diag(st.error());
  return ReadOrganization(ctx, d, meta);
}

// Renames the organisation only if the name changed, then brings the members in line. It does not
// read the organisation back afterwards, unlike the create.
Diagnostics UpdateOrganization(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto api = OAPIGlobalClient(Meta(meta));
  if (!api) return Diag(api.error());
  if (d.HasChange("name")) {
    auto form = std::make_shared<models::UpdateOrgForm>();
    form->Name = d.GetString("name");
    if (auto r = (*api)->Orgs->UpdateOrg(idOf(d), form, Ctx(ctx)); !r) return Diag(r.error());
  }
  if (auto st = UpdateUsers(ctx, d, Meta(meta)); !st) return Diag(st.error());
  return {};
}

Diagnostics DeleteOrganization(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto api = OAPIGlobalClient(Meta(meta));
  if (!api) return Diag(api.error());
  auto resp = (*api)->Orgs->DeleteOrgByID(idOf(d), Ctx(ctx));
  // A failed delete passes through the same CheckReadError as a read; the stop flag is of no use
  // here, as nothing follows.
  return common::CheckReadError("organization", d, ErrOf(resp)).first;
}

// The optional set of emails shared by the role lists. As a set it ignores order and repeats
// within one list, so the duplicates collectUsers refuses are those between lists.
std::shared_ptr<schema::Schema> emailSet(std::string description) {
  return Attr({.Type = schema::TypeSet,
               .Optional = true,
               .Description = std::move(description),
               .Elem = Attr({.Type = schema::TypeString})});
}

// ---- preferences ----

std::shared_ptr<models::UpdatePrefsCmd> prefsFrom(const ResourceData& d) {
  // All four preferences go into the command, whichever of them changed. The attribute names must
  // stay in step with setPrefs and preferencesSchema.
  auto cmd = std::make_shared<models::UpdatePrefsCmd>();
  cmd->Theme = d.GetString("theme");
  cmd->HomeDashboardUID = d.GetString("home_dashboard_uid");
  cmd->Timezone = d.GetString("timezone");
  cmd->WeekStart = d.GetString("week_start");
  return cmd;
}

void setPrefs(ResourceData& d, const models::Preferences& p) {
  (void)d.Set("theme", p.Theme);
  (void)d.Set("home_dashboard_uid", p.HomeDashboardUID);
  (void)d.Set("timezone", p.Timezone);
  (void)d.Set("week_start", p.WeekStart);
}

// The client of existing preferences: switched to the identifier's
// organisation, except under token authentication, whose token is scoped to
// its own organisation and is refused for any other.
OrgClient preferencesClient(const ResourceData& d, const std::any& meta) {
  const auto& m = Meta(meta);
  // A non-empty API key is what marks token authentication here.
  const bool token = m.OrvaneAPIConfig && !m.OrvaneAPIConfig->APIKey.empty();
  // The trailing colon matters: "5:" splits into organisation 5 with an empty rest, whereas a bare
  // "5" would be taken as organisation 0 with "5" as the rest. "0:" picks the provider's own
  // organisation.
  return OAPIClientFromExistingOrgResource(m, token ? std::string("0:") : d.Id() + ":");
}

Diagnostics ReadOrganizationPreferences(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = preferencesClient(d, meta);
  auto resp = oc.api->OrgPreferences->GetOrgPreferences(Ctx(ctx));
  if (auto [diags, stop] = common::CheckReadError("organization preferences", d, ErrOf(resp)); stop) return diags;
  (void)d.Set("org_id", d.Id());
  // A missing payload is read as default preferences, so old values in the state are overwritten,
  // not kept.
  setPrefs(d, (*resp)->Payload ? *(*resp)->Payload : models::Preferences{});
  return {};
}

// Serves as both create and update. The organisation comes from the org_id attribute, since a new
// resource has no identifier yet.
Diagnostics UpdateOrganizationPreferences(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromNewOrgResource(Meta(meta), d);
  if (auto r = oc.api->OrgPreferences->UpdateOrgPreferences(prefsFrom(d), Ctx(ctx)); !r) return Diag(r.error());
  // Must come before the read, which picks its organisation from the identifier. Storing the
  // number the client reports also fills in the organisation when org_id was left out.
  d.SetId(std::to_string(oc.orgID));
  return ReadOrganizationPreferences(ctx, d, meta);
}

// Sends an update with a command left at its defaults; no delete call is made, and the
// organisation itself is not touched.
Diagnostics DeleteOrganizationPreferences(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = preferencesClient(d, meta);
  auto r = oc.api->OrgPreferences->UpdateOrgPreferences(std::make_shared<models::UpdatePrefsCmd>(), Ctx(ctx));
  if (!r) return Diag(r.error());
  return {};
}

// Returns a fresh description and attribute set without callbacks. The resource attaches its own,
// and the data source clones the attributes, so neither changes the other's copy.
std::shared_ptr<schema::Resource> preferencesSchema() {
  auto r = std::make_shared<schema::Resource>();
  r->Description = "Manages Orvane Organization Preferences.";
  r->Schema = {
      {"org_id", orgIDAttribute()},
      {"theme", Attr({.Type = schema::TypeString,
                      .Optional = true,
                      .Description = "The Organization theme. Available values are `light`, `dark`, `system`, or an "
                                     "empty string for the default.",
                      .ValidateFunc = schema::validation::StringInSlice({"light", "dark", "system", ""})})},
      {"home_dashboard_uid",
       Attr({.Type = schema::TypeString, .Optional = true, .Description = "The Organization home dashboard UID."})},
      {"timezone", Attr({.Type = schema::TypeString,
                         .Optional = true,
                         .Description = "The Organization timezone. Available values are `utc`, `browser`, or an "
                                        "empty string for the default.",
                         .ValidateFunc = schema::validation::StringInSlice({"utc", "browser", ""})})},
      {"week_start", Attr({.Type = schema::TypeString,
                           .Optional = true,
                           .Default = Value(""),
                           .Description = "The Organization week start day. Available values are `sunday`, `monday`, "
                                          "`saturday`, or an empty string for the default.",
                           .ValidateFunc = schema::validation::StringInSlice({"sunday", "monday", "saturday", ""})})},
  };
  return r;
}

// Finds the organisation by name, then fetches its members by the id found. An unknown name is an
// error here, where a managed resource would instead run its error through CheckReadError.
Diagnostics dataSourceOrganizationRead(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto api = OAPIGlobalClient(Meta(meta));
  if (!api) return Diag(api.error());
  const std::string name = d.GetString("name");
  auto org = (*api)->Orgs->GetOrgByName(name, Ctx(ctx));
  if (!org) {
    if (NotFound(org.error())) return schema::Errorf("no organization with name {}", core::Quote(name));
    return Diag(org.error());
  }
  const int64_t id = (*org)->Payload ? (*org)->Payload->ID : 0;
  auto users = (*api)->Orgs->GetOrgUsers(id, Ctx(ctx));
  if (!users) return Diag(users.error());
  // Decides which roles are reported, and must match the computed sets in datasourceOrganization.
  // Lists start empty so that a role without members is still set.
  std::map<std::string, std::vector<std::string>> lists{{"admins", {}}, {"editors", {}}, {"viewers", {}}};
  for (const auto& u : (*users)->Payload) {
    // Members without a list here (role "None") are left out.
    if (!u) continue;
    if (auto it = lists.find(getRoleListName(u->Role)); it != lists.end()) it->second.push_back(u->Email);
  }
  for (const auto& [list, emails] : lists) {
    if (auto st = d.Set(list, common::StringSliceToSet(emails)); !st) {
      return schema::Errorf("error setting {}: {}", list, st.error().message());
    }
  }
  // Set last, so a failure while reading or storing the members leaves no new identifier behind.
  d.SetId(std::to_string(id));
  return {};
}

Diagnostics dataSourceOrganizationPreferencesRead(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromNewOrgResource(Meta(meta), d);
  auto resp = oc.api->OrgPreferences->GetOrgPreferences(Ctx(ctx));
  if (!resp) return Diag(resp.error());
  setPrefs(d, (*resp)->Payload ? *(*resp)->Payload : models::Preferences{});
  // The organisation number is appended without a separator: organisation 3 gives
  // "organization_preferences3". Unlike the resource's identifier it is not a plain number and is
  // not parsed back here.
  d.SetId("organization_preferences" + std::to_string(oc.orgID));
  return {};
}

}  // namespace

std::shared_ptr<common::Resource> resourceOrganization() {
  auto r = std::make_shared<schema::Resource>();
  r->Description =
      "Manages Orvane organizations. This resource is server-wide: it is managed through the server's admin "
      "operations, so it cannot be managed with API tokens or service accounts (which are organization-scoped). "
      "Use basic authentication.";
  r->Schema = {
      {"name", Attr({.Type = schema::TypeString,
                     .Required = true,
                     .Description = "The display name for the Orvane organization created."})},
      {"admin_user", Attr({.Type = schema::TypeString,
                           .Optional = true,
                           .Default = Value("admin"),
                           .Description = "The login name of the configured default admin user for the Orvane "
                                          "installation. If unset, this value defaults to admin, the Orvane default. "
                                          "Orvane adds the default admin user to all organizations automatically "
                                          "upon creation, and this parameter keeps Terraform from removing it from "
                                          "organizations."})},
      {"create_users", Attr({.Type = schema::TypeBool,
                             .Optional = true,
                             .Default = Value(true),
                             .Description = "Whether or not to create Orvane users specified in the organization's "
                                            "membership if they don't already exist in Orvane. If unspecified, this "
                                            "parameter defaults to true, creating placeholder users with the name, "
                                            "login, and email set to the email of the user, and a random password. "
                                            "Setting this option to false will cause an error to be thrown for any "
                                            "users that do not already exist in Orvane."})},
      {"org_id", Attr({.Type = schema::TypeInt,
                       .Computed = true,
                       .Description = "The organization id assigned to this organization by Orvane."})},
      {"admins",
       emailSet(
           "A list of email addresses corresponding to users who should be given admin access to the organization. "
           "Note: users specified here must already exist in Orvane unless 'create_users' is set to true.")},
      {"editors",
       emailSet(
           "A list of email addresses corresponding to users who should be given editor access to the organization. "
           "Note: users specified here must already exist in Orvane unless 'create_users' is set to true.")},
      {"viewers",
       emailSet(
           "A list of email addresses corresponding to users who should be given viewer access to the organization. "
           "Note: users specified here must already exist in Orvane unless 'create_users' is set to true.")},
      {"users_without_access",
       emailSet("A list of email addresses corresponding to users who should be given none access to the organization. "
                "Note: users specified here must already exist in Orvane unless 'create_users' is set to true. This "
                "feature is only available in Orvane 10.2+.")},
  };
  r->CreateContext = CreateOrganization;
  r->ReadContext = ReadOrganization;
  r->UpdateContext = UpdateOrganization;
  r->DeleteContext = DeleteOrganization;
  // An import keeps the given text as the identifier and lets the read fill in the rest. It should
  // therefore be the plain organisation number, as idOf expects.
  r->Importer = schema::ImportStatePassthroughContext();
  return common::NewLegacySDKResource(common::CategoryOrvaneOSS, "orvane_organization",
                                      common::NewResourceID({common::IntIDField("id")}), r)
      ->WithLister(listerFunction(listOrganizations));
}

std::shared_ptr<common::Resource> resourceOrganizationPreferences() {
  auto r = preferencesSchema();
  // Create and update share one function, because both simply write the preferences of an
  // organisation that already exists.
  r->CreateContext = UpdateOrganizationPreferences;
  r->ReadContext = ReadOrganizationPreferences;
  r->UpdateContext = UpdateOrganizationPreferences;
  r->DeleteContext = DeleteOrganizationPreferences;
  r->Importer = schema::ImportStatePassthroughContext();
  return common::NewLegacySDKResource(common::CategoryOrvaneOSS, "orvane_organization_preferences",
                                      common::NewResourceID({common::IntIDField("orgID")}), r)
      ->WithLister(listerFunction(listOrganizationPreferences));
}

std::shared_ptr<common::DataSource> datasourceOrganization() {
  auto r = std::make_shared<schema::Resource>();
  r->Description = "Reads an Orvane organization by name, with its members. Needs basic authentication.";
  // Like emailSet, but computed instead of optional: the lists are results that a user cannot set.
  auto computedSet = [](std::string description) {
    return Attr({.Type = schema::TypeSet,
                 .Computed = true,
                 .Description = std::move(description),
                 .Elem = Attr({.Type = schema::TypeString})});
  };
  r->Schema = {
      {"name",
       Attr({.Type = schema::TypeString, .Required = true, .Description = "The name of the Orvane organization."})},
      {"admins", computedSet("A list of email addresses of users who have admin access to the organization.")},
      {"editors", computedSet("A list of email addresses of users who have editor access to the organization.")},
      {"viewers", computedSet("A list of email addresses of users who have viewer access to the organization.")},
  };
  r->ReadContext = dataSourceOrganizationRead;
  return common::NewLegacySDKDataSource(common::CategoryOrvaneOSS, "orvane_organization", r);
}

// Reuses the resource's attributes. The org_id override matters because the read picks its
// organisation from that attribute.
std::shared_ptr<common::DataSource> datasourceOrganizationPreferences() {
  return clonedDataSource(common::CategoryOrvaneOSS, "orvane_organization_preferences",
                          "Reads the preferences of an Orvane organization.", preferencesSchema(),
                          {{"org_id", orgIDAttribute()}}, dataSourceOrganizationPreferencesRead);
}

}  // namespace orvane
