#include "runtime/records.h"

#include <cstdlib>
#include <regex>

#include "core/context.h"

namespace backend {
namespace {

core::Result<int64_t> ParseInt(const std::string& s) {
  if (s.empty()) return core::Failf("empty");
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || s.front() == ' ') return core::Failf("invalid");
  return static_cast<int64_t>(v);
}

std::string EnvOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

core::Result<UserAgent> UserAgent::Parse(const std::string& text) {
  static const std::regex re(R"(^Orvane/([0-9]+\.[0-9]+\.[0-9]+(?:-[a-zA-Z0-9]+)?) \(([a-zA-Z0-9]+); ([a-zA-Z0-9]+)\)$)");
  std::smatch m;
  if (!std::regex_match(text, m, re)) return core::Failf("invalid user agent format");
  UserAgent ua;
  ua.orvane_version_ = m[1];
  ua.os_ = m[2];
  ua.arch_ = m[3];
  return ua;
}

std::string UserAgent::String() const { return "Orvane/" + orvane_version_ + " (" + os_ + "; " + arch_ + ")"; }

const StringMap& OrvaneCfg::Map() const {
  static const StringMap empty;
  return config_ ? *config_ : empty;
}

std::string OrvaneCfg::Get(const std::string& key) const {
  auto& m = Map();
  auto it = m.find(key);
  return it == m.end() ? "" : it->second;
}

bool OrvaneCfg::Equal(const OrvaneCfg* other) const {
  if (!other) return false;
  const StringMap& a = Map();
  const StringMap& b = other->Map();
  if (a.size() != b.size()) return false;
  for (auto& [k, v] : a) {
    auto it = b.find(k);
    if (it == b.end() || it->second != v) return false;
  }
  return true;
}

bool OrvaneCfg::FeatureToggleEnabled(const std::string& name) const {
  std::string v = Get("OV_INSTANCE_FEATURE_TOGGLES_ENABLE");
  if (v.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t comma = v.find(',', start);
    if (v.substr(start, comma == std::string::npos ? std::string::npos : comma - start) == name) return true;
    if (comma == std::string::npos) return false;
    start = comma + 1;
  }
}

core::Result<std::string> OrvaneCfg::AppURL() const {
  auto& m = Map();
  if (auto it = m.find("OV_APP_URL"); it != m.end()) return it->second;
  if (std::string env = EnvOr("OV_APP_URL"); !env.empty()) return env;
  return core::Failf("app URL not set in config. A more recent version of Orvane may be required");
}

core::Result<int64_t> OrvaneCfg::ConcurrentQueryCount() const {
  auto& m = Map();
  auto it = m.find("OV_CONCURRENT_QUERY_COUNT");
  if (it == m.end()) return core::Failf("ConcurrentQueryCount not set in config");
  auto n = ParseInt(it->second);
  if (!n) return core::Failf("ConcurrentQueryCount cannot be converted to integer");
  return *n;
}

core::Result<std::string> OrvaneCfg::UserFacingDefaultError() const {
  auto& m = Map();
  auto it = m.find("OV_USER_FACING_DEFAULT_ERROR");
  if (it == m.end()) return core::Failf("UserFacingDefaultError not set in config");
  return it->second;
}

int64_t OrvaneCfg::ResponseLimit() const {
  auto n = ParseInt(Get("OV_RESPONSE_LIMIT"));
  return n ? *n : 0;
}

core::Result<std::string> OrvaneCfg::PluginAppClientSecret() const {
  auto& m = Map();
  if (auto it = m.find("OV_PLUGIN_APP_CLIENT_SECRET"); it != m.end()) return it->second;
  if (std::string env = EnvOr("OV_PLUGIN_APP_CLIENT_SECRET"); !env.empty()) return env;
  return core::Failf("PluginAppClientSecret not set in config");
}

std::string HealthStatusString(HealthStatus s) {
  switch (s) {
    case HealthStatus::Unknown: return "UNKNOWN";
    case HealthStatus::Ok: return "OK";
    case HealthStatus::Error: return "ERROR";
  }
  return std::to_string(static_cast<int32_t>(s));
}

HeaderMap CallResourceRequest::GetHTTPHeaders() const {
  HeaderMap out;
  for (auto& [k, values] : Headers) {
    auto& dst = out[CanonicalHeaderKey(k)];
    dst.insert(dst.end(), values.begin(), values.end());
  }
  return out;
}

std::string CallResourceRequest::GetHTTPHeader(std::string_view name) const {
  return FirstHeader(GetHTTPHeaders(), name);
}

void CallResourceRequest::SetHTTPHeader(const std::string& name, const std::string& value) {
  Headers[name] = {value};
}

void CallResourceRequest::DeleteHTTPHeader(std::string_view name) {
  std::string want = CanonicalHeaderKey(name);
  for (auto it = Headers.begin(); it != Headers.end(); ++it) {
    if (CanonicalHeaderKey(it->first) == want) {
      Headers.erase(it);
      return;
    }
  }
}

PluginContext PluginConfigFromContext(const core::Context& ctx) {
  if (auto* pc = ctx.ValueAs<PluginContext>(kPluginContextKey)) return *pc;
  return {};
}

OrvaneCfg OrvaneConfigFromContext(const core::Context& ctx) {
  if (auto* cfg = ctx.ValueAs<std::shared_ptr<const OrvaneCfg>>(kOrvaneConfigKey); cfg && *cfg) return **cfg;
  return OrvaneCfg();
}

std::shared_ptr<const User> UserFromContext(const core::Context& ctx) {
  if (auto* u = ctx.ValueAs<std::shared_ptr<const User>>(kUserKey)) return *u;
  return nullptr;
}

}  // namespace backend
