/*
 * Maps a JSON value's type to a fixed word; signed, unsigned and floating-point numbers all reach
 * the default case and give "number".
 */
#include "exporter/json_kind.h"

#include <nlohmann/json.hpp>

namespace plugin {

const char* JSONKind(const nlohmann::json& v) {
  using json = nlohmann::json;
  switch (v.type()) {
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    case json::value_t::null: return "null";
    default: return "number";
  }
}

}  // namespace plugin
