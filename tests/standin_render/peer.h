// The independent HCL reader that judges rendered configuration.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace standin_test {

// The text converted by @cdktf/hcl2json; nothing when node or the peers are
// not installed (tests/peers: npm ci). A refused text gives {"error": ...}.
std::optional<nlohmann::json> Hcl2JSON(const std::string& text);

}  // namespace standin_test
