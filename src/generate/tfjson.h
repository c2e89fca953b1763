#pragma once

#include <filesystem>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace generate {

// Replace every "*.tf" file directly in `outputDir` by "<name>.tf.json" holding the same
// configuration in Terraform's JSON syntax (after fixJSON). Stops at the first failing file;
// files converted before it stay converted.
core::Status convertToTFJSON(const std::filesystem::path& outputDir);

// Under the keys "provider" and "to", a text loses a leading "${" and a trailing "}" (the
// converter wraps traversals; Terraform's JSON syntax wants plain references there). Applied
// to nested objects and to objects directly inside lists. Changes `object` in place.
nlohmann::json& fixJSON(nlohmann::json& object);

}  // namespace generate
