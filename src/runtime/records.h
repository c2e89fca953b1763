// The runtime's records of a call: plugin context, settings, requests and results.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "runtime/header.h"

namespace core {
class Context;
}
namespace data {
struct Frame;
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

// JSON form: "group", "version", "kind", each left out when empty.
struct GroupVersionKind {
  std::string Group, Version, Kind;
  bool operator==(const GroupVersionKind&) const = default;
};

// Group "orvane-plugin-sdk", the settings' API version, kind "AppInstanceSettings"
// or "DataSourceInstanceSettings".
GroupVersionKind GVK(const AppInstanceSettings& s);
GroupVersionKind GVK(const DataSourceInstanceSettings& s);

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

// Toggle names of a comma-separated list, not trimmed; empty names are dropped.
std::set<std::string> SplitToggleNames(std::string_view text);

// The host's feature toggles of one call: names split at "," without trimming.
class FeatureToggles {
 public:
  FeatureToggles() = default;
  explicit FeatureToggles(std::set<std::string> enabled) : enabled_(std::move(enabled)) {}
  bool IsEnabled(const std::string& name) const { return enabled_.count(name) > 0; }

 private:
  std::set<std::string> enabled_;
};

// SQL data-source defaults of the host.
struct SQLConfig {
  int64_t RowLimit = 0;
  int64_t DefaultMaxOpenConns = 0;
  int64_t DefaultMaxIdleConns = 0;
  int64_t DefaultMaxConnLifetimeSeconds = 0;
};

// Host configuration sent with every call. An absent map reads as an empty one.
class OrvaneCfg {
 public:
  OrvaneCfg() = default;
  explicit OrvaneCfg(std::shared_ptr<const StringMap> config) : config_(std::move(config)) {}

  std::string Get(const std::string& key) const;
  // Same keys with byte-equal values; an absent map equals an empty one.
  // A null other is unequal.
  bool Equal(const OrvaneCfg* other) const;
  bool HasMap() const { return config_ != nullptr; }
  const StringMap& Map() const;

  backend::FeatureToggles FeatureToggles() const;
  // A present key answers its value, even empty; an absent one falls back to
  // the environment variable of the same name when that is set and not empty.
  core::Result<std::string> AppURL() const;
  core::Result<int64_t> ConcurrentQueryCount() const;
  core::Result<SQLConfig> SQL() const;
  core::Result<std::string> UserFacingDefaultError() const;
  // 0 when absent or not a number.
  int64_t ResponseLimit() const;
  core::Result<std::string> PluginAppClientSecret() const;

 private:
  std::shared_ptr<const StringMap> config_;
};

// Equality of two possibly absent configurations: both absent are equal,
// exactly one absent is not.
bool Equal(const OrvaneCfg* a, const OrvaneCfg* b);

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

  // String-map header form: stored under "http_" + name unchanged.
  HeaderMap GetHTTPHeaders() const { return GetHTTPHeadersFromStringMap(Headers); }
  std::string GetHTTPHeader(std::string_view name) const { return FirstHeader(GetHTTPHeaders(), name); }
  void SetHTTPHeader(const std::string& name, const std::string& value) { Headers["http_" + name] = value; }
  void DeleteHTTPHeader(std::string_view name) { DeleteHTTPHeaderInStringMap(Headers, name); }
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
  std::optional<std::string> InitialData{};
};

struct PublishStreamResponse {
  int32_t Status = 0;
  std::string Data;
};

struct TimeRange {
  TimePoint From{}, To{};
  // To minus From; negative when To is earlier.
  TimePoint::duration Duration() const { return To - From; }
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
  StringMap Headers;  // string-map form, as for health checks
  std::vector<DataQuery> Queries;

  // String-map header form: stored under "http_" + name unchanged.
  HeaderMap GetHTTPHeaders() const { return GetHTTPHeadersFromStringMap(Headers); }
  std::string GetHTTPHeader(std::string_view name) const { return FirstHeader(GetHTTPHeaders(), name); }
  void SetHTTPHeader(const std::string& name, const std::string& value) { Headers["http_" + name] = value; }
  void DeleteHTTPHeader(std::string_view name) { DeleteHTTPHeaderInStringMap(Headers, name); }
};

using FrameList = std::vector<std::shared_ptr<data::Frame>>;

struct DataResponse {
  std::optional<FrameList> Frames;  // absent differs from empty
  std::optional<core::Error> Error;
  int32_t Status = 0;  // valid from 100 to 599
  std::string ErrorSource;
};

struct QueryDataResponse {
  std::optional<std::map<std::string, DataResponse>> Responses;  // absent differs from empty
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
