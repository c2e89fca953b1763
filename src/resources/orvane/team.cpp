/*
 * Manages teams with their members, preferences and external groups, and offers a second resource
 * for the external groups alone and a data source that finds a team by name. Writes compare the
 * old and new sides of the resource data and send the differences, then finish with a full read
 * that refreshes the state. The resource id carries organisation and team, and the client for the
 * right organisation is derived from it. The attribute team_id has to be set before members are
 * read or written, because those steps take the team from there and not from a parameter.
 */
#include <fmt/format.h>

#include <map>
#include <set>

#include "client/org/org_client.h"
#include "client/sync_team_groups/sync_team_groups_client.h"
#include "client/teams/teams_client.h"
#include "core/text.h"
#include "models/models.h"
#include "resources/orvane/internal.h"
#include "schema/validation.h"

namespace orvane {
namespace {

using schema::Attr;
using schema::Diagnostics;
using schema::ResourceData;
using schema::Value;

// The address of the built-in admin user of a default installation; never a member in state.
constexpr std::string_view kBuiltInAdminEmail = "admin@localhost";

// ---- lister ----

core::Result<std::vector<std::string>> listTeams(const core::Context& ctx,
                                                 const std::shared_ptr<client::OrvaneHTTPAPI>& api, int64_t org) {
  // Gathers the ids in the same organisation-and-team form that CreateTeam and readTeamFromID
  // store, so a listed id can be matched with one in state.
  std::vector<std::string> ids;
  std::set<int64_t> seen;
  auto st = EveryPage([&](int64_t page) -> core::Result<bool> {
    auto resp = api->Teams->SearchTeams(client::teams::NewSearchTeamsParams().WithPage(page).WithContext(ctx));
    if (!resp) return std::unexpected(resp.error());
    const auto& body = (*resp)->Payload;
    bool added = false;
    if (body && body->Teams) {
      for (const auto& t : *body->Teams) {
        // A team can turn up on two pages if the list shifts between requests. The insert succeeds
        // for the first sighting alone, so duplicates and null entries are passed over.
        if (t && seen.insert(t->ID).second) {
          ids.push_back(MakeOrgResourceID(org, t->ID));
          added = true;
        }
      }
    }
    // Asks for another page while teams are still outstanding. With a total of 3 and pages of 2,
    // the first page gives 2 < 3 and goes on, the second gives 3 < 3 and stops. The added flag
    // ends the loop when a page brings nothing new although the total promises more.
    return added && static_cast<int64_t>(ids.size()) < (body ? body->TotalCount : 0);
  });
  if (!st) return std::unexpected(st.error());
  return ids;
}

// ---- members ----

struct TeamMember {
  // Stays 0 until UpdateMembers has looked up the e-mail address among the organisation's users.
  int64_t ID = 0;
  std::string Email;
};
// Says what to do with a member; it also decides in UpdateMembers whether an unknown user is an
// error or can be skipped.
enum class ChangeMemberType : int8_t { Add, Remove };
struct MemberChange {
  ChangeMemberType Type;
  TeamMember Member;
};

// Brings the membership from the old to the new set of addresses in three stages: find the
// differences, resolve addresses to user ids, then call the server. The team comes from team_id in
// the resource data, which must be set by then.
core::Status UpdateMembers(const core::Context& ctx, client::OrvaneHTTPAPI& api, const ResourceData& d) {
  auto [before, after] = d.GetChange("members");
  std::map<std::string, TeamMember> state, config;
  // Both sides go through the same steps, with pointers so that the loop fills the two maps
  // themselves. An address found twice on one side is refused.
  for (auto [side, value] : {std::pair{&state, &before}, std::pair{&config, &after}}) {
    for (const auto& email : common::SetToStringSlice(*value)) {
      if (side->contains(email))
        return core::Failf("error: Team Member '{}' cannot be specified multiple times", email);
      (*side)[email] = TeamMember{0, email};
    }
  }
  std::vector<MemberChange> changes;
  // With a and b before and b and c after, the changes are to add c and remove a, while b causes
  // no request. Additions come first in the list, and the maps keep each group sorted by address.
  for (const auto& [email, m] : config) {
    if (!state.contains(email)) changes.push_back({ChangeMemberType::Add, m});
  }
  for (const auto& [email, m] : state) {
    if (!config.contains(email)) changes.push_back({ChangeMemberType::Remove, m});
  }
  // Without changes the user list isn't needed, so an unchanged team costs no request here.
  if (changes.empty()) return {};
  // addMemberIdsToChanges: the users of the team's organisation.
  auto users = api.Org->GetOrgUsersForCurrentOrg(Ctx(ctx));
  if (!users) return std::unexpected(users.error());
  std::map<std::string, int64_t> ids;
  for (const auto& u : (*users)->Payload) {
    // If two users share an address, emplace keeps the first one.
    if (u) ids.emplace(u->Email, u->UserID);
  }
  // Resolution is finished for all changes before the first one is applied, so an unknown address
  // among the additions fails with the membership still untouched.
  std::vector<MemberChange> resolved;
  for (auto& c : changes) {
    auto it = ids.find(c.Member.Email);
    if (it == ids.end()) {
      // Adding a user who doesn't exist can't succeed and is reported. Removing one is skipped
      // instead, since a deleted account would otherwise block every later update of the team.
      if (c.Type == ChangeMemberType::Add) {
        return core::Failf("error adding user {}. User does not exist in Orvane", c.Member.Email);
      }
      common::LogLine(
          fmt::format("[DEBUG] Skipping removal of user {}. User does not exist in Orvane", c.Member.Email));
      continue;
    }
    c.Member.ID = it->second;
    resolved.push_back(std::move(c));
  }
  // applyMemberChanges
  const std::string team = std::to_string(d.GetInt("team_id"));
  // The first failed call ends the loop and the changes made before it stay in place. Note the
  // argument order: adding takes the team first, removing takes the user first.
  for (const auto& c : resolved) {
    if (c.Type == ChangeMemberType::Add) {
      auto cmd = std::make_shared<models::AddTeamMemberCommand>();
      cmd->UserID = c.Member.ID;
      if (auto r = api.Teams->AddTeamMember(team, cmd, Ctx(ctx)); !r) return core::Fail(r.error());
    } else if (auto r = api.Teams->RemoveTeamMember(c.Member.ID, team, Ctx(ctx)); !r) {
      return core::Fail(r.error());
    }
  }
  return {};
}

// Writes the members attribute from the server's list, minus those entries that the configuration
// isn't supposed to mention. Needs team_id in the resource data.
Diagnostics readTeamMembers(const core::Context& ctx, client::OrvaneHTTPAPI& api, ResourceData& d) {
  auto resp = api.Teams->GetTeamMembers(std::to_string(d.GetInt("team_id")), Ctx(ctx));
  if (!resp) return Diag(resp.error());
  auto [ignore, has] = d.GetOkExists("ignore_externally_synced_members");
  // Synced members are skipped unless the attribute is explicitly false. The schema is asked first
  // because the data source overrides this attribute with a null entry, and a schema without it
  // counts as true.
  const bool skipSynced = !d.schema().contains("ignore_externally_synced_members") || !has || ignore.AsBool();
  std::vector<std::string> emails;
  for (const auto& m : (*resp)->Payload) {
    // The built-in admin is left out even if it belongs to the team, as it would otherwise appear
    // as a member nobody configured.
    if (!m || m->Email == kBuiltInAdminEmail) continue;
    // Labels on a member are taken as the sign that it came from an external sync. Listing such
    // members would make the next plan try to remove them.
    if (skipSynced && m->Labels && !m->Labels->empty()) continue;
    emails.push_back(m->Email);
  }
  (void)d.Set("members", common::StringSliceToSet(emails));
  return {};
}

// ---- external groups ----

core::Status applyTeamExternalGroup(const core::Context& ctx, client::OrvaneHTTPAPI& api, int64_t team,
                                    const std::vector<std::string>& add, const std::vector<std::string>& remove) {
  // Additions run before removals, and the first failure returns at once, leaving the groups
  // handled so far as they are. The error names the group and the team.
  for (const auto& g : add) {
    auto body = std::make_shared<models::TeamGroupMapping>();
    body->GroupID = g;
    if (auto r = api.SyncTeamGroups->AddTeamGroupAPI(team, body, Ctx(ctx)); !r) {
      return core::Fail(r.error().Wrapf("error adding group {} to team {}", g, team));
    }
  }
  for (const auto& g : remove) {
    auto r = api.SyncTeamGroups->RemoveTeamGroupAPIQuery(
        client::sync_team_groups::NewRemoveTeamGroupAPIQueryParams().WithTeamID(team).WithGroupID(g).WithContext(ctx));
    if (!r) return core::Fail(r.error().Wrapf("error removing group {} from team {}", g, team));
  }
  return {};
}

// Works for both resources that manage groups: the path is "team_sync.0.groups" for the team and
// "groups" for the separate resource. On create the old side is empty, so the planned groups are
// all added.
core::Status manageTeamExternalGroup(const core::Context& ctx, client::OrvaneHTTPAPI& api, int64_t team,
                                     const ResourceData& d, std::string_view path) {
  auto [before, after] = d.GetChange(path);
  auto prev = common::SetToStringSlice(before);
  auto planned = common::SetToStringSlice(after);
  // The sets serve for lookup, while the vectors are walked. With g1 and g2 before and g2 and g3
  // planned, g3 is added and g1 removed.
  std::set<std::string> prevSet(prev.begin(), prev.end()), plannedSet(planned.begin(), planned.end());
  std::vector<std::string> add, remove;
  for (const auto& g : planned) {
    if (!prevSet.contains(g)) add.push_back(g);
  }
  for (const auto& g : prev) {
    if (!plannedSet.contains(g)) remove.push_back(g);
  }
  return applyTeamExternalGroup(ctx, api, team, add, remove);
}

core::Result<std::vector<std::string>> teamGroups(const core::Context& ctx, client::OrvaneHTTPAPI& api, int64_t team) {
  auto resp = api.SyncTeamGroups->GetTeamGroupsAPI(team, Ctx(ctx));
  // The error is passed on unwrapped, because ReadTeamExternalGroup hands it to CheckReadError for
  // a decision.
  if (!resp) return std::unexpected(resp.error());
  std::vector<std::string> groups;
  for (const auto& g : (*resp)->Payload) {
    if (g) groups.push_back(g->GroupID);
  }
  return groups;
}

// ---- team ----

Diagnostics readTeamFromID(const core::Context& ctx, client::OrvaneHTTPAPI& api, int64_t id, ResourceData& d,
                           bool readTeamSync) {
  auto resp = api.Teams->GetTeamByID(std::to_string(id), Ctx(ctx));
  // Must come before the payload is touched, since a failed response has none. When stop is set,
  // the read ends here with the diagnostics that CheckReadError chose.
  if (auto [diags, stop] = common::CheckReadError("team", d, ErrOf(resp)); stop) return diags;
  const models::TeamDTO t = (*resp)->Payload ? *(*resp)->Payload : models::TeamDTO{};
  // The id is rebuilt with the organisation the server reports, not the one the caller used.
  d.SetId(MakeOrgResourceID(t.OrgID, id));
  (void)d.Set("team_id", id);
  (void)d.Set("name", t.Name);
  (void)d.Set("org_id", std::to_string(t.OrgID));
  // An empty address isn't written, so a team configured without one doesn't get an empty text in
  // its state.
  if (!t.Email.empty()) (void)d.Set("email", t.Email);
  auto prefs = api.Teams->GetTeamPreferences(std::to_string(id), Ctx(ctx));
  if (!prefs) return Diag(prefs.error());
  // Groups are fetched on request only: for the resource if its data has a team_sync block, for
  // the data source if read_team_sync is true. The feature exists in the Enterprise edition alone,
  // so other servers aren't asked for it.
  if (readTeamSync) {
    auto groups = teamGroups(ctx, api, id);
    if (!groups) return Diag(groups.error());
    (void)d.Set("team_sync", Value(Value::List{Value::Map{{"groups", common::StringSliceToSet(*groups)}}}));
  }
  const models::Preferences p = (*prefs)->Payload ? *(*prefs)->Payload : models::Preferences{};
  // A team whose four preferences are all empty gets no block, otherwise a configuration without
  // preferences would show a difference after each read.
  if (!p.Theme.empty() || !p.Timezone.empty() || !p.HomeDashboardUID.empty() || !p.WeekStart.empty()) {
    (void)d.Set("preferences", Value(Value::List{Value::Map{{"theme", p.Theme},
                                                            {"home_dashboard_uid", p.HomeDashboardUID},
                                                            {"timezone", p.Timezone},
                                                            {"week_start", p.WeekStart}}}));
  }
  // Has to stay after team_id is set above, because readTeamMembers takes the team from the
  // resource data. For the data source nothing else has set it.
  return readTeamMembers(ctx, api, d);
}

Diagnostics updateTeamPreferences(const core::Context& ctx, client::OrvaneHTTPAPI& api, int64_t id,
                                  const ResourceData& d) {
  // A new team gets its preferences sent in any case; an existing one just when one of the four
  // has changed.
  if (!d.IsNewResource() && !d.HasChanges({"preferences.0.theme", "preferences.0.home_dashboard_uid",
                                           "preferences.0.timezone", "preferences.0.week_start"})) {
    return {};
  }
  // The command carries the four values together, including the unchanged ones, so that a change
  // to the theme doesn't send the timezone as empty.
  auto cmd = std::make_shared<models::UpdatePrefsCmd>();
  cmd->Theme = d.GetString("preferences.0.theme");
  cmd->HomeDashboardUID = d.GetString("preferences.0.home_dashboard_uid");
  cmd->Timezone = d.GetString("preferences.0.timezone");
  cmd->WeekStart = d.GetString("preferences.0.week_start");
  if (auto r = api.Teams->UpdateTeamPreferences(std::to_string(id), cmd, Ctx(ctx)); !r) return Diag(r.error());
  return {};
}

// Tests for the block, not for its groups, so a block with an empty set still counts. Without the
// block, the groups are neither read nor changed by the team resource.
bool hasTeamSync(const ResourceData& d) { return d.GetList("team_sync").size() > 0; }

// Splits the id into the client for its organisation and the team number, and lets the state
// decide whether groups are read.
Diagnostics ReadTeam(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromExistingOrgResource(Meta(meta), d.Id());
  auto id = ParseID(oc.rest);
  if (!id) return Diag(id.error());
  return readTeamFromID(ctx, *oc.api, *id, d, hasTeamSync(d));
}

// The common tail of create and update. The first step that fails returns at once and the steps
// after it don't run; the closing read puts what the server actually holds into state.
Diagnostics finishTeamWrite(const core::Context& ctx, client::OrvaneHTTPAPI& api, int64_t id, ResourceData& d,
                            const std::any& meta) {
  if (auto st = UpdateMembers(ctx, api, d); !st) return Diag(st.error());
  if (auto diags = updateTeamPreferences(ctx, api, id, d); !diags.empty()) return diags;
  if (hasTeamSync(d)) {
    if (auto st = manageTeamExternalGroup(ctx, api, id, d, "team_sync.0.groups"); !st) return Diag(st.error());
  }
  return ReadTeam(ctx, d, meta);
}

Diagnostics CreateTeam(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromNewOrgResource(Meta(meta), d);
  auto cmd = std::make_shared<models::CreateTeamCommand>();
  cmd->Name = d.GetString("name");
  cmd->Email = d.GetString("email");
  auto resp = oc.api->Teams->CreateTeam(cmd, Ctx(ctx));
  if (!resp) return schema::Errorf("error creating team: {}", resp.error().message());
  // The reply to the creation holds the number that the remaining steps need to address the team.
  const int64_t id = (*resp)->Payload ? (*resp)->Payload->TeamID : 0;
  // The id is stored as soon as the team exists. If a later step fails, the team is still known to
  // the state and isn't created a second time beside a forgotten one.
  d.SetId(MakeOrgResourceID(oc.orgID, id));
  (void)d.Set("team_id", id);
  return finishTeamWrite(ctx, *oc.api, id, d, meta);
}

Diagnostics UpdateTeam(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromExistingOrgResource(Meta(meta), d.Id());
  auto id = ParseID(oc.rest);
  if (!id) return Diag(id.error());
  // Members, preferences and groups have their own requests, so this one is skipped unless the
  // name or address changed. Both are sent together, even if just one differs.
  if (d.HasChanges({"name", "email"})) {
    auto cmd = std::make_shared<models::UpdateTeamCommand>();
    cmd->Name = d.GetString("name");
    cmd->Email = d.GetString("email");
    if (auto r = oc.api->Teams->UpdateTeam(oc.rest, cmd, Ctx(ctx)); !r) return Diag(r.error());
  }
  return finishTeamWrite(ctx, *oc.api, *id, d, meta);
}

Diagnostics DeleteTeam(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromExistingOrgResource(Meta(meta), d.Id());
  auto resp = oc.api->Teams->DeleteTeamByID(oc.rest, Ctx(ctx));
  // Uses the same error handling as a read, and passes on the diagnostics alone: the stop flag has
  // no meaning when nothing follows.
  return common::CheckReadError("team", d, ErrOf(resp)).first;
}

// Shared by the resource and the data source. Each call builds a new object, so the handlers that
// resourceTeam attaches don't end up on the data source's copy.
std::shared_ptr<schema::Resource> teamSchema() {
  auto prefs = std::make_shared<schema::Resource>();
  // The default of "" makes an omitted preference equal to an empty one, which is why the lists of
  // allowed values have to contain "" as well.
  auto pref = [](std::string description, std::vector<std::string> allowed) {
    schema::Schema s{
        .Type = schema::TypeString, .Optional = true, .Default = Value(""), .Description = std::move(description)};
    // An empty list means that free text is allowed, as for the dashboard UID. A validator built
    // from it would refuse every value.
    if (!allowed.empty()) s.ValidateFunc = schema::validation::StringInSlice(std::move(allowed));
    return Attr(std::move(s));
  };
  prefs->Schema = {
      {"theme", pref("The default theme for this team. Available themes are `light`, `dark`, `system`, or an empty "
                     "string for the default theme.",
                     {"light", "dark", "system", ""})},
      {"home_dashboard_uid", pref("The UID of the dashboard to display when a team member logs in.", {})},
      {"timezone", pref("The default timezone for this team. Available values are `utc`, `browser`, or an empty "
                        "string for the default.",
                        {"utc", "browser", ""})},
      {"week_start", pref("The default week start day for this team. Available values are `sunday`, `monday`, "
                          "`saturday`, or an empty string for the default.",
                          {"sunday", "monday", "saturday", ""})},
  };
  auto sync = std::make_shared<schema::Resource>();
  sync->Schema = {
      {"groups", Attr({.Type = schema::TypeSet, .Optional = true, .Elem = Attr({.Type = schema::TypeString})})},
  };
  auto r = std::make_shared<schema::Resource>();
  r->Description = "Manages Orvane teams.";
  // Two attributes suppress differences that carry no meaning: members treats an empty text and
  // "[]" as equal, and ignore_externally_synced_members treats a state without a value as equal to
  // its default of true.
  r->Schema = {
      {"org_id", orgIDAttribute()},
      {"team_id",
       Attr(
           {.Type = schema::TypeInt, .Computed = true, .Description = "The team id assigned to this team by Orvane."})},
      {"name", Attr({.Type = schema::TypeString,
                     .Required = true,
                     .Description = "The display name for the Orvane team created."})},
      {"email", Attr({.Type = schema::TypeString, .Optional = true, .Description = "An email address for the team."})},
      {"members", Attr({.Type = schema::TypeSet,
                        .Optional = true,
                        .Description = "A set of email addresses corresponding to users who should be given membership "
                                       "to the team. Note: users specified here must already exist in Orvane.",
                        .Elem = Attr({.Type = schema::TypeString}),
                        .DiffSuppressFunc =
                            [](const std::string&, const std::string& o, const std::string& n, const ResourceData&) {
                              return (o.empty() && n == "[]") || (o == "[]" && n.empty());
                            }})},
      {"ignore_externally_synced_members",
       Attr({.Type = schema::TypeBool,
             .Optional = true,
             .Default = Value(true),
             .Description = "Ignores team members that have been added to team by "
                            "Team Sync. Team Sync can be provisioned using "
                            "orvane_team_external_group resource.",
             .DiffSuppressFunc = [](const std::string&, const std::string& o, const std::string& n,
                                    const ResourceData&) { return o == n || (o.empty() && n == "true"); }})},
      {"preferences", Attr({.Type = schema::TypeList, .Optional = true, .Elem = prefs, .MaxItems = 1})},
      {"team_sync", Attr({.Type = schema::TypeList,
                          .Optional = true,
                          .Description = "Sync external auth provider groups with this Orvane team. Only available in "
                                         "Orvane Enterprise.",
                          .Elem = sync,
                          .MaxItems = 1})},
  };
  return r;
}

// ---- team external group ----

Diagnostics ReadTeamExternalGroup(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  // Reads the groups of the team named in the id. The groups lookup is also the test for the
  // team's existence, as no separate team request is made.
  auto oc = OAPIClientFromExistingOrgResource(Meta(meta), d.Id());
  auto id = ParseID(oc.rest);
  if (!id) return Diag(id.error());
  auto groups = teamGroups(ctx, *oc.api, *id);
  if (auto [diags, stop] = common::CheckReadError("team groups", d, ErrOf(groups)); stop) return diags;
  // Has to come first, because team_id is then filled from the id. It therefore holds the
  // organisation as well, even if the user wrote the bare team number, and the schema's suppress
  // function evens that out.
  d.SetId(MakeOrgResourceID(oc.orgID, *id));
  (void)d.Set("team_id", d.Id());
  (void)d.Set("groups", common::StringSliceToSet(*groups));
  return {};
}

// Creates nothing but the group mappings; the team must exist already. Organisation and team are
// taken from the team_id attribute, which may come with or without the organisation.
Diagnostics CreateTeamExternalGroup(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto [org, rest] = SplitOrgResourceID(d.GetString("team_id"));
  auto id = ParseID(rest);
  if (!id) return Diag(id.error());
  // Set before the client is made, because the client's organisation is derived from this id. It
  // also keeps the resource in state if adding the groups fails halfway.
  d.SetId(MakeOrgResourceID(org, *id));
  auto oc = OAPIClientFromExistingOrgResource(Meta(meta), d.Id());
  if (auto st = manageTeamExternalGroup(ctx, *oc.api, *id, d, "groups"); !st) return Diag(st.error());
  return ReadTeamExternalGroup(ctx, d, meta);
}

Diagnostics UpdateTeamExternalGroup(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromExistingOrgResource(Meta(meta), d.Id());
  auto id = ParseID(oc.rest);
  if (!id) return Diag(id.error());
  // Sends the difference between the old and the planned groups, so groups found on both sides
  // cause no request.
  if (auto st = manageTeamExternalGroup(ctx, *oc.api, *id, d, "groups"); !st) return Diag(st.error());
  return ReadTeamExternalGroup(ctx, d, meta);
}

Diagnostics DeleteTeamExternalGroup(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromExistingOrgResource(Meta(meta), d.Id());
  auto id = ParseID(oc.rest);
  if (!id) return Diag(id.error());
  // Removes the groups recorded in state and adds none. The team itself stays.
  auto st = applyTeamExternalGroup(ctx, *oc.api, *id, {}, common::SetToStringSlice(d.Get("groups")));
  if (!st) return Diag(st.error());
  return {};
}

// ---- data source ----

Diagnostics dataSourceTeamRead(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  // There is no id to derive the organisation from, so the client is chosen from the data source's
  // own attributes.
  auto oc = OAPIClientFromNewOrgResource(Meta(meta), d);
  const std::string name = d.GetString("name");
  auto resp = oc.api->Teams->SearchTeams(client::teams::NewSearchTeamsParams().WithName(name).WithContext(ctx));
  if (!resp) return Diag(resp.error());
  const auto& body = (*resp)->Payload;
  if (body && body->Teams) {
    for (const auto& t : *body->Teams) {
      // The search result is compared again for an exact, case-sensitive match, so a similar name
      // isn't accepted. The first match wins, and the rest of the read is shared with the
      // resource.
      if (t && t->Name == name) return readTeamFromID(ctx, *oc.api, t->ID, d, d.GetBool("read_team_sync"));
    }
  }
  return schema::Errorf("no team with name {}", core::Quote(name));
}

}  // namespace

// The lister yields ids built like those in state, and the importer hands a given id on to
// ReadTeam, which takes it apart and loads the rest.
std::shared_ptr<common::Resource> resourceTeam() {
  auto r = teamSchema();
  r->CreateContext = CreateTeam;
  r->ReadContext = ReadTeam;
  r->UpdateContext = UpdateTeam;
  r->DeleteContext = DeleteTeam;
  r->Importer = schema::ImportStatePassthroughContext();
  return common::NewLegacySDKResource(
             common::CategoryOrvaneOSS, "orvane_team",
             common::NewResourceID({common::OptionalIntIDField("orgID"), common::IntIDField("id")}), r)
      ->WithLister(listerFunction(listerFunctionOrgResource(listTeams)));
}

// Manages the same mappings as the team_sync block of the team resource. With both in use for one
// team, each would remove groups the other has added.
std::shared_ptr<common::Resource> resourceTeamExternalGroup() {
  auto r = std::make_shared<schema::Resource>();
  r->Description =
      "Equivalent to the the team_sync attribute of the orvane_team resource. Use one or the other to configure a "
      "team's external groups syncing config.";
  r->Schema = {
      {"team_id", Attr({.Type = schema::TypeString,
                        .Required = true,
                        .ForceNew = true,
                        .Description = "The Team ID",
                        .DiffSuppressFunc =
                            [](const std::string&, const std::string& o, const std::string& n, const ResourceData&) {
                              // Compares the team part alone, so a team number with the
                              // organisation and one without it count as the same. That matters
                              // because team_id forces a new resource, and a mere difference in
                              // spelling would replace it. An empty part and "0" are also equal.
                              auto a = SplitOrgResourceID(o).second, b = SplitOrgResourceID(n).second;
                              return a == b || (a == "0" && b.empty()) || (a.empty() && b == "0");
                            }})},
      {"groups", Attr({.Type = schema::TypeSet,
                       .Required = true,
                       .Description = "The team's external groups list",
                       .Elem = Attr({.Type = schema::TypeString})})},
  };
  r->CreateContext = CreateTeamExternalGroup;
  r->ReadContext = ReadTeamExternalGroup;
  r->UpdateContext = UpdateTeamExternalGroup;
  r->DeleteContext = DeleteTeamExternalGroup;
  r->Importer = schema::ImportStatePassthroughContext();
  return common::NewLegacySDKResource(
      common::CategoryOrvaneEnterprise, "orvane_team_external_group",
      common::NewResourceID({common::OptionalIntIDField("orgID"), common::IntIDField("teamID")}), r);
}

// Starts from the team's schema and overrides what differs for a lookup: the name is the required
// search key, and read_team_sync decides whether groups are requested, with false as the default.
std::shared_ptr<common::DataSource> datasourceTeam() {
  return clonedDataSource(
      common::CategoryOrvaneOSS, "orvane_team", "Reads an Orvane team by name.", teamSchema(),
      {{"ignore_externally_synced_members", nullptr},
       {"org_id", orgIDAttribute()},
       {"name", Attr({.Type = schema::TypeString, .Required = true, .Description = "The name of the Orvane team"})},
       {"read_team_sync", Attr({.Type = schema::TypeBool,
                                .Optional = true,
                                .Default = Value(false),
                                .Description = "Whether to read the team sync settings. This is only "
                                               "available in Orvane Enterprise."})}},
      dataSourceTeamRead);
}

}  // namespace orvane
