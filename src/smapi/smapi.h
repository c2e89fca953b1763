// Client of the synthetic-monitoring API: stack registration, the tenant's
// token, probes, checks and the tenant, JSON over HTTP under "<base>/api/v1".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace transport {
class RoundTripper;
class Headers;
struct Response;
}  // namespace transport

namespace synthetic_monitoring {
struct Check;
struct Probe;
struct Tenant;
}  // namespace synthetic_monitoring

namespace smapi {

// The error record the service sends with a failure.
struct APIError {
  std::string Msg;    // "msg"
  std::string Error;  // "err"
};

// The error of a call answered with a status other than 200.
struct HTTPError {
  int Code = 0;
  std::string Status;  // "404 Not Found"
  std::string Action;  // "check get request"
  APIError Api;
  // `action: status="…", msg="…", err="…"`, or `action: status="…"` without message and error.
  std::string Error() const;
  // As an error value: Error() as text, the code and the answer body as its HTTP status and payload.
  core::Error ToError(std::string body = {}) const;
};

// "<code> <reason phrase>" from the standard phrase of the code (not the one on
// the wire); a code without one gives "<code> status code <code>".
std::string StatusText(int code);

// True for an error of an answer with status 404 (wrapping keeps the status).
bool IsNotFound(const core::Error& err);

namespace model {

struct RegistrationInstallRequest {
  int64_t StackID = 0;            // "stackId"
  int64_t MetricsInstanceID = 0;  // "metricsInstanceId"
  int64_t LogsInstanceID = 0;     // "logsInstanceId"
  std::string MarshalJSON() const;
};

struct HostedInstance {
  int64_t ID = 0;
  std::string Type, Name, URL;
};

struct TenantDescription {
  int64_t ID = 0;
  HostedInstance MetricInstance;
  HostedInstance LogInstance;
};

struct RegistrationInstallResponse {
  std::string AccessToken;
  std::optional<TenantDescription> TenantInfo;
};

struct TokenCreateResponse {
  std::string Msg, AccessToken;
};
struct TokenDeleteResponse {
  std::string Msg;
};
struct TokenRefreshResponse {
  std::string Msg, AccessToken;
};
struct TokenValidateResponse {
  std::string Msg;
  bool IsValid = false;
};
// With the probe record (smapi/records.h).
struct ProbeAddResponse;
struct ProbeUpdateResponse;

struct ProbeDeleteResponse {
  std::string Msg;
  int64_t ProbeID = 0;
};
struct CheckDeleteResponse {
  std::string Msg;
  int64_t CheckID = 0;
};

}  // namespace model

// The operations of the API, each one row of the client's table.
enum class Op {
  Install,
  CreateToken,
  DeleteToken,
  RefreshToken,
  ValidateToken,
  AddProbe,
  GetProbe,
  ListProbes,
  UpdateProbe,
  ResetProbeToken,
  DeleteProbe,
  AddCheck,
  GetCheck,
  ListChecks,
  UpdateCheck,
  DeleteCheck,
  GetTenant,
  UpdateTenant,
};

struct Operation {
  const char* method;
  const char* path;     // under the base URL; the id follows a path ending in "/"
  const char* action;   // names the call in HTTPError texts and decoding failures
  const char* sending;  // wraps a sending failure
};
const Operation& OperationOf(Op op);

// Reads the first JSON value of an answer body into a target.
using Decoder = std::function<core::Status(std::string_view json)>;
// The JSON text of a request body.
using Encoder = std::function<core::Result<std::string>()>;

class Client {
 public:
  Client(std::string baseURL, std::string accessToken, std::shared_ptr<transport::RoundTripper> http);
  const std::string& BaseURL() const { return baseURL_; }
  const std::string& AccessToken() const { return accessToken_; }

