/*
 * Keeps organisations with their dashboards, folders, data sources, library elements and
 * annotations in memory, and answers API requests by reading and changing them. The constructor
 * installs Serve as a handler on the fake server, so requests arrive on the server's worker
 * threads and run one at a time under mu. Serve settles the organisation first, offers the request
 * to the alerting, access and sharing parts, then handles the rest itself. What it does not know
 * goes back to the server's routes. The handler and the hooks hold this pointer, so the instance
 * must stay in place while requests can arrive.
 */
#include "fakes/orvane/instance.h"

#include "fakes/orvane/paging.h"

#include <algorithm>
#include <regex>


namespace testing_instance {
namespace {

using nlohmann::json;

fakes::Reply Ok(const json& j) { return fakes::Reply::JSON(200, j.dump()); }
fakes::Reply NotFound() { return fakes::Reply::JSON(404, R"({"message":"not found"})"); }

// Returns the first match or null. The pointer leads into the vector and is good until elements
// are added or removed. An element without the key compares as JSON null.
json* FindBy(std::vector<json>& v, const char* key, const json& value) {
  for (auto& e : v) {
    if (e.value(key, json()) == value) return &e;
  }
  return nullptr;
}

// These are used with regex_match, so a pattern must cover the whole path, and [^/]+ takes exactly
// one segment.
const std::regex kDashboardUID("/api/dashboards/uid/([^/]+)");
const std::regex kFolderID("/api/folders/id/([0-9]+)");
const std::regex kFolderUID("/api/folders/([^/]+)");
const std::regex kDatasource("/api/datasources/(uid|name)/([^/]+)");
const std::regex kDatasourceID("/api/datasources/([0-9]+)");
const std::regex kLibraryName("/api/library-elements/name/([^/]+)");
const std::regex kLibraryConnections("/api/library-elements/([^/]+)/connections/?");
const std::regex kLibraryUID("/api/library-elements/([^/]+)");
const std::regex kAnnotation("/api/annotations/([0-9]+)");

}  // namespace

// Looks a uid up through an index kept for each list, found by the list's address. Lists change
// without telling the index, so a stored position is used only if that element still has the uid;
// otherwise the index is built again. After the first of [a, b, c] is erased, b is stored at 1 but
// c stands there, and the rebuild puts b at 0.
std::optional<size_t> Org::FindUID(std::vector<json>& list, const std::string& uid) {
  auto& index = uid_index_[&list];
  auto valid = [&](size_t i) {
    if (i >= list.size()) return false;
    auto it = list[i].find("uid");
    return it != list[i].end() && it->is_string() && it->get_ref<const std::string&>() == uid;
  };
  if (auto it = index.find(uid); it != index.end() && valid(it->second)) return it->second;
  index.clear();
  // Goes from the back so that, among equal uids, the lowest position is written last and stays.
  // The test before the decrement keeps the unsigned counter from wrapping, also for an empty
  // list.
  for (size_t i = list.size(); i-- > 0;) {  // the first object wins
    auto it = list[i].find("uid");
    if (it != list[i].end() && it->is_string()) index[it->get<std::string>()] = i;
  }
  if (auto it = index.find(uid); it != index.end()) return it->second;
  return std::nullopt;
}

// Besides installing the handler, this fills the hooks through which ServeAccess reaches the
// organisations. They take no lock themselves, as Serve already holds mu when it passes them on.
// Here this->server is the member with the hooks, and server alone is the fake server.
Instance::Instance(fakes::FakeOrvane& server, std::vector<int64_t> orgIDs) : org_list(std::move(orgIDs)) {
  // Naming the key is enough to create an empty organisation.
  for (auto id : org_list) orgs[id];
  this->server.org = [this](int64_t id) -> Access* {
    auto it = orgs.find(id);
    return it == orgs.end() ? nullptr : &it->second.access;
  };
  this->server.org_ids = [this] { return org_list; };
  this->server.next_id = [this] { return next_id++; };
  this->server.new_org = [this] {
    // One above the highest id in use: after 1 and 3 comes 4, and an empty list starts at 1.
    int64_t id = org_list.empty() ? 1 : *std::max_element(org_list.begin(), org_list.end()) + 1;
    org_list.push_back(id);
    orgs[id];
    return id;
  };
  this->server.delete_org = [this](int64_t id) {
    // The map and the list must hold the same ids; the list gives the order for /api/orgs.
    orgs.erase(id);
    std::erase(org_list, id);
  };
  server.Handle([this](const fakes::RecordedRequest& r) { return Serve(r); });
}

std::optional<fakes::Reply> Instance::Serve(const fakes::RecordedRequest& r) {
  std::lock_guard lock(mu);
  const std::string& p = r.path;
  std::smatch m;
  int64_t authOrg = 0;
  // Without entries in auth_orgs credentials are not looked at, and authOrg stays 0, meaning no
  // organisation is tied to the request.
  if (!auth_orgs.empty()) {
    auto a = auth_orgs.find(r.Header("Authorization"));
    if (a == auth_orgs.end()) return fakes::Reply::JSON(401, R"({"message":"Unauthorized"})");
    authOrg = a->second;
  }
  if (p == "/api/orgs" && r.method == "GET") {
    json page = json::array();
    for (auto id : Page(org_list, QueryInt(r, "page", 1), QueryInt(r, "perpage", 1000), page_cap)) {
      const std::string& name = orgs[id].access.name;
      page.push_back({{"id", id}, {"name", name.empty() ? "org" + std::to_string(id) : name}});
    }
    return Ok(page);
  }
  std::string hdr = r.Header("X-Orvane-Org-Id");
  // The header comes first, then the credential's organisation, then the default. A credential
  // tied to 2 works without a header, but with the header "3" it gets a 401. The header is known
  // to be a number here, because the fake server answers 400 to others before it asks handlers.
  int64_t orgID = !hdr.empty() ? std::stoll(hdr) : authOrg ? authOrg : default_org;
  if (authOrg && orgID != authOrg) return fakes::Reply::JSON(401, R"({"message":"not your organisation"})");
  auto oit = orgs.find(orgID);
  if (oit == orgs.end()) return fakes::Reply::JSON(401, R"({"message":"no such organisation"})");
  Org& org = oit->second;
  if (auto alerting = ServeAlerting(r, orgID, org.alerting)) return alerting;
  // Copied for each request, so a changed cap also reaches ServeAccess.
  server.page_cap = page_cap;
  if (auto access = ServeAccess(r, orgID, server)) return access;
  if (auto sharing = ServeSharing(r, orgID, org.sharing)) return sharing;
  // Parsing does not throw here: broken JSON gives a discarded value and an empty body gives null.
  // Neither is an object, which is what the data source writes test for.
  json body = r.body.empty() ? json() : json::parse(r.body, nullptr, false);

  if (p == "/api/search") {
    auto types = r.QueryValues("type");
    auto folderUIDs = r.QueryValues("folderUIDs");
    auto ids = r.QueryValues("dashboardIds");
    std::vector<json> hits;
    auto add = [&](const json& h) { hits.push_back(h); };
    // The first type given decides; without one, both folders and dashboards are listed. Naming a
    // folder leaves the folders themselves out of the result.
    bool wantFolders = types.empty() || types[0] == "dash-folder";
    bool wantDashboards = types.empty() || types[0] == "dash-db";
    if (wantFolders && folderUIDs.empty()) {
      for (auto& f : org.folders)
        add({{"uid", f["uid"]}, {"title", f["title"]}, {"id", f["id"]}, {"url", f["url"]}, {"type", "dash-folder"}});
    }
    if (wantDashboards) {
      for (auto& d : org.dashboards) {
        // A dashboard's folder is kept under "_meta", next to its model. Loaded dashboards need
        // that object too, since value() throws on a null.
        std::string folder = d["_meta"].value("folderUid", "");
        if (!folderUIDs.empty() && folder != folderUIDs[0]) continue;
        if (!ids.empty() && std::to_string(d.value("id", 0)) != ids[0]) continue;
        add({{"uid", d["uid"]}, {"title", d["title"]}, {"id", d["id"]}, {"folderUid", folder}, {"type", "dash-db"}});
      }
    }
    return Ok(Page(hits, QueryInt(r, "page", 1), QueryInt(r, "limit", 1000), page_cap));
  }
  if (std::regex_match(p, m, kDashboardUID)) {
    if (auto i = org.FindUID(org.dashboards, m[1].str())) {
      auto& d = org.dashboards[*i];
      if (r.method == "DELETE") {
        org.dashboards.erase(org.dashboards.begin() + static_cast<long>(*i));
        return Ok({{"title", "x"}, {"message", "deleted"}, {"id", 1}});
      }
      // Works on a copy, so that "_meta" is taken out of the model sent back but stays in the
      // stored record.
      json model = d;
      model.erase("_meta");
      return Ok({{"dashboard", model}, {"meta", d["_meta"]}});
    }
    return NotFound();
  }
  if (p == "/api/dashboards/db" && r.method == "POST") {
    json model = body["dashboard"];
    std::string uid = model.value("uid", "");
    // The uid uses the number that next_id++ hands out below, so uid and id agree: with next_id at
    // 12, a new dashboard gets "gen12" and id 12.
    if (uid.empty()) uid = "gen" + std::to_string(next_id);
    model["uid"] = uid;
    auto at = org.FindUID(org.dashboards, uid);
    json* existing = at ? &org.dashboards[*at] : nullptr;
    int64_t id = existing ? (*existing)["id"].get<int64_t>() : next_id++;
    // Counts up from the stored version; the version in the request is overwritten.
    int64_t version = existing ? (*existing)["version"].get<int64_t>() + 1 : 1;
    model["id"] = id;
    model["version"] = version;
    // Written anew on each save, so a save without folderUid puts the dashboard in no folder.
    model["_meta"] = {{"folderUid", body.value("folderUid", "")}, {"url", "/d/" + uid + "/x"}};
    if (existing) {
      *existing = model;
    } else {
      org.dashboards.push_back(model);
    }
    return Ok({{"uid", uid}, {"id", id}, {"version", version}, {"status", "success"}});
  }
  if (std::regex_match(p, m, kFolderID)) {
    if (json* f = FindBy(org.folders, "id", std::stoll(m[1]))) return Ok(*f);
    return NotFound();
  }
  if (p == "/api/folders" && r.method == "POST") {
    json f = {{"uid", body.value("uid", "")},
              {"title", body.value("title", "")},
              {"id", next_id++},
              {"parentUid", body.value("parentUid", "")}};
    // The uid falls back on the id, for example "f9" for id 9, and must be settled before the url
    // is built from it.
    if (f["uid"] == "") f["uid"] = "f" + std::to_string(f["id"].get<int64_t>());
    f["url"] = "/dashboards/f/" + f["uid"].get<std::string>() + "/";
    org.folders.push_back(f);
    return Ok(f);
  }
  if (std::regex_match(p, m, kFolderUID)) {
    if (auto i = org.FindUID(org.folders, m[1].str())) {
      auto& f = org.folders[*i];
      // A PUT changes the title alone, then falls through to the common answer with the folder.
      if (r.method == "PUT") {
        f["title"] = body["title"];
      } else if (r.method == "DELETE") {
        org.folders.erase(org.folders.begin() + static_cast<long>(*i));
        return Ok({{"message", "deleted"}});
      }
      return Ok(f);
    }
    return NotFound();
  }
  // A written data source: the command's fields over the record, secrets kept apart.
  auto writeDatasource = [&](json& d) {
    if (!body.is_object()) return fakes::Reply::JSON(400, R"({"message":"bad request data"})");
    // Fields not sent keep their stored value. The version is left out because it is counted here:
    // a new record goes from 0 to 1.
    for (const auto& [k, v] : body.items()) {
      if (k != "version") d[k] = v;
    }
    d["orgId"] = orgID;
    d["version"] = d.value("version", 0) + 1;
    // Tells which secrets are set without their values: {"password": "x"} is reported as
    // {"password": true}.
    json fields = json::object();
    const json secure = d.value("secureJsonData", json::object());
    for (const auto& [k, v] : secure.items()) fields[k] = true;
    d["secureJsonFields"] = fields;
    json out = d;
    out.erase("secureJsonData");
    return Ok({{"datasource", out}, {"id", d["id"]}, {"message", "Datasource saved"}, {"name", d["name"]}});
  };
  if (p == "/api/datasources" && r.method == "POST") {
    if (!body.is_object()) return fakes::Reply::JSON(400, R"({"message":"bad request data"})");
    if (FindBy(org.datasources, "name", body.value("name", ""))) {
      return fakes::Reply::JSON(409, R"({"message":"data source with the same name already exists"})");
    }
    json d = {{"id", next_id++}};
    d["uid"] = body.value("uid", "");
    // A body without a uid gets one made from the id, such as "ds5" for id 5.
    if (d["uid"] == "") d["uid"] = "ds" + std::to_string(d["id"].get<int64_t>());
    // Stored first, because writeDatasource fills in the record in place.
    org.datasources.push_back(d);
    return writeDatasource(org.datasources.back());
  }
  if (std::regex_match(p, m, kDatasourceID) && r.method == "PUT") {
    if (json* d = FindBy(org.datasources, "id", std::stoll(m[1]))) return writeDatasource(*d);
    return NotFound();
  }
  if (std::regex_match(p, m, kDatasource) && m[1] == "uid" && r.method != "GET") {
    auto i = org.FindUID(org.datasources, m[2].str());
    if (!i) return NotFound();
    if (r.method == "PUT") return writeDatasource(org.datasources[*i]);
    // Leaves other methods to the server's routes.
    if (r.method != "DELETE") return std::nullopt;
    org.datasources.erase(org.datasources.begin() + static_cast<long>(*i));
    return Ok({{"message", "Data source deleted"}});
  }
  if (p == "/api/datasources") {
    json list = json::array();
    for (auto& d : org.datasources) {
      list.push_back({{"uid", d["uid"]}, {"name", d["name"]}, {"readOnly", d.value("readOnly", false)}});
    }
    return Ok(list);
  }
  if (std::regex_match(p, m, kDatasource)) {
    // The word in the path, "uid" or "name", is itself the key to search by.
    if (json* d = FindBy(org.datasources, m[1].str().c_str(), m[2].str())) {
      json out = *d;
      out.erase("secureJsonData");  // never sent back
      return Ok(out);
    }
    return NotFound();
  }
  if (p == "/api/library-elements" && r.method == "GET") {
    std::vector<json> panels;
    for (auto& e : org.library) {
      if (e.value("kind", 1) == QueryInt(r, "kind", 1)) panels.push_back(e);
    }
    auto page = Page(panels, QueryInt(r, "page", 1), QueryInt(r, "perPage", 100), page_cap);
    // The total counts the matches before paging, so a client can tell from the first page how
    // many to ask for.
    return Ok({{"result", {{"elements", page}, {"totalCount", panels.size()}, {"page", QueryInt(r, "page", 1)}}}});
  }
  if (p == "/api/library-elements" && r.method == "POST") {
    json e = body;
    // Takes the same number as the id on the next line, as with dashboards.
    if (e.value("uid", "").empty()) e["uid"] = "lp" + std::to_string(next_id);
    e["id"] = next_id++;
    e["orgId"] = orgID;
    e["version"] = 1;
    e["meta"] = {{"folderUid", body.value("folderUid", "")},
                 {"created", "2024-01-02T03:04:05.000Z"},
                 {"updated", "2024-01-02T03:04:05.000Z"}};
    org.library.push_back(e);
    return Ok({{"result", e}});
  }
  if (std::regex_match(p, m, kLibraryName)) {
    // An unknown name gives an empty list, not a 404.
    json found = json::array();
    for (auto& e : org.library) {
      if (e["name"] == m[1].str()) found.push_back(e);
    }
    return Ok({{"result", found}});
  }
  if (std::regex_match(p, m, kLibraryConnections)) {
    json conns = json::array();
    // An unknown uid gets an empty entry here and so an empty list.
    for (auto id : org.connections[m[1]]) conns.push_back({{"connectionId", id}, {"kind", 1}});
    return Ok({{"result", conns}});
  }
  if (std::regex_match(p, m, kLibraryUID)) {
    if (auto i = org.FindUID(org.library, m[1].str())) {
      auto& e = org.library[*i];
      if (r.method == "PATCH") {
        // An update must name the stored version, and a missing one counts as 0. With version 3
        // stored, a PATCH naming 3 succeeds and makes it 4; a second one still naming 3 gets a 412
        // and changes nothing.
        if (body.value("version", int64_t{0}) != e["version"].get<int64_t>()) {
          return fakes::Reply::JSON(412, R"({"message":"version mismatch"})");
        }
        e["name"] = body["name"];
        e["model"] = body["model"];
        e["version"] = e["version"].get<int64_t>() + 1;
        e["meta"]["folderUid"] = body.value("folderUid", "");
      } else if (r.method == "DELETE") {
        org.library.erase(org.library.begin() + static_cast<long>(*i));
        return Ok({{"message", "deleted"}});
      }
      return Ok({{"result", e}});
    }
    return NotFound();
  }
  if (p == "/api/annotations" && r.method == "GET") {
    std::vector<json> out;
    auto dash = r.QueryValues("dashboardId");
    for (auto& a : org.annotations) {
      // An annotation without a dashboard counts as dashboard 0.
      if (!dash.empty() && std::to_string(a.value("dashboardId", 0)) != dash[0]) continue;
      out.push_back(a);
    }
    return Ok(out);
  }
  if (p == "/api/annotations" && r.method == "POST") {
    json a = body;
    a["id"] = next_id++;
    org.annotations.push_back(a);
    return Ok({{"id", a["id"]}, {"message", "Annotation added"}});
  }
  if (std::regex_match(p, m, kAnnotation)) {
    for (size_t i = 0; i < org.annotations.size(); ++i) {
      auto& a = org.annotations[i];
      if (std::to_string(a.value("id", 0)) != m[1].str()) continue;
      if (r.method == "PUT") {
        // Lays the sent fields over the stored ones; the rest stay.
        for (auto& [k, v] : body.items()) a[k] = v;
      } else if (r.method == "DELETE") {
        org.annotations.erase(org.annotations.begin() + static_cast<long>(i));
        return Ok({{"message", "deleted"}});
      }
      return Ok(a);
    }
    return NotFound();
  }
  // Nothing here fits, so the fake server goes on to its other handlers and its routes.
  return std::nullopt;
}

// Replaces all organisations with those of the sample, which must have "orgs" with an id in each;
// missing lists are taken as empty. The page cap stays as it was if the sample names none. The
// first organisation listed becomes the default.
void Instance::Load(const nlohmann::json& sample) {
  std::lock_guard lock(mu);
  page_cap = sample.value("pageCap", page_cap);
  orgs.clear();
  org_list.clear();
  for (const auto& o : sample.at("orgs")) {
    const int64_t id = o.at("id").get<int64_t>();
    org_list.push_back(id);
    Org& org = orgs[id];
    auto list = [&](const char* key) { return o.value(key, std::vector<json>{}); };
    org.dashboards = list("dashboards");
    org.folders = list("folders");
    org.datasources = list("datasources");
    org.library = list("library");
    org.annotations = list("annotations");
    org.connections = o.value("connections", std::map<std::string, std::vector<int64_t>>{});
    // Alerting gets its own object, while access and sharing pick their parts from the whole
    // organisation.
    org.alerting.Load(o.value("alerting", json::object()));
    org.access.Load(o);
    org.sharing.Load(o);
  }
  server.users = sample.value("users", std::vector<json>{});
  if (!org_list.empty()) default_org = org_list.front();
}

}  // namespace testing_instance
