/*
 * Decodes the JSON and secure settings of an app or data-source instance into HTTPSettings, then
 * converts those into httpclient::Options. parseHTTPSettings parses the text, pulls typed values
 * through one Reader, adds secrets from the string map, and fails at the end if a key had the
 * wrong type. HTTPSettings::HTTPClientOptions copies the result, so changes to the settings must
 * come before that call. Both HTTPClientOptions overloads run these steps and attach the raw
 * settings as custom options; the data-source one also overrides basic authentication, sets labels
 * and adds proxy options.
 */
#include "runtime/httpsettings.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "core/limits.h"
#include "runtime/proxy.h"

namespace backend {
namespace {

using json = nlohmann::json;
using std::chrono::seconds;

// Reads JSON keys of one settings object; the first key of a wrong type is
// remembered and fails the whole read.
class Reader {
 public:
  explicit Reader(const json& obj) : obj_(obj) {}

  std::string Text(const char* key, std::string fallback = {}) {
    const json* v = Find(key);
    if (!v) return fallback;
    if (!v->is_string()) return Wrong(key, "a string"), std::string();
    return v->get<std::string>();
  }
  bool Truth(const char* key) {
    const json* v = Find(key);
    if (!v) return false;
    if (!v->is_boolean()) return Wrong(key, "a boolean"), false;
    return v->get<bool>();
  }
  // A number cut to a whole number towards zero; another type, or a number
  // past the 64-bit range, reads as zero.
  int64_t Whole(const char* key, int64_t fallback) {
    // Looks the key up directly instead of through Find, so an explicit null is not absent here:
    // {"timeout": null} reads as 0, while a missing timeout gives the fallback.
    auto it = obj_.find(key);
    if (it == obj_.end()) return fallback;
    if (!it->is_number()) return 0;
    double d = std::trunc(it->get<double>());
    // The limit lies just under 2^63 (about 9.223e18), which keeps the cast defined; the negated
    // test also turns NaN away. 2.9 becomes 2 and -2.9 becomes -2.
    if (!(std::fabs(d) < 9.2e18)) return 0;
    return static_cast<int64_t>(d);
  }
  std::chrono::nanoseconds Seconds(const char* key, seconds fallback) {
    int64_t s = Whole(key, fallback.count());
    // Nanoseconds in 64 bits hold about 9223372036 seconds; a larger count would overflow in the
    // conversion, so it reads as zero, not as the fallback.
    if (s > INT64_MAX / 1000000000 || s < INT64_MIN / 1000000000) return {};
    return seconds(s);
  }
  core::Status Status() const {
    if (error_) return core::Fail(*error_);
    return core::Ok();
  }

