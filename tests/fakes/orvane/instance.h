// A small stateful Orvane instance behind the fake server: organisations,
// dashboards, folders, data sources, library panels and annotations per
// organisation, with pages capped at `page_cap` objects whatever the client
// asks for.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "fakes/orvane/fake_orvane.h"
#include "fakes/orvane/instance_access.h"
#include "fakes/orvane/instance_alerting.h"
#include "fakes/orvane/instance_sharing.h"

namespace testing_instance {

struct Org {
  std::vector<nlohmann::json> dashboards;                   // full models; "meta" held under "_meta"
  std::vector<nlohmann::json> folders;                      // Folder records
  std::vector<nlohmann::json> datasources;                  // DataSource records (jsonData, secureJsonData)
  std::vector<nlohmann::json> library;                      // LibraryElementDTO records
  std::vector<nlohmann::json> annotations;                  // Annotation records
  std::map<std::string, std::vector<int64_t>> connections;  // library uid -> dashboard ids
  Alerting alerting;                                         // rules, receivers, templates, mute timings, policy
  Access access;                                             // name, members, preferences, teams, service accounts
  Sharing sharing;                                           // playlists, reports, public dashboards

  // The position of the object with this uid in `list`, found through an index kept per list
  // and rebuilt when it no longer matches (the lists may be changed directly).
  std::optional<size_t> FindUID(std::vector<nlohmann::json>& list, const std::string& uid);

 private:
  std::map<const std::vector<nlohmann::json>*, std::unordered_map<std::string, size_t>> uid_index_;
};

class Instance {
 public:
  // Organisation ids in the order the organisation search lists them.
  explicit Instance(fakes::FakeOrvane& server, std::vector<int64_t> orgIDs = {1, 2});

  std::map<int64_t, Org> orgs;  // guarded by mu while the server runs
  std::mutex mu;
  size_t page_cap = 2;
  int64_t default_org = 1;  // requests without organisation header
  int64_t next_id = 100;
  std::vector<int64_t> org_list;
  // "Authorization" values and the organisation each is served as; when set,
  // any other value is refused, and none may name another organisation.
  std::map<std::string, int64_t> auth_orgs;
  // Users, SSO settings and the server-wide routes (instance_access.h).
  Server server;

  // Fills the organisations from a JSON object {"pageCap": n, "orgs": [{"id": 1,
  // "dashboards": [...], "folders": [...], "datasources": [...], "library": [...],
  // "annotations": [...], "connections": {"uid": [ids]}, "alerting": {...}, "name", "members",
  // "preferences", "teams", "serviceAccounts", "roles", "playlists", "reports",
  // "publicDashboards", "reportsNotFound"}], "users": [...]}
  // (Alerting::Load, Access::Load); the organisation
  // search then lists them in that order.
  void Load(const nlohmann::json& sample);

 private:
  std::optional<fakes::Reply> Serve(const fakes::RecordedRequest& r);
};

}  // namespace testing_instance
