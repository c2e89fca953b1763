/*
 * Takes a plugin process from its command line to the end of serving. The flags are parsed first
 * and kept in a process-wide variable, because the standalone check asks for them later. An
 * information request is answered and ends the process; otherwise signal handling, profiling and
 * tracing are set up before the instance router is built. One of three ways of serving is then
 * chosen, and each runs the same shutdown hook once it returns.
 */
#include "runtime/serve.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "runtime/buildinfo.h"
#include "runtime/cpuprofile.h"
#include "runtime/grpc_server.h"
#include "runtime/launcher.h"
#include "runtime/log.h"
#include "runtime/proxy.h"
#include "runtime/otel.h"
#include "runtime/profiling.h"
#include "runtime/tracing.h"

namespace backend {
namespace {

struct Flags {
  bool buildinfo = false;
  bool version = false;
  bool standalone = false;
};

// program_invocation_name is a glibc global; the fixed text stands in when it is null.
const char* ProgramName() { return program_invocation_name ? program_invocation_name : "orvane-stockwright-app"; }

void PrintUsage() {
  std::fprintf(stderr,
               "Usage of %s:\n"
               "  -buildinfo\n    \tprint build info and exit\n"
               "  -standalone\n    \tshould this run standalone\n"
               "  -version\n    \tprint version and exit\n",
               ProgramName());
}

// Nothing is returned for other text, including the empty text of "-version=", which ParseFlags
// turns into a usage error.
std::optional<bool> ParseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

// Boolean flags in the "-name", "--name" and "-name=value" forms; parsing stops
// at the first argument that is not a flag or after "--". Errors exit 2 with
// the usage, -h/-help exits 0.
Flags ParseFlags(const std::vector<std::string>& args) {
  Flags f;
  for (const std::string& arg : args) {
    // A lone "-" also ends parsing here, since it is shorter than two characters.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::string_view name = std::string_view(arg).substr(arg[1] == '-' ? 2 : 1);
    if (name.empty()) break;  // "--"
    // A flag without "=" counts as true; "-version=false" replaces this below.
    std::optional<bool> value = true;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      // The value is taken before the name is cut, because both are read from the same view.
      value = ParseBool(name.substr(eq + 1));
      name = name.substr(0, eq);
      if (!value) {
        std::fprintf(stderr, "invalid boolean value \"%s\" for -%.*s: parse error\n",
                     arg.substr(arg.find('=') + 1).c_str(), static_cast<int>(name.size()), name.data());
        PrintUsage();
        std::exit(2);
      }
    }
    // When a flag is repeated the last one wins, so "-version -version=false" leaves it off.
    if (name == "buildinfo") f.buildinfo = *value;
    else if (name == "version") f.version = *value;
    else if (name == "standalone") f.standalone = *value;
    else if (name == "h" || name == "help") {
      PrintUsage();
      std::exit(0);
    } else {
      std::fprintf(stderr, "flag provided but not defined: -%.*s\n", static_cast<int>(name.size()), name.data());
      PrintUsage();
      std::exit(2);
    }
  }
  return f;
}

// Set by AppManage before any serving starts and read through StandaloneFlagSet. A program that
// calls Manage directly keeps the defaults, so its standalone flag reads as false.
Flags g_flags;

// When both flags are given the version wins and only its text is printed. The result goes to
// stdout, while usage and flag errors go to stderr.
core::Status RunInfoMode(const Flags& f) {
  if (!f.buildinfo && !f.version) return core::Failf("build info mode not enabled");
  auto info = BuildInfoGetter()();
  if (!info) return core::Fail(info.error().Wrap("get build info"));
  std::string text = f.version ? info->Version : InfoToJSON(*info);
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
  return core::Ok();
}

// Runs after serving has ended. CPU profiles are stopped before the early return, so that this
// happens even with a tracer that cannot be shut down. A tracer failure is only logged, which
// leaves the status of the serving call unchanged.
void ShutdownHook() {
  profiling::StopCPUProfiles();
  Tracer& t = DefaultTracer();
  if (!t.CanShutdown()) return;
  DefaultLogger().Debug("Closing tracing");
  if (auto st = t.Shutdown(std::chrono::seconds(5)); !st)
    DefaultLogger().Error("error while shutting down tracer", {"error", st.error().message()});
}

}  // namespace

bool StandaloneFlagSet() { return g_flags.standalone; }

core::Status AppManage(const std::string& plugin_id, InstanceFactoryFunc factory, const ManageOptions& opts,
                       const std::vector<std::string>& args) {
  g_flags = ParseFlags(args);
  // Answered before signal handlers, profiler and tracer exist, so asking for the version starts
  // none of them.
  if (g_flags.buildinfo || g_flags.version) {
    if (auto st = RunInfoMode(g_flags); !st) {
      PlainLog(st.error().message());
      std::exit(1);
    }
    std::exit(0);
  }
  InstallSignalHandlers();
  profiling::SetupProfiler(plugin_id);
  if (auto st = otel::SetupTracer(plugin_id); !st) return core::Fail(st.error().Wrap("setup tracer"));
  auto provider = NewAppInstanceProvider(std::move(factory));
  auto manager = std::make_shared<InstanceManager>(provider, opts.DisposeDelay);
  // One router fills all four handler roles below, so health checks, resource calls, queries and
  // streams share one instance manager.
  auto router = std::make_shared<InstanceRouter>(manager);
  ServeOpts serve;
  serve.CheckHealthHandler = router;
  serve.CallResourceHandler = router;
  serve.QueryDataHandler = router;
  serve.StreamHandler = router;
  serve.AdmissionHandler = opts.AdmissionHandler;
  serve.GRPCSettings = opts.GRPCSettings;
  serve.LocatorInterval = opts.LocatorInterval;
  return Manage(plugin_id, serve);
}

core::Status Manage(const std::string& plugin_id, const ServeOpts& opts) {
  // Registration is meant to happen once per process, so Manage should be called only once.
  proxy::RegisterMetrics();
  // Server mode is tried before client mode. Both checks report a failure as not enabled, so a
  // failed standalone set-up falls through to the launcher path instead of ending the process.
  if (StandaloneArgs s = ServerModeEnabled(plugin_id); s.enabled) {
    auto st = GracefulStandaloneServe(s, opts);
    ShutdownHook();
    return st;
  }
  if (StandaloneArgs c = ClientModeEnabled(plugin_id); c.enabled) {
    DefaultLogger().Debug("Running dummy plugin locator", {"addr", c.address, "pid", std::to_string(c.pid)});
    auto st = RunDummyPluginLocator(c.address, opts.LocatorInterval);
    ShutdownHook();
    return st;
  }
  auto st = Serve(opts);
  ShutdownHook();
  return st;
}

core::Status Serve(const ServeOpts& opts) {
  PluginServices services(opts);
  DefaultLogger().Debug("Serving plugin", {"plugins", services.Names()});
  if (auto st = RunLauncher(services); !st) return st;
  DefaultLogger().Debug("Plugin server exited");
  return core::Ok();
}

}  // namespace backend
