/*
 * Routes data source connections through a SOCKS5 proxy, reached over TLS or plain TCP, and
 * records how long each dial took and how it ended. Settings flow from the data source JSON and
 * the host configuration into an Options object, which New wraps in a client. That client builds a
 * plain SOCKS dialer inside an instrumented one and can install the pair on an HTTP transport. A
 * null result with no error means "proxy not wanted" or "no configuration" throughout, so callers
 * must tell it apart from a failure. Proxy settings the host does not supply are taken from
 * environment variables when a dialer is first built.
 */
#include "runtime/proxy.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/limits.h"
#include "core/sync.h"
#include "runtime/httpclient.h"
#include "runtime/log.h"
#include "runtime/metrics.h"
#include "runtime/records.h"

namespace backend::proxy {
namespace {

using json = nlohmann::json;

// These strings serve both as keys of the host configuration map and as environment variable
// names. The names ending in VAL or VALS carry PEM text itself, while their counterparts carry
// file paths.
constexpr const char* kEnabled = "OV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED";
constexpr const char* kAllowInsecure = "OV_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE";
constexpr const char* kRootCAVals = "OV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT_VALS";
constexpr const char* kClientCert = "OV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT";
constexpr const char* kClientCertVal = "OV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT_VAL";
constexpr const char* kClientKey = "OV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY";
constexpr const char* kClientKeyVal = "OV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY_VAL";
constexpr const char* kRootCA = "OV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT";
constexpr const char* kProxyAddress = "OV_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS";
constexpr const char* kServerName = "OV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME";

// Keeps empty pieces and never returns an empty vector: "a,,b" gives "a", "" and "b", and an empty
// string gives one empty piece.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

// Keeps an unset variable (nullopt) apart from one set to an empty string, which ClientCfgFromEnv
// relies on when it checks that the required settings are present.
std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// An empty file yields an empty string; nullopt is kept for a file that can't be opened or read.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// One shared instance for the whole process, so the dialers observe into the same object that
// RegisterMetrics hands to the registry, whichever runs first. The label order here must match the
// values passed to WithLabelValues.
std::shared_ptr<metrics::HistogramVec> Histogram() {
  static auto h = std::make_shared<metrics::HistogramVec>(
      "orvane_secure_socks_requests_duration", "Duration of requests to the secure socks proxy",
      std::vector<std::string>{"code", "datasource", "datasource_type"});
  return h;
}

// Type of the first PEM block of a text, or empty.
std::string FirstPEMType(const std::string& text) {
  // Compiled once, as building a regex is costly. Group 1 is the type, so "-----BEGIN RSA PRIVATE
  // KEY-----" gives "RSA PRIVATE KEY"; only the opening line is looked at, not the body.
  static const std::regex begin("-----BEGIN ([A-Z0-9 ]+)-----");
  std::smatch m;
  if (!std::regex_search(text, m, begin)) return {};
  return m[1];
}

size_t CountCertificates(const std::string& text) {
  size_t n = 0;
  for (size_t at = text.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
       at = text.find("-----BEGIN CERTIFICATE-----", at + 1))
    ++n;
  return n;
}

// The TLS settings of the link to the proxy.
core::Result<net::TLSClientConfig> TLSConfig(const ClientCfg& cfg) {
  net::TLSClientConfig tls;
  tls.server_name = cfg.ServerName;
  // Inline PEM text wins over file paths, and the choice covers the client pair too: with
  // RootCAsVals set, ClientCert and ClientKey paths are ignored even if filled in.
  if (!cfg.RootCAsVals.empty()) {
    for (const auto& text : cfg.RootCAsVals) {
      // Only the first block of each text decides, so a bundle that opens with a key is refused
      // even if certificates follow. One bad entry fails the whole configuration rather than being
      // skipped.
      if (FirstPEMType(text) != "CERTIFICATE") return core::Failf("root ca is invalid");
      if (CountCertificates(text) == 0) return core::Failf("failed to append CA certificate to pool");
      tls.root_pems.push_back(text);
    }
    tls.cert_pem = cfg.ClientCertVal;
    tls.key_pem = cfg.ClientKeyVal;
  } else if (!cfg.RootCAs.empty()) {
    for (const auto& path : cfg.RootCAs) {
      auto text = ReadFile(path);
      if (!text) return core::Failf("open {}: no such file or directory", path);
      if (FirstPEMType(*text) != "CERTIFICATE") return core::Failf("root ca is invalid");
      if (CountCertificates(*text) == 0) return core::Failf("failed to append CA certificate {}", path);
      tls.root_pems.push_back(std::move(*text));
    }
    auto cert = ReadFile(cfg.ClientCert);
    if (!cert) return core::Failf("open {}: no such file or directory", cfg.ClientCert);
    auto key = ReadFile(cfg.ClientKey);
    if (!key) return core::Failf("open {}: no such file or directory", cfg.ClientKey);
    tls.cert_pem = std::move(*cert);
    tls.key_pem = std::move(*key);
  } else {
    return core::Failf("one or more root ca are required");
  }
  return tls;
}

// The SOCKS5 dialer over the forwarding link (TCP, or TLS over TCP).
class SocksDialer final : public Dialer {
 public:
  SocksDialer(std::string proxy, std::optional<net::TLSClientConfig> tls, TimeoutOptions timeouts,
              std::optional<AuthOptions> auth)
      : proxy_(std::move(proxy)), tls_(std::move(tls)), timeouts_(timeouts) {
    if (auth) auth_ = net::SocksAuth{auth->Username, auth->Password};
  }

