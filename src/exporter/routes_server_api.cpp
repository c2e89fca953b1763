/*
 * Implements the exporter's server interface as JSON calls over HTTP. The factory turns the
 * provider settings into a base URL and an authorization header value, which the object keeps for
 * its lifetime. Each operation builds a path and hands it to one shared call routine, which sends
 * the request and turns transport failures, statuses outside 2xx and unreadable answers into
 * errors. Small helpers then shape the parsed value into a list, a single value or a bare status.
 */
#include "exporter/routes_server_api.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/runtime.h"
#include "core/context.h"
#include "http/http.h"
#include "sarkle/orvane/config.h"

namespace plugin {
namespace {

using sarkle::Value;

class HTTPServerAPI final : public sarkle::orvane::ServerAPI {
 public:
  HTTPServerAPI(std::string base, std::string authorization)
      : base_(std::move(base)), authorization_(std::move(authorization)), http_(transport::DefaultClient()) {}

  core::Result<std::vector<Value>> Search(const core::Context& ctx, std::string_view type, std::int64_t limit,
                                          std::int64_t page) override {
    return list(call(ctx, "GET", fmt::format("/search?type={}&limit={}&page={}", type, limit, page)));
  }
  core::Result<Value> GetDashboardByUID(const core::Context& ctx, const std::string& uid) override {
    return call(ctx, "GET", "/dashboards/uid/" + esc(uid));
  }
  core::Status PostDashboard(const core::Context& ctx, const Value& command) override {
    return done(call(ctx, "POST", "/dashboards/db", command));
  }
  core::Result<Value> GetFolderByUID(const core::Context& ctx, const std::string& uid) override {
    return call(ctx, "GET", "/folders/" + esc(uid));
  }
  core::Result<Value> GetFolderByID(const core::Context& ctx, std::int64_t id) override {
    return call(ctx, "GET", fmt::format("/folders/id/{}", id));
  }
  core::Status CreateFolder(const core::Context& ctx, const Value& command) override {
    return done(call(ctx, "POST", "/folders", command));
  }
  core::Status UpdateFolder(const core::Context& ctx, const std::string& uid, const Value& command) override {
    return done(call(ctx, "PUT", "/folders/" + esc(uid), command));
  }
  core::Result<std::vector<Value>> GetDataSources(const core::Context& ctx) override {
    return list(call(ctx, "GET", "/datasources"));
  }
  core::Result<Value> GetDataSourceByUID(const core::Context& ctx, const std::string& uid) override {
    return call(ctx, "GET", "/datasources/uid/" + esc(uid));
  }
  core::Result<Value> GetDataSourceByName(const core::Context& ctx, const std::string& name) override {
    return call(ctx, "GET", "/datasources/name/" + esc(name));
  }
  core::Status AddDataSource(const core::Context& ctx, const Value& command) override {
    return done(call(ctx, "POST", "/datasources", command));
  }
  core::Status UpdateDataSourceByID(const core::Context& ctx, const std::string& id, const Value& command) override {
    return done(call(ctx, "PUT", "/datasources/" + esc(id), command));
  }
  core::Result<Value> GetLibraryElementByUID(const core::Context& ctx, const std::string& uid) override {
    auto v = call(ctx, "GET", "/library-elements/" + esc(uid));
    if (!v) return v;
    // The element is wrapped in "result"; an answer without that key gives an empty object, not an
    // error.
    return v->is_object() && v->contains("result") ? (*v)["result"] : Value::object();
  }
  core::Result<std::vector<Value>> GetLibraryElements(const core::Context& ctx) override {
    auto v = call(ctx, "GET", "/library-elements");
    if (!v) return core::Fail(v.error());
    // Points into the parsed answer, so the entries are copied out before that answer goes away.
    // Each level is checked before it is indexed, because indexing a value of another type would
    // throw.
    const Value* elements = nullptr;
    if (v->is_object() && v->contains("result") && (*v)["result"].is_object() && (*v)["result"].contains("elements"))
      elements = &(*v)["result"]["elements"];
    if (!elements || !elements->is_array()) return std::vector<Value>{};
    return std::vector<Value>(elements->begin(), elements->end());
  }
  core::Status CreateLibraryElement(const core::Context& ctx, const Value& command) override {
    return done(call(ctx, "POST", "/library-elements", command));
  }
  core::Status UpdateLibraryElement(const core::Context& ctx, const std::string& uid, const Value& command) override {
    return done(call(ctx, "PATCH", "/library-elements/" + esc(uid), command));
  }

