// The one JSON string escaper and the one writer of JSON values.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace core {

// How strings are escaped. Quotes, backslashes, \n, \r, \t and the other control
// bytes (as \u00hh) are always escaped.
struct JSONStringStyle {
  // "<", ">" and "&" as \u003c, \u003e and \u0026.
  bool escape_html = true;
  // U+2028 and U+2029 as \u2028 and \u2029.
  bool escape_line_separators = true;
  // Backspace and form feed as \b and \f rather than \u0008 and \u000c.
  bool short_backspace_formfeed = true;
  enum class Invalid : std::uint8_t {
    kKeep,                // invalid UTF-8 bytes copied as they are
    kReplace,             // each invalid byte becomes U+FFFD
    kEscapedReplacement,  // each invalid byte becomes the text \ufffd
  };
  Invalid invalid = Invalid::kReplace;
};

// The bytes every style copies as they are: printable ASCII but '"', '\\', '<', '>' and '&'.
inline constexpr std::array<bool, 256> kJSONPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return plain;
}();

// The size of the escaped contents of s, and their writer into [out, end): the end of
// what was written, or null when they do not fit.
std::size_t JSONStringBodySize(std::string_view s, const JSONStringStyle& style = {});
char* WriteJSONStringBodyWithin(char* out, char* end, std::string_view s, const JSONStringStyle& style = {});
// Appends the escaped contents of s, without the quotes.
void AppendJSONStringBody(std::string& out, std::string_view s, const JSONStringStyle& style = {});
// Appends s as a JSON string.
void AppendJSONString(std::string& out, std::string_view s, const JSONStringStyle& style = {});
std::string JSONString(std::string_view s, const JSONStringStyle& style = {});

// A finite number as encoding/json-style text: fixed notation, exponent form
// below 1e-6 and from 1e21 on ("1e-7", "1e+21"); "null" when not finite.
std::string JSONNumber(double d);

struct JSONStyle {
  JSONStringStyle strings;
  // One level of indentation; empty writes everything on one line without blanks.
  std::string_view indent;
  enum class Numbers : std::uint8_t {
    kShortest,        // integers exactly, floats in their shortest form
    kIntegersExact,   // integers exactly, floats as JSONNumber
    kAllAsDouble,     // every number converted to double, then as JSONNumber
  };
  Numbers numbers = Numbers::kShortest;
};

// Appends value as JSON text (object keys in the value's order). Fails with
// DepthError past kMaxNestingDepth levels; out then holds a partial text.
Status AppendJSON(std::string& out, const nlohmann::json& value, const JSONStyle& style = {});
Result<std::string> WriteJSON(const nlohmann::json& value, const JSONStyle& style = {});

}  // namespace core
