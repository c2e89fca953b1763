// XML form of the records: a record's JSON value written as elements named by
// its keys, and XML read back into JSON by the record's shape.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace orvcom {

// What an XML reader needs to know of a record: each key's kind, so element
// text becomes the JSON type the record decodes.
struct XMLShape {
  enum class Kind { kText, kInteger, kNumber, kBoolean, kRecord, kAny };
  struct Field {
    std::string_view key;
    Kind kind = Kind::kText;
    bool list = false;                       // repeated elements
    const XMLShape& (*record)() = nullptr;   // for kRecord
  };
  std::vector<Field> fields;
};

// `<root>` holding the value: an object's keys as child elements (null left
// out, a list as one element per item), scalars as text. Fails on a key that
// is not an XML name and on a list inside a list.
core::Result<std::string> EncodeXML(std::string_view root, const nlohmann::json& value);

// The document element read by the shape; elements the shape does not name
// are ignored, absent ones stay absent. Without a shape every element is read
// as kAny: text, or an object of its child elements.
core::Result<nlohmann::json> DecodeXML(std::string_view text, const XMLShape* shape);

}  // namespace orvcom
