// Renders read objects the way Terraform writes generated configuration
// (`plan -generate-config-out`) and planned values (`show -json` on a plan).
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "schema/block.h"
#include "schema/value.h"

namespace standin {

// One object read for an import block.
struct ReadObject {
  std::string type;          // "orvane_folder"
  std::string name;          // block name
  std::string import_id;     // the import block's id
  std::string provider;      // "orvane.alias" for an aliased provider, else empty
  schema::BlockInfo block;   // the type's schema
  schema::Value::Map state;  // attributes as read, "id" included
};

struct RenderOptions {
  // The provider was told to write sensitive values in clear.
  bool unsensitive = false;
};

// The resource block of one object, in canonical formatting: required and
// optional attributes in name order (unset ones as null, sensitive ones as
// "null # sensitive" unless unsensitive), then nested blocks.
std::string RenderResource(const ReadObject& object, const RenderOptions& options);

// The whole generated file: Terraform's header, then each object after its
// "# __generated__ by Terraform from" line, separated by blank lines.
std::string RenderGeneratedFile(const std::vector<ReadObject>& objects, const RenderOptions& options);

// The address of an object ("type.name").
std::string Address(const ReadObject& object);

// A resource of planned_values.root_module.resources: every attribute of the
// state (computed ones included) and which of them are sensitive.
nlohmann::json PlannedResource(const ReadObject& object, const std::string& provider_name);

// The JSON plan document "show -json <plan>" prints for the objects.
nlohmann::json PlanDocument(const std::vector<ReadObject>& objects, const std::string& terraform_version,
                            const std::string& provider_name);

}  // namespace standin
