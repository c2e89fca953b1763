// Records of Terraform's JSON output: the state ("terraform show -json") and
// a plan file ("terraform show -json <plan>").
#pragma once

#include <iosfwd>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace tfexec {

// Names of resource attributes; a plan read with one keeps only these in each resource's
// values.
using AttributeSet = std::set<std::string, std::less<>>;

struct StateResource {
  std::string Address;
  std::string Mode;  // "managed" or "data"
  std::string Type;
  std::string Name;
  nlohmann::json Index;  // null when the resource has no index
  std::string ProviderName;
  unsigned long long SchemaVersion = 0;
  nlohmann::json AttributeValues = nlohmann::json::object();
  nlohmann::json SensitiveValues;
  std::vector<std::string> DependsOn;
  bool Tainted = false;
  std::string DeposedKey;
};

struct StateModule {
  std::string Address;  // empty for the root module
  std::vector<StateResource> Resources;
  std::vector<StateModule> ChildModules;
};

struct StateOutput {
  bool Sensitive = false;
  nlohmann::json Value;
  nlohmann::json Type;
};

struct StateValues {
  std::map<std::string, StateOutput> Outputs;
  StateModule RootModule;
};

struct State {
  std::string FormatVersion;
  std::string TerraformVersion;
  std::optional<StateValues> Values;  // absent for an empty state

  // The format version must be one these records read (0.x or 1.x).
  core::Status Validate() const;
  // Decodes a state document; integers keep their exact value.
  static core::Result<State> FromJSON(const nlohmann::json& doc);
  // Decodes the first JSON document of the text (what follows it is ignored), keeping
  // only what the record holds; nesting deeper than core::kMaxNestingDepth fails.
  static core::Result<State> Parse(std::string_view text);
  static core::Result<State> Read(std::istream& in);
};

struct ResourceChange {
  std::string Address;
  std::string ModuleAddress;
  std::string Mode;
  std::string Type;
  std::string Name;
  nlohmann::json Index;
  std::string ProviderName;
  std::vector<std::string> Actions;  // "create", "update", "delete", "read", "no-op"
  nlohmann::json Before;
  nlohmann::json After;
  nlohmann::json AfterUnknown;
  nlohmann::json Importing;  // null unless the change imports the object
  nlohmann::json GeneratedConfig;
};

struct Plan {
  std::string FormatVersion;
  std::string TerraformVersion;
  std::optional<StateValues> PlannedValues;
  std::optional<State> PriorState;
  std::vector<ResourceChange> ResourceChanges;
  nlohmann::json Variables;
  nlohmann::json Config;  // the configuration representation, kept as decoded

  core::Status Validate() const;
  static core::Result<Plan> FromJSON(const nlohmann::json& doc);
  // Like State::Parse, keeping only the versions and the planned values: the resource
  // changes, prior state, variables and configuration are skipped while reading.
  static core::Result<Plan> Parse(std::string_view text);
  // With `attributes`, each planned resource keeps only the attributes named there and no
  // sensitive values; the others are skipped while reading.
  static core::Result<Plan> Read(std::istream& in, const AttributeSet* attributes = nullptr);
};

}  // namespace tfexec
