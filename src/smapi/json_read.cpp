/*
 * Parses the first JSON value of a text and spreads an object's members over caller-owned
 * variables. FirstJSON does the parsing for the other entry points; ReadObject then looks up each
 * listed key and calls its reader, which checks the type before storing. The readers hold
 * references to their targets, so a target must live as long as its reader.
 */
#include "smapi/json_read.h"

#include <fmt/format.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "core/limits.h"
#include "core/text.h"

namespace smapi::detail {

using json = nlohmann::json;

core::Result<json> FirstJSON(std::string_view text) {
  if (core::Trim(text).empty()) return core::Failf("unexpected end of JSON input");
  // Nesting is checked on the raw text, before the parser builds anything from it.
  if (auto st = core::CheckJSONDepth(text, "answer"); !st) return core::Fail(st.error());
  // Stream extraction stops after one value, whereas json::parse would demand the end of the text.
  // Example: "{} x" reads as {}.
  std::istringstream in{std::string(text)};
  json j;
  try {
    in >> j;
  } catch (const json::exception& e) {
    // Cuts the library's prefix: "[json.exception.parse_error.101] parse error at…" becomes "parse
    // error at…".
    std::string what = e.what();
    if (auto cut = what.find("] "); what.starts_with("[json.exception") && cut != std::string::npos)
      what = what.substr(cut + 2);
    return core::Failf("{}", what);
  }
  return j;
}

// The replace handler makes dump substitute invalid UTF-8 instead of throwing.
core::Result<std::string> FirstValue(std::string_view text) {
  auto j = FirstJSON(text);
  if (!j) return core::Fail(j.error());
  return j->dump(-1, ' ', false, json::error_handler_t::replace);
}

// Stops at the first failing field; fields read before it keep their new values.
core::Status ReadObject(const json& j, std::string_view what, const Fields& fields) {
  if (j.is_null()) return core::Ok();
  if (!j.is_object()) return core::Failf("cannot read {} from a JSON {}", what, j.type_name());
  for (const auto& [key, read] : fields) {
    const json* v = nullptr;
    if (auto it = j.find(std::string(key)); it != j.end()) {
      v = &*it;
    } else {
      // The default json object iterates in key order, so with "ID" and "Id" both present, "id"
      // takes "ID".
      for (const auto& [k, value] : j.items())
        if (core::EqualFold(k, key)) {
          v = &value;
          break;
        }
    }
    if (!v || v->is_null()) continue;
    if (auto st = read(*v); !st) return core::Fail(st.error().Wrap(fmt::format("{}.{}", what, key)));
  }
  return core::Ok();
}

core::Status ReadObjectText(std::string_view text, std::string_view what, const Fields& fields) {
  auto j = FirstJSON(text);
  if (!j) return core::Fail(j.error());
  return ReadObject(*j, what, fields);
}

FieldReader Int(int64_t& out) {
  return [&out](const json& v) -> core::Status {
    // 9223372036854775807 passes, 9223372036854775808 is refused instead of wrapping to a negative
    // number, and 1.0 is refused as a float.
    if (v.is_number_integer() && (v.is_number_unsigned() ? v.get<uint64_t>() <= INT64_MAX : true)) {
      out = v.get<int64_t>();
      return core::Ok();
    }
    return core::Failf("cannot read a JSON {} ({}) as an integer", v.type_name(), v.dump());
  };
}

FieldReader Text(std::string& out) {
  return [&out](const json& v) -> core::Status {
    if (!v.is_string()) return core::Failf("cannot read a JSON {} as a string", v.type_name());
    out = v.get<std::string>();
    return core::Ok();
  };
}

FieldReader Bool(bool& out) {
  return [&out](const json& v) -> core::Status {
    if (!v.is_boolean()) return core::Failf("cannot read a JSON {} as a boolean", v.type_name());
    out = v.get<bool>();
    return core::Ok();
  };
}

}  // namespace smapi::detail
