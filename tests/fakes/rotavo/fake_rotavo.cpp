/*
 * Keeps JSON objects in memory, grouped by kind, and answers REST requests on them. The
 * constructor registers Impl::Answer with the FakeOrvane server; Answer first uses up a scripted
 * reply for the path, then checks the token, splits the path into kind and id, and lists, creates,
 * reads, changes or deletes. Tests reach the same maps through Add, Objects and Script, so the
 * mutex in Impl guards both sides.
 */
#include "fakes/rotavo/fake_rotavo.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

namespace fakes {
namespace {

using json = nlohmann::json;

// The object member a list filter compares.
const json* FilterField(const json& obj, const std::string& key) {
  // Both filters compare the whole name for equality, so a "search" for part of a name finds
  // nothing.
  if (key == "channel_name" || key == "search") return obj.contains("name") ? &obj["name"] : nullptr;
  if (key == "slack_handle")
    return obj.contains("slack") && obj["slack"].is_object() && obj["slack"].contains("handle") ? &obj["slack"]["handle"]
                                                                                                : nullptr;
  return obj.contains(key) ? &obj[key] : nullptr;
}

// Query values arrive as text, so non-string members are compared in their JSON form: the number 5
// matches "5" and the boolean true matches "true". Strings are taken without the quotes dump()
// would add.
std::string Text(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

}  // namespace

struct FakeRotavo::Impl {
  Options options;
  FakeOrvane server;
  mutable std::mutex mu;
  std::map<std::string, std::vector<json>> objects;
  std::map<std::string, std::deque<Reply>> scripts;
  int created = 0;

  std::optional<Reply> Answer(const RecordedRequest& r) {
    {
      // Scripted replies come before the token and path checks, so they also answer requests that
      // would get 401 or 404. The inner scope releases the mutex before it is locked again below;
      // std::mutex must not be locked twice by one thread.
      std::lock_guard lock(mu);
      if (auto it = scripts.find(r.path); it != scripts.end() && !it->second.empty()) {
        Reply reply = std::move(it->second.front());
        it->second.pop_front();
        return reply;
      }
    }
    if (r.Header("Authorization") != options.token) return Reply::JSON(401, R"({"detail":"Invalid token."})");
    const std::string root = options.prefix + "/api/v1/";
    if (r.path.rfind(root, 0) != 0) return Reply::JSON(404, R"({"detail":"Not found."})");
    std::string rest = r.path.substr(root.size());
    // One trailing slash is optional: "routes/" gives kind "routes" with no id, and "routes/rN1/"
    // gives kind "routes" with id "rN1".
    const bool slash = !rest.empty() && rest.back() == '/';
    if (slash) rest.pop_back();
    const auto cut = rest.find('/');
    const std::string kind = rest.substr(0, cut);
    const std::string id = cut == std::string::npos ? "" : rest.substr(cut + 1);
    std::lock_guard lock(mu);
    // Indexing creates an empty list for a kind not seen before, so listing it answers 200 with a
    // count of 0 instead of 404.
    auto& list = objects[kind];
    if (id.empty() && r.method == "GET") return List(r, kind, list);
    if (id.empty() && r.method == "POST") {
      json obj = json::parse(r.body, nullptr, false);
      if (!obj.is_object()) return Reply::JSON(400, R"({"detail":"JSON parse error."})");
      // Replaces any id the body carried. The counter is shared by the kinds: a route created
      // first gets "rN1", an integration created next "iN2".
      obj["id"] = kind.substr(0, 1) + "N" + std::to_string(++created);
      list.push_back(obj);
      return Reply::JSON(201, obj.dump());
    }
    for (auto it = list.begin(); it != list.end(); ++it) {
      // The id from the path is a string, so an object stored with a numeric id never matches
      // here.
      if ((*it)["id"] != id) continue;
      if (r.method == "GET") return Reply::JSON(200, it->dump());
      if (r.method == "DELETE") {
        list.erase(it);
        return Reply{.status = 204};
      }
      if (r.method == "PUT") {
        json patch = json::parse(r.body, nullptr, false);
        if (!patch.is_object()) return Reply::JSON(400, R"({"detail":"JSON parse error."})");
        // Merges top-level members only: those not sent stay, a nested object is replaced as a
        // whole, and a null is stored as null.
        for (auto& [k, v] : patch.items()) (*it)[k] = v;
        return Reply::JSON(200, it->dump());
      }
    }
    return Reply::JSON(404, R"({"detail":"Not found."})");
  }

