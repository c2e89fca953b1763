/*
 * Turns read objects into HCL text for generated configuration and into JSON for a plan. For HCL,
 * renderBody walks the schema beside the state, renderValue writes each value by its declared
 * type, and hcl::format lays out the finished text. For JSON, valuesOf and sensitiveOf walk the
 * same schema and share addBlocks for the nested blocks. The schema decides what appears in both,
 * so an attribute that the state lacks still comes out as null in the configuration and in the
 * planned values.
 */
#include "render.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "hcl/hcl.h"
#include "hcl/value.h"

namespace standin {
namespace {

using schema::AttrType;
using schema::Value;

// Integers do not pass through a float, which would lose digits in large values.
std::string numberText(const Value& v) {
  if (v.IsInt()) return std::to_string(v.AsInt());
  return hcl::formatNumber(v.AsFloat());
}

// Gives the bare text without quotes. Lists, maps and nulls give an empty text, so renderValue
// checks the kind before it calls this.
std::string primitiveText(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Bool:
      return v.AsBool() ? "true" : "false";
    case Value::Kind::Int:
    case Value::Kind::Float:
      return numberText(v);
    case Value::Kind::String:
      return v.AsString();
    default:
      return {};
  }
}

// A key such as `env` stays bare, while one with a space in it is quoted.
std::string keyText(const std::string& key) { return hcl::isIdentifier(key) ? key : hcl::quoteString(key); }

std::string renderValue(const Value& v, const AttrType& t);

// Writes an object when `attributes` is given, else a map whose values all have the type
// `element`. With both null, each value is written by its own kind.
std::string renderMembers(const Value::Map& members, const AttrType* element,
                          const std::map<std::string, AttrType>* attributes) {
  // An object type with attributes is written out even when the value has no members, as each
  // attribute still needs its null.
  if (members.empty() && (!attributes || attributes->empty())) return "{}";
  std::string out = "{\n";
  auto line = [&](const std::string& key, const Value& v, const AttrType& t) {
    out += keyText(key) + " = " + renderValue(v, t) + "\n";
  };
  static const AttrType dynamic = AttrType::Of(AttrType::Dynamic);
  // The type drives the loop: for attributes a and b and the members {b: 1} this writes a = null
  // and b = 1. A member that the type does not declare is left out.
  if (attributes) {
    // An object has every attribute of its type, null when unset.
    for (const auto& [key, t] : *attributes) {
      auto it = members.find(key);
      line(key, it == members.end() ? Value() : it->second, t);
    }
  } else {
    for (const auto& [key, v] : members) line(key, v, element ? *element : dynamic);
  }
  return out + "}";
}

// A value as hclwrite's TokensForValue writes it: collections of lists and
// sets on one line, maps and objects one member per line.
std::string renderValue(const Value& v, const AttrType& t) {
  // Configuration has no literal for an unknown value, so it is written like an unset one.
  if (v.IsNull() || v.IsUnknown()) return "null";
  switch (t.kind) {
    case AttrType::String:
      // A bool or number under a string type is converted and quoted: 5 becomes "5" and true
      // becomes "true".
      if (v.IsString() || v.IsBool() || v.IsNumber()) return hcl::quoteString(primitiveText(v));
      break;
    case AttrType::Int:
    case AttrType::Float:
      if (v.IsNumber()) return numberText(v);
      break;
    case AttrType::Bool:
      if (v.IsBool()) return primitiveText(v);
      break;
    case AttrType::List:
    case AttrType::Set:
      if (v.IsList() || v.IsSet()) {
        static const AttrType dynamic = AttrType::Of(AttrType::Dynamic);
        std::string out = "[";
        bool first = true;
        for (const auto& e : v.AsList()) {
          if (!first) out += ", ";
          first = false;
          out += renderValue(e, t.element ? *t.element : dynamic);
        }
        return out + "]";
      }
      break;
    case AttrType::Map:
      if (v.IsMap()) return renderMembers(v.AsMap(), t.element.get(), nullptr);
      break;
    case AttrType::Object:
      if (v.IsMap()) return renderMembers(v.AsMap(), nullptr, t.attributes.get());
      break;
    case AttrType::Dynamic:
      break;
  }
  // A value of another kind than its type (or of a dynamic type) is written as
  // what it holds.
  switch (v.kind()) {
    // Reached when no case above returned, so from here the value's own kind decides and the
    // declared type is ignored.
    case Value::Kind::String:
      return hcl::quoteString(v.AsString());
    case Value::Kind::Bool:
    case Value::Kind::Int:
    case Value::Kind::Float:
      return primitiveText(v);
    case Value::Kind::List:
    case Value::Kind::Set:
      // Calls back with a list type, which the first switch handles for both lists and sets, so
      // this does not recurse on the same value again.
      return renderValue(v, AttrType::CollectionOf(AttrType::List, AttrType::Of(AttrType::Dynamic)));
    case Value::Kind::Map:
      return renderMembers(v.AsMap(), nullptr, nullptr);
    default:
      return "null";
  }
}

// Returns a reference into `state`, or to one shared null value. The reference lasts only as long
// as the state does, which lets renderBody keep pointers to block items without copying them.
const Value& member(const Value::Map& state, const std::string& name) {
  static const Value null;
  auto it = state.find(name);
  return it == state.end() ? null : it->second;
}

void renderBody(std::string& out, const schema::BlockInfo& block, const Value::Map& state, const RenderOptions& options,
                bool top) {
  for (const auto& [name, attr] : block.attributes) {
    // Computed-only attributes are the server's to set; so is the top-level id.
    if (!attr.required && !attr.optional) continue;
    // Only the outermost computed id is dropped. An attribute named id in a nested block is
    // written, and so is a top-level one that is not computed.
    if (top && name == "id" && attr.computed) continue;
    out += name + " = ";
    // The placeholder is written whether or not the state holds a value. Its comment runs to the
    // end of the line, so the line break added below must follow it.
    if (attr.sensitive && !options.unsensitive)
      out += "null # sensitive";
    else
      out += renderValue(member(state, name), attr.type);
    out += "\n";
  }
  for (const auto& [name, nested] : block.blocks) {
    if (!nested.block) continue;
    const Value& v = member(state, name);
    std::vector<const Value*> items;
    // A single block gives at most one item, and a list or set gives one block per element in the
    // value's order. A null or a value of another kind gives no block.
    if (nested.nesting == schema::NestedBlockInfo::Single) {
      if (v.IsMap()) items.push_back(&v);
    } else if (v.IsList() || v.IsSet()) {
      for (const auto& e : v.AsList()) items.push_back(&e);
    }
    for (const Value* item : items) {
      out += name + " {\n";
      renderBody(out, *nested.block, item->AsMap(), options, false);
      out += "}\n";
    }
  }
}

// A text in double quotes with backslash escapes, as Terraform writes labels and
// import identifiers.
std::string quoted(const std::string& s) {
  // JSON escaping covers quotes, backslashes and control characters but leaves "${" alone, unlike
  // the quoting used for attribute values. Bytes that are not UTF-8 are replaced, where the
  // default handler would throw.
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json jsonOf(const Value& v) {
  // Parses without exceptions and turns a failed parse into null, so one bad value cannot abort
  // the document.
  auto parsed = nlohmann::json::parse(v.ToJSON(), nullptr, false);
  return parsed.is_discarded() ? nlohmann::json() : parsed;
}

// Adds each nested block of the schema to `out` as `of` gives its objects: a
// single block as one object (null when unset, if `nullSingle`), a list or set
// as an array.
template <class F>
void addBlocks(nlohmann::json& out, const schema::BlockInfo& block, const Value::Map& state, F&& of, bool nullSingle) {
  for (const auto& [name, nested] : block.blocks) {
    if (!nested.block) continue;
    const Value& v = member(state, name);
    if (nested.nesting == schema::NestedBlockInfo::Single) {
      if (v.IsMap())
        out[name] = of(*nested.block, v.AsMap());
      else if (nullSingle)
        out[name] = nullptr;
      continue;
    }
    // A list or set block gets an array even when unset, so its key is present in the values and
    // in the sensitivity map alike.
    nlohmann::json items = nlohmann::json::array();
    if (v.IsList() || v.IsSet())
      for (const auto& e : v.AsList()) items.push_back(of(*nested.block, e.AsMap()));
    out[name] = std::move(items);
  }
}

// The planned values of a body: every attribute and block of the schema.
nlohmann::json valuesOf(const schema::BlockInfo& block, const Value::Map& state) {
  nlohmann::json out = nlohmann::json::object();
  // Starts from the whole state, so an entry that the schema does not name is kept too. The next
  // loop adds null for attributes that the state lacks.
  for (const auto& [name, v] : state) out[name] = jsonOf(v);
  for (const auto& [name, attr] : block.attributes)
    if (!out.contains(name)) out[name] = nullptr;
  // Must come after the raw copy of the state, which it overwrites: each nested object is built
  // again through valuesOf, so its unset attributes appear as null as well.
  addBlocks(out, block, state, valuesOf, /*nullSingle=*/true);
  return out;
}

// Terraform's sensitive_values: true for each sensitive attribute that has a
// value, the same shape for nested blocks.
nlohmann::json sensitiveOf(const schema::BlockInfo& block, const Value::Map& state) {
  nlohmann::json out = nlohmann::json::object();
  // Attributes that are not sensitive, or are sensitive but unset, get no entry at all rather than
  // false.
  for (const auto& [name, attr] : block.attributes)
    if (attr.sensitive && !member(state, name).IsNull()) out[name] = true;
  // Each array has one entry per block item, empty objects included, so positions match those in
  // the planned values.
  addBlocks(out, block, state, sensitiveOf, /*nullSingle=*/false);
  return out;
}

}  // namespace

std::string Address(const ReadObject& object) { return object.type + "." + object.name; }

std::string RenderResource(const ReadObject& object, const RenderOptions& options) {
  std::string out = "resource " + quoted(object.type) + " " + quoted(object.name) + " {\n";
  // Written without quotes because it is a reference to a provider configuration, not a string.
  if (!object.provider.empty()) out += "provider = " + object.provider + "\n";
  renderBody(out, object.block, object.state, options, true);
  out += "}\n";
  // The text above has neither indentation nor aligned equals signs; formatting the whole block at
  // the end adds both.
  return hcl::format(out);
}

std::string RenderGeneratedFile(const std::vector<ReadObject>& objects, const RenderOptions& options) {
  std::string out =
      "# __generated__ by Terraform\n"
      "# Please review these resources and move them into your main configuration files.\n";
  // The line break that starts each header leaves the blank line between objects.
  for (const auto& object : objects) {
    out += "\n# __generated__ by Terraform";
    if (!object.import_id.empty()) out += " from " + quoted(object.import_id);
    out += "\n" + RenderResource(object, options);
  }
  return out;
}

nlohmann::json PlannedResource(const ReadObject& object, const std::string& provider_name) {
  return nlohmann::json{{"address", Address(object)},
                        {"mode", "managed"},
                        {"type", object.type},
                        {"name", object.name},
                        {"provider_name", provider_name},
                        {"schema_version", object.block.version},
                        {"values", valuesOf(object.block, object.state)},
                        {"sensitive_values", sensitiveOf(object.block, object.state)}};
}

nlohmann::json PlanDocument(const std::vector<ReadObject>& objects, const std::string& terraform_version,
                            const std::string& provider_name) {
  nlohmann::json resources = nlohmann::json::array();
  nlohmann::json changes = nlohmann::json::array();
  for (const auto& object : objects) {
    nlohmann::json planned = PlannedResource(object, provider_name);
    // The object is imported without a change, so before and after hold the same values. In these
    // initializers {"no-op"} becomes an array of one string, while a list of name and value pairs
    // becomes an object.
    changes.push_back({{"address", planned["address"]},
                       {"mode", "managed"},
                       {"type", object.type},
                       {"name", object.name},
                       {"provider_name", provider_name},
                       {"change",
                        {{"actions", {"no-op"}},
                         {"before", planned["values"]},
                         {"after", planned["values"]},
                         {"after_unknown", nlohmann::json::object()},
                         {"before_sensitive", planned["sensitive_values"]},
                         {"after_sensitive", planned["sensitive_values"]},
                         {"importing", {{"id", object.import_id}}}}}});
    // Moved only now, because the change entry above still copies from it.
    resources.push_back(std::move(planned));
  }
  return nlohmann::json{{"format_version", "1.2"},
                        {"terraform_version", terraform_version},
                        {"planned_values", {{"root_module", {{"resources", std::move(resources)}}}}},
                        {"resource_changes", std::move(changes)},
                        {"applyable", false},
                        {"complete", true},
                        {"errored", false}};
}

}  // namespace standin
