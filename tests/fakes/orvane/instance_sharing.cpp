/*
 * Answers playlist, report and public dashboard requests from JSON records held in memory, so a
 * later request reads what an earlier one wrote. ServeSharing looks for a scripted answer first,
 * then offers the request and its parsed body to three route functions in turn; one that has no
 * answer returns nothing, which lets the next try. Records are found by linear search on one key,
 * and created ones draw their ids from one counter in the Sharing passed in. Nothing here locks
 * that state, so calls on the same Sharing must not overlap.
 */
#include "fakes/orvane/instance_sharing.h"

#include <regex>

#include "fakes/orvane/paging.h"

namespace testing_instance {
namespace {

using nlohmann::json;

fakes::Reply Ok(const json& j) { return fakes::Reply::JSON(200, j.dump()); }
fakes::Reply Status(int code, const std::string& message) {
  return fakes::Reply::JSON(code, json{{"message", message}}.dump());
}

const std::regex kPlaylist("/api/playlists/([^/]+)");
const std::regex kPlaylistItems("/api/playlists/([^/]+)/items");
const std::regex kReport("/api/reports/(-?[0-9]+)");
// The last group is optional: ".../uid/abc/public-dashboards" leaves it unmatched,
// ".../uid/abc/public-dashboards/pd1" sets it to "pd1".
const std::regex kPublicDashboard("/api/dashboards/uid/([^/]+)/public-dashboards(?:/([^/]+))?");

// The result points into v, so it holds only until v grows or shrinks. The first of several
// matches wins. The contains() test comes first because [] on a mutable object would add the
// missing key.
json* Find(std::vector<json>& v, const char* key, const json& value) {
  for (auto& e : v) {
    if (e.contains(key) && e[key] == value) return &e;
  }
  return nullptr;
}

json PlaylistOf(const json& p) {
  return {{"id", p.value("id", 0)}, {"uid", p.value("uid", "")}, {"name", p.value("name", "")},
          {"interval", p.value("interval", "")}};
}

// The playlist a create or update body describes; items numbered anew.
json PlaylistFrom(const json& body, int64_t id, const std::string& uid) {
  json p = {{"id", id}, {"uid", uid}, {"name", body.value("name", "")}, {"interval", body.value("interval", "")}};
  json items = json::array();
  int64_t n = 0;
  if (body.contains("items") && body["items"].is_array()) {
    for (const auto& item : body["items"]) {
      json i = item;
      // Numbers count from 1 in body order and replace any the body gave, so three items become 1,
      // 2 and 3.
      i["Id"] = ++n;
      i["PlaylistId"] = id;
      items.push_back(i);
    }
  }
  p["items"] = items;
  return p;
}

std::optional<fakes::Reply> ServePlaylists(const fakes::RecordedRequest& r, const json& body, Sharing& s) {
  const std::string& p = r.path;
  std::smatch m;
  if (p == "/api/playlists") {
    if (r.method == "GET") {
      json out = json::array();
      for (const auto& pl : s.playlists) out.push_back(PlaylistOf(pl));
      return Ok(out);
    }
    if (r.method == "POST") {
      // Incremented before use: from the initial 1000 the first playlist gets id 1001 and uid
      // "pl1001".
      int64_t id = ++s.next_id;
      s.playlists.push_back(PlaylistFrom(body, id, "pl" + std::to_string(id)));
      return Ok(PlaylistOf(s.playlists.back()));
    }
    return Status(405, "method not allowed");
  }
  if (std::regex_match(p, m, kPlaylistItems)) {
    json* pl = Find(s.playlists, "uid", UnescapeSegment(m[1].str()));
    if (!pl) return Status(404, "playlist not found");
    return Ok(pl->value("items", json::array()));
  }
  if (std::regex_match(p, m, kPlaylist)) {
    const std::string uid = UnescapeSegment(m[1].str());
    json* pl = Find(s.playlists, "uid", uid);
    if (!pl) return Status(404, "playlist not found");
    if (r.method == "GET") return Ok(PlaylistOf(*pl));
    // A PUT replaces the whole record: fields missing from the body become empty and missing items
    // an empty list. Only the id and uid carry over.
    if (r.method == "PUT") {
      *pl = PlaylistFrom(body, pl->value("id", 0), uid);
      return Ok(PlaylistOf(*pl));
    }
    if (r.method == "DELETE") {
      std::erase_if(s.playlists, [&](const json& e) { return e.value("uid", "") == uid; });
      return Ok({{"message", "playlist deleted"}});
    }
  }
  // Reached for foreign paths, and also for a single playlist with a method not handled above.
  return std::nullopt;
}

std::optional<fakes::Reply> ServeReports(const fakes::RecordedRequest& r, int64_t orgID, const json& body,
                                         Sharing& s) {
  const std::string& p = r.path;
  std::smatch m;
  if (p == "/api/reports") {
    if (r.method == "GET") {
      // The flag affects this listing alone; creating a report and reading one by id still work.
      if (s.reports_not_found) return Status(404, "not found");
      return Ok(s.reports);
    }
    if (r.method == "POST") {
      // An empty, malformed or non-object body counts as an empty report.
      json rep = body.is_object() ? body : json::object();
      rep["id"] = ++s.next_id;
      rep["orgId"] = orgID;
      s.reports.push_back(rep);
      return Ok({{"id", rep["id"]}, {"message", "Report created"}});
    }
    return Status(405, "method not allowed");
  }
  if (std::regex_match(p, m, kReport)) {
    const int64_t id = std::stoll(m[1].str());
    json* rep = Find(s.reports, "id", id);
    if (!rep) return Status(404, "report not found");
    if (r.method == "GET") return Ok(*rep);
    if (r.method == "PUT") {
      json next = body.is_object() ? body : json::object();
      // Set after the copy, so a body can't change the report's id or organisation.
      next["id"] = id;
      next["orgId"] = orgID;
      *rep = next;
      return Ok({{"message", "Report updated"}});
    }
    if (r.method == "DELETE") {
      std::erase_if(s.reports, [&](const json& e) { return e.value("id", int64_t{0}) == id; });
      return Ok({{"message", "Report deleted"}});
    }
  }
  return std::nullopt;
}

std::optional<fakes::Reply> ServePublicDashboards(const fakes::RecordedRequest& r, const json& body, Sharing& s) {
  const std::string& p = r.path;
  std::smatch m;
  // The list has its own path without "uid/", which kPublicDashboard doesn't match, so it is
  // handled before that test.
  if (p == "/api/dashboards/public-dashboards" && r.method == "GET") {
    json list = json::array();
    for (const auto& d : s.public_dashboards)
      list.push_back({{"uid", d.value("uid", "")}, {"dashboardUid", d.value("dashboardUid", "")},
                      {"accessToken", d.value("accessToken", "")}, {"isEnabled", d.value("isEnabled", false)}});
    return Ok({{"publicDashboards", list}, {"totalCount", list.size()}, {"page", 1}, {"perPage", 1000}});
  }
  if (!std::regex_match(p, m, kPublicDashboard)) return std::nullopt;
  const std::string dash = UnescapeSegment(m[1].str());
  const std::string uid = m[2].matched ? UnescapeSegment(m[2].str()) : "";
  if (uid.empty()) {
    if (r.method == "GET") {
      json* d = Find(s.public_dashboards, "dashboardUid", dash);
      return d ? Ok(*d) : Status(404, "public dashboard not found");
    }
    if (r.method == "POST") {
      json d = body.is_object() ? body : json::object();
      d["dashboardUid"] = dash;
      // A uid or token in the body is kept. Otherwise each draws its own number: with the counter
      // at 1000 they become "pd1001" and "token1002".
      if (d.value("uid", "").empty()) d["uid"] = "pd" + std::to_string(++s.next_id);
      if (d.value("accessToken", "").empty()) d["accessToken"] = "token" + std::to_string(++s.next_id);
      s.public_dashboards.push_back(d);
      return Ok(d);
    }
    return Status(405, "method not allowed");
  }
  json* d = Find(s.public_dashboards, "uid", uid);
  // A uid that exists under another dashboard is not found here, so both path parts must agree.
  if (!d || d->value("dashboardUid", "") != dash) return Status(404, "public dashboard not found");
  if (r.method == "PATCH") {
    // Merges top-level keys, unlike the PUT routes: {"isEnabled": true} leaves the accessToken as
    // it was.
    if (body.is_object()) d->update(body);
    return Ok(*d);
  }
  if (r.method == "DELETE") {
    std::erase_if(s.public_dashboards, [&](const json& e) { return e.value("uid", "") == uid; });
    return Ok({{"message", "public dashboard deleted"}});
  }
  return Status(405, "method not allowed");
}

}  // namespace

// Replaces the three lists and the flag, a missing key giving an empty list or false. Scripts and
// the id counter stay as they are.
void Sharing::Load(const nlohmann::json& o) {
  playlists = o.value("playlists", std::vector<json>{});
  reports = o.value("reports", std::vector<json>{});
  public_dashboards = o.value("publicDashboards", std::vector<json>{});
  reports_not_found = o.value("reportsNotFound", false);
}

std::optional<fakes::Reply> ServeSharing(const fakes::RecordedRequest& r, int64_t orgID, Sharing& s) {
  // A script applies to every method on its path. With times 2 it answers twice, reaches 0 and is
  // passed over from then on; -1 is never counted down.
  if (auto it = s.scripts.find(r.path); it != s.scripts.end() && it->second.times != 0) {
    ScriptedAnswer& a = it->second;
    if (a.times > 0) --a.times;
    fakes::Reply reply = fakes::Reply::JSON(a.status, a.body);
    if (!a.content_type.empty()) reply.headers = {{"Content-Type", a.content_type}};
    return reply;
  }
  // Parsing without exceptions turns malformed text into a discarded value, which is_object()
  // rejects like null.
  const json body = r.body.empty() ? json() : json::parse(r.body, nullptr, false);
  if (auto reply = ServePlaylists(r, body, s)) return reply;
  if (auto reply = ServeReports(r, orgID, body, s)) return reply;
  return ServePublicDashboards(r, body, s);
}

}  // namespace testing_instance