 private:
  static std::string esc(std::string_view s) { return client::EscapePathSegment(s); }

  // Passes an error on, but treats any answer that is not an array as an empty list, including the
  // null that call gives for an empty body.
  static core::Result<std::vector<Value>> list(core::Result<Value> v) {
    if (!v) return core::Fail(v.error());
    if (!v->is_array()) return std::vector<Value>{};
    return std::vector<Value>(v->begin(), v->end());
  }
  // Drops the answer's content. The call still fails if a successful status comes with a body that
  // is not JSON.
  static core::Status done(core::Result<Value> v) {
    if (!v) return core::Fail(v.error());
    return core::Ok();
  }

  // Sends one request and parses its answer. The path must begin with a slash, as the base has
  // none at its end. An absent body sends no content type, whereas a JSON null passed as the body
  // would be sent as "null".
  core::Result<Value> call(const core::Context& ctx, const char* method, const std::string& path,
                           const std::optional<Value>& body = std::nullopt) {
    transport::Request req;
    req.method = method;
    req.url = base_ + path;
    req.headers.Set("Accept", "application/json");
    if (!authorization_.empty()) req.headers.Set("Authorization", authorization_);
    if (body) {
      req.headers.Set("Content-Type", "application/json");
      req.body = body->dump();
    }
    auto resp = http_->RoundTrip(ctx, req);
    if (!resp) return core::Fail(resp.error());
    if (resp->status < 200 || resp->status > 299) {
      // The message holds the path without the base URL: a 404 for folder "abc" with the body
      // "gone" reads "[GET /folders/abc][404] gone". Status and body are also attached to the
      // error, so callers need not parse the text.
      core::Error e(fmt::format("[{} {}][{}] {}", method, path, resp->status, resp->body));
      e.SetHTTP(resp->status, resp->body);
      return core::Fail(std::move(e));
    }
    // A success without content, such as a 204, gives a JSON null.
    if (resp->body.empty()) return Value();
    // Exceptions are switched off, so bad input comes back as a discarded value and is tested
    // below.
    Value v = Value::parse(resp->body, nullptr, false);
    if (v.is_discarded()) return core::Failf("[{} {}] the answer is not JSON", method, path);
    return v;
  }

  std::string base_;
  std::string authorization_;
  std::shared_ptr<transport::HTTPClient> http_;
};

}  // namespace

sarkle::orvane::ServerAPIFactory NewServerAPIFactory() {
  return [](const sarkle::OrvaneConfig& cfg) -> core::Result<std::shared_ptr<sarkle::orvane::ServerAPI>> {
    auto addr = sarkle::orvane::ParseServerURL(cfg.URL);
    if (!addr) return core::Fail(addr.error());
    std::string base = addr->Scheme + "://" + addr->Host;
    if (!addr->BasePath.starts_with('/')) base += '/';
    base += addr->BasePath;
    while (base.ends_with('/')) base.pop_back();
    std::string authorization;
    // A user name selects basic authentication even when the token is empty. With neither set the
    // value stays empty and call sends no Authorization header.
    if (!cfg.User.empty()) authorization = "Basic " + transport::Base64Encode(cfg.User + ":" + cfg.Token);
    else if (!cfg.Token.empty()) authorization = "Bearer " + cfg.Token;
    return std::make_shared<HTTPServerAPI>(std::move(base), std::move(authorization));
  };
}

}  // namespace plugin
