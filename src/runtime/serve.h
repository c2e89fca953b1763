// Start-up and serving: flags, the app manager, the launcher and standalone seams.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "runtime/admission.h"
#include "runtime/handlers.h"
#include "runtime/instance.h"

namespace backend {

struct GRPCSettings {
  int MaxReceiveMsgSize = 0;  // <= 0: 16 MiB
  int MaxSendMsgSize = 0;     // <= 0: no limit of ours
};

inline constexpr int kDefaultMaxReceiveMsgSize = 16 * 1024 * 1024;
// The dummy plugin locator's pause between two address lines.
inline constexpr std::chrono::milliseconds kDefaultLocatorInterval{std::chrono::seconds(10)};

struct ServeOpts {
  std::shared_ptr<backend::CheckHealthHandler> CheckHealthHandler;
  std::shared_ptr<backend::CallResourceHandler> CallResourceHandler;
  std::shared_ptr<backend::QueryDataHandler> QueryDataHandler;
  std::shared_ptr<backend::StreamHandler> StreamHandler;
  // The admission service is registered only when this is given.
  std::shared_ptr<backend::AdmissionHandler> AdmissionHandler;
  backend::GRPCSettings GRPCSettings;
  std::chrono::milliseconds LocatorInterval = kDefaultLocatorInterval;
};

struct ManageOptions {
  backend::GRPCSettings GRPCSettings;
  std::shared_ptr<backend::AdmissionHandler> AdmissionHandler;
  // How long a replaced instance is kept at least (InstanceManager).
  std::chrono::milliseconds DisposeDelay = kDefaultDisposeDelay;
  std::chrono::milliseconds LocatorInterval = kDefaultLocatorInterval;
};

// The app manager: parses the flags (argv without the program name), answers
// -version / -buildinfo, builds the instance management over the factory and
// serves. Returns when serving ends; the caller exits 0, or 1 on an error.
// An unknown flag prints the usage and exits 2; the information mode exits itself.
core::Status AppManage(const std::string& plugin_id, InstanceFactoryFunc factory, const ManageOptions& opts,
                       const std::vector<std::string>& args);

// Chooses the way of serving: standalone server, dummy locator or launcher.
core::Status Manage(const std::string& plugin_id, const ServeOpts& opts);

// Serves under the dashboard server's launcher until told to stop.
core::Status Serve(const ServeOpts& opts);

// The standalone development mode. Until it is built, both checks answer "not
// enabled" and the launcher path is taken.
struct StandaloneArgs {
  bool enabled = false;
  std::string address;  // host:port of the server
  std::string dir;      // directory of the standalone files
  int pid = 0;          // process id of a running server (client mode)
};
StandaloneArgs ServerModeEnabled(const std::string& plugin_id);
StandaloneArgs ClientModeEnabled(const std::string& plugin_id);
core::Status GracefulStandaloneServe(const StandaloneArgs& args, const ServeOpts& opts);
// Prints the handshake line of `address`, then the address every `interval`.
core::Status RunDummyPluginLocator(const std::string& address,
                                   std::chrono::milliseconds interval = kDefaultLocatorInterval);
// Whether -standalone was given on the command line.
bool StandaloneFlagSet();

}  // namespace backend