  // Runs with the mutex already held by Answer, so it must not lock it.
  Reply List(const RecordedRequest& r, const std::string& kind, const std::vector<json>& list) {
    std::vector<json> matching;
    for (const auto& obj : list) {
      bool keep = true;
      for (const auto& [k, v] : r.query) {
        if (k == "page") continue;
        const json* f = FilterField(obj, k);
        // An object must pass every filter; one that lacks the member is dropped.
        keep &= f && Text(*f) == v;
      }
      if (keep) matching.push_back(obj);
    }
    int page = 1;
    // atoi gives 0 for text that is no number, and max lifts that and negative values to page 1.
    if (auto p = r.QueryValues("page"); !p.empty()) page = std::max(1, std::atoi(p[0].c_str()));
    // With a page size of 50 and 120 matches, page 2 starts at index 50 and holds 50 to 99; as 100
    // < 120, a link to page 3 follows. A page past the end has empty results but still the full
    // count.
    const std::size_t from = static_cast<std::size_t>(page - 1) * static_cast<std::size_t>(options.page_size);
    json results = json::array();
    for (std::size_t i = from; i < matching.size() && i < from + static_cast<std::size_t>(options.page_size); ++i)
      results.push_back(matching[i]);
    const std::string base = server.URL() + r.path;
    json body{{"count", matching.size()}, {"results", results}, {"next", nullptr}, {"previous", nullptr}};
    if (from + static_cast<std::size_t>(options.page_size) < matching.size())
      body["next"] = base + "?page=" + std::to_string(page + 1);
    if (page > 1) body["previous"] = base + "?page=" + std::to_string(page - 1);
    (void)kind;
    return Reply::JSON(200, body.dump());
  }
};

FakeRotavo::FakeRotavo() : FakeRotavo(Options{}) {}

FakeRotavo::FakeRotavo(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  // The handler keeps a raw pointer to this object, which holds because copying is deleted and so
  // the object cannot move.
  impl_->server.Handle([this](const RecordedRequest& r) { return impl_->Answer(r); });
}

FakeRotavo::~FakeRotavo() = default;

std::string FakeRotavo::URL() const { return impl_->server.URL() + impl_->options.prefix; }
std::string FakeRotavo::Origin() const { return impl_->server.URL(); }

void FakeRotavo::Add(const std::string& kind, nlohmann::json object) {
  std::lock_guard lock(impl_->mu);
  impl_->objects[kind].push_back(std::move(object));
}

std::vector<nlohmann::json> FakeRotavo::Objects(const std::string& kind) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->objects.find(kind);
  return it == impl_->objects.end() ? std::vector<nlohmann::json>{} : it->second;
}

void FakeRotavo::Script(const std::string& path, std::vector<Reply> replies) {
  std::lock_guard lock(impl_->mu);
  // The key is compared with the full request path, so it has to include the prefix, "/api/v1/"
  // and a trailing slash if the client sends one. Repeated calls append to the queue.
  auto& q = impl_->scripts[path];
  for (auto& r : replies) q.push_back(std::move(r));
}

void FakeRotavo::Handle(Handler handler) { impl_->server.Handle(std::move(handler)); }

std::vector<RecordedRequest> FakeRotavo::Requests() const { return impl_->server.Requests(); }
void FakeRotavo::ClearRequests() { impl_->server.ClearRequests(); }

}  // namespace fakes
