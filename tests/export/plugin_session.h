// Calls the plugin the way the dashboard server does, through stockwright-host,
// and compares answered files with reviewed fixture files.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace plugin_session {

std::string Slurp(const std::filesystem::path& p);

struct Spawned {
  int status = -1;
  std::string out, err;
};

// Runs argv with exactly `env`, collecting both output streams.
Spawned Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env);

struct Answer {
  int code = 0;
  nlohmann::json headers;
  std::string body;
  nlohmann::json exit;  // the host's exit event
  nlohmann::json JSON() const { return nlohmann::json::parse(body, nullptr, false); }
  // The answered files by name (the last one of a name wins).
  std::map<std::string, std::string> Files() const;
};

// The environment of a plugin run: this process's own without the stand-in's and
// Terraform's log settings, with PATH (`standinDir` first), TMPDIR `tmp` and the
// `extra` variables in place of the inherited ones of those names.
std::vector<std::string> HostEnv(const std::string& standinDir, const std::filesystem::path& tmp,
                                 const std::map<std::string, std::string>& extra = {});

// Writes the app settings the host hands the plugin (organisation 1) to `path`.
void WriteAppSettings(const std::filesystem::path& path, const nlohmann::json& jsonData,
                      const nlohmann::json& secureJsonData);

// A new directory /tmp/<prefix>-XXXXXX holding an empty "tmp", the plugin's TMPDIR.
std::filesystem::path MakeScratchRoot(const std::string& prefix);
// Fails the test for each entry the plugin left in root/"tmp", then removes root.
void RemoveScratchRoot(const std::filesystem::path& root);

// The plugin as shipped in the build's bin directory.
std::string ShippedPlugin();

// One resource call ("GET", "/resource-types?outputFormat=…") of `plugin`
// launched by stockwright-host with `settings` and exactly `env`, then the
// plugin's stop (Shutdown, or SIGKILL with `kill`). The host's standard error
// goes to *err when given.
Answer Call(const std::string& plugin, const std::filesystem::path& settings, const std::vector<std::string>& env,
            const std::string& method, const std::string& path, const std::optional<std::string>& body,
            std::string* err = nullptr, bool kill = false);

// Expects `files` to be the reviewed files of `dir`, one for one; with
// STOCKWRIGHT_UPDATE_FIXTURES set, rewrites `dir` from them first.
void ExpectFiles(const std::map<std::string, std::string>& files, const std::filesystem::path& dir);

// Checks every ".tf" file with an independent HCL parser (@cdktf/hcl2json of
// tests/peers); answers the parser's error text, empty when all parse.
std::string CheckHCL(const std::map<std::string, std::string>& files, const std::filesystem::path& scratch);

}  // namespace plugin_session
