// Small text helpers shared across modules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <typeinfo>

namespace core {

// Replaces "<", ">" and "&" (and U+2028, U+2029 with line_separators) by their
// \u escapes. In JSON text they only stand inside strings, so the result stays
// valid JSON and is safe to embed in HTML.
std::string EscapeJSONHTML(std::string_view json_text, bool line_separators = false);

// Length of the valid UTF-8 sequence at s[i] (i < s.size()) and its code point
// in cp; 0 when the bytes there are not valid UTF-8 (truncated, overlong,
// surrogate or past U+10FFFF).
std::size_t DecodeUTF8(std::string_view s, std::size_t i, std::uint32_t& cp);

// The code point at s[i] (i < s.size()), advancing i past it; a byte that does
// not begin a valid sequence stands for itself and advances i by one.
std::uint32_t NextCodePoint(std::string_view s, std::size_t& i);

// Appends the UTF-8 form of code point cp (at most U+10FFFF).
void AppendUTF8(std::string& out, std::uint32_t cp);

// Whether s is entirely valid UTF-8 (in the sense of DecodeUTF8).
bool ValidUTF8(std::string_view s);

// Case-insensitive equality of two UTF-8 texts under Unicode simple case
// folding; invalid bytes match only themselves.
bool EqualFold(std::string_view a, std::string_view b);

// The ASCII white space " \t\n\v\f\r".
inline constexpr std::string_view kSpace = " \t\n\v\f\r";

// s without the leading and trailing bytes that are in `set`.
std::string_view Trim(std::string_view s, std::string_view set = kSpace);

// Whether cp has Unicode's White_Space property: the ASCII white space, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsUnicodeSpace(std::uint32_t cp);

// s without the leading and trailing white space of Unicode (IsUnicodeSpace);
// bytes that are not valid UTF-8 are kept.
std::string_view TrimUnicodeSpace(std::string_view s);

// s in double quotes with backslash escapes, as messages quote a text:
// \" \\ \a \b \f \n \r \t \v, other control bytes and invalid UTF-8 as \xHH,
// C1 controls as \u00HH; everything else as it stands.
std::string Quote(std::string_view s);

// Value of a hexadecimal digit, -1 for any other character.
int HexDigit(char c);

// Lexical cleaning of a slash-separated path: empty and "." segments dropped,
// ".." resolved (kept at the front of a relative path, dropped at the root),
// no trailing slash; "." when nothing is left.
std::string CleanPath(std::string_view path);

// Query-string escaping: unreserved bytes kept, blank as "+", the rest %XX.
std::string QueryEscape(std::string_view s);

// The readable name of a type ("common::Client", not its mangled form).
std::string TypeName(const std::type_info& type);

}  // namespace core
