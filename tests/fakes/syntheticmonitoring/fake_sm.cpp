/*
 * Imitates a monitoring service with one tenant, whose checks, probes and current access token
 * live in memory. The constructor registers Impl::Serve with the FakeOrvane server; Serve tries
 * scripted replies, then registration, then the token check, then the token and tenant operations,
 * and passes check and probe paths to Objects. Tests fill and read the same state through the
 * public methods, which take the same mutex as Serve.
 */
#include "fakes/syntheticmonitoring/fake_sm.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "http/http.h"

namespace fakes {
namespace {

using json = nlohmann::json;

// Has no trailing slash, so the rest of a path keeps its leading one: "/api/v1/check/list" becomes
// "/check/list".
constexpr std::string_view kRoot = "/api/v1";

// Accepts a string only if all of it is a decimal number in range: "12" gives 12, while "", "12a"
// and a value too large for int64_t give nullopt.
std::optional<int64_t> Number(std::string_view s) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

Reply Answer(const json& body) { return Reply::JSON(200, body.dump()); }

}  // namespace

struct FakeSM::Impl {
  Options options;
  FakeOrvane server;
  mutable std::mutex mu;
  std::string token;
  std::vector<json> checks, probes;
  json tenant;
  std::map<std::string, std::deque<Reply>> scripts;
  int64_t next_id = 1;
  int tokens_made = 0;

  // Fills in a missing id and tenantId in place and keeps next_id above each integer id it sees:
  // after an object with id 7 the next free id is at least 8, and a lower id changes nothing. The
  // caller must hold the mutex.
  json& Stamp(json& obj) {
    if (!obj.contains("id")) obj["id"] = next_id;
    if (obj["id"].is_number_integer()) next_id = std::max(next_id, obj["id"].get<int64_t>() + 1);
    if (!obj.contains("tenantId")) obj["tenantId"] = options.tenant_id;
    return obj;
  }

  // One counter numbers the tokens of both kinds, so "sm-1" can be followed by "probe-2" and no
  // value comes twice.
  std::string NewToken(std::string_view kind) { return std::string(kind) + "-" + std::to_string(++tokens_made); }

  static std::vector<json>::iterator Find(std::vector<json>& list, int64_t id) {
    return std::find_if(list.begin(), list.end(), [&](const json& o) { return o.value("id", int64_t{0}) == id; });
  }

  std::optional<Reply> Serve(const RecordedRequest& r) {
    // Held for the whole request, so Objects, Stamp and NewToken run under it and must not lock
    // again.
    std::lock_guard lock(mu);
    if (auto it = scripts.find(r.path); it != scripts.end() && !it->second.empty()) {
      Reply reply = std::move(it->second.front());
      it->second.pop_front();
      return reply;
    }
    if (!r.path.starts_with(kRoot)) return Error(404, "not found", "no such path");
    const std::string path = r.path.substr(kRoot.size());
    const std::string bearer = r.Header("Authorization");
    // Comes before the tenant token check because it needs the publisher token instead; a client
    // can therefore register again after its access token was deleted.
    if (path == "/register/install" && r.method == "POST") {
      if (bearer != "Bearer " + options.publisher_token) return Error(401, "invalid publisher token", "unauthorized");
      json req = json::parse(r.body, nullptr, false);
      if (!req.is_object()) return Error(400, "invalid request", "cannot decode body");
      // The new token replaces the current one, which stops working with the next request.
      token = NewToken("sm");
      return Answer({{"accessToken", token},
                     {"tenantInfo",
                      {{"id", options.tenant_id},
                       {"metricInstance", {{"id", req.value("metricsInstanceId", 0)}, {"type", "prometheus"}}},
                       {"logInstance", {{"id", req.value("logsInstanceId", 0)}, {"type", "logs"}}}}}});
    }
    // After a deletion the token is empty, and a bare "Bearer " header would equal the expected
    // text; the empty check rejects it.
    if (token.empty() || bearer != "Bearer " + token) return Error(401, "invalid token", "unauthorized");
    if (path == "/token/create" && r.method == "POST")
      return Answer({{"msg", "token created"}, {"accessToken", NewToken("sm")}});
    if (path == "/token/delete" && r.method == "DELETE") {
      token.clear();
      return Answer({{"msg", "token deleted"}});
    }
    if (path == "/token/refresh" && r.method == "POST") {
      token = NewToken("sm");
      return Answer({{"msg", "token refreshed"}, {"accessToken", token}});
    }
    if (path == "/token/validate" && r.method == "POST") return Answer({{"msg", "token is valid"}, {"isValid", true}});
    if (path == "/tenant" && r.method == "GET") return Answer(tenant);
    if (path == "/tenant/update" && r.method == "POST") {
      json t = json::parse(r.body, nullptr, false);
      if (!t.is_object()) return Error(400, "invalid request", "cannot decode body");
      // Replaces the tenant as a whole: members not sent are gone, unlike in a merge.
      tenant = t;
      return Answer(tenant);
    }
    for (const char* kind : {"check", "probe"}) {
      const std::string stem = std::string("/") + kind;
      if (!path.starts_with(stem + "/")) continue;
      // The third argument is what follows the kind: "/check/delete/3" passes "delete/3".
      return Objects(r, kind, path.substr(stem.size() + 1), std::string(kind) == "check" ? checks : probes);
    }
    return Error(404, "not found", "no such path");
  }

