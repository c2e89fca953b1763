/*
 * Settles the provider settings and derives from them what the HTTP clients need. SetDefaults
 * fills each null setting from its environment variable and then from a built-in default where
 * there is one; a setting that already has a value is left alone. The derived readers parseAuth,
 * getHTTPHeadersMap and getRetryClient look only at the config, not at the environment, so
 * SetDefaults has to run before them. Malformed environment text becomes an error that names the
 * variable, not a silent default.
 */
#include "provider/config.h"
#include "core/text.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace provider {
namespace {

// An empty environment variable counts as unset, so it cannot be used to blank out a fallback.
// Without a fallback the setting stays null, which lets later code tell "not configured" from a
// value.
void DefaultText(StringValue& v, const EnvLookup& env, std::string_view name,
                 std::optional<std::string_view> fallback = std::nullopt) {
  if (!v.IsNull()) return;
  if (std::string s = env(name); !s.empty()) {
    v = std::move(s);
  } else if (fallback) {
    v = std::string(*fallback);
  }
}

// The whole text must be one decimal number: "3" gives 3, while "", "+", "3s" and " 3" are invalid
// syntax.
core::Result<std::int64_t> ParseInt(const std::string& s) {
  std::int64_t out = 0;
  const char* begin = s.data();
  const char* end = s.data() + s.size();
  // std::from_chars accepts a minus sign but no plus sign, so the plus is stepped over here.
  if (begin != end && *begin == '+') ++begin;  // a leading sign is accepted, as in decimal parsing
  auto [ptr, ec] = std::from_chars(begin, end, out);
  if (ec == std::errc::result_out_of_range) return core::Failf("parsing {:?}: value out of range", s);
  // The last test rejects "+-5": once the plus is skipped, from_chars alone would read it as -5.
  // The begin == end test comes before it so that a lone "+" never leads to a read past the text.
  if (ec != std::errc() || ptr != end || begin == end || (begin != s.data() && *begin == '-')) {
    return core::Failf("parsing {:?}: invalid syntax", s);
  }
  return out;
}

// Only these exact spellings count; "yes" or "tRUE" is an error, so a typing slip cannot quietly
// read as false.
core::Result<bool> ParseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return core::Failf("parsing {:?}: invalid syntax", s);
}

// Typed counterpart of DefaultText. The fallback applies only to an empty variable; text that does
// not parse returns an error and leaves the setting null.
template <typename T, typename Parse>
core::Status DefaultParsed(Value<T>& v, const EnvLookup& env, std::string_view name, T fallback,
                           Parse parse) {
  if (!v.IsNull()) return core::Ok();
  std::string s = env(name);
  if (s.empty()) {
    v = fallback;
    return core::Ok();
  }
  auto parsed = parse(s);
  if (!parsed) {
    return core::Fail(core::Error(fmt::format("failed to parse {}: {}", name, parsed.error().message()))
                          .SetCause(parsed.error()));
  }
  v = *parsed;
  return core::Ok();
}

// One entry that is not a string, such as {"X-Id": 5}, fails the whole object, so no header is
// dropped unnoticed.
core::Result<std::map<std::string, StringValue>> ParseHeaders(const std::string& s) {
  // With exceptions off, a syntax error comes back as a discarded value, which must be tested
  // before the document is used.
  nlohmann::json doc = nlohmann::json::parse(s, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return core::Failf("invalid JSON object");
  if (!doc.is_object()) return core::Failf("cannot read a {} as an object of texts", doc.type_name());
  std::map<std::string, StringValue> out;
  for (auto& [key, value] : doc.items()) {
    if (!value.is_string()) {
      return core::Failf("cannot read a {} as the text of header {}", value.type_name(), key);
    }
    out[key] = value.get<std::string>();
  }
  return out;
}

// Pieces are kept exactly as written: "429,,5xx" gives "429", "" and "5xx", and blanks around a
// comma stay. The result has at least one element, even for an empty text.
std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t pos = s.find(',', start);
    parts.push_back(s.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  return parts;
}


}  // namespace

const std::vector<std::string>& DefaultRetryStatusCodes() {
  static const std::vector<std::string> codes{"429", "5xx", "401"};
  return codes;
}

