// The Terraform command runner: one per export and working directory. Every
// command starts one child in its own process group, with the process
// environment, the runner's additions and the rules of buildEnv applied; when
// the context ends the whole group is killed.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/sync.h"
#include "tfexec/semver.h"

namespace core {
class Context;
}

namespace tfexec {

struct State;
struct Plan;

// Variables a runner adds to every child's environment (over the process's).
using Env = std::map<std::string, std::string>;

// "no suitable terraform binary could be found: %s"; the cause is kept.
extern const core::Sentinel ErrNoSuitableBinary;
// "unexpected version %s (min: %s, max: %s)"
extern const core::Sentinel ErrVersionMismatch;
// Carried by the failure of a child that exited non-zero or was killed.
extern const core::Sentinel ErrChildFailed;

// The most a "show -json" command may print (16 times the answer cap, 4 GiB by default);
// its output is read as it arrives and only the planned values or state values are kept.
std::uint64_t MaxShowOutputBytes();

// The exit code of a child that exited non-zero; nothing for any other error
// (a child killed by a signal has no exit code).
std::optional<int> ExitCode(const core::Error& err);

// The "printfer" of the runner: receives its log lines.
class Printfer {
 public:
  virtual ~Printfer() = default;
  virtual void Printf(std::string_view line) = 0;
};

struct UpgradeOption { bool upgrade = false; };
struct PluginDirOption { std::string pluginDir; };
struct TargetOption { std::string target; };
struct OutOption { std::string path; };
struct GenerateConfigOutOption { std::string generateConfigOut; };

inline UpgradeOption Upgrade(bool upgrade) { return {upgrade}; }
inline PluginDirOption PluginDir(std::string dir) { return {std::move(dir)}; }
inline TargetOption Target(std::string address) { return {std::move(address)}; }
inline OutOption Out(std::string path) { return {std::move(path)}; }
inline GenerateConfigOutOption GenerateConfigOut(std::string path) { return {std::move(path)}; }

using InitOption = std::variant<UpgradeOption, PluginDirOption>;
using PlanOption = std::variant<TargetOption, OutOption, GenerateConfigOutOption>;
using ApplyOption = std::variant<TargetOption>;

struct VersionInfo {
  SemVer version;
  std::map<std::string, SemVer> providers;  // provider name -> version
};

class Terraform {
 public:
  // Checks, in order: an empty working directory, a working directory that
  // cannot be examined, an empty executable path (ErrNoSuitableBinary). The
  // executable itself is not examined. `env` is added to every child's
  // environment.
  static core::Result<std::shared_ptr<Terraform>> New(const std::string& workingDir,
                                                      const std::string& execPath, Env env = {});

  const std::string& ExecPath() const { return execPath_; }
  const std::string& WorkingDir() const { return workingDir_; }
  const Env& Additions() const { return env_; }
  void SetLogger(std::shared_ptr<Printfer> logger);

  core::Status Init(const core::Context& ctx, std::initializer_list<InitOption> opts = {});
  // True when the plan found changes (Terraform's detailed exit code 2).
  core::Result<bool> Plan(const core::Context& ctx, std::initializer_list<PlanOption> opts = {});
  core::Status Apply(const core::Context& ctx, std::initializer_list<ApplyOption> opts = {});
  // The state of the working directory.
  core::Result<State> Show(const core::Context& ctx);
  // With `attributes`, the planned resources keep only those attributes (Plan::Read).
  core::Result<tfexec::Plan> ShowPlanFile(const core::Context& ctx, const std::string& planPath,
                                          const std::set<std::string, std::less<>>* attributes = nullptr);
  // Terraform's version and its provider selections; asked once per runner
  // unless skipCache is set.
  core::Result<VersionInfo> Version(const core::Context& ctx, bool skipCache = false);

  // The child environment a command would get (for tests and diagnostics).
  std::vector<std::string> BuildEnv() const;

 private:
  Terraform(std::string workingDir, std::string execPath, Env env);

  // Runs one command; standard output goes to `stdout_sink` or, when given, to `read` as it
  // arrives (at most `outLimit` bytes either way).
  core::Status run(const core::Context& ctx, const std::vector<std::string>& args, std::string* stdout_sink,
                   std::function<core::Status(std::istream&)> read = {}, std::uint64_t outLimit = 0);
  core::Status compatible(const core::Context& ctx, const std::optional<SemVer>& minInclusive,
                          const std::optional<SemVer>& maxExclusive);
  core::Result<VersionInfo> detectVersion(const core::Context& ctx);

  std::string workingDir_;
  std::string execPath_;
  Env env_;
  std::shared_ptr<Printfer> logger_;

  core::Mutex versionLock_;
  std::optional<VersionInfo> execVersion_;
};

}  // namespace tfexec
