// HTTP connection settings of a data source or app instance, read from their
// JSON and secure settings under fixed keys, and the HTTP client options made
// from them.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "runtime/header.h"
#include "runtime/httpclient.h"
#include "runtime/records.h"

namespace backend {

struct HTTPSettings {
  std::string Access;
  std::string URL;
  bool BasicAuthEnabled = false;
  std::string BasicAuthUser;
  std::string BasicAuthPassword;
  HeaderMap Header;
  std::chrono::nanoseconds Timeout{}, DialTimeout{}, KeepAlive{}, TLSHandshakeTimeout{}, ExpectContinueTimeout{};
  int64_t MaxConnsPerHost = 0, MaxIdleConns = 0, MaxIdleConnsPerHost = 0;
  std::chrono::nanoseconds IdleConnTimeout{};
  bool TLSClientAuth = false, TLSAuthWithCACert = false, TLSSkipVerify = false;
  std::string TLSServerName;
  std::string TLSCACert, TLSClientCert, TLSClientKey;
  bool SigV4Auth = false;
  std::string SigV4Region, SigV4AssumeRoleARN, SigV4AuthType, SigV4ExternalID, SigV4Profile;
  std::string SigV4AccessKey, SigV4SecretKey;
  std::shared_ptr<const nlohmann::json> JSONData;        // the decoded JSON object
  std::shared_ptr<const StringMap> SecureJSONData;       // as passed in, may be null

  httpclient::Options HTTPClientOptions() const;
};

// Reads the settings; no JSON (nullopt) counts as an empty object. A key of
// a text or truth-value row holding another JSON type fails naming the key;
// numeric keys of another type read as zero.
core::Result<HTTPSettings> parseHTTPSettings(std::optional<std::string_view> json,
                                             std::shared_ptr<const StringMap> secure);

// The client options of app instance settings, with "orvaneData" and
// "orvaneSecureData" as custom options.
core::Result<httpclient::Options> HTTPClientOptions(const core::Context& ctx, const AppInstanceSettings& s);
// The client options of data-source settings: their basic authentication,
// labels, custom options and, from the context's host configuration, the
// secure proxy options.
core::Result<httpclient::Options> HTTPClientOptions(const core::Context& ctx, const DataSourceInstanceSettings& s);

}  // namespace backend
