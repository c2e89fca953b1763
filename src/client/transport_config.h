// Configuration of one Orvane server API root client.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace transport {
struct TLSConfig;
class RoundTripper;
}  // namespace transport

namespace client {

// User information for basic authentication.
struct UserInfo {
  std::string username;
  std::optional<std::string> password;  // none: sent as an empty password
};

struct TransportConfig {
  std::string Host;                   // host[:port]
  std::string BasePath;               // "/api"
  std::vector<std::string> Schemes;   // "http", "https"
  std::string APIKey;                 // bearer token; empty: none
  std::shared_ptr<const UserInfo> BasicAuth;  // none: no basic authentication
  int64_t OrgID = 0;                  // 0: no organisation header
  std::shared_ptr<const transport::TLSConfig> TLSConfig;  // none: platform defaults
  int NumRetries = 0;
  std::chrono::milliseconds RetryTimeout{0};  // 0: doubling waits
  std::vector<std::string> RetryStatusCodes;  // empty: "429" and "5xx"
  std::map<std::string, std::string> HTTPHeaders;
  bool Debug = false;
  // Sends every request in place of the retrying transport.
  std::shared_ptr<transport::RoundTripper> Client;

  TransportConfig& WithHost(std::string host) {
    Host = std::move(host);
    return *this;
  }
  TransportConfig& WithBasePath(std::string base_path) {
    BasePath = std::move(base_path);
    return *this;
  }
  TransportConfig& WithSchemes(std::vector<std::string> schemes) {
    Schemes = std::move(schemes);
    return *this;
  }
};

// Host "localhost", base path "/api", schemes "http" and "https".
std::shared_ptr<TransportConfig> DefaultTransportConfig();

}  // namespace client
