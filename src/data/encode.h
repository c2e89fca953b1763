// JSON pieces shared by frame JSON and the Arrow metadata: number forms,
// string escaping, and the JSON of labels, field configuration and metadata.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "data/frame.h"

namespace data {

enum class FloatForm {
  kJSON,   // exponent below 1e-6 and from 1e21: 1e-07, 1e+21
  kShort,  // exponent below 1e-4 and from 1e6: 1e+06, 2.5e-05
};
// Shortest text that reads back at the given precision.
std::string FormatFloat(double v, bool single, FloatForm form);

// Quotes, backslash and control bytes escaped; every other byte unchanged.
void AppendPlainString(std::string& out, std::string_view s);
// Also <, >, &, U+2028, U+2029 escaped and invalid UTF-8 as \ufffd.
void AppendValueString(std::string& out, std::string_view s);

std::string LabelsValueJSON(const Labels& l);  // value-encoder escaping
// Fail with the encoder's error (a NaN or infinite plain float).
core::Status AppendFieldConfigJSON(std::string& out, const FieldConfig& c);
core::Status AppendFrameMetaJSON(std::string& out, const FrameMeta& m);
// Free-form value, keys sorted, value-encoder escaping.
core::Status AppendAnyJSON(std::string& out, const nlohmann::json& v);

// The member of an object by its key, letter case aside (an exact match first).
std::optional<nlohmann::json> MemberFold(const nlohmann::json& j, std::string_view key);

core::Result<FieldConfig> FieldConfigFromJSON(const nlohmann::json& j);

// [{"type":"value|range|special","options":{...}}].
core::Status AppendValueMappingsJSON(std::string& out, const ValueMappings& list);
// Replaces out with the list read; on an unknown type or bad options out is unchanged.
// Input that is not a list (null aside) empties out and fails.
core::Status ValueMappingsFromJSON(const nlohmann::json& j, ValueMappings& out);
core::Status UnmarshalValueMappingsJSON(std::string_view text, ValueMappings& out);

// "2006-01-02T15:04:05.5+01:00": fraction without trailing zeros, "Z" for UTC.
// Fails outside the years 0 to 9999.
core::Result<std::string> FormatRFC3339(const Time& t);
core::Result<Time> ParseRFC3339(std::string_view s);
core::Result<FrameMeta> FrameMetaFromJSON(const nlohmann::json& j);

}  // namespace data