 private:
  // Null counts as absent.
  const json* Find(const char* key) const {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void Wrong(const char* key, const char* want) {
    if (!error_) error_ = core::Error::Format("invalid HTTP settings: {:?} must be {}", key, want);
  }

  const json& obj_;
  std::optional<core::Error> error_;
};

// The pointer leads into the map and lives as long as its entry. Null means no map or no such key,
// which keeps a missing secret apart from an empty one.
const std::string* Secret(const StringMap* secure, const std::string& key) {
  if (!secure) return nullptr;
  auto it = secure->find(key);
  return it == secure->end() ? nullptr : &it->second;
}

void SetCustomOptions(httpclient::Options& opts, const HTTPSettings& s) {
  opts.CustomOptions.clear();
  // std::any stores copies typed as json and StringMap, and a reader has to any_cast to exactly
  // those types. A null secure map leaves its key out.
  if (s.JSONData) opts.CustomOptions["orvaneData"] = *s.JSONData;
  if (s.SecureJSONData) opts.CustomOptions["orvaneSecureData"] = *s.SecureJSONData;
}

}  // namespace

core::Result<HTTPSettings> parseHTTPSettings(std::optional<std::string_view> text,
                                             std::shared_ptr<const StringMap> secure) {
  HTTPSettings s;
  // Starts as an empty object, so with no text the defaults apply and JSONData is still non-null.
  auto obj = std::make_shared<json>(json::object());
  if (text) {
    if (auto st = core::CheckJSONDepth(*text, "JSON settings"); !st) return core::Fail(st.error());
    // With exceptions turned off, a syntax error comes back as a discarded value. An empty text
    // also ends there, unlike nullopt.
    json parsed = json::parse(*text, nullptr, false);
    if (parsed.is_discarded()) return core::Failf("invalid JSON settings: not a JSON text");
    if (!parsed.is_object()) return core::Failf("invalid JSON settings: not a JSON object");
    *obj = std::move(parsed);
  }
  Reader r(*obj);
  s.Access = r.Text("access", "proxy");
  s.URL = r.Text("url");
  s.BasicAuthEnabled = r.Truth("basicAuth");
  if (s.BasicAuthEnabled) s.BasicAuthUser = r.Text("basicAuthUser");
  s.Timeout = r.Seconds("timeout", seconds(30));
  s.DialTimeout = r.Seconds("dialTimeout", seconds(10));
  s.KeepAlive = r.Seconds("httpKeepAlive", seconds(30));
  s.TLSHandshakeTimeout = r.Seconds("httpTLSHandshakeTimeout", seconds(10));
  s.ExpectContinueTimeout = r.Seconds("httpExpectContinueTimeout", seconds(1));
  s.MaxConnsPerHost = r.Whole("httpMaxConnsPerHost", 0);
  s.MaxIdleConns = r.Whole("httpMaxIdleConns", 100);
  s.MaxIdleConnsPerHost = r.Whole("httpMaxIdleConnsPerHost", 100);
  s.IdleConnTimeout = r.Seconds("httpIdleConnTimeout", seconds(90));
  s.TLSClientAuth = r.Truth("tlsAuth");
  s.TLSAuthWithCACert = r.Truth("tlsAuthWithCACert");
  s.TLSSkipVerify = r.Truth("tlsSkipVerify");
  // Certificates and server name are taken for either of these two flags; tlsSkipVerify alone
  // leaves them empty.
  const bool tls_material = s.TLSClientAuth || s.TLSAuthWithCACert;
  if (tls_material) s.TLSServerName = r.Text("serverName");
  s.SigV4Auth = r.Truth("sigV4Auth");
  if (s.SigV4Auth) {
    s.SigV4Region = r.Text("sigV4Region");
    s.SigV4AssumeRoleARN = r.Text("sigV4AssumeRoleArn");
    s.SigV4AuthType = r.Text("sigV4AuthType");
    s.SigV4ExternalID = r.Text("sigV4ExternalId");
    s.SigV4Profile = r.Text("sigV4Profile");
  }

  const StringMap* sec = secure.get();
  auto read = [&](bool when, const char* key, std::string& into) {
    if (!when) return;
    if (auto* v = Secret(sec, key)) into = *v;
  };
  read(s.BasicAuthEnabled, "basicAuthPassword", s.BasicAuthPassword);
  read(tls_material, "tlsCACert", s.TLSCACert);
  read(tls_material, "tlsClientCert", s.TLSClientCert);
  read(tls_material, "tlsClientKey", s.TLSClientKey);
  read(s.SigV4Auth, "sigV4AccessKey", s.SigV4AccessKey);
  read(s.SigV4Auth, "sigV4SecretKey", s.SigV4SecretKey);

  // Headers are numbered from 1 and the first gap ends the scan: with names 1, 2 and 4, the fourth
  // is not read. A name without a secret value is skipped, and two names with the same canonical
  // form collect their values under one key.
  for (int n = 1;; ++n) {
    std::string key = "httpHeaderName" + std::to_string(n);
    auto it = obj->find(key);
    if (it == obj->end()) break;
    std::string name = r.Text(key.c_str());
    if (auto* value = Secret(sec, "httpHeaderValue" + std::to_string(n)))
      s.Header[CanonicalHeaderKey(name)].push_back(*value);
  }
  // Checked after the header loop, since header names are read through the Reader too.
  if (auto st = r.Status(); !st) return core::Fail(st.error());

  s.JSONData = std::move(obj);
  s.SecureJSONData = std::move(secure);
  return s;
}

httpclient::Options HTTPSettings::HTTPClientOptions() const {
  httpclient::Options o;
  o.Header = Header;
  // Positional initialisation: the order must match the fields of TimeoutOptions. Neighbours share
  // a type, so a swap would compile unnoticed.
  o.Timeouts = httpclient::TimeoutOptions{Timeout,         DialTimeout,  KeepAlive,           TLSHandshakeTimeout,
                                          ExpectContinueTimeout, MaxConnsPerHost, MaxIdleConns, MaxIdleConnsPerHost,
                                          IdleConnTimeout};
  if (BasicAuthEnabled) o.BasicAuth = httpclient::BasicAuthOptions{BasicAuthUser, BasicAuthPassword};
  if (TLSClientAuth || TLSAuthWithCACert || TLSSkipVerify) {
    httpclient::TLSOptions t;
    t.CACertificate = TLSCACert;
    t.ClientCertificate = TLSClientCert;
    t.ClientKey = TLSClientKey;
    t.InsecureSkipVerify = TLSSkipVerify;
    t.ServerName = TLSServerName;
    o.TLS = std::move(t);
  }
  if (SigV4Auth) {
    httpclient::SigV4Config v;
    v.AuthType = SigV4AuthType;
    v.Profile = SigV4Profile;
    v.AccessKey = SigV4AccessKey;
    v.SecretKey = SigV4SecretKey;
    v.AssumeRoleARN = SigV4AssumeRoleARN;
    v.ExternalID = SigV4ExternalID;
    v.Region = SigV4Region;
    o.SigV4 = std::move(v);
  }
  return o;
}

core::Result<httpclient::Options> HTTPClientOptions(const core::Context&, const AppInstanceSettings& s) {
  // Presence is decided by HasJSONData, so an empty text that is flagged present fails as invalid
  // JSON.
  auto parsed = parseHTTPSettings(s.HasJSONData ? std::optional<std::string_view>(s.JSONData) : std::nullopt,
                                  s.DecryptedSecureJSONData);
  if (!parsed) return core::Fail(parsed.error());
  auto opts = parsed->HTTPClientOptions();
  SetCustomOptions(opts, *parsed);
  return opts;
}

core::Result<httpclient::Options> HTTPClientOptions(const core::Context& ctx, const DataSourceInstanceSettings& s) {
  // Here an empty text counts as no JSON and yields the defaults.
  auto parsed = parseHTTPSettings(s.JSONData.empty() ? std::nullopt : std::optional<std::string_view>(s.JSONData),
                                  s.DecryptedSecureJSONData);
  if (!parsed) return core::Fail(parsed.error());
  const StringMap* sec = s.DecryptedSecureJSONData.get();
  // The instance's own fields win over the JSON's basicAuth. Otherwise a non-empty User turns
  // authentication on with the secret "password"; with neither, the values parsed from the JSON
  // stay.
  if (s.BasicAuthEnabled) {
    parsed->BasicAuthEnabled = true;
    parsed->BasicAuthUser = s.BasicAuthUser;
    auto* p = Secret(sec, "basicAuthPassword");
    parsed->BasicAuthPassword = p ? *p : "";
  } else if (!s.User.empty()) {
    parsed->BasicAuthEnabled = true;
    parsed->BasicAuthUser = s.User;
    auto* p = Secret(sec, "password");
    parsed->BasicAuthPassword = p ? *p : "";
  }
  auto opts = parsed->HTTPClientOptions();
  opts.Labels["datasource_name"] = s.Name;
  opts.Labels["datasource_uid"] = s.UID;
  opts.Labels["datasource_type"] = s.Type;
  SetCustomOptions(opts, *parsed);
  auto proxy_opts = proxy::ProxyOptionsFromContext(s, ctx);
  if (!proxy_opts) return core::Fail(proxy_opts.error());
  opts.ProxyOptions = *proxy_opts;
  return opts;
}

}  // namespace backend
