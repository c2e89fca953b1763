// Standalone development mode: a plain gRPC server started by hand, and the
// dummy locator that a launched copy becomes while such a server runs.
#pragma once

#include <string>

#include "core/error.h"

namespace backend {

// "OV_PLUGIN_GRPC_ADDRESS_" and the plugin id in upper case, "-" as "_".
std::string StandaloneAddressEnv(const std::string& plugin_id);

// The directory of "plugin.json": the executable's directory, its "dist",
// the working directory's "dist" (the parent's when the working directory is
// named "pkg"), then that working directory; empty when none has one.
std::string findPluginRootDir(const std::string& executable);

// The text under `key` of the JSON object in `path`; "plugin.json is missing: <key>"
// when it is absent, empty or not a text.
core::Result<std::string> GetStringValueFromJSON(const std::string& path, const std::string& key);
// "executable" of "<dir>/plugin.json", or of "<dir>/datasource/plugin.json"
// when that one names "../<name>".
core::Result<std::string> GetExecutableFromPluginJSON(const std::string& dir);

core::Status CreateStandaloneAddressFile(const std::string& address, const std::string& dir);
core::Status CreateStandalonePIDFile(int pid, const std::string& dir);
core::Status CleanupStandaloneAddressFile(const std::string& dir);
core::Status CleanupStandalonePIDFile(const std::string& dir);

// Kills (signal 9) every other process whose executable (/proc/<pid>/exe) is
// the executable that "plugin.json" of `dir` names; never this process.
// Failures are printed and passed over.
void FindAndKillCurrentPlugin(const std::string& dir);

}  // namespace backend
