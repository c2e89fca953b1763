// Type errors of the JSON decoders, in one wording:
// "<record>[.<field>]: cannot decode <a kind> into <a target>".
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace core {

// The kinds of JSON value, for readers that hold no nlohmann::json.
enum class JSONKind { kObject, kArray, kText, kNumber, kBoolean, kNull };

JSONKind JSONKindOf(const nlohmann::json& value);

// The kind's name: "object", "array", "text", "number", "boolean" or "null".
std::string_view JSONKindName(JSONKind kind);

// The kind of a JSON value with its article: "an object", "an array", "a text",
// "a number", "a boolean" or "null".
std::string_view JSONKindPhrase(JSONKind kind);
std::string_view JSONKindPhrase(const nlohmann::json& value);

// The error's text without its place: "cannot decode <a kind> into <target>", for readers
// whose caller knows the record and the field.
std::string DecodeTypeText(JSONKind got, std::string_view target);

// where: the record, and for a field the record and the field ("generateRequest.target");
// target: what the value should have been, with its article ("a text", "a list of texts").
Error DecodeTypeError(std::string_view where, JSONKind got, std::string_view target);
Error DecodeTypeError(std::string_view where, const nlohmann::json& got, std::string_view target);

}  // namespace core