  // Runs without a caller's deadline or cancellation; the configured timeout still goes to the TCP
  // dial.
  core::Result<ConnPtr> Dial(const std::string& network, const std::string& address) override {
    return DialContext(core::Context::Background(), network, address);
  }

  core::Result<ConnPtr> DialContext(const core::Context& ctx, const std::string& network,
                                    const std::string& address) override {
    // The network name is only checked, not forwarded: the proxy is given the target address
    // alone, so all three names take the same path from here.
    if (network != "tcp" && network != "tcp4" && network != "tcp6")
      return core::Failf("socks connect {} {}->{}: network not implemented", network, proxy_, address);
    auto conn = net::DialTCP(ctx, proxy_, timeouts_.Timeout, timeouts_.KeepAlive);
    if (!conn) return conn;
    // The layers must go up in this order: TCP to the proxy, then TLS if configured, then the
    // SOCKS request inside it, so that the credentials and target address travel encrypted.
    // ClientTLS takes over the TCP connection and its result replaces it.
    if (tls_) {
      conn = net::ClientTLS(std::move(*conn), *tls_);
      if (!conn) return conn;
    }
    if (auto st = net::SocksConnect(**conn, address, auth_); !st) return core::Fail(st.error());
    return conn;
  }

 private:
  std::string proxy_;
  std::optional<net::TLSClientConfig> tls_;
  TimeoutOptions timeouts_;
  std::optional<net::SocksAuth> auth_;
};

// Decorates another dialer with logging and the duration histogram, leaving its result unchanged.
// The data source name and type are fixed at construction and become metric labels.
class InstrumentedSocksDialer final : public Dialer {
 public:
  InstrumentedSocksDialer(std::string name, std::string type, std::shared_ptr<Dialer> dialer)
      : datasource_name_(std::move(name)), datasource_type_(std::move(type)), dialer_(std::move(dialer)) {}

  core::Result<ConnPtr> Dial(const std::string& network, const std::string& address) override {
    return DialContext(core::Context::Background(), network, address);
  }

  core::Result<ConnPtr> DialContext(const core::Context& ctx, const std::string& network,
                                    const std::string& address) override {
    // A context that is already finished returns before the clock starts, so it adds no sample to
    // the histogram.
    if (ctx.Done()) {
      DefaultLogger().Debug("context cancelled or deadline exceeded, returning context error");
      return core::Fail(*ctx.Err());
    }
    auto start = std::chrono::steady_clock::now();
    auto conn = dialer_->DialContext(ctx, network, address);
    // Points into conn, so conn must not be moved or reassigned while err is in use.
    const core::Error* err = conn ? nullptr : &conn.error();
    std::string code = DialCode(err);
    if (err && err->Is(net::kOpError)) {
      DefaultLogger().Error("received oppErr from dialer",
                            {"network", network, "addr", address, "oppErr", err->message(), "code", code});
    } else if (err) {
      DefaultLogger().Error("received err from dialer", {"network", network, "addr", address, "err", err->message()});
    }
    // Failures are measured as well as successes; the code label separates them, with "0" for
    // success.
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    Histogram()->WithLabelValues({code, datasource_name_, datasource_type_}).Observe(took.count());
    return conn;
  }

