/*
 * Sends the operations of the synthetic-monitoring API and turns answers into records or errors.
 * Most operations run through Client::call, which looks up a table row, encodes the body, sends
 * through Do and hands the answer to ValidateResponse with a decoder. Install goes its own way
 * because it authenticates with a different token. The access token is the client's changing
 * state: Install and RefreshToken set it, DeleteToken clears it, and call refuses to send without
 * it. No lock guards it, so calls that change it must not overlap with others on the same client.
 */
#include "smapi/smapi.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/catalogue.h"
#include "core/text.h"
#include "http/http.h"
#include "smapi/json_read.h"

namespace smapi {
namespace {

using json = nlohmann::json;

// Rows are found by the numeric value of Op, so their order must follow the enum exactly. Example:
// Op::GetProbe is 6 and picks the seventh row, "/probe/". A new operation needs its enum entry and
// row at the same position, and the array size raised.
constexpr std::array<Operation, 18> kOperations{{
    {"POST", "/register/install", "registration install request", "sending install request"},
    {"POST", "/token/create", "token create request", "creating token"},
    {"DELETE", "/token/delete", "token delete request", "deleting token"},
    {"POST", "/token/refresh", "token refresh request", "refreshing token"},
    {"POST", "/token/validate", "token validate request", "validating token"},
    {"POST", "/probe/add", "probe add request", "adding probe"},
    {"GET", "/probe/", "probe get request", "sending probe get request"},
    {"GET", "/probe/list", "probe list request", "sending probe list request"},
    {"POST", "/probe/update", "probe update request", "sending probe update request"},
    {"POST", "/probe/update?reset-token", "probe update request", "sending probe update request"},
    {"DELETE", "/probe/delete/", "probe delete request", "sending probe delete request"},
    {"POST", "/check/add", "check add request", "sending check add request"},
    {"GET", "/check/", "check get request", "sending check get request"},
    {"GET", "/check/list", "check list request", "sending check list request"},
    {"POST", "/check/update", "check update request", "sending check update request"},
    {"DELETE", "/check/delete/", "check delete request", "sending check delete request"},
    {"GET", "/tenant", "get tenant request", "sending get tenant request"},
    {"POST", "/tenant/update", "tenant update request", "sending tenant update request"},
}};

// "<", ">" and "&" only occur inside strings of a JSON text, so escaping them
// in the text escapes them in the strings.
std::string escapeHTML(std::string_view text) {
  std::string out;
  // The extra byte leaves room for the line feed that PostJSON appends when nothing had to be
  // escaped.
  out.reserve(text.size() + 1);
  for (char c : text) {
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out += c;
  }
  return out;
}

}  // namespace

const Operation& OperationOf(Op op) { return kOperations[static_cast<size_t>(op)]; }

// 404 gives "404 Not Found"; 599, which has no standard phrase, gives "599 status code 599".
std::string StatusText(int code) {
  std::string_view phrase = transport::StatusText(code);
  if (!phrase.empty()) return fmt::format("{} {}", code, phrase);
  return fmt::format("{} status code {}", code, code);
}

std::string HTTPError::Error() const {
  // One filled part is enough for the long form, in which the other shows as empty quotes.
  if (!Api.Msg.empty() || !Api.Error.empty())
    return fmt::format("{}: status=\"{}\", msg=\"{}\", err=\"{}\"", Action, Status, Api.Msg, Api.Error);
  return fmt::format("{}: status=\"{}\"", Action, Status);
}

// The status code is stored beside the text, and that stored value is what IsNotFound compares, so
// callers need not search the message.
core::Error HTTPError::ToError(std::string body) const {
  core::Error err(Error());
  err.SetHTTP(Code, std::move(body));
  return err;
}

bool IsNotFound(const core::Error& err) { return err.status() == 404; }

// ---- model records

std::string model::RegistrationInstallRequest::MarshalJSON() const {
  // Doubled braces are literal braces for fmt. Values 1, 2 and 3 give
  // {"stackId":1,"metricsInstanceId":2,"logsInstanceId":3}. The fields are all integers, so no
  // string escaping is needed.
  return fmt::format(R"({{"stackId":{},"metricsInstanceId":{},"logsInstanceId":{}}})", StackID, MetricsInstanceID,
                     LogsInstanceID);
}

namespace {

core::Status readHosted(const json& j, model::HostedInstance& out) {
  return detail::ReadObject(j, "HostedInstance",
                            {{"id", detail::Int(out.ID)},
                             {"type", detail::Text(out.Type)},
                             {"name", detail::Text(out.Name)},
                             {"url", detail::Text(out.URL)}});
}

// Nested instances go through readHosted, so an error deep inside carries the key path of each
// level. A missing or null instance keeps its defaults.
core::Status readTenantDescription(const json& j, model::TenantDescription& out) {
  return detail::ReadObject(j, "TenantDescription",
                            {{"id", detail::Int(out.ID)},
                             {"metricInstance", [&](const json& v) { return readHosted(v, out.MetricInstance); }},
                             {"logInstance", [&](const json& v) { return readHosted(v, out.LogInstance); }}});
}

}  // namespace

// ---- requests

core::Status requireAuthToken(const std::string& token) {
  if (token.empty()) return core::Failf("authorization token required");
  return core::Ok();
}

transport::Headers defaultHeaders() {
  transport::Headers h;
  h.Set("Content-Type", "application/json; charset=utf-8");
  return h;
}

// Only 200 counts as success; a 201 or 204 takes the error path too.
core::Status ValidateResponse(std::string_view action, const transport::Response& resp, const Decoder& decode) {
  if (resp.status == 200) {
    // The first value is parsed and written out again, so the decoder sees exactly one JSON value
    // and text after it is dropped. A 200 with an empty body fails here with "unexpected end of
    // JSON input".
    auto first = detail::FirstValue(resp.body);
    core::Status st = first ? decode(*first) : core::Status(core::Fail(first.error()));
    if (!st) return core::Fail(st.error().Wrap(fmt::format("{}, decoding response", action)));
    return core::Ok();
  }
  HTTPError e;
  e.Code = resp.status;
  e.Status = StatusText(resp.status);
  e.Action = std::string(action);
  // The error body may not be JSON, for instance an HTML page from a proxy. The parse failure then
  // does not replace the HTTP error but is reported inside it.
  auto first = detail::FirstJSON(resp.body);
  core::Status st = first ? detail::ReadObject(*first, "APIError",
                                               {{"msg", detail::Text(e.Api.Msg)}, {"err", detail::Text(e.Api.Error)}})
                          : core::Status(core::Fail(first.error()));
  if (!st) {
    // Overwrites both parts, as Msg may already have been read before "err" failed.
    e.Api.Msg = "cannot decode response";
    e.Api.Error = st.error().message();
  }
  // The untouched body goes along as payload, so callers can still inspect what could not be
  // decoded.
  return core::Fail(e.ToError(resp.body));
}

Client::Client(std::string baseURL, std::string accessToken, std::shared_ptr<transport::RoundTripper> http)
    : baseURL_(std::move(baseURL)), accessToken_(std::move(accessToken)), http_(std::move(http)) {}

std::shared_ptr<Client> NewClient(const std::string& baseURL, const std::string& accessToken,
                                  std::shared_ptr<transport::RoundTripper> http) {
  // The suffix is added before parsing. A base ending in "/" gives a path with "//api/v1", which
  // the cleaning below reduces to one slash.
  auto u = common::ParsedURL::Parse(baseURL + "/api/v1");
  // Text without a scheme or host, such as a bare path, gives a null client, so callers have to
  // check the result.
  if (!u || u->scheme.empty() || u->host.empty()) return nullptr;
  u->path = core::CleanPath(u->path);
  if (!http) http = transport::DefaultClient();
  return std::make_shared<Client>(u->String(), accessToken, std::move(http));
}

core::Result<transport::Response> Client::Do(const core::Context& ctx, const std::string& url, std::string_view method,
                                             bool auth, const transport::Headers* headers,
                                             std::optional<std::string> body) {
  transport::Request req;
  req.method = std::string(method);
  req.url = url;
  if (headers) req.headers = *headers;
  // Set after the headers are copied; the other way round, the assignment would drop the token.
  // With auth on, the client's token also takes the place of an Authorization header passed in.
  if (auth) req.headers.Set("Authorization", "Bearer " + accessToken_);
  req.body = std::move(body);
  auto resp = http_->RoundTrip(ctx, req);
  if (!resp) return core::Fail(resp.error().Wrap("sending HTTP request"));
  return resp;
}

core::Result<transport::Response> Client::Get(const core::Context& ctx, std::string_view path, bool auth,
                                              const transport::Headers* headers) {
  return Do(ctx, baseURL_ + std::string(path), "GET", auth, headers, std::nullopt);
}

core::Result<transport::Response> Client::Post(const core::Context& ctx, std::string_view path, bool auth,
                                               const transport::Headers* headers, std::optional<std::string> body) {
  return Do(ctx, baseURL_ + std::string(path), "POST", auth, headers, std::move(body));
}

core::Result<transport::Response> Client::PostJSON(const core::Context& ctx, std::string_view path, bool auth,
                                                   std::optional<std::string> json) {
  // Without JSON the body is an empty string, not an absent body, and no Content-Type is set.
  if (!json) return Post(ctx, path, auth, nullptr, std::string());
  const transport::Headers headers = defaultHeaders();
  return Post(ctx, path, auth, &headers, escapeHTML(*json) + "\n");
}

// Unlike Get and Post, the base URL is not added here, so call joins it to the path itself.
core::Result<transport::Response> Client::Delete(const core::Context& ctx, const std::string& url, bool auth) {
  return Do(ctx, url, "DELETE", auth, nullptr, std::nullopt);
}

// Encodes before sending, so a record that cannot be encoded causes no request. Failures up to the
// transport are wrapped with the row's sending text, failures in the answer with its action text.
core::Status Client::call(const core::Context& ctx, Op op, std::optional<int64_t> id, const Encoder& encode,
                          const Decoder& decode) {
  const Operation& o = OperationOf(op);
  // Checked before any work, so a client without a token fails locally instead of sending an empty
  // bearer value.
  if (auto st = requireAuthToken(accessToken_); !st) return st;
  std::optional<std::string> json;
  if (encode) {
    auto text = encode();
    if (!text) return core::Fail(core::Error("cannot encode request").SetCause(text.error()).Wrap(o.sending));
    json = std::move(*text);
  }
  std::string path = o.path;
  // Rows that take an id end in "/", so the digits complete the path: "/check/delete/" with 5
  // becomes "/check/delete/5".
  if (id) path += std::to_string(*id);
  const std::string_view method = o.method;
  core::Result<transport::Response> resp;
  // Only the POST branch passes the encoded text on; an encoder given for a GET or DELETE row
  // would run without its result being sent.
  if (method == "GET") resp = Get(ctx, path, true, nullptr);
  else if (method == "DELETE") resp = Delete(ctx, baseURL_ + path, true);
  else resp = PostJSON(ctx, path, true, std::move(json));
  if (!resp) return core::Fail(resp.error().Wrap(o.sending));
  return ValidateResponse(o.action, *resp, decode);
}

core::Result<model::RegistrationInstallResponse> Client::Install(const core::Context& ctx, int64_t stackID,
                                                                 int64_t metricsInstanceID, int64_t logsInstanceID,
                                                                 const std::string& publisherToken) {
  const Operation& o = OperationOf(Op::Install);
  model::RegistrationInstallRequest body{stackID, metricsInstanceID, logsInstanceID};
  transport::Headers headers = defaultHeaders();
  headers.Set("Authorization", "Bearer " + publisherToken);
  // auth is false so that Do leaves the publisher token in the headers alone; true would replace
  // it with the client's own token. This also lets a client with no access token yet register.
  auto resp = Do(ctx, baseURL_ + o.path, o.method, false, &headers, body.MarshalJSON());
  if (!resp) return core::Fail(resp.error().Wrap(o.sending));
  model::RegistrationInstallResponse out;
  auto st = ValidateResponse(o.action, *resp, [&](std::string_view text) {
    return detail::ReadObjectText(text, "RegistrationInstallResponse",
                                  {{"accessToken", detail::Text(out.AccessToken)},
                                   {"tenantInfo", [&](const nlohmann::json& v) -> core::Status {
                                      if (v.is_null()) return core::Ok();
                                      // The optional is filled only when the key is present with a
                                      // value, so an empty TenantInfo means the answer had none.
                                      return readTenantDescription(v, out.TenantInfo.emplace());
                                    }}});
  });
  if (!st) return core::Fail(st.error());
  // Reached only after the whole answer has decoded, so a failed registration keeps the earlier
  // token.
  accessToken_ = out.AccessToken;
  return out;
}

// No encoder is given, so this posts an empty body; the client's current token authorizes the
// creation of the new one.
core::Result<std::string> Client::CreateToken(const core::Context& ctx) {
  model::TokenCreateResponse out;
  auto st = call(ctx, Op::CreateToken, std::nullopt, nullptr, [&](std::string_view text) {
    return detail::ReadObjectText(text, "TokenCreateResponse",
                                  {{"msg", detail::Text(out.Msg)}, {"accessToken", detail::Text(out.AccessToken)}});
  });
  if (!st) return core::Fail(st.error());
  return out.AccessToken;
}

core::Status Client::DeleteToken(const core::Context& ctx) {
  model::TokenDeleteResponse out;
  auto st = call(ctx, Op::DeleteToken, std::nullopt, nullptr, [&](std::string_view text) {
    return detail::ReadObjectText(text, "TokenDeleteResponse", {{"msg", detail::Text(out.Msg)}});
  });
  if (!st) return st;
  // Cleared only after the service has confirmed, so a failed deletion can be retried. Afterwards
  // every operation that uses call fails with "authorization token required", RefreshToken
  // included, until Install stores a new token.
  accessToken_.clear();
  return core::Ok();
}

core::Status Client::RefreshToken(const core::Context& ctx) {
  model::TokenRefreshResponse out;
  auto st = call(ctx, Op::RefreshToken, std::nullopt, nullptr, [&](std::string_view text) {
    return detail::ReadObjectText(text, "TokenRefreshResponse",
                                  {{"msg", detail::Text(out.Msg)}, {"accessToken", detail::Text(out.AccessToken)}});
  });
  if (!st) return st;
  // Tested before the assignment, so an answer without a token leaves the old one in place.
  if (out.AccessToken.empty()) return core::Failf("unexpected response");
  accessToken_ = out.AccessToken;
  return core::Ok();
}

core::Status Client::ValidateToken(const core::Context& ctx) {
  model::TokenValidateResponse out;
  auto st = call(ctx, Op::ValidateToken, std::nullopt, nullptr, [&](std::string_view text) {
    return detail::ReadObjectText(text, "TokenValidateResponse",
                                  {{"msg", detail::Text(out.Msg)}, {"isValid", detail::Bool(out.IsValid)}});
  });
  if (!st) return st;
  // IsValid starts as false, so an answer that lacks "isValid" or has it as null counts as not
  // valid.
  if (!out.IsValid) return core::Failf("unexpected response");
  return core::Ok();
}

}  // namespace smapi
