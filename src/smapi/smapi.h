// Client of the synthetic-monitoring API: registration and the tenant's token.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace transport {
class RoundTripper;
struct Response;
}

namespace smapi {

// The error of a call answered with a status other than 200.
struct HTTPError {
  int Code = 0;
  std::string Status;  // "404 Not Found"
  std::string Action;  // "token validate request"
  std::string Msg, Err;
  // `action: status="…", msg="…", err="…"`, or `action: status="…"` without message and error.
  std::string Error() const;
};

struct RegistrationInstallResponse {
  std::string AccessToken;
};

class Client {
 public:
  Client(std::string baseURL, std::string accessToken, std::shared_ptr<transport::RoundTripper> http);
  const std::string& BaseURL() const { return baseURL_; }
  const std::string& AccessToken() const { return accessToken_; }

  core::Result<RegistrationInstallResponse> Install(const core::Context& ctx, int64_t stackID,
                                                    int64_t metricsInstanceID, int64_t logsInstanceID,
                                                    const std::string& publisherToken);
  // "unexpected response" when the answer says the token is not valid.
  core::Status ValidateToken(const core::Context& ctx);
  core::Status DeleteToken(const core::Context& ctx);

 private:
  core::Result<transport::Response> withToken(const core::Context& ctx, const char* method, const char* path,
                                              const char* sending, const char* action);
  std::string baseURL_, accessToken_;
  std::shared_ptr<transport::RoundTripper> http_;
};

// The client for "<base>/api/v1" (path cleaned), or null when that is no URL.
std::shared_ptr<Client> NewClient(const std::string& baseURL, const std::string& accessToken,
                                  std::shared_ptr<transport::RoundTripper> http = nullptr);

}  // namespace smapi
