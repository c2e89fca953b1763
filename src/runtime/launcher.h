// The launcher handshake with the dashboard server and the launcher's own
// services (health, controller, broker, stdio, reflection).
#pragma once

#include "core/error.h"

namespace backend {

class PluginServices;

inline constexpr int kCoreProtocolVersion = 1;
inline constexpr int kAppProtocolVersion = 2;
inline constexpr const char* kMagicCookieKey = "orvane_plugin_type";
inline constexpr const char* kMagicCookieValue = "datasource";

// Checks the environment, listens, prints the handshake line and serves until
// Shutdown or SIGTERM. A missing cookie or protocol mismatch ends the process
// with status 1.
core::Status RunLauncher(PluginServices& services);

// Installs the process's signal dispositions: SIGINT does nothing, SIGTERM asks
// the launcher to stop. Handlers (not SIG_IGN) so that child processes get the
// default dispositions back.
void InstallSignalHandlers();

}  // namespace backend
