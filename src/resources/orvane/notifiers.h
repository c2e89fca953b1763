// The notifier kinds of a contact point as one table: each kind's block name,
// integration type, description, secure fields and attributes, and the one
// schema builder, pack and unpack that the table drives.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "schema/schema.h"

namespace orvane::notifiers {

// How an attribute's value travels between the block and the settings.
enum class Conv {
  Plain,       // string, boolean or list as it stands
  Addresses,   // a list of addresses, one text split at newlines, "," and ";"
  MaxAlerts,   // an integer, from a number or a decimal text
  IntText,     // an integer carried as decimal text
  Responders,  // a list of responder blocks, an array of objects
  Details,     // a map of strings, an object of strings
};

struct Attribute {
  const char* name;  // block attribute
  const char* key;   // settings key
  schema::ValueType type = schema::TypeString;
  bool required = false;
  bool sensitive = false;
  const char* description = "";
  std::optional<schema::Value> defaultValue{};
  std::vector<std::string> oneOf{};
  bool ignoreCase = false;
  Conv conv = Conv::Plain;
};

struct Kind {
  const char* field;    // block attribute of the contact point
  const char* typeStr;  // the receiver's integration type
  const char* description;
  std::vector<std::string> secureFields;
  std::vector<Attribute> attributes;
};

// The 21 kinds in table order.
const std::vector<Kind>& Kinds();

// The block schema of a kind: uid, disable_resolve_message, settings and its own attributes.
std::shared_ptr<schema::Resource> BlockSchema(const Kind& kind);

// A receiver's block. `prior` is the kind's block of the same uid in the
// resource data (its secure fields win), or null.
core::Result<schema::Value::Map> Pack(const Kind& kind, const std::string& uid, bool disableResolveMessage,
                                      const nlohmann::json& settings, const schema::Value* prior);

// The settings a block sends (empty texts at the top level left out).
nlohmann::json UnpackSettings(const Kind& kind, const schema::Value& block);

}  // namespace orvane::notifiers
