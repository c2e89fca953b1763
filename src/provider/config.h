// Provider settings of one export target and their environment defaults.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "provider/value.h"

namespace provider {

// Implementation settings: the hosted services' public addresses.
inline constexpr std::string_view kDefaultCloudAPIURL = "https://portal.orvane.cloud";
inline constexpr std::string_view kDefaultSMURL = "https://synthetics.orvane.cloud";
inline constexpr std::string_view kDefaultRotavoURL = "https://rotavo.orvane.cloud/api";
// Hosts in this domain are hosted cloud stacks, which only speak https.
inline constexpr std::string_view kHostedCloudDomain = "orvane.cloud";

inline constexpr std::int64_t kDefaultRetries = 3;
// "429", "5xx", "401", in this order.
const std::vector<std::string>& DefaultRetryStatusCodes();

struct ProviderConfig {
  StringValue URL;
  StringValue Auth;
  // Element values may themselves be null or unknown; only texts are valid.
  Value<std::map<std::string, StringValue>> HTTPHeaders;
  Value<std::int64_t> Retries;
  // A set of texts, in the order given.
  Value<std::vector<std::string>> RetryStatusCodes;
  Value<std::int64_t> RetryWait;  // seconds
  StringValue TLSKey;             // PEM text or a file path
  StringValue TLSCert;            // PEM text or a file path
  StringValue CACert;             // PEM text or a file path
  Value<bool> InsecureSkipVerify;
  Value<bool> StoreDashboardSha256;
  StringValue CloudAccessPolicyToken;
  StringValue CloudAPIURL;
  StringValue SMAccessToken;
  StringValue SMURL;
  StringValue RotavoAccessToken;
  StringValue RotavoURL;
  StringValue UserAgent;
  StringValue Version;
};

// Looks an environment variable up; an unset variable reads as empty.
using EnvLookup = std::function<std::string(std::string_view name)>;
// Reads the process environment.
std::string ProcessEnv(std::string_view name);

// Fills the null settings from the environment and the built-in defaults.
core::Status SetDefaults(ProviderConfig& cfg);
core::Status SetDefaults(ProviderConfig& cfg, const EnvLookup& env);

// The credential that an Auth text names.
struct Credentials {
  bool basic = false;  // user and password are set
  std::string user;
  std::string password;
  std::int64_t org_id = 0;
  std::string api_key;  // empty: none
};
Credentials parseAuth(const ProviderConfig& cfg);

// The provider headers followed by the HTTPHeaders entries, which win on equal names.
core::Result<std::map<std::string, std::string>> getHTTPHeadersMap(const ProviderConfig& cfg);

// Settings of the retrying HTTP client the other service clients send with.
struct RetryClientSettings {
  std::int64_t max_retries = 0;
  // Both set to RetryWait seconds when it is positive; otherwise the client's defaults.
  std::optional<std::int64_t> wait_min_seconds;
  std::optional<std::int64_t> wait_max_seconds;
};
RetryClientSettings getRetryClient(const ProviderConfig& cfg);

}  // namespace provider