std::string ProcessEnv(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy. It
  // returns null for an unset variable, and building a std::string from null is undefined.
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

core::Status SetDefaults(ProviderConfig& cfg) { return SetDefaults(cfg, ProcessEnv); }

// Stops at the first variable that fails to parse. Settings handled before it keep their new
// values, so after an error the config is only partly filled.
core::Status SetDefaults(ProviderConfig& cfg, const EnvLookup& env) {
  DefaultText(cfg.URL, env, "ORVANE_URL");
  DefaultText(cfg.Auth, env, "ORVANE_AUTH");
  DefaultText(cfg.TLSKey, env, "ORVANE_TLS_KEY");
  DefaultText(cfg.TLSCert, env, "ORVANE_TLS_CERT");
  DefaultText(cfg.CACert, env, "ORVANE_CA_CERT");
  DefaultText(cfg.CloudAccessPolicyToken, env, "ORVANE_CLOUD_ACCESS_POLICY_TOKEN");
  DefaultText(cfg.CloudAPIURL, env, "ORVANE_CLOUD_API_URL", kDefaultCloudAPIURL);
  DefaultText(cfg.SMAccessToken, env, "ORVANE_SM_ACCESS_TOKEN");
  DefaultText(cfg.SMURL, env, "ORVANE_SM_URL", kDefaultSMURL);
  DefaultText(cfg.RotavoAccessToken, env, "ORVANE_ROTAVO_ACCESS_TOKEN");
  DefaultText(cfg.RotavoURL, env, "ORVANE_ROTAVO_URL", kDefaultRotavoURL);

  if (auto st = DefaultParsed(cfg.StoreDashboardSha256, env, "ORVANE_STORE_DASHBOARD_SHA256", false, ParseBool); !st) return st;
  if (auto st = DefaultParsed(cfg.Retries, env, "ORVANE_RETRIES", kDefaultRetries, ParseInt); !st) return st;
  if (auto st = DefaultParsed(cfg.RetryWait, env, "ORVANE_RETRY_WAIT", std::int64_t{0}, ParseInt); !st) return st;
  if (auto st = DefaultParsed(cfg.InsecureSkipVerify, env, "ORVANE_INSECURE_SKIP_VERIFY", false, ParseBool); !st) return st;

  // HTTPHeaders has no built-in default and stays null when the variable is empty, unlike the
  // retry codes below.
  if (cfg.HTTPHeaders.IsNull()) {
    if (std::string s = env("ORVANE_HTTP_HEADERS"); !s.empty()) {
      auto headers = ParseHeaders(s);
      if (!headers) {
        return core::Fail(core::Error("failed to parse ORVANE_HTTP_HEADERS: " + headers.error().message())
                              .SetCause(headers.error()));
      }
      cfg.HTTPHeaders = std::move(*headers);
    }
  }

  if (cfg.RetryStatusCodes.IsNull()) {
    std::string s = env("ORVANE_RETRY_STATUS_CODES");
    cfg.RetryStatusCodes = s.empty() ? DefaultRetryStatusCodes() : SplitComma(s);
  }
  return core::Ok();
}

// The server client and, when it comes, the SLO client authenticate from this
// one parse: Basic (with organisation 1) for "user:pass", Bearer for a token,
// nothing for "anonymous". The SLO client must not send the raw Auth text as a
// bearer token, which would put a user's password into a token header.
Credentials parseAuth(const ProviderConfig& cfg) {
  const std::string& auth = cfg.Auth.Get();
  Credentials c;
  // The split is at the first colon, so a password may contain colons: "admin:a:b" gives user
  // "admin" and password "a:b".
  if (std::size_t colon = auth.find(':'); colon != std::string::npos) {
    c.basic = true;
    c.user = core::Trim(std::string_view(auth).substr(0, colon));
    c.password = core::Trim(std::string_view(auth).substr(colon + 1));
    c.org_id = 1;
  } else if (auth != "anonymous") {
    c.api_key = core::Trim(auth);
  }
  return c;
}

core::Result<std::map<std::string, std::string>> getHTTPHeadersMap(const ProviderConfig& cfg) {
  std::map<std::string, std::string> headers{
      {"Orvane-Terraform-Provider", "true"},
      {"Orvane-Terraform-Provider-Version", cfg.Version.Get()},
  };
  // Assigning by name lets a configured header replace a built-in one. The map compares names
  // case-sensitively, so a name in different case becomes a second entry.
  for (const auto& [name, value] : cfg.HTTPHeaders.Get()) {
    if (!value.IsKnown()) {
      return core::Failf("invalid header value for {}: {}", name, value.IsNull() ? "<null>" : "<unknown>");
    }
    headers[name] = value.Get();
  }
  return headers;
}

// Equal bounds pin the wait: RetryWait 5 sets minimum and maximum to 5 seconds. Zero, the default,
// leaves both unset.
RetryClientSettings getRetryClient(const ProviderConfig& cfg) {
  RetryClientSettings s;
  s.max_retries = cfg.Retries.Get();
  if (cfg.RetryWait.Get() > 0) {
    s.wait_min_seconds = cfg.RetryWait.Get();
    s.wait_max_seconds = cfg.RetryWait.Get();
  }
  return s;
}

}  // namespace provider
