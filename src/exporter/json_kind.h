// The kind of a JSON value as the decoders' type errors name it.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace plugin {

// "string", "bool", "array", "object", "null" or "number".
const char* JSONKind(const nlohmann::json& v);

}  // namespace plugin