  // Registers a stack with the publisher token; the client keeps the access
  // token of the answer.
  core::Result<model::RegistrationInstallResponse> Install(const core::Context& ctx, int64_t stackID,
                                                           int64_t metricsInstanceID, int64_t logsInstanceID,
                                                           const std::string& publisherToken);
  // A new access token; the client keeps its own.
  core::Result<std::string> CreateToken(const core::Context& ctx);
  // Deletes the client's token and forgets it.
  core::Status DeleteToken(const core::Context& ctx);
  // Replaces the client's token by a new one ("unexpected response" for an empty one).
  core::Status RefreshToken(const core::Context& ctx);
  // "unexpected response" when the answer says the token is not valid.
  core::Status ValidateToken(const core::Context& ctx);

  // The created probe and its token bytes.
  core::Result<model::ProbeAddResponse> AddProbe(const core::Context& ctx, const synthetic_monitoring::Probe& probe);
  core::Result<synthetic_monitoring::Probe> GetProbe(const core::Context& ctx, int64_t id);
  core::Result<std::vector<synthetic_monitoring::Probe>> ListProbes(const core::Context& ctx);
  core::Result<synthetic_monitoring::Probe> UpdateProbe(const core::Context& ctx,
                                                        const synthetic_monitoring::Probe& probe);
  core::Result<model::ProbeUpdateResponse> ResetProbeToken(const core::Context& ctx, const synthetic_monitoring::Probe& probe);
  core::Status DeleteProbe(const core::Context& ctx, int64_t id);

  core::Result<synthetic_monitoring::Check> AddCheck(const core::Context& ctx, const synthetic_monitoring::Check& check);
  core::Result<synthetic_monitoring::Check> GetCheck(const core::Context& ctx, int64_t id);
  core::Result<std::vector<synthetic_monitoring::Check>> ListChecks(const core::Context& ctx);
  core::Result<synthetic_monitoring::Check> UpdateCheck(const core::Context& ctx,
                                                        const synthetic_monitoring::Check& check);
  core::Status DeleteCheck(const core::Context& ctx, int64_t id);

  core::Result<synthetic_monitoring::Tenant> GetTenant(const core::Context& ctx);
  core::Result<synthetic_monitoring::Tenant> UpdateTenant(const core::Context& ctx,
                                                          const synthetic_monitoring::Tenant& tenant);

  // Request helpers. `path` is appended to the base URL; Delete takes a whole URL.
  core::Result<transport::Response> Get(const core::Context& ctx, std::string_view path, bool auth,
                                        const transport::Headers* headers);
  core::Result<transport::Response> Post(const core::Context& ctx, std::string_view path, bool auth,
                                         const transport::Headers* headers, std::optional<std::string> body);
  // The JSON text (or none: an empty body without Content-Type) with "<", ">"
  // and "&" escaped and a line feed after it.
  core::Result<transport::Response> PostJSON(const core::Context& ctx, std::string_view path, bool auth,
                                             std::optional<std::string> json);
  core::Result<transport::Response> Delete(const core::Context& ctx, const std::string& url, bool auth);
  // Sends one request; "sending HTTP request: …" on a transport failure.
  core::Result<transport::Response> Do(const core::Context& ctx, const std::string& url, std::string_view method,
                                       bool auth, const transport::Headers* headers, std::optional<std::string> body);

 private:
  // One operation of the table: token required, body encoded ("cannot encode
  // request"; none: no body), sent, the answer checked and decoded. `id`
  // follows the path.
  core::Status call(const core::Context& ctx, Op op, std::optional<int64_t> id, const Encoder& encode,
                    const Decoder& decode);

  std::string baseURL_, accessToken_;
  std::shared_ptr<transport::RoundTripper> http_;
};

// "authorization token required" when the token is empty.
core::Status requireAuthToken(const std::string& token);
// "Content-Type: application/json; charset=utf-8".
transport::Headers defaultHeaders();
// Status 200: the first JSON value of the body given to the decoder ("<action>,
// decoding response: …" on failure); any other status: the HTTPError.
core::Status ValidateResponse(std::string_view action, const transport::Response& resp, const Decoder& decode);

// The client for "<base>/api/v1" (path cleaned), or null when that is no URL.
// No HTTP client: the shared default one.
std::shared_ptr<Client> NewClient(const std::string& baseURL, const std::string& accessToken,
                                  std::shared_ptr<transport::RoundTripper> http = nullptr);

}  // namespace smapi
