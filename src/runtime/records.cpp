/*
 * Turns the host's string-keyed configuration, a resource call's headers and the values kept in a
 * call's context into typed records. Configuration getters read through one accessor that puts an
 * empty map in place of an absent one, so they need no null check. Integer settings pass through a
 * strict parser, and a failed lookup returns an error with a text of its own, except where a
 * default stands in. The context readers return an empty result when nothing was stored.
 */
#include "runtime/records.h"

#include <charconv>
#include <cstdlib>
#include <regex>

#include "core/context.h"

namespace backend {
namespace {

// A signed decimal that fills the whole text: an optional sign, then digits.
std::optional<int64_t> ParseInt(std::string_view s) {
  // std::from_chars takes a leading minus but no plus, so the plus is removed here. The digit
  // check that follows keeps "+-5" from being read as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Both tests are needed: ec catches empty text and values beyond 64 bits, while the end pointer
  // catches trailing characters, as in "12x" where parsing stops after 12.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Null means the key is absent, which callers must tell apart from a present but empty value. The
// pointer refers into the map and is good only while that entry lives.
const std::string* Find(const StringMap& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// The key's value, else the environment variable of that name when not empty.
core::Result<std::string> ValueOrEnv(const StringMap& m, const std::string& key, const char* missing) {
  if (const std::string* v = Find(m, key)) return *v;
  if (const char* env = std::getenv(key.c_str()); env && *env) return std::string(env);
  return core::Fail(core::Error(missing));
}

// Unlike ValueOrEnv this never looks at the environment. A key that is present with empty text
// gives the invalid error, not the missing one.
core::Result<int64_t> IntValue(const StringMap& m, const std::string& key, const char* missing, const char* invalid) {
  const std::string* v = Find(m, key);
  if (!v) return core::Fail(core::Error(missing));
  auto n = ParseInt(*v);
  if (!n) return core::Fail(core::Error(invalid));
  return *n;
}

}  // namespace

GroupVersionKind GVK(const AppInstanceSettings& s) { return {"orvane-plugin-sdk", s.APIVersion, "AppInstanceSettings"}; }

GroupVersionKind GVK(const DataSourceInstanceSettings& s) {
  return {"orvane-plugin-sdk", s.APIVersion, "DataSourceInstanceSettings"};
}

// For "a,,b" the passes start at 0, 2 and 3: the first adds "a", the second finds its comma at
// once and adds nothing, the third runs to the end and adds "b". Start is then 5, past the size of
// 4, which ends the loop. Duplicates collapse in the set.
std::set<std::string> SplitToggleNames(std::string_view text) {
  std::set<std::string> names;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    if (comma > start) names.emplace(text.substr(start, comma - start));
    start = comma + 1;
  }
  return names;
}

core::Result<UserAgent> UserAgent::Parse(const std::string& text) {
  static const std::regex re(R"(^Orvane/([0-9]+\.[0-9]+\.[0-9]+(?:-[a-zA-Z0-9]+)?) \(([a-zA-Z0-9]+); ([a-zA-Z0-9]+)\)$)");
  std::smatch m;
  // The whole text must match, so "Orvane/10.1.0-pre (linux; amd64)" passes, while a suffix with a
  // dot such as "-beta.1" or a version with two parts is refused. The expression is compiled once,
  // on the first call.
  if (!std::regex_match(text, m, re)) return core::Failf("invalid user agent format");
  UserAgent ua;
  ua.orvane_version_ = m[1];
  ua.os_ = m[2];
  ua.arch_ = m[3];
  return ua;
}

// The inverse of Parse: a parsed agent gives back the text it came from.
std::string UserAgent::String() const { return "Orvane/" + orvane_version_ + " (" + os_ + "; " + arch_ + ")"; }

const StringMap& OrvaneCfg::Map() const {
  // Static, because a reference is returned and has to outlive this call even when the
  // configuration has no map.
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
  // With the sizes equal, finding each key of one map in the other proves that the key sets are
  // the same, so no second pass in the other direction is needed.
  for (auto& [k, v] : a) {
    const std::string* w = Find(b, k);
    if (!w || *w != v) return false;
  }
  return true;
}

bool Equal(const OrvaneCfg* a, const OrvaneCfg* b) {
  if (!a || !b) return !a && !b;
  return a->Equal(b);
}

FeatureToggles OrvaneCfg::FeatureToggles() const {
  return backend::FeatureToggles(SplitToggleNames(Get("OV_INSTANCE_FEATURE_TOGGLES_ENABLE")));
}

core::Result<std::string> OrvaneCfg::AppURL() const {
  return ValueOrEnv(Map(), "OV_APP_URL", "app URL not set in config. A more recent version of Orvane may be required");
}

core::Result<int64_t> OrvaneCfg::ConcurrentQueryCount() const {
  return IntValue(Map(), "OV_CONCURRENT_QUERY_COUNT", "ConcurrentQueryCount not set in config",
                  "ConcurrentQueryCount cannot be converted to integer");
}

core::Result<SQLConfig> OrvaneCfg::SQL() const {
  struct Row {
    const char* key;
    int64_t SQLConfig::*field;
    const char* missing;
    const char* invalid;
  };
  // Each row ties a key to the field it fills and to its two error texts. Rows are read in this
  // order and the first failure is returned, so with several bad keys the earliest row decides the
  // message, and the partly filled result is dropped.
  static constexpr Row rows[] = {
      {"OV_SQL_MAX_OPEN_CONNS_DEFAULT", &SQLConfig::DefaultMaxOpenConns,
       "SQLDatasourceMaxOpenConnsDefault not set in config",
       "SQLDatasourceMaxOpenConnsDefault config value is not a valid integer"},
      {"OV_SQL_MAX_IDLE_CONNS_DEFAULT", &SQLConfig::DefaultMaxIdleConns,
       "SQLDatasourceMaxIdleConnsDefault not set in config",
       "SQLDatasourceMaxIdleConnsDefault config value is not a valid integer"},
      {"OV_SQL_MAX_CONN_LIFETIME_SECONDS_DEFAULT", &SQLConfig::DefaultMaxConnLifetimeSeconds,
       "SQLDatasourceMaxConnLifetimeDefault not set in config",
       "SQLDatasourceMaxConnLifetimeDefault config value is not a valid integer"},
      {"OV_SQL_ROW_LIMIT", &SQLConfig::RowLimit, "RowLimit not set in config",
       "RowLimit in config is not a valid integer"},
  };
  SQLConfig cfg;
  for (const Row& row : rows) {
    auto n = IntValue(Map(), row.key, row.missing, row.invalid);
    if (!n) return core::Fail(n.error());
    cfg.*row.field = *n;
  }
  return cfg;
}

core::Result<std::string> OrvaneCfg::UserFacingDefaultError() const {
  if (const std::string* v = Find(Map(), "OV_USER_FACING_DEFAULT_ERROR")) return *v;
  return core::Fail(core::Error("UserFacingDefaultError not set in config"));
}

// Numbers too large for 64 bits also give 0, while a negative number is returned as it stands.
int64_t OrvaneCfg::ResponseLimit() const { return ParseInt(Get("OV_RESPONSE_LIMIT")).value_or(0); }

core::Result<std::string> OrvaneCfg::PluginAppClientSecret() const {
  return ValueOrEnv(Map(), "OV_PLUGIN_APP_CLIENT_SECRET", "PluginAppClientSecret not set in config");
}

std::string HealthStatusString(HealthStatus s) {
  switch (s) {
    case HealthStatus::Unknown: return "UNKNOWN";
    case HealthStatus::Ok: return "OK";
    case HealthStatus::Error: return "ERROR";
  }
  // Reached only by a number outside the enum, for example one cast from an integer: 7 gives "7".
  return std::to_string(static_cast<int32_t>(s));
}

HeaderMap CallResourceRequest::GetHTTPHeaders() const {
  HeaderMap out;
  for (auto& [k, values] : Headers) {
    // Names that share a canonical form land in one entry, and the values of the later one are
    // appended instead of replacing the earlier.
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
  // A stored null pointer is treated like no stored value, so the dereference is reached only with
  // a real configuration. The caller gets its own OrvaneCfg, which shares the underlying map.
  if (auto* cfg = ctx.ValueAs<std::shared_ptr<const OrvaneCfg>>(kOrvaneConfigKey); cfg && *cfg) return **cfg;
  return OrvaneCfg();
}

std::shared_ptr<const User> UserFromContext(const core::Context& ctx) {
  if (auto* u = ctx.ValueAs<std::shared_ptr<const User>>(kUserKey)) return *u;
  return nullptr;
}

}  // namespace backend
