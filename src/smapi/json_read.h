// Reading the client's answer records from JSON: the first value of a body,
// keys matched exactly first and then without case, unknown keys ignored,
// null keeping a member as it is.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace smapi::detail {

// The first JSON value of a text (anything after it is not read).
core::Result<nlohmann::json> FirstJSON(std::string_view text);
// The same value written back as compact JSON text.
core::Result<std::string> FirstValue(std::string_view text);

using FieldReader = std::function<core::Status(const nlohmann::json&)>;
using Fields = std::vector<std::pair<std::string_view, FieldReader>>;

// Gives each field's value to its reader; null is no object and leaves all.
core::Status ReadObject(const nlohmann::json& j, std::string_view what, const Fields& fields);
core::Status ReadObjectText(std::string_view text, std::string_view what, const Fields& fields);

FieldReader Int(int64_t& out);
FieldReader Text(std::string& out);
FieldReader Bool(bool& out);

}  // namespace smapi::detail
