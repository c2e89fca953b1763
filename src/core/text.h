// Small text helpers shared across modules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace core {

// Replaces "<", ">" and "&" by their \u escapes. In JSON text they only stand
// inside strings, so the result stays valid JSON and is safe to embed in HTML.
std::string EscapeJSONHTML(std::string_view json_text);

// Length of the valid UTF-8 sequence at s[i] (i < s.size()) and its code point
// in cp; 0 when the bytes there are not valid UTF-8 (truncated, overlong,
// surrogate or past U+10FFFF).
std::size_t DecodeUTF8(std::string_view s, std::size_t i, std::uint32_t& cp);

// Appends the UTF-8 form of code point cp (at most U+10FFFF).
void AppendUTF8(std::string& out, std::uint32_t cp);

// Value of a hexadecimal digit, -1 for any other character.
int HexDigit(char c);

// Lexical cleaning of a slash-separated path: empty and "." segments dropped,
// ".." resolved (kept at the front of a relative path, dropped at the root),
// no trailing slash; "." when nothing is left.
std::string CleanPath(std::string_view path);

}  // namespace core
