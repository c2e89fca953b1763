#include "core/decode_error.h"

#include <nlohmann/json.hpp>

namespace core {

std::string_view JSONKindPhrase(const nlohmann::json& value) {
  using json = nlohmann::json;
  switch (value.type()) {
    case json::value_t::object: return "an object";
    case json::value_t::array: return "an array";
    case json::value_t::string: return "a text";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::null: return "null";
    default: return "a number";
  }
}

Error DecodeTypeError(std::string_view where, const nlohmann::json& got, std::string_view target) {
  return Error::Format("{}: cannot decode {} into {}", where, JSONKindPhrase(got), target);
}

}  // namespace core
