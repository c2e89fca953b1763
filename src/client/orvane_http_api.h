// The root client of the Orvane server HTTP API: one service client per API
// area (generated from the description files), sharing one runtime.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/areas.h"  // generated: AreaClients, one field per area
#include "client/transport_config.h"

namespace client {

class Runtime;
class Formats;

class OrvaneHTTPAPI : public AreaClients {
 public:
  // Prefer NewHTTPClientWithConfig or New.
  OrvaneHTTPAPI() = default;

  std::shared_ptr<Runtime> Transport;

  // A new client on the receiver's current transport, with a fresh copy of its
  // configuration record (lists, headers, TLS settings and client still shared).
  std::shared_ptr<OrvaneHTTPAPI> Clone() const;

  int64_t OrgID() const;
  // These change the receiver in place and return it: meant for a client one
  // thread owns (a fresh clone).
  OrvaneHTTPAPI& WithOrgID(int64_t org_id);
  OrvaneHTTPAPI& WithRetries(int num_retries, std::chrono::milliseconds retry_timeout,
                             std::vector<std::string> retry_status_codes);
  OrvaneHTTPAPI& WithHTTPClient(std::shared_ptr<transport::RoundTripper> client);
  void SetTransport(std::shared_ptr<Runtime> transport);

  const std::shared_ptr<TransportConfig>& config() const { return cfg_; }
  const std::shared_ptr<const Formats>& formats() const { return formats_; }

 private:
  friend std::shared_ptr<OrvaneHTTPAPI> New(std::shared_ptr<Runtime>, std::shared_ptr<TransportConfig>,
                                            std::shared_ptr<const Formats>);
  std::shared_ptr<TransportConfig> cfg_;
  std::shared_ptr<const Formats> formats_;
};

// The runtime for a configuration: base transport (shared default, or an own
// one for TLS settings), retrying transport, authentication, consumers.
std::shared_ptr<Runtime> NewRuntime(const std::shared_ptr<TransportConfig>& cfg);

// cfg none: DefaultTransportConfig(). formats none: Formats::Default().
std::shared_ptr<OrvaneHTTPAPI> NewHTTPClientWithConfig(std::shared_ptr<const Formats> formats,
                                                       std::shared_ptr<TransportConfig> cfg);
std::shared_ptr<OrvaneHTTPAPI> NewHTTPClient(std::shared_ptr<const Formats> formats);
std::shared_ptr<OrvaneHTTPAPI> New(std::shared_ptr<Runtime> transport, std::shared_ptr<TransportConfig> cfg,
                                   std::shared_ptr<const Formats> formats);

}  // namespace client
