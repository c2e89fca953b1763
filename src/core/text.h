// Small text helpers shared across modules.
#pragma once

#include <string>
#include <string_view>

namespace core {

// Replaces "<", ">" and "&" by their \u escapes. In JSON text they only stand
// inside strings, so the result stays valid JSON and is safe to embed in HTML.
std::string EscapeJSONHTML(std::string_view json_text);

// Lexical cleaning of a slash-separated path: empty and "." segments dropped,
// ".." resolved (kept at the front of a relative path, dropped at the root),
// no trailing slash; "." when nothing is left.
std::string CleanPath(std::string_view path);

}  // namespace core
