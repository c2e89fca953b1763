#include "smapi/smapi.h"

#include <fmt/format.h>

#include <vector>

#include <nlohmann/json.hpp>

#include "common/catalogue.h"
#include "core/text.h"
#include "http/http.h"
#include "orvcom/core.h"

namespace smapi {
namespace {

core::Error httpError(const transport::Response& r, std::string action) {
  HTTPError e;
  e.Code = r.status;
  e.Status = orvcom::StatusLine(r.status);
  e.Action = std::move(action);
  auto body = nlohmann::json::parse(r.body, nullptr, false);
  if (body.is_object()) {
    if (auto it = body.find("msg"); it != body.end() && it->is_string()) e.Msg = it->get<std::string>();
    if (auto it = body.find("err"); it != body.end() && it->is_string()) e.Err = it->get<std::string>();
  } else {
    e.Msg = "cannot decode response";
    e.Err = r.body.empty() ? "unexpected end of JSON input" : "invalid character in JSON input";
  }
  core::Error err(e.Error());
  err.SetHTTP(r.status, r.body);
  return err;
}

}  // namespace

std::string HTTPError::Error() const {
  if (!Msg.empty() || !Err.empty())
    return fmt::format("{}: status=\"{}\", msg=\"{}\", err=\"{}\"", Action, Status, Msg, Err);
  return fmt::format("{}: status=\"{}\"", Action, Status);
}

Client::Client(std::string baseURL, std::string accessToken, std::shared_ptr<transport::RoundTripper> http)
    : baseURL_(std::move(baseURL)), accessToken_(std::move(accessToken)), http_(std::move(http)) {}

std::shared_ptr<Client> NewClient(const std::string& baseURL, const std::string& accessToken,
                                  std::shared_ptr<transport::RoundTripper> http) {
  auto u = common::ParsedURL::Parse(baseURL + "/api/v1");
  if (!u || u->scheme.empty() || u->host.empty()) return nullptr;
  u->path = core::CleanPath(u->path);
  if (!http) http = transport::DefaultClient();
  return std::make_shared<Client>(u->String(), accessToken, std::move(http));
}

core::Result<RegistrationInstallResponse> Client::Install(const core::Context& ctx, int64_t stackID,
                                                          int64_t metricsInstanceID, int64_t logsInstanceID,
                                                          const std::string& publisherToken) {
  transport::Request req;
  req.method = "POST";
  req.url = baseURL_ + "/register/install";
  req.headers.Set("Content-Type", "application/json; charset=utf-8");
  req.headers.Set("Authorization", "Bearer " + publisherToken);
  req.body = nlohmann::json{{"stackId", stackID}, {"metricsInstanceId", metricsInstanceID},
                            {"logsInstanceId", logsInstanceID}}
                 .dump();
  auto resp = http_->RoundTrip(ctx, req);
  if (!resp) return std::unexpected(resp.error().Wrap("sending install request"));
  if (resp->status != 200) return std::unexpected(httpError(*resp, "registration install request"));
  auto body = orvcom::detail::Parse(resp->body, "answer");
  if (!body || !body->is_object())
    return core::Failf("registration install request, decoding response: {}",
                       body ? "not a JSON object" : body.error().message());
  RegistrationInstallResponse out;
  if (auto it = body->find("accessToken"); it != body->end() && it->is_string()) out.AccessToken = *it;
  accessToken_ = out.AccessToken;
  return out;
}

// A call of the client's own token: (answer) or the sending failure wrapped with `sending`.
core::Result<transport::Response> Client::withToken(const core::Context& ctx, const char* method, const char* path,
                                                    const char* sending, const char* action) {
  if (accessToken_.empty()) return core::Failf("authorization token required");
  transport::Request req;
  req.method = method;
  req.url = baseURL_ + path;
  req.headers.Set("Content-Type", "application/json; charset=utf-8");
  req.headers.Set("Authorization", "Bearer " + accessToken_);
  auto resp = http_->RoundTrip(ctx, req);
  if (!resp) return std::unexpected(resp.error().Wrap(sending));
  if (resp->status != 200) return std::unexpected(httpError(*resp, action));
  return resp;
}

core::Status Client::ValidateToken(const core::Context& ctx) {
  auto resp = withToken(ctx, "POST", "/token/validate", "validating token", "token validate request");
  if (!resp) return core::Fail(resp.error());
  auto body = orvcom::detail::Parse(resp->body, "answer");
  if (!body || !body->is_object())
    return core::Failf("token validate request, decoding response: {}",
                       body ? "not a JSON object" : body.error().message());
  if (!body->value("isValid", false)) return core::Failf("unexpected response");
  return {};
}

core::Status Client::DeleteToken(const core::Context& ctx) {
  auto resp = withToken(ctx, "DELETE", "/token/delete", "deleting token", "token delete request");
  if (!resp) return core::Fail(resp.error());
  accessToken_.clear();
  return {};
}

}  // namespace smapi
