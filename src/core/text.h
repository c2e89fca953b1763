// Small text helpers shared across modules.
#pragma once

#include <string>
#include <string_view>

namespace core {

// Replaces "<", ">" and "&" by their \u escapes. In JSON text they only stand
// inside strings, so the result stays valid JSON and is safe to embed in HTML.
std::string EscapeJSONHTML(std::string_view json_text);

}  // namespace core
