// Standalone development mode. Not built yet: the process always serves under
// the launcher.
#include "runtime/serve.h"

namespace backend {

StandaloneArgs ServerModeEnabled(const std::string&) { return {}; }

StandaloneArgs ClientModeEnabled(const std::string&) { return {}; }

core::Status GracefulStandaloneServe(const StandaloneArgs&, const ServeOpts&) {
  return core::Failf("standalone mode is not available");
}

core::Status RunDummyPluginLocator(const std::string&) { return core::Failf("standalone mode is not available"); }

}  // namespace backend
