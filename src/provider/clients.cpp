/*
 * Turns the provider configuration into the API clients that the rest of the provider shares.
 * CreateClients decides by the credentials present which clients to build and stores them in one
 * common::Client. The server client comes first, because the machine-learning and SLO clients
 * reuse the URL or transport configuration it leaves there. Separate settings functions work out
 * addresses and credentials for several clients, and the create functions turn these into client
 * objects. The first failure ends the whole construction.
 */
#include "provider/clients.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include <openssl/x509.h>

#include <fmt/format.h>

#include "client/formats.h"
#include "client/orvane_http_api.h"
#include "client/transport_config.h"
#include "common/catalogue.h"
#include "http/http.h"
#include "http/retrying_client.h"
#include "mlapi/mlapi.h"
#include "orvcom/client.h"
#include "provider/config.h"
#include "provider/tls.h"
#include "provider/url.h"
#include "sloapi/sloapi.h"
#include "smapi/smapi.h"
#include "tolvapi/client.h"

namespace provider {
namespace {

// Settings beyond what the transport can hold are clamped, not wrapped.
int ClampRetries(std::int64_t n) {
  // With a 32-bit int, 5000000000 becomes 2147483647.
  return static_cast<int>(std::clamp<std::int64_t>(n, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}
std::chrono::milliseconds WaitSeconds(std::int64_t s) {
  // Returning seconds as milliseconds multiplies by 1000, so the limit is the int64 maximum
  // divided by 1000, 9223372036854775 seconds, in both directions.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1000;
  return std::chrono::seconds(std::clamp<std::int64_t>(s, -kMax, kMax));
}

std::string ReadWholeFile(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // A file that cannot be opened leaves the stream failed and ok false. An empty file sets the
  // fail bit on text, not on in, so it gives ok true with an empty string.
  ok = static_cast<bool>(in) || in.eof();
  return text.str();
}

// The roots the portal client trusts: the system's plus the PEM file named by
// OV_CLOUD_API_CA_FILE, read once per process. None set: the system's alone.
const core::Result<std::shared_ptr<const transport::TLSConfig>>& cloudTLS() {
  // The static keeps a failure as well as a success: after the first call, neither changing the
  // variable nor repairing the file has any effect until the process restarts.
  static const core::Result<std::shared_ptr<const transport::TLSConfig>> tls =
      []() -> core::Result<std::shared_ptr<const transport::TLSConfig>> {
    const char* file = std::getenv("OV_CLOUD_API_CA_FILE");
    // An empty variable counts as unset. The null pointer is a success value, distinct from the
    // error below.
    if (!file || !*file) return std::shared_ptr<const transport::TLSConfig>{};
    bool ok = false;
    std::string extra = ReadWholeFile(file, ok);
    if (!ok || extra.empty()) return core::Failf("reading OV_CLOUD_API_CA_FILE {}: no certificates", file);
    std::string roots;
    if (const char* system = X509_get_default_cert_file()) {
      bool system_ok = false;
      roots = ReadWholeFile(system, system_ok);
      // An unreadable system bundle is not an error; ca_pem then holds the extra file alone.
      if (!system_ok) roots.clear();
    }
    // Without this line break, the last END line of the system bundle could run into the first
    // BEGIN line of the extra file.
    if (!roots.empty() && roots.back() != '\n') roots += '\n';
    auto cfg = std::make_shared<transport::TLSConfig>();
    cfg->ca_pem = roots + extra;
    return std::shared_ptr<const transport::TLSConfig>(std::move(cfg));
  }();
  return tls;
}

// getRetryClient's settings over a connection pool of its own.
std::shared_ptr<transport::RoundTripper> newRetryClient(const ProviderConfig& cfg,
                                                        std::shared_ptr<const transport::TLSConfig> tls) {
  RetryClientSettings r = getRetryClient(cfg);
  transport::RetryingClient::Options o;
  // Each call makes a new HTTPClient, so clients may share a TLS configuration but not
  // connections. A null tls is allowed.
  o.transport = std::make_shared<transport::HTTPClient>(transport::ClientOptions{.tls = std::move(tls)});
  o.retry_max = ClampRetries(r.max_retries);
  // A wait that is not configured leaves the default of Options in place.
  if (r.wait_min_seconds) o.wait_min = WaitSeconds(*r.wait_min_seconds);
  if (r.wait_max_seconds) o.wait_max = WaitSeconds(*r.wait_max_seconds);
  return std::make_shared<transport::RetryingClient>(std::move(o));
}

}  // namespace

// Fills the URL, its parsed form, the client and its transport configuration in out. A failure can
// leave out partly filled; CreateClients then discards it.
core::Status createOrvaneAPIClient(common::Client& out, const ProviderConfig& cfg) {
  auto tls = parseTLSconfig(cfg);
  if (!tls) return core::Fail(tls.error());

  out.OrvaneAPIURL = cfg.URL.Get();
  auto parsed = ParseURL(out.OrvaneAPIURL);
  if (!parsed) {
    return core::Fail(core::Error("failed to parse API url: " + parsed.error().message()).SetCause(parsed.error()));
  }
  // The domain is searched for anywhere in the host, so its subdomains are refused over plain http
  // too.
  if (parsed->scheme == "http" && parsed->host.find(kHostedCloudDomain) != std::string::npos) {
    return core::Failf("http not supported in Orvane Cloud. Use the https scheme");
  }
  auto base_path = JoinURLPath(parsed->path, "api");
  if (!base_path) {
    return core::Fail(core::Error("failed to join API path: " + base_path.error().message()).SetCause(base_path.error()));
  }
  // The user info is put together again as "user:password", or as the user alone when the password
  // is empty.
  out.OrvaneAPIURLParsed = common::ParsedURL{
      .scheme = parsed->scheme,
      .userinfo = parsed->has_user ? parsed->user + (parsed->password.empty() ? "" : ":" + parsed->password) : "",
      .host = parsed->host,
      .path = parsed->path,
      .query = parsed->raw_query,
      .fragment = parsed->fragment,
  };

  Credentials creds = parseAuth(cfg);
  auto headers = getHTTPHeadersMap(cfg);
  if (!headers) return core::Fail(headers.error());

  auto tc = std::make_shared<client::TransportConfig>();
  tc->Host = parsed->host;
  tc->BasePath = *base_path;
  tc->Schemes = {parsed->scheme};
  tc->NumRetries = ClampRetries(cfg.Retries.Get());
  tc->RetryTimeout = WaitSeconds(cfg.RetryWait.Get());
  tc->RetryStatusCodes = cfg.RetryStatusCodes.Get();
  tc->TLSConfig = std::make_shared<const transport::TLSConfig>(std::move(*tls));
  // Without Basic credentials the pointer stays null, which mlClientSettings tests to decide
  // whether to pass a user and password on.
  if (creds.basic) tc->BasicAuth = std::make_shared<const client::UserInfo>(client::UserInfo{creds.user, creds.password});
  tc->OrgID = creds.org_id;
  tc->APIKey = creds.api_key;
  tc->HTTPHeaders = std::move(*headers);

  out.OrvaneAPI = client::NewHTTPClientWithConfig(client::Formats::Default(), tc);
  // Kept beside the client because createMLClient and createSLOClient take their TLS settings from
  // it.
  out.OrvaneAPIConfig = tc;
  return core::Ok();
}

MLClientSettings mlClientSettings(const std::string& server_url, const client::TransportConfig& server) {
  MLClientSettings s;
  s.base_url = server_url;
  if (s.base_url.empty() || s.base_url.back() != '/') s.base_url += '/';
  s.base_url += "api/plugins/orvane-ml-app/resources";
  s.bearer_token = server.APIKey;
  if (server.BasicAuth) s.basic_auth.emplace(server.BasicAuth->username, server.BasicAuth->password.value_or(""));
  s.num_retries = server.NumRetries;
  return s;
}

// Needs createOrvaneAPIClient to have succeeded on the same out: OrvaneAPIConfig is dereferenced
// without a null check.
core::Status createMLClient(common::Client& out, const ProviderConfig& cfg) {
  MLClientSettings s = mlClientSettings(out.OrvaneAPIURL, *out.OrvaneAPIConfig);
  mlapi::Config mc;
  mc.BearerToken = s.bearer_token;
  if (s.basic_auth) mc.BasicAuth = mlapi::BasicAuth{s.basic_auth->first, s.basic_auth->second};
  mc.Client = newRetryClient(cfg, out.OrvaneAPIConfig->TLSConfig);
  mc.NumRetries = s.num_retries;
  auto c = mlapi::Client::New(s.base_url, std::move(mc));
  if (!c) return core::Fail(c.error());
  out.MLAPI = std::move(*c);
  return core::Ok();
}

core::Result<ServiceClientSettings> sloClientSettings(const ProviderConfig& cfg) {
  auto parsed = ParseURL(cfg.URL.Get());
  if (!parsed) return core::Fail(parsed.error());
  ServiceClientSettings s;
  s.scheme = parsed->scheme;
  s.host = parsed->host;
  // Under the server URL's own path, as the machine-learning client is.
  std::string path = parsed->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  // Only a path, as scheme and host are passed separately. A URL path of "/orvane/" gives
  // "/orvane/api/plugins/orvane-slo-app/resources", and "/" gives no doubled slash.
  s.server_url = path + "/api/plugins/orvane-slo-app/resources";
  auto headers = getHTTPHeadersMap(cfg);
  if (!headers) return core::Fail(headers.error());
  s.default_headers = std::move(*headers);
  // The SLO client is to authenticate as the server client does (Basic for a
  // "user:pass" Auth, Bearer for a token, nothing for "anonymous"), not with
  // "Bearer " and the raw Auth text, which sends user and password as a token.
  Credentials creds = parseAuth(cfg);
  // Set after the configured headers, so these credentials replace an Authorization entry from the
  // configuration. With neither kind of credential, a configured entry stays.
  if (creds.basic) {
    s.default_headers["Authorization"] = "Basic " + transport::Base64Encode(creds.user + ":" + creds.password);
    s.default_headers["X-Orvane-Org-Id"] = std::to_string(creds.org_id);
  } else if (!creds.api_key.empty()) {
    s.default_headers["Authorization"] = "Bearer " + creds.api_key;
  }
  return s;
}

core::Status createSLOClient(common::Client& out, const ProviderConfig& cfg) {
  auto s = sloClientSettings(cfg);
  if (!s) return core::Fail(s.error());
  auto sc = sloapi::NewConfiguration();
  sc->Scheme = s->scheme;
  sc->Host = s->host;
  sc->Servers = {{s->server_url, "API Subpath", {}}};
  // Unlike createMLClient, this accepts an out without a server configuration and then passes no
  // TLS settings.
  sc->HTTPClient = newRetryClient(cfg, out.OrvaneAPIConfig ? out.OrvaneAPIConfig->TLSConfig : nullptr);
  for (auto& [name, value] : s->default_headers) sc->AddDefaultHeader(name, value);
  out.SLOClient = sloapi::NewAPIClient(std::move(sc));
  return core::Ok();
}

// Takes only the host from the configured URL: the scheme is fixed to https and the path to
// "/api", whatever the URL says.
core::Result<ServiceClientSettings> cloudClientSettings(const ProviderConfig& cfg) {
  auto parsed = ParseURL(cfg.CloudAPIURL.Get());
  if (!parsed) return core::Fail(parsed.error());
  ServiceClientSettings s;
  s.scheme = "https";
  s.host = parsed->host;
  s.server_url = "/api";
  s.default_headers["Authorization"] = "Bearer " + cfg.CloudAccessPolicyToken.Get();
  auto headers = getHTTPHeadersMap(cfg);
  if (!headers) return core::Fail(headers.error());
  // Here the configured headers come last, so one named Authorization replaces the bearer token
  // set above, the reverse of sloClientSettings.
  for (auto& [name, value] : *headers) s.default_headers[name] = value;
  return s;
}

core::Status createCloudClient(common::Client& out, const ProviderConfig& cfg) {
  auto s = cloudClientSettings(cfg);
  if (!s) return core::Fail(s.error());
  // The portal client takes its TLS settings from cloudTLS, not from the provider's own TLS
  // options, which apply to the server clients.
  const auto& tls = cloudTLS();
  if (!tls) return core::Fail(tls.error());
  auto pc = orvcom::NewConfiguration();
  pc->Debug = false;
  pc->Scheme = s->scheme;
  pc->Host = s->host;
  pc->Servers = {{s->server_url, "Main API server", {}}};
  // Leaves the single entry in Servers as the only address configured here.
  pc->OperationServers.clear();
  pc->HTTPClient = newRetryClient(cfg, *tls);
  for (auto& [name, value] : s->default_headers) pc->AddDefaultHeader(name, value);
  out.OrvaneCloudAPI = orvcom::NewAPIClient(std::move(pc));
  return core::Ok();
}

// Builds a client just to ask for its base URL, with the same arguments as createRotavoClient, so
// both arrive at the same address.
core::Result<std::string> rotavoBaseURL(const ProviderConfig& cfg) {
  auto c = tolvapi::Client::New(cfg.RotavoURL.Get(), cfg.RotavoAccessToken.Get());
  if (!c) return core::Fail(c.error());
  return (*c)->BaseURL();
}

core::Status createRotavoClient(common::Client& out, const ProviderConfig& cfg) {
  auto c = tolvapi::Client::New(cfg.RotavoURL.Get(), cfg.RotavoAccessToken.Get());
  if (!c) return core::Fail(c.error());
  (*c)->UserAgent = cfg.UserAgent.Get();
  out.RotavoClient = std::move(*c);
  return core::Ok();
}

// Returns nothing because no step here reports an error. The null TLS argument leaves the
// transport on its defaults.
void createSMClient(common::Client& out, const ProviderConfig& cfg) {
  out.SMAPI = smapi::NewClient(cfg.SMURL.Get(), cfg.SMAccessToken.Get(), newRetryClient(cfg, nullptr));
}

core::Result<std::shared_ptr<common::Client>> CreateClients(ProviderConfig cfg) {
  auto out = std::make_shared<common::Client>();
  // Auth and URL are both needed; if either is null, these three clients are skipped without an
  // error. The order is fixed, since the second and third read what the first stored.
  if (!cfg.Auth.IsNull() && !cfg.URL.IsNull()) {
    if (auto st = createOrvaneAPIClient(*out, cfg); !st) return core::Fail(st.error());
    if (auto st = createMLClient(*out, cfg); !st) return core::Fail(st.error());
    if (auto st = createSLOClient(*out, cfg); !st) return core::Fail(st.error());
  }
  if (!cfg.CloudAccessPolicyToken.IsNull()) {
    if (auto st = createCloudClient(*out, cfg); !st) return core::Fail(st.error());
  }
  if (!cfg.SMAccessToken.IsNull()) {
    createSMClient(*out, cfg);
  }
  if (!cfg.RotavoAccessToken.IsNull()) {
    if (auto st = createRotavoClient(*out, cfg); !st) return core::Fail(st.error());
  }
  // Set even when no credentials are configured: the call then succeeds with no client created, so
  // users of the result must allow for absent ones.
  out->StoreDashboardSha256 = cfg.StoreDashboardSha256.Get();
  return out;
}

}  // namespace provider