 private:
  std::string datasource_name_, datasource_type_;
  std::shared_ptr<Dialer> dialer_;
};

class CfgProxyWrapper final : public Client {
 public:
  explicit CfgProxyWrapper(std::shared_ptr<Options> opts) : opts_(std::move(opts)) {}

  core::Status ConfigureSecureSocksHTTPProxy(httpclient::Transport& transport) override {
    // A disabled proxy counts as success and leaves the transport's own dialing in place, so
    // callers need not check first.
    if (!SecureSocksProxyEnabled()) return core::Ok();
    auto dialer = NewSecureSocksProxyContextDialer();
    if (!dialer) return core::Fail(dialer.error());
    std::shared_ptr<Dialer> d = *dialer;
    // The lambda holds its own shared reference, keeping the dialer alive for as long as the
    // transport may call it, even after this client is gone.
    transport.DialContext = [d](const core::Context& ctx, const std::string& network, const std::string& address) {
      return d->DialContext(ctx, network, address);
    };
    return core::Ok();
  }

  core::Result<std::shared_ptr<Dialer>> NewSecureSocksProxyContextDialer() override {
    // Must come first: the Timeouts dereference below relies on the defaults being filled in.
    ApplyDefaults();
    if (!opts_ || !opts_->Enabled) return core::Failf("proxy not enabled");
    if (!opts_->ClientCfg) return core::Failf("client config is not set");
    const ClientCfg& cfg = *opts_->ClientCfg;
    // Left empty when AllowInsecure is set, which makes SocksDialer speak SOCKS over bare TCP;
    // certificates are then not even looked at.
    std::optional<net::TLSClientConfig> tls;
    if (!cfg.AllowInsecure) {
      auto t = TLSConfig(cfg);
      if (!t) return core::Fail(t.error().Wrap("instantiating tls dialer"));
      tls = std::move(*t);
    }
    auto socks = std::make_shared<SocksDialer>(cfg.ProxyAddress, std::move(tls), *opts_->Timeouts, opts_->Auth);
    return std::shared_ptr<Dialer>(
        std::make_shared<InstrumentedSocksDialer>(opts_->DatasourceName, opts_->DatasourceType, socks));
  }

  bool SecureSocksProxyEnabled() const override { return opts_ && opts_->Enabled; }

 private:
  // Fills only unset fields, so values given by the caller survive and repeated calls change
  // nothing further. If the environment offers no configuration, ClientCfg stays null and the next
  // call tries again. The writes land in the Options object shared with the caller.
  void ApplyDefaults() {
    std::lock_guard lock(mu_);
    if (!opts_) return;
    if (!opts_->Timeouts) opts_->Timeouts = DefaultTimeoutOptions();
    if (!opts_->ClientCfg) opts_->ClientCfg = ClientCfgFromEnv();
  }

