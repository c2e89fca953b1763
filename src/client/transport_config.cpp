/*
 * Builds a fresh configuration on each call, so callers can change theirs independently.
 */
#include "client/transport_config.h"

namespace client {

std::shared_ptr<TransportConfig> DefaultTransportConfig() {
  auto cfg = std::make_shared<TransportConfig>();
  cfg->Host = "localhost";
  cfg->BasePath = "/api";
  cfg->Schemes = {"http", "https"};
  return cfg;
}

}  // namespace client
