#include "smapi/smapi.h"

#include <fmt/format.h>

#include <vector>

#include <nlohmann/json.hpp>

#include "common/catalogue.h"
#include "http/http.h"
#include "orvcom/core.h"

namespace smapi {
namespace {

// "a//b/./c/../d/" -> "/a/b/d"
std::string cleanPath(const std::string& p) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string seg = p.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& s : parts) out += "/" + s;
  return out.empty() ? "/" : out;
}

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
  u->path = cleanPath(u->path);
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

core::Status Client::ValidateToken(const core::Context& ctx) {
  if (accessToken_.empty()) return core::Failf("authorization token required");
  transport::Request req;
  req.method = "POST";
  req.url = baseURL_ + "/token/validate";
  req.headers.Set("Content-Type", "application/json; charset=utf-8");
  req.headers.Set("Authorization", "Bearer " + accessToken_);
  auto resp = http_->RoundTrip(ctx, req);
  if (!resp) return core::Fail(resp.error().Wrap("validating token"));
  if (resp->status != 200) return core::Fail(httpError(*resp, "token validate request"));
  auto body = orvcom::detail::Parse(resp->body, "answer");
  if (!body || !body->is_object())
    return core::Failf("token validate request, decoding response: {}",
                       body ? "not a JSON object" : body.error().message());
  if (!body->value("isValid", false)) return core::Failf("unexpected response");
  return {};
}

core::Status Client::DeleteToken(const core::Context& ctx) {
  if (accessToken_.empty()) return core::Failf("authorization token required");
  transport::Request req;
  req.method = "DELETE";
  req.url = baseURL_ + "/token/delete";
  req.headers.Set("Content-Type", "application/json; charset=utf-8");
  req.headers.Set("Authorization", "Bearer " + accessToken_);
  auto resp = http_->RoundTrip(ctx, req);
  if (!resp) return core::Fail(resp.error().Wrap("deleting token"));
  if (resp->status != 200) return core::Fail(httpError(*resp, "token delete request"));
  accessToken_.clear();
  return {};
}

}  // namespace smapi
