// The access-management state of the fake instance: users (server-wide),
// organisation names, members and preferences, teams with members,
// preferences and groups, service accounts with tokens, resource permissions,
// roles with assignments and SSO settings, with the routes that serve them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fakes/orvane/fake_orvane.h"
#include "fakes/orvane/instance_alerting.h"

namespace testing_instance {

struct Access {
  std::string name;                     // empty: "org<id>"
  std::vector<nlohmann::json> members;  // {"userId", "role"}
  nlohmann::json preferences = nlohmann::json::object();
  std::vector<nlohmann::json> teams;             // {"id", "name", "email", "members": [{"userId", "labels"}],
                                                 //  "preferences", "groups": ["..."]}
  std::vector<nlohmann::json> service_accounts;  // {"id", "name", "role", "isDisabled", "tokens": [TokenDTO]}
  std::map<std::string, std::vector<nlohmann::json>> permissions;  // "<resource>/<id>" -> ResourcePermissionDTO
  std::vector<nlohmann::json> roles;                               // RoleDTO
  std::map<std::string, nlohmann::json> assignments;               // role uid -> {"users", "teams", "service_accounts"}
  std::map<std::string, ScriptedAnswer> scripts;                   // escaped path -> answer

  // {"name", "members", "preferences", "teams", "serviceAccounts", "roles"}.
  void Load(const nlohmann::json& sample);
};

struct Server {
  std::vector<nlohmann::json> users;          // {"id", "email", "login", "name", "isAdmin"}
  std::map<std::string, nlohmann::json> sso;  // provider -> {"provider", "settings"}
  // The instance's organisations: look one up, list them, add one (with its
  // id) and remove one.
  std::function<Access*(int64_t)> org;
  std::function<std::vector<int64_t>()> org_ids;
  std::function<int64_t()> new_org;
  std::function<void(int64_t)> delete_org;
  std::function<int64_t()> next_id;
  size_t page_cap = 2;
};

// The answer to an access-management request of organisation `org`, or
// nothing for any other path.
std::optional<fakes::Reply> ServeAccess(const fakes::RecordedRequest& r, int64_t org, Server& server);

}  // namespace testing_instance
