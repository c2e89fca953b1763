// Shared set-up of the acceptance tests: the built plugin launched by
// stockwright-host as the dashboard server launches it, with its own temporary
// directory, socket directory and the stand-in terraform first on PATH.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tfexec_test {
class Archive;
}

namespace acceptance {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The credential every test configures; it must never reach a log or an answer.
inline constexpr const char* kSecret = "acc-S3cret-pw-77";

std::string Slurp(const fs::path& p);

struct Outcome {
  int status = -1;
  std::string out, err;
  // The JSON lines of standard output (host answers) and standard error (plugin logs).
  std::vector<json> OutLines() const;
  std::vector<json> ErrLines() const;
  // The nth answer line of `call` ("health", "resource", ...), or null.
  json Call(const std::string& call, int nth = 0) const;
};

// Runs argv with exactly `env` (and `cwd` when given), collecting both streams.
Outcome Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& cwd = {});

// Starts `program` without arguments, its standard output on a pipe (returned
// in `stdoutFd`) and its standard error into `errFile`; 0 on failure.
pid_t SpawnPiped(const std::string& program, std::vector<std::string> env, const fs::path& errFile, int& stdoutFd);

// The built programs.
std::string BinDir();
std::string ShippedPlugin();  // the plugin as shipped: no resource definitions
std::string CataloguePlugin();  // the same program with the acceptance catalogue

// One resource answer of the host, its responses joined.
struct Answer {
  std::string grpcCode;
  int responses = 0;
  int code = 0;
  json headers = json::object();
  std::string body;
  json JSON() const { return json::parse(body, nullptr, false); }
  std::vector<std::pair<std::string, std::string>> Files() const;  // in answer order
  std::map<std::string, std::string> FileMap() const;
  std::string Header(const std::string& name) const;  // the single value, or "<n values>"
};
Answer ToAnswer(const json& line);

// The value of a metric line "name{labels} value" in a text exposition, or -1.
double Metric(const std::string& exposition, const std::string& series);

class Sandbox : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The environment the host (and through it the plugin) runs with.
  std::vector<std::string> Env() const;
  // stockwright-host with `args` after --plugin, --socket-dir; every run's
  // output is checked for the credential at tear-down.
  Outcome Host(std::vector<std::string> args, const std::string& plugin = ShippedPlugin());
  // One resource call with the current settings.
  Answer Call(const std::string& method, const std::string& url, const std::optional<std::string>& body = {},
              const std::string& plugin = ShippedPlugin());
  fs::path WriteSettings(const json& settings, const std::string& name = "settings.json");
  // Names in the plugin's temporary directory starting with `prefix`.
  std::vector<std::string> TempEntries(const std::string& prefix) const;
  // The stand-in terraform's recorded runs.
  std::vector<json> TerraformRuns() const;
  // No terraform on the plugin's PATH: exports install it from `archive` (the default
  // Terraform version, published here) into their instance's installation directory.
  void InstallTerraformFrom(tfexec_test::Archive& archive);

  fs::path root_, tmp_;
  json settings_;
  std::map<std::string, std::string> env_;
  std::vector<Outcome> runs_;
};

}  // namespace acceptance