  core::Mutex mu_;
  std::shared_ptr<Options> opts_;
};

// Whole seconds of a JSON number; 30 s when absent, zero for another type.
std::chrono::nanoseconds SecondsOr30(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::chrono::seconds(30);
  if (!it->is_number()) return {};
  double secs = std::trunc(it->get<double>());
  // Keeps the conversion to int64 nanoseconds from overflowing: 9.2e9 s is 9.2e18 ns, just under
  // the limit of about 9.22e18. The negated test also catches NaN. So 2.7 gives 2 s, while 1e10
  // gives zero.
  if (!(std::fabs(secs) < 9.2e9)) return {};
  return std::chrono::seconds(static_cast<int64_t>(secs));
}

}  // namespace

const TimeoutOptions& DefaultTimeoutOptions() {
  static const TimeoutOptions d{std::chrono::seconds(30), std::chrono::seconds(30)};
  return d;
}

// Null options are accepted and give a client that reports the proxy as disabled; ProxyOptions
// returns null for data sources that have not opted in.
std::shared_ptr<Client> New(std::shared_ptr<Options> opts) { return std::make_shared<CfgProxyWrapper>(std::move(opts)); }

// Matches these exact spellings only; "yes", "tRUE" or a value with surrounding spaces is an
// error, not false.
core::Result<bool> ParseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (text == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (text == f) return false;
  return core::Failf("not a boolean: {:?}", text);
}

core::Result<std::shared_ptr<const ClientCfg>> ClientCfgFromHostConfig(const OrvaneCfg& host) {
  const auto& m = host.Map();
  auto get = [&](const char* key) -> std::optional<std::string> {
    auto it = m.find(key);
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
  // Only the literal "true" enables the proxy here, unlike the environment path, which takes every
  // spelling ParseBool knows. Anything else, including a missing key, gives null without an error.
  if (get(kEnabled) != "true") return nullptr;
  auto cfg = std::make_shared<ClientCfg>();
  if (auto v = get(kAllowInsecure)) {
    auto b = ParseBool(*v);
    if (!b) return core::Failf("parsing {}, value must be a boolean: {}", kAllowInsecure, b.error().message());
    cfg->AllowInsecure = *b;
  }
  // A comma can't occur in the base64 body of a PEM block, so it can separate certificates; file
  // paths below are separated by spaces instead.
  if (auto v = get(kRootCAVals)) cfg->RootCAsVals = Split(*v, ',');
  cfg->ClientCert = get(kClientCert).value_or("");
  cfg->ClientCertVal = get(kClientCertVal).value_or("");
  cfg->ClientKey = get(kClientKey).value_or("");
  cfg->ClientKeyVal = get(kClientKeyVal).value_or("");
  cfg->ProxyAddress = get(kProxyAddress).value_or("");
  cfg->ServerName = get(kServerName).value_or("");
  cfg->RootCAs = Split(get(kRootCA).value_or(""), ' ');
  return std::shared_ptr<const ClientCfg>(std::move(cfg));
}

std::shared_ptr<const ClientCfg> ClientCfgFromEnv() {
  // An unset variable does not disable the proxy: the address below then decides. A value that is
  // false or unreadable as a boolean does.
  if (auto v = Env(kEnabled)) {
    auto b = ParseBool(*v);
    if (!b || !*b) return nullptr;
  }
  auto address = Env(kProxyAddress);
  if (!address) return nullptr;
  auto cfg = std::make_shared<ClientCfg>();
  cfg->ProxyAddress = *address;
  // An unreadable value counts as false here, so the TLS settings stay required, whereas
  // ClientCfgFromHostConfig reports it as an error. When true, the address alone is enough.
  if (auto v = Env(kAllowInsecure); v && ParseBool(*v).value_or(false)) {
    cfg->AllowInsecure = true;
    return cfg;
  }
  auto cert_path = Env(kClientCert), key_path = Env(kClientKey), roots = Env(kRootCA), name = Env(kServerName);
  if (!cert_path || !key_path || !roots || !name) return nullptr;
  auto cert = ReadFile(*cert_path), key = ReadFile(*key_path);
  if (!cert || !key) return nullptr;
  // Files are read now and stored as PEM text, so TLSConfig later takes its inline branch and does
  // no file access. A single unreadable root discards the whole configuration.
  for (const auto& path : Split(*roots, ' ')) {
    auto text = ReadFile(path);
    if (!text) return nullptr;
    cfg->RootCAsVals.push_back(std::move(*text));
  }
  cfg->ClientCertVal = std::move(*cert);
  cfg->ClientKeyVal = std::move(*key);
  cfg->ServerName = *name;
  return cfg;
}

core::Result<std::shared_ptr<Options>> ProxyOptions(const DataSourceInstanceSettings& s,
                                                    std::shared_ptr<const ClientCfg> cfg) {
  json obj = json::object();
  if (!s.JSONData.empty()) {
    // Checked before parsing, so that overly nested text is refused before a tree is built from
    // it.
    if (auto st = core::CheckJSONDepth(s.JSONData, "data source JSON settings"); !st) return core::Fail(st.error());
    // The false argument turns off exceptions; bad input comes back as a discarded value, tested
    // next.
    obj = json::parse(s.JSONData, nullptr, false);
    if (obj.is_discarded()) return core::Failf("invalid character in data source JSON settings");
  }
  if (!obj.is_object()) return core::Failf("data source JSON settings are not an object");
  auto en = obj.find("enableSecureSocksProxy");
  // Needs a real JSON boolean: the string "true" or the number 1 counts as not enabled and gives
  // null, not an error.
  if (en == obj.end() || !en->is_boolean() || !en->get<bool>()) return nullptr;
  auto opts = std::make_shared<Options>();
  opts->Enabled = true;
  opts->DatasourceName = s.Name;
  opts->DatasourceType = s.Type;
  // The data source UID is the user name unless the JSON overrides it. The password comes only
  // from the decrypted secure settings and stays empty without an entry there.
  AuthOptions auth{s.UID, ""};
  if (auto u = obj.find("secureSocksProxyUsername"); u != obj.end()) {
    if (!u->is_string()) return core::Failf("invalid data source JSON settings: \"secureSocksProxyUsername\" must be a string");
    auth.Username = u->get<std::string>();
  }
  if (s.DecryptedSecureJSONData)
    if (auto p = s.DecryptedSecureJSONData->find("secureSocksProxyPassword"); p != s.DecryptedSecureJSONData->end())
      auth.Password = p->second;
  opts->Auth = auth;
  // With {"timeout": 5} this gives a 5 s timeout and a 30 s keep-alive; a quoted "5" gives zero.
  opts->Timeouts = TimeoutOptions{SecondsOr30(obj, "timeout"), SecondsOr30(obj, "keepAlive")};
  // May be null, in which case ApplyDefaults later reads the environment.
  opts->ClientCfg = std::move(cfg);
  return opts;
}

core::Result<std::shared_ptr<Options>> ProxyOptionsFromContext(const DataSourceInstanceSettings& s,
                                                               const core::Context& ctx) {
  auto cfg = ClientCfgFromHostConfig(OrvaneConfigFromContext(ctx));
  if (!cfg) return core::Fail(cfg.error());
  // A host without the proxy enabled arrives here as a null configuration, not as an error, so the
  // data source can still opt in and use the environment's settings.
  return ProxyOptions(s, *cfg);
}

core::Result<std::shared_ptr<Client>> ProxyClient(const DataSourceInstanceSettings& s, const core::Context& ctx) {
  auto opts = ProxyOptionsFromContext(s, ctx);
  if (!opts) return core::Fail(opts.error());
  return New(*opts);
}

void RegisterMetrics() {
  // Makes repeated or concurrent calls register the histogram a single time; the result of
  // Register is deliberately dropped.
  static std::once_flag once;
  std::call_once(once, [] { (void)metrics::DefaultRegistry().Register(Histogram()); });
}

// Turns a dial result into a small set of label values. Errors that are not kOpError all become
// "dial_error" whatever their text, and the rest are told apart by message.
std::string DialCode(const core::Error* err) {
  if (!err) return "0";
  if (!err->Is(net::kOpError)) return "dial_error";
  const std::string& m = err->message();
  // The numbers are the SOCKS5 reply codes of RFC 1928. The text may stand anywhere in the
  // message, and these matches are tried before the suffix checks below.
  static const std::pair<const char*, const char*> kReplies[] = {
      {"general SOCKS server failure", "1"}, {"connection not allowed by ruleset", "2"},
      {"network unreachable", "3"},          {"host unreachable", "4"},
      {"connection refused", "5"},           {"TTL expired", "6"},
      {"command not supported", "7"},        {"address type not supported", "8"}};
  for (auto& [text, code] : kReplies)
    if (m.find(text) != std::string::npos) return code;
  if (m.ends_with("EOF")) return "eof_error";
  if (m.ends_with("i/o timeout")) return "io_timeout_error";
  if (m.ends_with("context canceled")) return "context_canceled_error";
  static const std::regex unknown("unknown code: ([0-9]+)");
  std::smatch match;
  // A reply code outside the table is passed through as its digits: "unknown code: 9" gives "9".
  if (std::regex_search(m, match, unknown)) return match[1];
  return "socks_unknown_error";
}

}  // namespace backend::proxy
