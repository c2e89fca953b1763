/*
 * Answers requests about organisations, users, teams, service accounts, roles, permissions and SSO
 * settings by reading and changing JSON records held in memory. ServeAccess runs each request down
 * one chain of path tests: a scripted answer comes first, then the first matching branch replies,
 * and a request that fits no branch yields nothing. Per-organisation records live in Access and
 * are reached through the callbacks in Server, while users and SSO settings are shared by the
 * whole server. Members and teams hold user ids, which are joined with the user list when a reply
 * is built. Lookups return pointers into vectors, so a pointer must not be used once its vector
 * has changed.
 */
#include "fakes/orvane/instance_access.h"

#include <algorithm>
#include <cctype>
#include <regex>

#include "fakes/orvane/paging.h"

namespace testing_instance {
namespace {

using nlohmann::json;

fakes::Reply Ok(const json& j) { return fakes::Reply::JSON(200, j.dump()); }
fakes::Reply Status(int code, const std::string& message) {
  return fakes::Reply::JSON(code, json{{"message", message}}.dump());
}

// The first value given for the key. A missing parameter and an empty one both come back as "", so
// callers can't tell them apart.
std::string Query(const fakes::RecordedRequest& r, const std::string& key) {
  auto v = r.QueryValues(key);
  return v.empty() ? "" : v[0];
}

// A linear search that returns null when nothing matches. A record without the key counts as -1,
// so it can't match a real id; `key` is "userId" for membership records, which have no id of their
// own.
json* ByID(std::vector<json>& v, int64_t id, const char* key = "id") {
  for (auto& e : v) {
    if (e.value(key, int64_t{-1}) == id) return &e;
  }
  return nullptr;
}

// Removes every record with this id and does nothing when there is none, so callers that must
// answer 404 have to look the record up first.
void Erase(std::vector<json>& v, int64_t id, const char* key = "id") {
  std::erase_if(v, [&](const json& e) { return e.value(key, int64_t{-1}) == id; });
}

// Reduces preferences to four known keys: other keys are dropped and missing ones become "".
// Storing the result of a PUT therefore replaces all four; a body of {"theme": "dark"} clears the
// other three.
json Prefs(const json& p) {
  json out = json::object();
  for (const char* k : {"theme", "homeDashboardUID", "timezone", "weekStart"}) out[k] = p.value(k, "");
  return out;
}

// client_id -> clientId, as the server answers SSO settings.
json Camel(const json& settings) {
  // Only top-level keys are renamed; values, including nested objects, are copied as they are.
  json out = json::object();
  for (const auto& [k, v] : settings.items()) {
    std::string key;
    for (size_t i = 0; i < k.size(); ++i) {
      // The underscore is dropped and ++i consumes the letter after it, so that letter isn't added
      // twice. The bounds test keeps a trailing underscore: "key_" stays "key_".
      if (k[i] == '_' && i + 1 < k.size()) {
        key += static_cast<char>(std::toupper(static_cast<unsigned char>(k[++i])));
      } else {
        key += k[i];
      }
    }
    out[key] = v;
  }
  return out;
}

// An unnamed organisation gets a name derived from its id, such as "org2" for id 2. Searches and
// clash checks go through here, so they see the derived name too.
std::string OrgName(const Access& a, int64_t id) { return a.name.empty() ? "org" + std::to_string(id) : a.name; }

// These are used with regex_match, which must cover the whole path: kOrg accepts /api/orgs/1 but
// not /api/orgs/1/users. Optional suffix groups are empty when the bare path was requested.
const std::regex kOrg("/api/orgs/([0-9]+)");
const std::regex kOrgName("/api/orgs/name/([^/]+)");
const std::regex kOrgUsers("/api/orgs/([0-9]+)/users");
const std::regex kOrgUser("/api/orgs/([0-9]+)/users/([0-9]+)");
const std::regex kUser("/api/users/([0-9]+)");
const std::regex kAdminUser("/api/admin/users/([0-9]+)(/password|/permissions)?");
const std::regex kTeam("/api/teams/([0-9]+)(/members|/preferences|/groups)?");
const std::regex kTeamMember("/api/teams/([0-9]+)/members/([0-9]+)");
const std::regex kServiceAccount("/api/serviceaccounts/([0-9]+)(/tokens)?");
const std::regex kToken("/api/serviceaccounts/([0-9]+)/tokens/([0-9]+)");
const std::regex kRole("/api/access-control/roles/([^/]+)(/assignments)?");
const std::regex kPermissions("/api/access-control/([^/]+)/([^/]+)(?:/(users|teams|builtInRoles)/([^/]+))?");
const std::regex kSSO("/api/v1/sso-settings/([^/]+)");

}  // namespace

// Keys absent from the sample reset their field to empty. Permissions, role assignments and
// scripts aren't part of the sample and keep what they held.
void Access::Load(const json& o) {
  name = o.value("name", "");
  members = o.value("members", std::vector<json>{});
  preferences = o.value("preferences", json::object());
  teams = o.value("teams", std::vector<json>{});
  service_accounts = o.value("serviceAccounts", std::vector<json>{});
  roles = o.value("roles", std::vector<json>{});
}

std::optional<fakes::Reply> ServeAccess(const fakes::RecordedRequest& r, int64_t orgID, Server& s) {
  const std::string& p = r.path;
  Access* here = s.org(orgID);
  if (!here) return std::nullopt;
  Access& org = *here;
  // A script is keyed by path alone, so it answers whatever the method and before any state is
  // touched. A count of 2 answers twice and then lets the normal routes take over; a negative
  // count is never lowered and so doesn't run out.
  if (auto it = org.scripts.find(p); it != org.scripts.end() && it->second.times != 0) {
    ScriptedAnswer& a = it->second;
    if (a.times > 0) --a.times;
    fakes::Reply reply = fakes::Reply::JSON(a.status, a.body);
    if (!a.content_type.empty()) reply.headers = {{"Content-Type", a.content_type}};
    return reply;
  }
  const std::string& m = r.method;
  // With exceptions switched off, malformed JSON gives a discarded value instead of throwing here;
  // an empty body gives null.
  json body = r.body.empty() ? json() : json::parse(r.body, nullptr, false);
  std::smatch g;
  auto user = [&](int64_t id) { return ByID(s.users, id); };
  // Matches the key against both email and login, exactly and with case. The empty key is refused
  // first, because users lacking an email or login read as "" and would otherwise match it.
  auto userByEmail = [&](const std::string& key) -> json* {
    if (key.empty()) return nullptr;
    for (auto& u : s.users) {
      if (u.value("email", "") == key || u.value("login", "") == key) return &u;
    }
    return nullptr;
  };
  // Joins the membership records, which hold just an id and a role, with the server's users.
  // Members whose user no longer exists are left out, which matters because deleting a user
  // doesn't touch the membership lists.
  auto orgUsers = [&](int64_t id, Access& a) {
    json out = json::array();
    for (const auto& mem : a.members) {
      json* u = user(mem.value("userId", int64_t{0}));
      if (!u) continue;
      out.push_back({{"orgId", id},
                     {"userId", (*u)["id"]},
                     {"email", u->value("email", "")},
                     {"login", u->value("login", "")},
                     {"name", u->value("name", "")},
                     {"role", mem.value("role", "Viewer")}});
    }
    return out;
  };

  // ---- organisations (server-wide) ----
  if (p == "/api/orgs" && m == "POST") {
    const std::string want = body.value("name", "");
    // The comparison uses derived names as well, so "org2" is taken while organisation 2 has no
    // name. Every id from org_ids and new_org must resolve through s.org, since the pointer is
    // used without a check.
    for (int64_t id : s.org_ids()) {
      if (OrgName(*s.org(id), id) == want) return Status(409, "Organization name taken");
    }
    int64_t id = s.new_org();
    s.org(id)->name = want;
    return Ok({{"orgId", id}, {"message", "Organization created"}});
  }
  if (std::regex_match(p, g, kOrgName)) {
    for (int64_t id : s.org_ids()) {
      // The path is still escaped at this point, so the segment is unescaped before it is compared
      // with the plain name.
      if (OrgName(*s.org(id), id) == UnescapeSegment(g[1].str()))
        return Ok({{"id", id}, {"name", OrgName(*s.org(id), id)}});
    }
    return Status(404, "Organization not found");
  }
  if (std::regex_match(p, g, kOrg)) {
    int64_t id = std::stoll(g[1]);
    Access* a = s.org(id);
    if (!a) return Status(404, "Organization not found");
    // A body without a name leaves the current one in place, and the reply at the end of this
    // branch shows the name after the change.
    if (m == "PUT") a->name = body.value("name", a->name);
    if (m == "DELETE") {
      // Return straight after the deletion: `a` points into the organisation just removed, and the
      // common reply below reads it.
      s.delete_org(id);
      return Ok({{"message", "Organization deleted"}});
    }
    return Ok({{"id", id}, {"name", OrgName(*a, id)}});
  }
  if (std::regex_match(p, g, kOrgUsers)) {
    int64_t id = std::stoll(g[1]);
    Access* a = s.org(id);
    if (!a) return Status(404, "Organization not found");
    if (m == "POST") {
      json* u = userByEmail(body.value("loginOrEmail", ""));
      if (!u) return Status(404, "User not found");
      // Membership is checked by user id, not by the text sent, so adding someone once by email
      // and again by login gives 409 the second time.
      if (ByID(a->members, (*u)["id"].get<int64_t>(), "userId"))
        return Status(409, "User is already member of this organization");
      a->members.push_back({{"userId", (*u)["id"]}, {"role", body.value("role", "Viewer")}});
      return Ok({{"message", "User added to organization"}});
    }
    return Ok(orgUsers(id, *a));
  }
  if (std::regex_match(p, g, kOrgUser)) {
    Access* a = s.org(std::stoll(g[1]));
    // An unknown organisation and a user who isn't a member end in the same 404.
    json* mem = a ? ByID(a->members, std::stoll(g[2]), "userId") : nullptr;
    if (!mem) return Status(404, "User not found");
    if (m == "PATCH") (*mem)["role"] = body.value("role", "");
    if (m == "DELETE") Erase(a->members, std::stoll(g[2]), "userId");
    return Ok({{"message", "Organization user updated"}});
  }
  if (p == "/api/org/users") return Ok(orgUsers(orgID, org));
  if (p == "/api/org/preferences") {
    // Prefs runs on writing and again on reading, because preferences filled by Load are stored
    // unfiltered and may lack keys.
    if (m == "PUT") org.preferences = Prefs(body);
    return Ok(Prefs(org.preferences));
  }

  // ---- users (server-wide) ----
  if (p == "/api/users" && m == "GET") {
    json page = json::array();
    // page_cap is passed along with the requested size, so asking for 1000 per page doesn't get
    // past the cap and clients have to walk the pages.
    for (const auto& u : Page(s.users, QueryInt(r, "page", 1), QueryInt(r, "perpage", 1000), s.page_cap)) {
      page.push_back({{"id", u["id"]},
                      {"email", u.value("email", "")},
                      {"login", u.value("login", "")},
                      {"name", u.value("name", "")},
                      {"isAdmin", u.value("isAdmin", false)}});
    }
    return Ok(page);
  }
  // The single-user answer calls the stored isAdmin flag "isOrvaneAdmin", while the user list
  // keeps the name "isAdmin".
  auto profile = [](const json& u) {
    return json{{"id", u["id"]},
                {"email", u.value("email", "")},
                {"login", u.value("login", "")},
                {"name", u.value("name", "")},
                {"isOrvaneAdmin", u.value("isAdmin", false)}};
  };
  if (p == "/api/users/lookup") {
    if (json* u = userByEmail(Query(r, "loginOrEmail"))) return Ok(profile(*u));
    return Status(404, "User not found");
  }
  if (std::regex_match(p, g, kUser)) {
    json* u = user(std::stoll(g[1]));
    if (!u) return Status(404, "User not found");
    if (m == "PUT") {
      // All three fields are written, so one missing from the body becomes "". Other stored
      // fields, such as isAdmin, are kept.
      for (const char* k : {"email", "login", "name"}) (*u)[k] = body.value(k, "");
      return Ok({{"message", "User updated"}});
    }
    return Ok(profile(*u));
  }
  if (p == "/api/admin/users" && m == "POST") {
    // Each new value is checked against both fields of existing users, so a login equal to someone
    // else's email is refused too. An empty email or login never clashes.
    if (userByEmail(body.value("email", "")) || userByEmail(body.value("login", "")))
      return Status(412, "User with same email or login already exists");
    int64_t id = s.next_id();
    // The password itself isn't kept, just the fact that the request carried one.
    s.users.push_back({{"id", id},
                       {"email", body.value("email", "")},
                       {"login", body.value("login", "")},
                       {"name", body.value("name", "")},
                       {"isAdmin", false},
                       {"passwordSet", body.contains("password")}});
    return Ok({{"id", id}, {"message", "User created"}});
  }
  if (std::regex_match(p, g, kAdminUser)) {
    json* u = user(std::stoll(g[1]));
    if (!u) return Status(404, "User not found");
    if (g[2] == "/permissions") (*u)["isAdmin"] = body.value("isOrvaneAdmin", false);
    if (g[2] == "/password") (*u)["passwordSet"] = true;
    // DELETE takes effect on the bare path alone, not on /password or /permissions. `u` dangles
    // after this, and the reply doesn't use it.
    if (m == "DELETE" && g[2].str().empty()) Erase(s.users, std::stoll(g[1]));
    return Ok({{"message", "User updated"}});
  }

  // ---- teams ----
  if (p == "/api/teams/search") {
    std::vector<json> found;
    const std::string name = Query(r, "name");
    for (const auto& t : org.teams) {
      // The name filter is an exact match; without a name every team is listed.
      if (!name.empty() && t.value("name", "") != name) continue;
      found.push_back(
          {{"id", t["id"]}, {"orgId", orgID}, {"name", t.value("name", "")}, {"email", t.value("email", "")}});
    }
    const int64_t page = QueryInt(r, "page", 1);
    // totalCount is the number of matches before paging, and perPage reports the server's cap
    // rather than the requested size: perpage=1000 with a cap of 2 answers 2.
    return Ok({{"teams", Page(found, page, QueryInt(r, "perpage", 1000), s.page_cap)},
               {"totalCount", found.size()},
               {"page", page},
               {"perPage", s.page_cap}});
  }
  if (p == "/api/teams" && m == "POST") {
    int64_t id = s.next_id();
    org.teams.push_back({{"id", id}, {"name", body.value("name", "")}, {"email", body.value("email", "")}});
    return Ok({{"teamId", id}, {"message", "Team created"}});
  }
  if (std::regex_match(p, g, kTeamMember)) {
    json* t = ByID(org.teams, std::stoll(g[1]));
    if (!t || !t->contains("members")) return Status(404, "Team member not found");
    // get_ref exposes the vector inside the JSON array so that Erase can work on it in place.
    // Removing a user who isn't in the team still succeeds.
    Erase((*t)["members"].get_ref<json::array_t&>(), std::stoll(g[2]), "userId");
    return Ok({{"message", "Team member removed"}});
  }
  if (std::regex_match(p, g, kTeam)) {
    const int64_t id = std::stoll(g[1]);
    json* t = ByID(org.teams, id);
    if (!t) return Status(404, "Team not found");
    const std::string part = g[2];
    if (part.empty()) {
      if (m == "DELETE") {
        Erase(org.teams, id);
        return Ok({{"message", "Team deleted"}});
      }
      if (m == "PUT") {
        (*t)["name"] = body.value("Name", "");
        (*t)["email"] = body.value("Email", "");
        return Ok({{"message", "Team updated"}});
      }
      return Ok({{"id", id}, {"orgId", orgID}, {"name", t->value("name", "")}, {"email", t->value("email", "")}});
    }
    if (part == "/members") {
      // The list is created on first use, so the code below can append to it or loop over it even
      // for a team loaded without members.
      if (!t->contains("members")) (*t)["members"] = json::array();
      if (m == "POST") {
        const int64_t uid = body.value("userId", int64_t{0});
        // A team member must already belong to the organisation; a user known only to the server
        // gets 404.
        if (!ByID(org.members, uid, "userId")) return Status(404, "User not found");
        (*t)["members"].push_back({{"userId", uid}});
        return Ok({{"message", "Member added to Team"}});
      }
      json out = json::array();
      for (const auto& mem : (*t)["members"]) {
        json* u = user(mem.value("userId", int64_t{0}));
        if (!u) continue;
        out.push_back({{"orgId", orgID},
                       {"teamId", id},
                       {"userId", (*u)["id"]},
                       {"email", u->value("email", "")},
                       {"login", u->value("login", "")},
                       {"labels", mem.value("labels", json::array())}});
      }
      return Ok(out);
    }
    if (part == "/preferences") {
      if (m == "PUT") {
        (*t)["preferences"] = Prefs(body);
        return Ok({{"message", "Preferences updated"}});
      }
      return Ok(Prefs(t->value("preferences", json::object())));
    }
    // groups
    if (!t->contains("groups")) (*t)["groups"] = json::array();
    // The pattern leaves /groups as the one remaining suffix. Groups are stored as plain id
    // strings and turned into objects when listed.
    auto& groups = (*t)["groups"];
    if (m == "POST") {
      groups.push_back(body.value("groupId", ""));
      return Ok({{"message", "Group added to Team"}});
    }
    if (m == "DELETE") {
      const std::string gid = Query(r, "groupId");
      // The id comes from the query string, not the body. All equal entries go, and an unknown id
      // still gets the success reply.
      groups.erase(std::remove(groups.begin(), groups.end(), json(gid)), groups.end());
      return Ok({{"message", "Team Group removed"}});
    }
    json out = json::array();
    for (const auto& gid : groups) out.push_back({{"orgId", orgID}, {"teamId", id}, {"groupId", gid}});
    return Ok(out);
  }

  // ---- service accounts ----
  auto account = [&](const json& sa) {
    // The login is derived from the name on each call, so an account called "ci" has login "sa-ci"
    // and a rename changes it. Tokens are left out of this shape.
    return json{{"id", sa["id"]},
                {"orgId", orgID},
                {"name", sa.value("name", "")},
                {"login", "sa-" + sa.value("name", "")},
                {"role", sa.value("role", "Viewer")},
                {"isDisabled", sa.value("isDisabled", false)}};
  };
  if (p == "/api/serviceaccounts/search") {
    std::vector<json> all;
    for (const auto& sa : org.service_accounts) all.push_back(account(sa));
    const int64_t page = QueryInt(r, "page", 1);
    return Ok({{"serviceAccounts", Page(all, page, QueryInt(r, "perpage", 1000), s.page_cap)},
               {"totalCount", all.size()},
               {"page", page},
               {"perPage", s.page_cap}});
  }
  if (p == "/api/serviceaccounts" && m == "POST") {
    int64_t id = s.next_id();
    json sa = {{"id", id},
               {"name", body.value("name", "")},
               {"role", body.value("role", "Viewer")},
               {"isDisabled", body.value("isDisabled", false)}};
    org.service_accounts.push_back(sa);
    return fakes::Reply::JSON(201, account(sa).dump());
  }
  if (std::regex_match(p, g, kToken)) {
    json* sa = ByID(org.service_accounts, std::stoll(g[1]));
    // The contains test must come before the indexing: operator[] would insert a null "tokens", on
    // which get_ref throws. Unlike removing a team member, an unknown token id gives 404.
    if (!sa || !sa->contains("tokens") || !ByID((*sa)["tokens"].get_ref<json::array_t&>(), std::stoll(g[2])))
      return Status(404, "token not found");
    Erase((*sa)["tokens"].get_ref<json::array_t&>(), std::stoll(g[2]));
    return Ok({{"message", "Service account token deleted"}});
  }
  if (std::regex_match(p, g, kServiceAccount)) {
    const int64_t id = std::stoll(g[1]);
    json* sa = ByID(org.service_accounts, id);
    if (!sa) return Status(404, "service account not found");
    if (g[2] == "/tokens") {
      if (!sa->contains("tokens")) (*sa)["tokens"] = json::array();
      if (m == "POST") {
        // The id comes from the counter shared with users, teams and roles. Id 107 yields
        // "key-107", which appears in this one reply and isn't stored, so later listings don't
        // show it.
        const int64_t tid = s.next_id();
        (*sa)["tokens"].push_back({{"id", tid}, {"name", body.value("name", "")}, {"hasExpired", false}});
        return Ok({{"id", tid}, {"name", body.value("name", "")}, {"key", "key-" + std::to_string(tid)}});
      }
      return Ok((*sa)["tokens"]);
    }
    if (m == "DELETE") {
      Erase(org.service_accounts, id);
      return Ok({{"message", "Service account deleted"}});
    }
    if (m == "PATCH") {
      for (const char* k : {"name", "role"})
        if (body.contains(k)) (*sa)[k] = body[k];
      (*sa)["isDisabled"] = body.value("isDisabled", false);
      return Ok({{"message", "Service account updated"}, {"serviceaccount", account(*sa)}});
    }
    return Ok(account(*sa));
  }

  // ---- roles and assignments ----
  if (p == "/api/access-control/roles" && m == "GET") return Ok(org.roles);
  if (p == "/api/access-control/roles" && m == "POST") {
    json role = body;
    // A missing or empty uid is replaced by a generated one, such as "role107"; a uid sent by the
    // client is kept.
    if (role.value("uid", "").empty()) role["uid"] = "role" + std::to_string(s.next_id());
    org.roles.push_back(role);
    return fakes::Reply::JSON(201, role.dump());
  }
  // This test must stay ahead of kPermissions, which also matches /api/access-control/roles/<uid>
  // and would treat the role as a resource.
  if (std::regex_match(p, g, kRole)) {
    const std::string uid = g[1];
    auto it =
        std::find_if(org.roles.begin(), org.roles.end(), [&](const json& x) { return x.value("uid", "") == uid; });
    if (it == org.roles.end()) return Status(404, "Role not found");
    if (g[2] == "/assignments") {
      if (m == "PUT") {
        org.assignments[uid] = {{"users", body.value("users", json::array())},
                                {"teams", body.value("teams", json::array())},
                                {"service_accounts", body.value("service_accounts", json::array())}};
        // The defaults above cover missing keys, not explicit nulls. Turning {"users": null} into
        // an empty array here means readers find a list.
        for (auto& [k, v] : org.assignments[uid].items())
          if (v.is_null()) v = json::array();
        return Ok({{"message", "Role assignments set"}});
      }
      // `a` is a copy, so role_uid goes into the reply without being stored. A role that was never
      // assigned answers three empty lists.
      json a = org.assignments.contains(uid)
                   ? org.assignments[uid]
                   : json{{"users", json::array()}, {"teams", json::array()}, {"service_accounts", json::array()}};
      a["role_uid"] = uid;
      return Ok(a);
    }
    if (m == "DELETE") {
      org.roles.erase(it);
      return Ok({{"message", "Role deleted"}});
    }
    if (m == "PUT") {
      // The body is merged into the role: keys it doesn't mention keep their stored values.
      for (auto& [k, v] : body.items()) (*it)[k] = v;
      return Ok(*it);
    }
    return Ok(*it);
  }
  if (std::regex_match(p, g, kPermissions)) {
    // Indexing creates an empty list for an unknown resource, so a GET answers [] rather than 404.
    auto& entries = org.permissions[g[1].str() + "/" + g[2].str()];
    // Sets one subject's permission by removing its managed entry and adding a new one; an empty
    // permission just removes. With user 7 at "View", putting "Edit" leaves a single "Edit" entry.
    // Entries with isManaged false are kept, and those without the flag count as managed.
    auto put = [&](const char* key, const json& value, const std::string& permission) {
      std::erase_if(entries,
                    [&](const json& e) { return e.value(key, json()) == value && e.value("isManaged", true); });
      if (!permission.empty()) entries.push_back({{key, value}, {"permission", permission}, {"isManaged", true}});
    };
    if (m == "GET" && !g[3].matched) return Ok(entries);
    if (m != "POST") return std::nullopt;
    if (!g[3].matched) {
      // The list form is a set of changes, not a replacement: subjects it doesn't name keep their
      // permissions.
      for (const auto& c : body.value("permissions", json::array())) {
        if (c.contains("userId"))
          put("userId", c["userId"], c.value("permission", ""));
        else if (c.contains("teamId"))
          put("teamId", c["teamId"], c.value("permission", ""));
        else if (c.contains("builtInRole"))
          put("builtInRole", c["builtInRole"], c.value("permission", ""));
      }
    } else if (g[3] == "users") {
      // The id is converted to a number because JSON comparison treats 7 and "7" as different, and
      // the old entry would otherwise not be found.
      put("userId", std::stoll(g[4]), body.value("permission", ""));
    } else if (g[3] == "teams") {
      put("teamId", std::stoll(g[4]), body.value("permission", ""));
    } else {
      put("builtInRole", g[4].str(), body.value("permission", ""));
    }
    return Ok({{"message", "Permissions updated"}});
  }

  // ---- SSO settings (server-wide) ----
  if (std::regex_match(p, g, kSSO)) {
    const std::string provider = g[1];
    if (m == "PUT") {
      // The provider's settings are replaced as a whole, with their keys converted before storing,
      // so a later GET needs no conversion.
      s.sso[provider] = {{"provider", provider}, {"settings", Camel(body.value("settings", json::object()))}};
      return fakes::Reply::JSON(204, "");
    }
    if (m == "DELETE") {
      s.sso.erase(provider);
      return fakes::Reply::JSON(204, "");
    }
    if (!s.sso.contains(provider)) return Status(404, "SSO settings not found");
    return Ok(s.sso[provider]);
  }
  return std::nullopt;
}

}  // namespace testing_instance
