// What Terraform does with the import blocks of a working directory: reads
// each object through its resource definition with the provider block's
// settings, ready to be rendered as configuration or planned values.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "registry.h"
#include "render.h"

namespace standin {

struct ImportBlock {
  std::string type;
  std::string name;
  std::string id;
  std::string provider_alias;  // empty: the default provider configuration
};

// The parts of the configuration the stand-in acts on.
struct WorkingDir {
  // Provider "orvane" blocks by alias ("" for the default one): their
  // arguments as literal JSON values.
  std::map<std::string, nlohmann::json> providers;
  std::vector<ImportBlock> imports;
  std::vector<std::string> resources;  // addresses of resource blocks
};

// Reads the .tf files of a directory (not its subdirectories); errors are
// Terraform-style diagnostics.
core::Result<WorkingDir> ReadWorkingDir(const std::string& dir);

struct ReadRequest {
  std::string dir;
  std::map<std::string, std::string> env;  // the environment the provider sees
  ResourceLookup lookup;
  // Only import targets without a resource block (configuration generation).
  bool unconfigured_only = false;
  // How many objects are read at once ("-parallelism", 10 by default).
  int parallelism = 10;
};

struct ReadOutcome {
  std::vector<ReadObject> objects;  // in address order
  std::vector<std::string> errors;  // one diagnostic text each
  bool unsensitive = false;         // the provider writes sensitive values in clear
};

ReadOutcome ReadImports(const core::Context& ctx, const ReadRequest& request);

// Whether the provider was told to write sensitive values in clear: the
// environment "TF_GENERATE_UNSENSITIVE" set to a true value, or the marker
// file ".generate-make-all-fields-unsensitive" in the working directory.
bool Unsensitive(const std::string& dir, const std::map<std::string, std::string>& env);

// The provider's address in plans and state.
inline constexpr const char* kProviderName = "registry.terraform.io/orvane/orvane";

}  // namespace standin
