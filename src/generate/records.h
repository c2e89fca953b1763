// The records of a Terraform export: its configuration, its result and the
// errors that count as warnings.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace tfexec {
class Terraform;
}
namespace common {
struct Resource;
}

namespace generate {

// Only "crossplane" and "json" select a conversion; anything else leaves HCL.
using OutputFormat = std::string;
inline const OutputFormat OutputFormatHCL = "hcl";
inline const OutputFormat OutputFormatJSON = "json";
inline const OutputFormat OutputFormatCrossplane = "crossplane";

struct OrvaneConfig {
  std::string URL{};
  std::string Auth{};  // an API token, "user:password" or "anonymous"
  bool IsOrvaneCloudStack = false;
  std::string SMURL{};
  std::string SMAccessToken{};
  std::string RotavoURL{};
  std::string RotavoAccessToken{};
};

struct CloudConfig {
  std::string AccessPolicyToken{};
  std::string Org{};
  bool CreateStackServiceAccount = false;
  std::string StackServiceAccountName{};
};

inline constexpr const char* kDefaultTerraformVersion = "1.8.5";

struct TerraformInstallConfig {
  std::string InstallDir{};
  std::optional<std::string> Version{};  // a semantic version text; absent means kDefaultTerraformVersion
  std::string PluginDir{};               // empty: none
};

struct Config {
  std::vector<std::string> IncludeResources{};  // "<type>.<name>" selectors, globs allowed
  std::string OutputDir{};
  bool Clobber = false;
  bool OutputCredentials = false;
  OutputFormat Format{};
  std::string ProviderVersion{};
  std::shared_ptr<OrvaneConfig> Orvane{};  // may be null
  std::shared_ptr<CloudConfig> Cloud{};    // may be null
  generate::TerraformInstallConfig TerraformInstallConfig{};
  std::shared_ptr<tfexec::Terraform> Terraform{};  // set after the set-up
};

struct GenerationSuccess {
  std::shared_ptr<const common::Resource> Resource{};
  int Blocks = 0;
};

struct GenerationResult {
  std::vector<GenerationSuccess> Successes{};
  std::vector<core::Error> Errors{};
  int Blocks() const;
};

// The marker test: an error is a warning exactly when it carries the
// non-critical marker itself.
bool IsNonCriticalError(const core::Error& err);

// The failure of one type's lister: "resource %s: %v", a warning.
struct ResourceError {
  std::shared_ptr<const common::Resource> Resource{};
  core::Error Err{};

  std::string Error() const;
  // The error value kept in GenerationResult::Errors (marker set, Err as cause).
  core::Error ToError() const;
};

// Configuration generation reported an error but still wrote configuration:
// the error's text unchanged, as a warning.
core::Error NonCriticalGenerationFailure(core::Error err);

// The settings of one server to export.
struct stack {
  std::string name{};  // provider alias and file-name prefix; empty for the direct server target
  std::string slug{};
  bool isCloud = false;
  std::string url{};
  std::string managementKey{};
  std::string smURL{};
  std::string smToken{};
  std::string rotavoURL{};
  std::string rotavoToken{};
};

}  // namespace generate
