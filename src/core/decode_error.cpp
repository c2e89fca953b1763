/*
 * Words JSON type mismatches in two steps: a value is reduced to a JSONKind, and the kind to a
 * phrase with its article. The error texts and the bare kind name are all built from that phrase,
 * so changing it in its one switch changes them together.
 */
#include "core/decode_error.h"

#include <nlohmann/json.hpp>

namespace core {

JSONKind JSONKindOf(const nlohmann::json& value) {
  using json = nlohmann::json;
  switch (value.type()) {
    case json::value_t::object: return JSONKind::kObject;
    case json::value_t::array: return JSONKind::kArray;
    case json::value_t::string: return JSONKind::kText;
    case json::value_t::boolean: return JSONKind::kBoolean;
    case json::value_t::null: return JSONKind::kNull;
    // The signed, unsigned and floating-point types of nlohmann::json all land here and count as
    // one kind.
    default: return JSONKind::kNumber;
  }
}

std::string_view JSONKindName(JSONKind kind) {
  const std::string_view phrase = JSONKindPhrase(kind);
  // In "an object" the blank is at index 2, so the name is the text from 3 on. The view outlives
  // the call because the phrases are string literals.
  return phrase.substr(phrase.find(' ') + 1);  // "null" has no article: npos + 1 is 0
}

std::string_view JSONKindPhrase(JSONKind kind) {
  switch (kind) {
    case JSONKind::kObject: return "an object";
    case JSONKind::kArray: return "an array";
    case JSONKind::kText: return "a text";
    case JSONKind::kNumber: return "a number";
    case JSONKind::kBoolean: return "a boolean";
    case JSONKind::kNull: break;
  }
  // Standing after the switch, this also gives a value outside the enum a defined result.
  return "null";
}

std::string_view JSONKindPhrase(const nlohmann::json& value) { return JSONKindPhrase(JSONKindOf(value)); }

std::string DecodeTypeText(JSONKind got, std::string_view target) {
  return fmt::format("cannot decode {} into {}", JSONKindPhrase(got), target);
}

Error DecodeTypeError(std::string_view where, JSONKind got, std::string_view target) {
  return Error::Format("{}: {}", where, DecodeTypeText(got, target));
}

Error DecodeTypeError(std::string_view where, const nlohmann::json& got, std::string_view target) {
  return DecodeTypeError(where, JSONKindOf(got), target);
}

}  // namespace core
