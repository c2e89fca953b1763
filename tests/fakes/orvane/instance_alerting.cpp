/*
 * Serves the alerting provisioning routes from one organisation's in-memory rules, contact points,
 * templates, mute timings and policy. ServeAlerting checks the prefix, plays any scripted answer,
 * splits the path into segments, parses the body and hands both to the helper for the first
 * segment. Helpers return nothing for a path shape or method they don't handle, which is different
 * from a 404 reply. Rule groups have no record of their own: they are assembled from the rules
 * that name them. Generated rule and contact point ids share the counter in Alerting.
 */
#include "fakes/orvane/instance_alerting.h"

#include "core/text.h"
#include "fakes/orvane/paging.h"

namespace testing_instance {

namespace {

using nlohmann::json;

constexpr std::string_view kPrefix = "/api/v1/provisioning/";

// A null body is sent as empty text rather than the word "null"; the 204 replies rely on this by
// passing nullptr.
fakes::Reply Answer(int status, const json& body) { return fakes::Reply::JSON(status, body.is_null() ? "" : body.dump()); }
fakes::Reply NotFound() { return fakes::Reply::JSON(404, R"({"message":"not found"})"); }
fakes::Reply BadRequest(std::string_view why) { return Answer(400, {{"message", why}}); }

json DefaultPolicy() {
  return {{"receiver", "default-email"}, {"group_by", {"alertname"}}};
}

// The path's segments after the prefix, each unescaped.
std::vector<std::string> Segments(std::string_view path) {
  // The path must start with kPrefix, which ServeAlerting checks first. Splitting happens before
  // unescaping, so an escaped slash stays inside its segment: folder/f1/rule-groups/a%2Fb gives
  // four segments, the last being "a/b". There is at least one segment, even if empty, so s[0]
  // exists.
  std::vector<std::string> out;
  path.remove_prefix(kPrefix.size());
  while (true) {
    auto slash = path.find('/');
    out.push_back(UnescapeSegment(path.substr(0, slash)));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

// Gives "" when the key is missing, its value isn't a string or `v` isn't an object, so client
// input can be checked without exceptions.
std::string Text(const json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Returns a pointer into the list, or null; it is invalid once the list grows or shrinks. Records
// without the key read as "" and match an empty value.
json* ByKey(std::vector<json>& list, const char* key, const std::string& value) {
  for (auto& e : list)
    if (Text(e, key) == value) return &e;
  return nullptr;
}

bool Erase(std::vector<json>& list, const char* key, const std::string& value) {
  for (auto it = list.begin(); it != list.end(); ++it)
    if (Text(*it, key) == value) {
      list.erase(it);
      return true;
    }
  return false;
}

// Collects the rules whose folder and group both match. No such rule means the group doesn't
// exist, reported as null. The interval is kept apart under "folder/title" and reads as 60 when
// none was set.
json Group(const Alerting& a, const std::string& folder, const std::string& title) {
  json rules = json::array();
  for (const auto& r : a.rules)
    if (Text(r, "folderUID") == folder && Text(r, "ruleGroup") == title) rules.push_back(r);
  if (rules.empty()) return nullptr;
  auto it = a.intervals.find(folder + "/" + title);
  return {{"folderUid", folder}, {"title", title}, {"interval", it == a.intervals.end() ? 60 : it->second},
          {"rules", rules}};
}

// A stored rule: its own uid or a new one, the server's id and organisation.
json StoredRule(Alerting& a, json rule, std::int64_t org_id) {
  // The uid reads the counter without advancing it and the next line does the advancing, so both
  // share a number: at 5 the rule gets uid "rule-5" and id 5, and the next rule gets 6.
  if (Text(rule, "uid").empty()) rule["uid"] = "rule-" + std::to_string(a.next_id);
  rule["id"] = a.next_id++;
  rule["orgID"] = org_id;
  rule["updated"] = "2026-01-02T03:04:05Z";
  return rule;
}

std::optional<fakes::Reply> Rules(const fakes::RecordedRequest& r, const std::vector<std::string>& s, json& body,
                                  std::int64_t org_id, Alerting& a) {
  if (s.size() == 1) {
    if (r.method == "GET") return Answer(200, a.rules);
    if (r.method == "POST") {
      if (!body.is_object() || Text(body, "title").empty()) return BadRequest("invalid alert rule");
      json rule = StoredRule(a, body, org_id);
      // The check runs on the stored form, after a missing uid has been filled in. A refused rule
      // has therefore already used up an id.
      if (ByKey(a.rules, "uid", Text(rule, "uid"))) return BadRequest("a rule with this uid exists");
      a.rules.push_back(rule);
      return Answer(201, rule);
    }
    return std::nullopt;
  }
  if (s.size() != 2) return std::nullopt;
  json* rule = ByKey(a.rules, "uid", s[1]);
  if (r.method == "GET") return rule ? Answer(200, *rule) : NotFound();
  if (r.method == "PUT") {
    if (!body.is_object()) return BadRequest("invalid alert rule");
    if (!rule) return NotFound();
    // The uid in the path wins over any in the body, so an update can't move a rule to another
    // uid. The rest of the rule is replaced, not merged.
    body["uid"] = s[1];
    *rule = StoredRule(a, body, org_id);
    return Answer(200, *rule);
  }
  if (r.method == "DELETE") {
    // Deleting an unknown rule also answers 204, whereas deleting an unknown group gives 404.
    Erase(a.rules, "uid", s[1]);
    return Answer(204, nullptr);
  }
  return std::nullopt;
}

std::optional<fakes::Reply> Groups(const fakes::RecordedRequest& r, const std::vector<std::string>& s, json& body,
                                   std::int64_t org_id, Alerting& a) {
  if (s.size() != 4 || s[2] != "rule-groups") return std::nullopt;
  const std::string& folder = s[1];
  const std::string& title = s[3];
  if (r.method == "GET") {
    json g = Group(a, folder, title);
    return g.is_null() ? NotFound() : Answer(200, g);
  }
  if (r.method == "PUT") {
    if (!body.is_object()) return BadRequest("invalid rule group");
    // The interval is saved independently of the rules, so a body with just an interval changes it
    // and leaves the group's rules alone.
    if (body.contains("interval") && body["interval"].is_number_integer()) a.intervals[folder + "/" + title] = body["interval"];
    if (body.contains("rules") && body["rules"].is_array()) {
      // A "rules" array replaces the whole group: the old rules go first, then the new ones are
      // added with folder and group taken from the path, whatever the body says. Entries that
      // aren't objects are skipped.
      std::erase_if(a.rules, [&](const json& x) { return Text(x, "folderUID") == folder && Text(x, "ruleGroup") == title; });
      for (json rule : body["rules"]) {
        if (!rule.is_object()) continue;
        rule["folderUID"] = folder;
        rule["ruleGroup"] = title;
        a.rules.push_back(StoredRule(a, rule, org_id));
      }
    }
    json g = Group(a, folder, title);
    // An empty "rules" array leaves no rule to build a group from, so the reply is a made-up empty
    // group; a GET afterwards answers 404.
    return Answer(200, g.is_null() ? json{{"folderUid", folder}, {"title", title}, {"rules", json::array()}} : g);
  }
  if (r.method == "DELETE") {
    if (Group(a, folder, title).is_null()) return NotFound();
    std::erase_if(a.rules, [&](const json& x) { return Text(x, "folderUID") == folder && Text(x, "ruleGroup") == title; });
    return Answer(204, nullptr);
  }
  return std::nullopt;
}

std::optional<fakes::Reply> ContactPoints(const fakes::RecordedRequest& r, const std::vector<std::string>& s,
                                          json& body, Alerting& a) {
  if (s.size() == 1 && r.method == "GET") {
    auto names = r.QueryValues("name");
    json out = json::array();
    for (const auto& cp : a.receivers)
      if (names.empty() || names[0].empty() || Text(cp, "name") == names[0]) out.push_back(cp);
    return Answer(200, out);
  }
  if (s.size() == 1 && r.method == "POST") {
    if (!body.is_object() || Text(body, "type").empty()) return BadRequest("invalid contact point");
    // A uid sent by the client is kept; otherwise the counter shared with the rules supplies one,
    // such as "cp-8".
    if (Text(body, "uid").empty()) body["uid"] = "cp-" + std::to_string(a.next_id++);
    a.receivers.push_back(body);
    return Answer(202, body);
  }
  if (s.size() != 2) return std::nullopt;
  if (r.method == "PUT") {
    if (!body.is_object()) return BadRequest("invalid contact point");
    json* cp = ByKey(a.receivers, "uid", s[1]);
    if (!cp) return NotFound();
    body["uid"] = s[1];
    *cp = body;
    return Answer(202, json::object());
  }
  if (r.method == "DELETE") {
    Erase(a.receivers, "uid", s[1]);
    return Answer(202, nullptr);
  }
  return std::nullopt;
}

// Templates and mute timings: named objects.
std::optional<fakes::Reply> Named(const fakes::RecordedRequest& r, const std::vector<std::string>& s, json& body,
                                  std::vector<json>& list, bool is_template) {
  if (s.size() == 1) {
    if (r.method == "GET") return Answer(200, list);
    // Only mute timings are created by POST. A template is created by a PUT to its name, so a POST
    // for templates is left unanswered.
    if (r.method == "POST" && !is_template) {
      if (!body.is_object() || Text(body, "name").empty()) return BadRequest("invalid mute timing");
      if (ByKey(list, "name", Text(body, "name"))) return BadRequest("a mute timing with this name exists");
      list.push_back(body);
      return Answer(201, body);
    }
    return std::nullopt;
  }
  if (s.size() != 2) return std::nullopt;
  json* item = ByKey(list, "name", s[1]);
  if (r.method == "GET") return item ? Answer(200, *item) : NotFound();
  if (r.method == "PUT") {
    if (!body.is_object()) return BadRequest("invalid body");
    // A template keeps just its name and text, while a mute timing keeps the whole body. In both
    // cases the name from the path is what gets stored.
    json stored = is_template ? json{{"name", s[1]}, {"template", Text(body, "template")}} : body;
    stored["name"] = s[1];
    if (item) {
      *item = stored;
    } else if (is_template) {
      list.push_back(stored);
    } else {
      return NotFound();
    }
    return Answer(202, stored);
  }
  if (r.method == "DELETE") {
    Erase(list, "name", s[1]);
    return Answer(204, nullptr);
  }
  return std::nullopt;
}

}  // namespace

// Replaces the configuration; keys missing from the sample become empty, except the policy, which
// falls back to the default. The id counter and the scripts are left as they are.
void Alerting::Load(const json& sample) {
  auto list = [&](const char* key) { return sample.value(key, std::vector<json>{}); };
  rules = list("rules");
  receivers = list("receivers");
  templates = list("templates");
  mute_timings = list("muteTimings");
  intervals = sample.value("intervals", std::map<std::string, std::int64_t>{});
  policy = sample.contains("policy") ? sample["policy"] : DefaultPolicy();
}

std::optional<fakes::Reply> ServeAlerting(const fakes::RecordedRequest& r, std::int64_t org_id, Alerting& a) {
  if (!r.path.starts_with(kPrefix)) return std::nullopt;
  // Looked up by the path before it is unescaped, and regardless of method. The count drops only
  // while positive, so a negative one keeps answering and zero passes the request on to the normal
  // routes.
  if (auto it = a.scripts.find(r.path); it != a.scripts.end() && it->second.times != 0) {
    ScriptedAnswer& s = it->second;
    if (s.times > 0) --s.times;
    fakes::Reply reply = fakes::Reply::JSON(s.status, s.body);
    if (!s.content_type.empty()) reply.headers = {{"Content-Type", s.content_type}};
    return reply;
  }
  // Makes sure the policies route has a tree to return even if none was loaded.
  if (a.policy.is_null()) a.policy = DefaultPolicy();
  std::vector<std::string> s = Segments(r.path);
  // Any path ending in "export" is declined here, before the helpers could take the word for a uid
  // or name.
  if (!s.empty() && s.back() == "export") return std::nullopt;
  json body = r.body.empty() ? json() : json::parse(r.body, nullptr, false);
  // Malformed JSON is refused for every area before routing. An empty body arrives as null
  // instead, which the writing helpers reject through their is_object checks.
  if (body.is_discarded()) return BadRequest("invalid JSON");
  const std::string& area = s[0];
  if (area == "alert-rules") return Rules(r, s, body, org_id, a);
  if (area == "folder") return Groups(r, s, body, org_id, a);
  if (area == "contact-points") return ContactPoints(r, s, body, a);
  if (area == "templates") return Named(r, s, body, a.templates, true);
  if (area == "mute-timings") return Named(r, s, body, a.mute_timings, false);
  if (area == "policies" && s.size() == 1) {
    if (r.method == "GET") return Answer(200, a.policy);
    if (r.method == "PUT") {
      if (!body.is_object()) return BadRequest("invalid policy tree");
      a.policy = body;
      return Answer(202, {{"message", "policies updated"}});
    }
    if (r.method == "DELETE") {
      // There is always one policy tree, so deleting it restores the default instead of leaving
      // none.
      a.policy = DefaultPolicy();
      return Answer(202, {{"message", "policies reset"}});
    }
  }
  return std::nullopt;
}

}  // namespace testing_instance
