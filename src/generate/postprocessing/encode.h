#pragma once

// Text encodings shared by the post-processing steps.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "core/json.h"
#include "core/yaml.h"

namespace postprocessing::detail {

// The string escapes of EncodeJSON: invalid UTF-8 bytes are kept as they are.
inline constexpr core::JSONStringStyle kJSONStrings = [] {
  core::JSONStringStyle style;
  style.invalid = core::JSONStringStyle::Invalid::kKeep;
  return style;
}();

// Shortest decimal form, exponent only below 1e-6 or from 1e21 on ("1e-7", "1e+21").
inline std::string jsonNumber(double d) { return core::JSONNumber(d); }
// Shortest form, exponent from 1e6 up and below 1e-4 ("1e+06", "1.234567e+06", "0.0001").
inline std::string yamlNumber(double d) { return core::YAMLNumber(d); }

// Every number of `value` with an integral value that 64 bits hold turned into that
// integer (1.0 into 1, -0.0 into 0); integers and other numbers stay as they are.
void integralAsInteger(nlohmann::json& value);

// Decodes a double-quoted string literal with backslash escapes (\a \b \f \n \r \t \v \\ \"
// \xHH \ooo \uXXXX \UXXXXXXXX); the whole text must be the literal.
core::Result<std::string> unquote(std::string_view text);

// Replaces every occurrence of `from` by `to`.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);

// A plain line of the standard logger on standard error: local date and time, a blank, text.
void logLine(std::string_view text);

}  // namespace postprocessing::detail
