// The secure SOCKS proxy client of data-source connections: its configuration
// from the host configuration or the environment, per-data-source options,
// and the instrumented dialer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "runtime/netconn.h"

namespace core {
class Context;
}

namespace backend {
class OrvaneCfg;
struct DataSourceInstanceSettings;
}  // namespace backend

namespace backend::httpclient {
struct Transport;
}

namespace backend::proxy {

// How to reach the proxy. Values (PEM texts) take precedence over paths.
struct ClientCfg {
  std::string ClientCert, ClientKey;
  std::vector<std::string> RootCAs;
  std::string ClientCertVal, ClientKeyVal;
  std::vector<std::string> RootCAsVals;
  std::string ProxyAddress;
  std::string ServerName;
  bool AllowInsecure = false;
};

struct AuthOptions {
  std::string Username, Password;
};

struct TimeoutOptions {
  std::chrono::nanoseconds Timeout{}, KeepAlive{};
};

// 30 seconds for both; shared, never changed.
const TimeoutOptions& DefaultTimeoutOptions();

using ClientCfgPtr = std::shared_ptr<const ClientCfg>;

// The proxy use of one data source.
struct Options {
  bool Enabled = false;
  std::string DatasourceName, DatasourceType;
  std::optional<AuthOptions> Auth;
  std::optional<TimeoutOptions> Timeouts;
  ClientCfgPtr ClientCfg;
};

using ConnPtr = std::unique_ptr<net::Conn>;

class Dialer {
 public:
  virtual ~Dialer() = default;
  // A dial whose context never ends.
  virtual core::Result<ConnPtr> Dial(const std::string& network, const std::string& address) = 0;
  virtual core::Result<ConnPtr> DialContext(const core::Context& ctx, const std::string& network,
                                            const std::string& address) = 0;
};

class Client {
 public:
  virtual ~Client() = default;
  // Routes the transport's connections through the proxy when it is enabled.
  virtual core::Status ConfigureSecureSocksHTTPProxy(httpclient::Transport& transport) = 0;
  virtual core::Result<std::shared_ptr<Dialer>> NewSecureSocksProxyContextDialer() = 0;
  virtual bool SecureSocksProxyEnabled() const = 0;
};

std::shared_ptr<Client> New(std::shared_ptr<Options> opts);

// Boolean text: 1 t T TRUE true True / 0 f F FALSE false False.
core::Result<bool> ParseBool(std::string_view text);

// The client configuration of the host configuration; none unless the
// enabling key is exactly "true".
core::Result<std::shared_ptr<const ClientCfg>> ClientCfgFromHostConfig(const OrvaneCfg& cfg);
// The client configuration of the environment; none on any gap.
std::shared_ptr<const ClientCfg> ClientCfgFromEnv();

// The proxy options of data-source settings; none unless their JSON settings
// hold "enableSecureSocksProxy": true.
core::Result<std::shared_ptr<Options>> ProxyOptions(const DataSourceInstanceSettings& s,
                                                    std::shared_ptr<const ClientCfg> cfg);
core::Result<std::shared_ptr<Options>> ProxyOptionsFromContext(const DataSourceInstanceSettings& s,
                                                               const core::Context& ctx);
core::Result<std::shared_ptr<Client>> ProxyClient(const DataSourceInstanceSettings& s, const core::Context& ctx);

// The dial-latency histogram "orvane_secure_socks_requests_duration" in the
// process-wide registry; registered once, at start-up.
void RegisterMetrics();

// The metric code of a dial's outcome: "0", a SOCKS reply code, or a class.
std::string DialCode(const core::Error* err);

}  // namespace backend::proxy
