// The server calls of a resource-file export, over the server's HTTP API.
#pragma once

#include "sarkle/orvane/provider.h"

namespace plugin {

// Builds the server API of one export from the server provider's settings:
// basic authentication for a user, a bearer token otherwise.
sarkle::orvane::ServerAPIFactory NewServerAPIFactory();

}  // namespace plugin
