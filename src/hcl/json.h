#pragma once

// HCL to JSON in the established form (as hcl2json writes it):
//   - a block becomes nested objects keyed by its type and then by each of its labels, ending
//     in a list of bodies (`resource "a" "b" {...}` -> {"resource":{"a":{"b":[{...}]}}});
//   - literal values become JSON values; quoted strings and heredocs without interpolation
//     become JSON strings, keeping "$${" and "%%{" as written so that the JSON form (which
//     Terraform reads as a template) stays literal;
//   - object and tuple constructors become JSON objects and arrays of converted members;
//   - templates with interpolations keep their parts, each interpolation as "${...}";
//   - every other expression becomes its source text between "${" and "}".

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace hcl {

class Body;

// The JSON object of a body. Keys of objects are sorted (nlohmann::json). A body nested deeper
// than core::kMaxNestingDepth, each block, value and label past a block's first one level, fails with core::DepthError.
core::Result<nlohmann::json> toJSON(const Body& body);

struct JSONTextOptions {
  // String values under these keys lose a leading "${" and a trailing "}" (Terraform's JSON
  // syntax wants plain references under "provider" and "to"). They apply in the top object,
  // objects inside it and objects directly inside its lists.
  std::vector<std::string> unwrapKeys;
};

// The JSON text of a body as dumpJSON writes it, without building a JSON value.
core::Result<std::string> toJSONText(const Body& body, const JSONTextOptions& options = {});

// Write `value` as Terraform JSON files are written: keys sorted, two-space indentation,
// "<", ">" and "&" as Unicode escapes, a newline at the end. Fails past
// core::kMaxNestingDepth levels.
core::Result<std::string> dumpJSON(const nlohmann::json& value);

}  // namespace hcl
