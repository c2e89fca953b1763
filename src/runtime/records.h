// The runtime's records of a call: plugin context, settings, requests and results.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "runtime/header.h"

namespace core {
class Context;
}

namespace backend {

using TimePoint = std::chrono::system_clock::time_point;
using StringMap = std::map<std::string, std::string>;

struct User {
  std::string Login, Name, Email, Role;
};

struct AppInstanceSettings {
  std::string JSONData;  // raw JSON, empty when absent
  bool HasJSONData = false;
  std::shared_ptr<const StringMap> DecryptedSecureJSONData;  // null when absent
  TimePoint Updated{};
  std::string APIVersion;
};

struct DataSourceInstanceSettings {
  int64_t ID = 0;
  std::string UID, Type, Name, URL, User, Database;
  bool BasicAuthEnabled = false;
  std::string BasicAuthUser;
  std::string JSONData;
  std::shared_ptr<const StringMap> DecryptedSecureJSONData;
  TimePoint Updated{};
  std::string APIVersion;
};

class UserAgent {
 public:
  // "Orvane/<x.y.z[-suffix]> (<os>; <arch>)"; fails with "invalid user agent format".
  static core::Result<UserAgent> Parse(const std::string& text);
  std::string String() const;
  const std::string& OrvaneVersion() const { return orvane_version_; }
  const std::string& OS() const { return os_; }
  const std::string& Arch() const { return arch_; }

 private:
  std::string orvane_version_, arch_, os_;
};

// Host configuration sent with every call.
class OrvaneCfg {
 public:
  OrvaneCfg() = default;
  explicit OrvaneCfg(std::shared_ptr<const StringMap> config) : config_(std::move(config)) {}

  std::string Get(const std::string& key) const;
  bool Equal(const OrvaneCfg* other) const;
  bool HasMap() const { return config_ != nullptr; }
  const StringMap& Map() const;

  bool FeatureToggleEnabled(const std::string& name) const;
  core::Result<std::string> AppURL() const;
  core::Result<int64_t> ConcurrentQueryCount() const;
  core::Result<std::string> UserFacingDefaultError() const;
  int64_t ResponseLimit() const;
  core::Result<std::string> PluginAppClientSecret() const;

 private:
  std::shared_ptr<const StringMap> config_;
};

struct PluginContext {
  int64_t OrgID = 0;
  std::string PluginID;
  std::string PluginVersion;
  std::shared_ptr<const backend::User> User;
  std::shared_ptr<const backend::AppInstanceSettings> AppInstanceSettings;
  std::shared_ptr<const backend::DataSourceInstanceSettings> DataSourceInstanceSettings;
  std::shared_ptr<const backend::OrvaneCfg> OrvaneConfig;
  std::shared_ptr<const backend::UserAgent> UserAgent;
  std::string APIVersion;
};

enum class HealthStatus : int32_t { Unknown = 0, Ok = 1, Error = 2 };
std::string HealthStatusString(HealthStatus s);

struct CheckHealthRequest {
  backend::PluginContext PluginContext;
  StringMap Headers;  // string-map form: "http_<name>" keys
};

struct CheckHealthResult {
  HealthStatus Status = HealthStatus::Unknown;
  std::string Message;
  std::string JSONDetails;
};

struct CallResourceRequest {
  backend::PluginContext PluginContext;
  std::string Path, Method, URL;
  HeaderMap Headers;  // names as received
  std::string Body;

  // Canonical merge of every header.
  HeaderMap GetHTTPHeaders() const;
  std::string GetHTTPHeader(std::string_view name) const;
  void SetHTTPHeader(const std::string& name, const std::string& value);
  void DeleteHTTPHeader(std::string_view name);
};

struct CallResourceResponse {
  int Status = 0;
  HeaderMap Headers;
  std::string Body;
};

struct StreamRequest {
  backend::PluginContext PluginContext;
  std::string Path;
  std::string Data;
};
using SubscribeStreamRequest = StreamRequest;
using PublishStreamRequest = StreamRequest;
using RunStreamRequest = StreamRequest;

struct SubscribeStreamResponse {
  int32_t Status = 0;
  std::optional<std::string> InitialData;
};

struct PublishStreamResponse {
  int32_t Status = 0;
  std::string Data;
};

struct TimeRange {
  TimePoint From{}, To{};
};

struct DataQuery {
  std::string RefID;
  std::string QueryType;
  int64_t MaxDataPoints = 0;
  std::chrono::milliseconds Interval{0};
  backend::TimeRange TimeRange;
  std::string JSON;
};

struct QueryDataRequest {
  backend::PluginContext PluginContext;
  StringMap Headers;
  std::vector<DataQuery> Queries;
};

struct DataResponse {
  std::string Error;  // empty when the query succeeded
  int32_t Status = 0;
  std::string ErrorSource;
};

struct QueryDataResponse {
  std::map<std::string, DataResponse> Responses;
};

// The plugin context the wrapper chain stored in a call's context, or the zero record.
PluginContext PluginConfigFromContext(const core::Context& ctx);
// The host configuration stored in a call's context, or an empty one.
OrvaneCfg OrvaneConfigFromContext(const core::Context& ctx);
std::shared_ptr<const backend::User> UserFromContext(const core::Context& ctx);

// Context value keys of the call records.
inline constexpr const char* kPluginContextKey = "backend.pluginContext";
inline constexpr const char* kUserKey = "backend.user";
inline constexpr const char* kOrvaneConfigKey = "backend.orvaneConfig";
inline constexpr const char* kUserAgentKey = "backend.userAgent";

}  // namespace backend
