#pragma once

// The manifests' YAML: the core writer's default style (two-space indentation,
// sequences at their key's column, literal blocks, numbers as doubles), object
// keys of converted JSON values in natural order.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "core/yaml.h"

namespace postprocessing::yaml {

inline constexpr core::YAMLStyle kManifestStyle{};

// A JSON value with object keys in natural order (see naturalLess) at every
// level. Fails with DepthError past core::kMaxNestingDepth levels.
core::Result<nlohmann::ordered_json> FromJSON(const nlohmann::json& value);

// Natural key order: character by character, letters before other characters, runs of
// digits compared by their numeric value.
bool naturalLess(std::string_view a, std::string_view b);

}  // namespace postprocessing::yaml
