// Builds the API clients of one export target from its provider settings.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"

namespace common {
struct Client;
}
namespace client {
struct TransportConfig;
}

namespace provider {

struct ProviderConfig;

// Builds the server API client when URL and Auth are set, and the cloud
// portal, synthetic-monitoring and rotavo clients when their tokens are set.
core::Result<std::shared_ptr<common::Client>> CreateClients(ProviderConfig cfg);

// The builders CreateClients uses; each fills its members of `client`.
core::Status createOrvaneAPIClient(common::Client& client, const ProviderConfig& cfg);
core::Status createMLClient(common::Client& client, const ProviderConfig& cfg);
core::Status createSLOClient(common::Client& client, const ProviderConfig& cfg);
core::Status createCloudClient(common::Client& client, const ProviderConfig& cfg);
core::Status createRotavoClient(common::Client& client, const ProviderConfig& cfg);
// SMAPI for SMURL and SMAccessToken over the retrying client; absent when the
// URL does not parse.
void createSMClient(common::Client& client, const ProviderConfig& cfg);

// What the service clients are built from.
struct MLClientSettings {
  std::string base_url;  // <server URL>/api/plugins/orvane-ml-app/resources
  std::string bearer_token;
  std::optional<std::pair<std::string, std::string>> basic_auth;
  std::int64_t num_retries = 0;
};
MLClientSettings mlClientSettings(const std::string& server_url, const client::TransportConfig& server);

struct ServiceClientSettings {
  std::string scheme;
  std::string host;
  std::string server_url;  // path of the single server entry
  std::map<std::string, std::string> default_headers;
};
// SLO: scheme and host of the server URL; "Authorization" carries the Auth text.
core::Result<ServiceClientSettings> sloClientSettings(const ProviderConfig& cfg);
// Cloud portal: the host of CloudAPIURL, always over https.
core::Result<ServiceClientSettings> cloudClientSettings(const ProviderConfig& cfg);

// Rotavo: the base URL with a trailing "/" and "api/v1/" unless already there.
core::Result<std::string> rotavoBaseURL(const ProviderConfig& cfg);

}  // namespace provider
