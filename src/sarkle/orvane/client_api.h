// The server API of the resource-file export over the generated Orvane
// server client.
#pragma once

#include <memory>

#include "core/error.h"
#include "sarkle/orvane/provider.h"

namespace client {
struct TransportConfig;
}

namespace sarkle::orvane {

// The client settings for a settings record: host, scheme and base path from
// the URL ("invalid Orvane URL" when it does not parse); a non-empty User is
// basic authentication with Token as password, else a non-empty Token is the
// bearer token, else none; never an organisation header. With "https" and
// InsecureSkipVerify, this client alone skips verification and expects the
// certificate of TLSHost.
core::Result<std::shared_ptr<client::TransportConfig>> ClientTransportConfig(const OrvaneConfig& config);

// A server API that sends every call as its generated client operation.
// Errors keep the answer's HTTP status and payload.
core::Result<std::shared_ptr<ServerAPI>> NewClientServerAPI(const OrvaneConfig& config);

// The factory Export uses when a request names none.
ServerAPIFactory ClientServerAPIFactory();

}  // namespace sarkle::orvane