  Reply Objects(const RecordedRequest& r, std::string_view kind, const std::string& rest, std::vector<json>& list) {
    const bool isProbe = kind == "probe";
    if (rest == "list" && r.method == "GET") return Answer(json(list));
    if ((rest == "add" || rest == "update") && r.method == "POST") {
      json obj = json::parse(r.body, nullptr, false);
      if (!obj.is_object()) return Error(400, "invalid request", "cannot decode body");
      std::string probeToken;
      if (rest == "add") {
        // An id sent by the client is dropped so that Stamp assigns the next free one, and the
        // tenant is forced to the configured one.
        obj.erase("id");
        obj["tenantId"] = options.tenant_id;
        // Stamp changes obj itself and the list gets a copy, so the answer below carries the new
        // id as well.
        list.push_back(Stamp(obj));
        // Made for checks too, which moves the shared counter on, but only a probe's answer shows
        // it.
        probeToken = NewToken("probe");
      } else {
        // The id comes from the body, not the path. The stored object is then replaced entirely by
        // what was sent, without passing through Stamp.
        auto it = Find(list, obj.value("id", int64_t{0}));
        if (it == list.end()) return Error(404, std::string(kind) + " not found", "no such id");
        *it = obj;
        if (r.QueryKeys().contains("reset-token")) probeToken = NewToken("probe");
      }
      if (!isProbe) return Answer(obj);
      json answer{{"probe", obj}};
      // Present after an add or a requested reset; a plain update leaves the member out.
      if (!probeToken.empty()) answer["token"] = transport::Base64Encode(probeToken);
      return Answer(answer);
    }
    if (rest.starts_with("delete/") && r.method == "DELETE") {
      // "delete/" is 7 characters long, so "delete/12" leaves "12". Text that is no number ends in
      // the same 404 as an unknown id, so *id is read below only when it is set.
      auto id = Number(std::string_view(rest).substr(7));
      auto it = id ? Find(list, *id) : list.end();
      if (it == list.end()) return Error(404, std::string(kind) + " not found", "no such id");
      list.erase(it);
      return Answer({{"msg", std::string(kind) + " deleted"}, {isProbe ? "probeId" : "checkId", *id}});
    }
    // A bare number is a lookup by id, for GET only; other methods fall through to the 404 below.
    if (auto id = Number(rest); id && r.method == "GET") {
      auto it = Find(list, *id);
      if (it == list.end()) return Error(404, std::string(kind) + " not found", "no such id");
      return Answer(*it);
    }
    return Error(404, "not found", "no such path");
  }
};

FakeSM::FakeSM() : FakeSM(Options{}) {}

FakeSM::FakeSM(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  // Copied out of the options because registration, refresh and deletion change the current token
  // while the options stay as given.
  impl_->token = impl_->options.token;
  impl_->tenant = {{"id", impl_->options.tenant_id}, {"orgId", 1}, {"status", 0}, {"reason", ""}};
  impl_->server.Handle([this](const RecordedRequest& r) { return impl_->Serve(r); });
}

FakeSM::~FakeSM() = default;

std::string FakeSM::URL() const { return impl_->server.URL(); }

void FakeSM::AddCheck(nlohmann::json check) {
  std::lock_guard lock(impl_->mu);
  impl_->checks.push_back(impl_->Stamp(check));
}

void FakeSM::AddProbe(nlohmann::json probe) {
  std::lock_guard lock(impl_->mu);
  impl_->probes.push_back(impl_->Stamp(probe));
}

void FakeSM::Load(const nlohmann::json& sample) {
  // AddCheck and AddProbe lock for each object, so Load must not hold the mutex itself. A missing
  // list counts as empty.
  for (const auto& c : sample.value("checks", json::array())) AddCheck(c);
  for (const auto& p : sample.value("probes", json::array())) AddProbe(p);
}

std::vector<nlohmann::json> FakeSM::Checks() const {
  std::lock_guard lock(impl_->mu);
  // Returns a copy made under the lock, so later requests do not alter what the test holds.
  return impl_->checks;
}

std::vector<nlohmann::json> FakeSM::Probes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->probes;
}

std::string FakeSM::Token() const {
  std::lock_guard lock(impl_->mu);
  return impl_->token;
}

void FakeSM::Script(const std::string& path, std::vector<Reply> replies) {
  std::lock_guard lock(impl_->mu);
  // The key must be the full path including "/api/v1". Further calls for a path append, and once
  // the queue is empty the store answers again.
  auto& q = impl_->scripts[path];
  for (auto& r : replies) q.push_back(std::move(r));
}

Reply FakeSM::Error(int status, const std::string& msg, const std::string& err) {
  return Reply::JSON(status, json{{"msg", msg}, {"err", err}}.dump());
}

void FakeSM::Handle(Handler handler) { impl_->server.Handle(std::move(handler)); }

std::vector<RecordedRequest> FakeSM::Requests() const { return impl_->server.Requests(); }
void FakeSM::ClearRequests() { impl_->server.ClearRequests(); }

}  // namespace fakes
