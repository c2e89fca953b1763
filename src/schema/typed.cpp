/*
 * Backs the typed schema model: it converts generic values to declared types, reads and writes
 * them by path, validates configuration, plans a change and imports an object. Data::SetValueAt
 * and Data::SetRaw are the gate for writes, since with a schema attached they look up the declared
 * type and pass the value through Coerce before storing it. ValidateConfig walks the configuration
 * and runs the validators found on attributes and blocks. PlanResourceChange starts from a copy of
 * the configuration, which Planner then overwrites attribute by attribute, so a plan modifier sees
 * the results of the attributes planned before it. Problems are collected as diagnostics, and the
 * validators and plan modifiers at the end plug into these two walks.
 */
#include "schema/typed.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <regex>

namespace schema::typed {
namespace {

// Names the kind a value really has, for the "got" half of an error text. A map value reads as
// "object" because the value alone does not tell a map from an object.
const char* KindName(const schema::Value& v) {
  switch (v.kind()) {
    case schema::Value::Kind::Null:
      return "null";
    case schema::Value::Kind::Unknown:
      return "unknown";
    case schema::Value::Kind::Bool:
      return "bool";
    case schema::Value::Kind::Int:
      return "int64";
    case schema::Value::Kind::Float:
      return "float64";
    case schema::Value::Kind::String:
      return "string";
    case schema::Value::Kind::List:
      return "list";
    case schema::Value::Kind::Set:
      return "set";
    case schema::Value::Kind::Map:
      return "object";
  }
  return "value";
}

// Names the declared type, for the "expected" half of an error text. Unlike KindName it can tell a
// map from an object, since the declaration holds that difference.
const char* TypeName(const AttrType& t) {
  switch (t.kind) {
    case AttrType::Bool:
      return "bool";
    case AttrType::Int:
      return "int64";
    case AttrType::Float:
      return "float64";
    case AttrType::String:
      return "string";
    case AttrType::List:
      return "list";
    case AttrType::Set:
      return "set";
    case AttrType::Map:
      return "map";
    case AttrType::Object:
      return "object";
    case AttrType::Dynamic:
      return "dynamic";
  }
  return "value";
}

void ConversionError(const Path& p, const char* want, const schema::Value& got, schema::Diagnostics& d) {
  d.AddAttributeError(p, "Value Conversion Error",
                      fmt::format("expected a {} value at {}, got {}", want, p.Key(), KindName(got)));
}

// Null and unknown fit every type, so conversions let them through without looking at the wanted
// type.
bool Passes(const schema::Value& v) { return v.IsNull() || v.IsUnknown(); }

// The type a block holds: a list or set of objects, or one object.
AttrType BlockType(const Block& b);

// Attributes and blocks share one set of names in the resulting object. Blocks are entered second,
// so a block would replace the type of an attribute with the same name. Nested blocks are reached
// by calling BlockType, which calls back here.
AttrType ObjectTypeOf(const std::map<std::string, Attribute>& attrs, const std::map<std::string, Block>& blocks) {
  std::map<std::string, AttrType> m;
  for (const auto& [name, a] : attrs) m[name] = a.Type;
  for (const auto& [name, b] : blocks) m[name] = BlockType(b);
  return AttrType::ObjectOf(std::move(m));
}

AttrType BlockType(const Block& b) {
  AttrType obj = ObjectTypeOf(b.Attributes, b.Blocks);
  switch (b.Nesting) {
    case NestedBlockInfo::Single:
      return obj;
    case NestedBlockInfo::Set:
      return SetOf(std::move(obj));
    // List nesting shares the return after the switch, which also gives the function a result for
    // any other nesting value.
    case NestedBlockInfo::List:
      break;
  }
  return ListOf(std::move(obj));
}

// Returns v rebuilt to fit t, descending through collections and objects, and stops at the first
// misfit. The key grows on the way down so that the message names the exact place: a list of ints
// at "ports" holding 1 and "a" fails with "ports.1: expected a int64 value, got string".
core::Result<schema::Value> Coerce(const AttrType& t, const schema::Value& v, const std::string& key) {
  // This test also runs for each nested element, so a list may hold unknown members and still
  // convert. Dynamic takes any value as it is.
  if (v.IsNull() || v.IsUnknown() || t.kind == AttrType::Dynamic) return v;
  auto mismatch = [&]() {
    return core::Failf("{}: expected a {} value, got {}", key, TypeName(t), KindName(v));
  };
  switch (t.kind) {
    case AttrType::Bool:
      if (!v.IsBool()) return mismatch();
      return v;
    case AttrType::Int:
      if (v.IsInt()) return v;
      // A float without a fraction counts as an int: 3.0 is stored as 3, while 3.5 falls through
      // to the mismatch.
      if (v.IsFloat() && std::trunc(v.AsFloat()) == v.AsFloat()) return schema::Value(v.AsInt());
      return mismatch();
    case AttrType::Float:
      if (!v.IsNumber()) return mismatch();
      // An int is accepted here and rebuilt from its float form, so 2 is held as 2.0.
      return schema::Value(v.AsFloat());
    case AttrType::String:
      if (!v.IsString()) return mismatch();
      return v;
    case AttrType::List:
    case AttrType::Set: {
      // Lists and sets are interchangeable on input. The declared type, not the kind of the given
      // value, decides below which of the two is built.
      if (!v.IsList() && !v.IsSet()) return mismatch();
      schema::Value::List out;
      int i = 0;
      for (const auto& e : v.AsList()) {
        auto c = Coerce(*t.element, e, fmt::format("{}.{}", key, i++));
        if (!c) return c;
        out.push_back(std::move(*c));
      }
      if (t.kind == AttrType::Set) return schema::Value::MakeSet(std::move(out));
      return schema::Value(std::move(out));
    }
    case AttrType::Map: {
      if (!v.IsMap()) return mismatch();
      schema::Value::Map out;
      for (const auto& [k, e] : v.AsMap()) {
        auto c = Coerce(*t.element, e, key + "." + k);
        if (!c) return c;
        out[k] = std::move(*c);
      }
      return schema::Value(std::move(out));
    }
    case AttrType::Object: {
      if (!v.IsMap()) return mismatch();
      schema::Value::Map out;
      for (const auto& [k, e] : v.AsMap()) {
        auto it = t.attributes->find(k);
        // A name the type lacks is an error rather than being dropped, so a misspelt attribute
        // cannot vanish silently.
        if (it == t.attributes->end()) return core::Failf("{}: the object has no attribute {}", key, k);
        auto c = Coerce(it->second, e, key + "." + k);
        if (!c) return c;
        out[k] = std::move(*c);
      }
      // Every attribute of an object is present, unset ones as null.
      for (const auto& [k, _] : *t.attributes) out.try_emplace(k);
      return schema::Value(std::move(out));
    }
    // Dynamic has already returned at the top of the function; the case only completes the switch.
    case AttrType::Dynamic:
      break;
  }
  return v;
}

// The type at a path of a schema; nothing for a path the schema lacks.
std::optional<AttrType> TypeAt(const typed::Schema& s, const Path& p) {
  // The empty path means the whole root object, with attributes and blocks together.
  if (p.empty()) return ObjectTypeOf(s.Attributes, s.Blocks);
  std::optional<AttrType> cur;
  const auto& steps = p.steps();
  // The root is an object, so the first step has to be a name; a path that starts with an index
  // has no type.
  const auto* top = std::get_if<std::string>(&steps[0]);
  if (!top) return std::nullopt;
  if (auto it = s.Attributes.find(*top); it != s.Attributes.end()) {
    cur = it->second.Type;
  } else if (auto bt = s.Blocks.find(*top); bt != s.Blocks.end()) {
    cur = BlockType(bt->second);
  } else {
    return std::nullopt;
  }
  for (size_t i = 1; i < steps.size(); ++i) {
    if (std::holds_alternative<int64_t>(steps[i])) {
      // An index only makes sense on a list or set. Whether the element exists is not checked
      // here, as only types are known; PutValue tests the position when it writes.
      if (cur->kind != AttrType::List && cur->kind != AttrType::Set) return std::nullopt;
      cur = *cur->element;
    } else if (cur->kind == AttrType::Map) {
      cur = *cur->element;
    } else if (cur->kind == AttrType::Object) {
      auto it = cur->attributes->find(std::get<std::string>(steps[i]));
      if (it == cur->attributes->end()) return std::nullopt;
      cur = it->second;
    } else {
      return std::nullopt;
    }
  }
  return cur;
}

// Follows the path and answers a pointer into root, or null for a missing key or an index out of
// range. The pointer holds only while root lives and is unchanged, which is why Data::ValueAt
// copies the value before its local root goes away.
const schema::Value* WalkValue(const schema::Value& root, const Path& p) {
  const schema::Value* v = &root;
  for (const auto& step : p.steps()) {
    if (const auto* idx = std::get_if<int64_t>(&step)) {
      const auto& l = v->AsList();
      if (*idx < 0 || static_cast<size_t>(*idx) >= l.size()) return nullptr;
      v = &l[*idx];
    } else {
      const auto& m = v->AsMap();
      auto it = m.find(std::get<std::string>(step));
      if (it == m.end()) return nullptr;
      v = &it->second;
    }
  }
  return v;
}

// Writes v at path p inside root, making the maps on the way.
bool PutValue(schema::Value& root, const std::vector<Path::Step>& steps, size_t i, schema::Value v) {
  // All steps are used up, so root is now the target itself and is replaced whole.
  if (i == steps.size()) {
    root = std::move(v);
    return true;
  }
  if (const auto* idx = std::get_if<int64_t>(&steps[i])) {
    if (!root.IsList() && !root.IsSet()) return false;
    auto& l = root.MutableList();
    // Only existing elements can be written; a list is never lengthened here. With two elements,
    // indexes 0 and 1 work and 2 fails. Planner therefore stores a whole block before it writes
    // into the block's elements.
    if (*idx < 0 || static_cast<size_t>(*idx) >= l.size()) return false;
    return PutValue(l[*idx], steps, i + 1, std::move(v));
  }
  // A null on the way becomes an empty map, so writing "a.b" works while "a" is still unset. Other
  // kinds that are not maps are refused rather than overwritten.
  if (root.IsNull()) root = schema::Value(schema::Value::Map{});
  if (!root.IsMap()) return false;
  // The map's index operator adds a missing key with a null value, which the next call either
  // replaces or turns into a map.
  return PutValue(root.MutableMap()[std::get<std::string>(steps[i])], steps, i + 1, std::move(v));
}

}  // namespace

// ---- conversions ----

namespace convert {

namespace {
// Takes v into out when it is null, unknown or convertible (conv answers the
// value to hold, or nothing when v does not fit).
template <class T, class Conv>
void Take(const schema::Value& v, T& out, const Path& p, schema::Diagnostics& d, const char* want, Conv conv) {
  // The typed holders can carry null and unknown, so these are stored rather than reported.
  // Callers have to ask the holder for its state before using its value.
  if (Passes(v)) {
    out = T(v);
    return;
  }
  if (std::optional<schema::Value> c = conv(v)) {
    out = T(std::move(*c));
    return;
  }
  // On a misfit out keeps what it held before; the diagnostic is the only sign of failure.
  ConversionError(p, want, v, d);
}

// The argument v is computed before ok is looked at. Conversions such as AsInt in the callers
// below thus run for values of other kinds too, and their result is then dropped.
std::optional<schema::Value> If(bool ok, const schema::Value& v) { return ok ? std::optional(v) : std::nullopt; }
}  // namespace

void From(const schema::Value& v, String& out, const Path& p, schema::Diagnostics& d) {
  Take(v, out, p, d, "string", [](const schema::Value& x) { return If(x.IsString(), x); });
}

// Follows the same rule as Coerce for whole numbers: 4.0 is held as 4 and 4.5 is reported.
void From(const schema::Value& v, Int64& out, const Path& p, schema::Diagnostics& d) {
  Take(v, out, p, d, "int64", [](const schema::Value& x) {
    return If(x.IsInt() || (x.IsFloat() && std::trunc(x.AsFloat()) == x.AsFloat()), schema::Value(x.AsInt()));
  });
}

void From(const schema::Value& v, Float64& out, const Path& p, schema::Diagnostics& d) {
  Take(v, out, p, d, "float64", [](const schema::Value& x) { return If(x.IsNumber(), schema::Value(x.AsFloat())); });
}

void From(const schema::Value& v, Bool& out, const Path& p, schema::Diagnostics& d) {
  Take(v, out, p, d, "bool", [](const schema::Value& x) { return If(x.IsBool(), x); });
}

// A set is accepted and held as a list of its members. The element types are not checked at this
// level.
void From(const schema::Value& v, List& out, const Path& p, schema::Diagnostics& d) {
  Take(v, out, p, d, "list", [](const schema::Value& x) { return If(x.IsList() || x.IsSet(), schema::Value(x.AsList())); });
}

// A set is kept as it is, while a list goes through MakeSet so that the holder ends up with a set.
void From(const schema::Value& v, Set& out, const Path& p, schema::Diagnostics& d) {
  Take(v, out, p, d, "set", [](const schema::Value& x) {
    return If(x.IsList() || x.IsSet(), x.IsSet() ? x : schema::Value::MakeSet(x.AsList()));
  });
}

// Only the outer kind is tested. Map and Object accept the same values, and the members are left
// unconverted.
void From(const schema::Value& v, Map& out, const Path& p, schema::Diagnostics& d) {
  Take(v, out, p, d, "map", [](const schema::Value& x) { return If(x.IsMap(), x); });
}

void From(const schema::Value& v, Object& out, const Path& p, schema::Diagnostics& d) {
  Take(v, out, p, d, "object", [](const schema::Value& x) { return If(x.IsMap(), x); });
}

void NotAnObject(const Path& p, schema::Diagnostics& d) {
  d.AddAttributeError(p, "Value Conversion Error", fmt::format("expected an object at {}", p.Key()));
}

void NotACollection(const Path& p, schema::Diagnostics& d) {
  d.AddAttributeError(p, "Value Conversion Error", fmt::format("expected a list or set at {}", p.Key()));
}

}  // namespace convert

// ---- plan modifiers of text attributes ----

void StringPlanModifier::PlanModify(const core::Context& ctx, const PlanModifyRequest& req,
                                    PlanModifyResponse& resp) const {
  // Adapts the general modifier interface to text attributes: the three values are converted to
  // String, PlanModifyString does the work, and its answer is copied back into the general
  // response.
  StringPlanModifyRequest sreq;
  sreq.Path = req.Path;
  schema::Diagnostics d;
  convert::From(req.ConfigValue, sreq.ConfigValue, req.Path, d);
  convert::From(req.StateValue, sreq.StateValue, req.Path, d);
  convert::From(req.PlanValue, sreq.PlanValue, req.Path, d);
  // All three conversions run before this test, so one pass can report several misfits. On an
  // error the hook is not called and the plan value in resp stays as the caller set it.
  if (d.HasError()) {
    resp.Diagnostics.Append(d);
    return;
  }
  sreq.Config = req.Config;
  sreq.State = req.State;
  sreq.Plan = req.Plan;
  StringPlanModifyResponse sresp;
  // The response starts from the incoming plan value and replace flag, so a hook that touches
  // neither leaves both as they were.
  sresp.PlanValue = sreq.PlanValue;
  sresp.RequiresReplace = resp.RequiresReplace;
  PlanModifyString(ctx, sreq, sresp);
  resp.PlanValue = sresp.PlanValue.Raw();
  resp.RequiresReplace = sresp.RequiresReplace;
  resp.Diagnostics.Append(sresp.Diagnostics);
}

// ---- Data ----

schema::Value Data::ValueAt(const Path& path) const {
  // WalkValue needs a Value to start from, so the attribute map is copied into one on each call. A
  // path that leads nowhere answers null, which the caller cannot tell from a stored null.
  schema::Value root(raw);
  const schema::Value* v = WalkValue(root, path);
  return v ? *v : schema::Value();
}

schema::Diagnostics Data::SetValueAt(const Path& path, schema::Value v) {
  schema::Diagnostics d;
  // Writing at the empty path replaces the whole object, so only a map will do, and SetRaw applies
  // the schema to it.
  if (path.empty()) {
    if (!v.IsMap()) {
      convert::NotAnObject(path, d);
      return d;
    }
    return SetRaw(v.AsMap());
  }
  // With a schema the path is checked first and the value second, both before anything is changed.
  // Without one the value is stored as given.
  if (def) {
    auto t = TypeAt(*def, path);
    if (!t) {
      d.AddAttributeError(path, "Invalid Attribute Path",
                          fmt::format("the schema has no attribute at {}", path.Key()));
      return d;
    }
    auto c = Coerce(*t, v, path.Key());
    if (!c) {
      d.AddAttributeError(path, "Value Conversion Error", c.error().message());
      return d;
    }
    v = std::move(*c);
  }
  // The attributes are moved into a Value for PutValue and have to be moved back even when the
  // write fails. That is why raw is restored before ok is tested; returning earlier would leave
  // raw in its moved-from state.
  schema::Value root(std::move(raw));
  bool ok = PutValue(root, path.steps(), 0, std::move(v));
  raw = std::move(root.MutableMap());
  if (!ok) {
    d.AddAttributeError(path, "Invalid Attribute Path", fmt::format("no value can be set at {}", path.Key()));
    return d;
  }
  // A successful write makes the object exist. The flag stays untouched on the error paths above,
  // and ImportAndRead uses it to tell whether there is an object at all.
  null = false;
  return d;
}

// Replaces all attributes at once. With a schema, Coerce also fills in the attributes that are not
// given as null, so raw then has a key for each attribute and block. If the conversion fails, raw
// and the null flag keep their former values.
schema::Diagnostics Data::SetRaw(schema::Value::Map attributes) {
  schema::Diagnostics d;
  if (def) {
    auto c = Coerce(ObjectTypeOf(def->Attributes, def->Blocks), schema::Value(std::move(attributes)), "");
    if (!c) {
      d.AddError("Value Conversion Error", c.error().message());
      return d;
    }
    raw = std::move(c->MutableMap());
  } else {
    raw = std::move(attributes);
  }
  null = false;
  return d;
}

// ---- walkable form ----

namespace {
// Copies one level of the schema into its descriptive form and calls itself for nested blocks. The
// plain description wins, and the Markdown one is used only when the plain one is empty.
BlockInfo BlockInfoOf(const std::map<std::string, Attribute>& attrs, const std::map<std::string, Block>& blocks) {
  BlockInfo b;
  for (const auto& [name, a] : attrs) {
    AttributeInfo info;
    info.type = a.Type;
    info.required = a.Required;
    info.optional = a.Optional;
    info.computed = a.Computed;
    info.sensitive = a.Sensitive;
    info.default_value = a.Default;
    // Kept next to the value so that a reader can tell "no default" from a default that happens to
    // be null.
    info.has_default = a.Default.has_value();
    info.description = a.Description.empty() ? a.MarkdownDescription : a.Description;
    info.deprecated = a.DeprecationMessage;
    b.attributes[name] = std::move(info);
  }
  for (const auto& [name, blk] : blocks) {
    NestedBlockInfo nb;
    nb.nesting = blk.Nesting;
    auto inner = std::make_shared<BlockInfo>(BlockInfoOf(blk.Attributes, blk.Blocks));
    // A block's description sits on the inner BlockInfo, just as BlockOf sets the root's after the
    // recursive copy.
    inner->description = blk.Description.empty() ? blk.MarkdownDescription : blk.Description;
    nb.block = std::move(inner);
    b.blocks[name] = std::move(nb);
  }
  return b;
}
}  // namespace

// Only the root carries a version, so it is added here and not in the recursive part.
BlockInfo BlockOf(const typed::Schema& s) {
  BlockInfo b = BlockInfoOf(s.Attributes, s.Blocks);
  b.description = s.Description.empty() ? s.MarkdownDescription : s.Description;
  b.version = static_cast<int>(s.Version);
  return b;
}

// ---- resources ----

void Resource::ImportState(const core::Context& ctx, const ImportStateRequest& req, ImportStateResponse& resp) {
  // This answer applies to a resource that does not override ImportState. The error makes
  // ImportAndRead stop before Read is called.
  resp.Diagnostics.AddError("Resource Import Not Implemented",
                            "This resource does not support import. Please contact the provider developer for "
                            "additional information.");
}

// Stores the identifier unchanged as text. SetValueAt checks it against the schema, so a path to
// an int attribute gives a conversion error even when the identifier is made of digits.
void ImportStatePassthroughID(const core::Context& ctx, const Path& path, const ImportStateRequest& req,
                              ImportStateResponse& resp) {
  resp.Diagnostics.Append(resp.State.SetValueAt(path, schema::Value(req.ID)));
}

// Asks the resource for its schema on each call and wraps the answer as shared and const, the form
// in which a Data holds its definition. Diagnostics in the response are not passed on.
std::shared_ptr<const typed::Schema> SchemaOf(const core::Context& ctx, Resource& r) {
  SchemaResponse resp;
  r.Schema(ctx, SchemaRequest{}, resp);
  return std::make_shared<const typed::Schema>(std::move(resp.Schema));
}

std::shared_ptr<const typed::Schema> SchemaOf(const core::Context& ctx, DataSource& d) {
  SchemaResponse resp;
  d.Schema(ctx, SchemaRequest{}, resp);
  return std::make_shared<const typed::Schema>(std::move(resp.Schema));
}

namespace {

void RunValidators(const core::Context& ctx, const std::vector<ValidatorPtr>& validators, const Path& p,
                   const schema::Value& v, const Data& config, schema::Diagnostics& d) {
  // An unknown value cannot be judged yet, so no validator sees it. Null does get through, because
  // validators such as ExactlyOneOf have to act on an attribute that is not set.
  if (v.IsUnknown()) return;
  for (const auto& val : validators) {
    ValidateRequest req{p, v, &config};
    // Each validator gets a fresh response and runs even after an earlier one failed, so all
    // problems of a value show up together.
    ValidateResponse resp;
    val->Validate(ctx, req, resp);
    d.Append(resp.Diagnostics);
  }
}

void ValidateObject(const core::Context& ctx, const std::map<std::string, Attribute>& attrs,
                    const std::map<std::string, Block>& blocks, const schema::Value& obj, const Path& base,
                    const Data& config, schema::Diagnostics& d) {
  // Names that neither an attribute nor a block claims are reported first. The walk goes on after
  // any error, so one run lists the problems of the whole object.
  for (const auto& [name, _] : obj.AsMap()) {
    if (!attrs.count(name) && !blocks.count(name))
      d.AddAttributeError(base.AtName(name), "Unsupported argument",
                          fmt::format("An argument named \"{}\" is not expected here.", name));
  }
  for (const auto& [name, a] : attrs) {
    Path p = base.AtName(name);
    const schema::Value& v = obj[name];
    // Only null counts as missing. An unknown value satisfies a required attribute, since it will
    // be filled in later.
    if (v.IsNull() && a.Required) {
      d.AddAttributeError(p, "Missing Configuration for Required Attribute",
                          fmt::format("Must set a configuration value for the {} attribute as the provider has "
                                      "marked it as required.\n\nRefer to the provider documentation or contact "
                                      "the provider developers for additional information about configurable "
                                      "attributes that are required.",
                                      p.Key()));
      continue;
    }
    // Computed without Optional or Required means that only the provider may set the value; a
    // Computed and Optional attribute passes this test.
    if (!v.IsNull() && a.Computed && !a.Optional && !a.Required) {
      d.AddAttributeError(p, "Invalid Configuration for Read-Only Attribute",
                          fmt::format("Cannot set value for this attribute as the provider has marked it as "
                                      "read-only. Remove the configuration line setting the value.\n\nRefer to the "
                                      "provider documentation or contact the provider developers for additional "
                                      "information about configurable and read-only attributes that are supported."));
      continue;
    }
    // The conversion serves only as a type check and its result is dropped. Validators receive the
    // configured value itself, so 3.0 given for an int attribute reaches them as a float.
    auto c = Coerce(a.Type, v, p.Key());
    if (!c) {
      d.AddAttributeError(p, "Incorrect attribute value type", c.error().message());
      continue;
    }
    RunValidators(ctx, a.Validators, p, v, config, d);
  }
  for (const auto& [name, b] : blocks) {
    Path p = base.AtName(name);
    const schema::Value& v = obj[name];
    // A block's own validators see the whole collection, which is what a size check such as
    // SizeAtMost needs. The attributes inside are checked afterwards, element by element.
    RunValidators(ctx, b.Validators, p, v, config, d);
    if (b.Nesting == NestedBlockInfo::Single) {
      if (v.IsMap()) ValidateObject(ctx, b.Attributes, b.Blocks, v, p, config, d);
      continue;
    }
    int64_t i = 0;
    for (const auto& e : v.AsList()) {
      if (e.IsMap()) ValidateObject(ctx, b.Attributes, b.Blocks, e, p.AtListIndex(i), config, d);
      // Counts the skipped elements too, so the index in a reported path matches the position in
      // the configuration.
      ++i;
    }
  }
}

// One planning pass. It holds references only, so it must not outlive the arguments of
// PlanResourceChange; plan is the Planned member of that same result.
struct Planner {
  const core::Context& ctx;
  const Data& prior;
  const Data& config;
  Data& plan;
  PlanResult& result;

  void Object(const std::map<std::string, Attribute>& attrs, const std::map<std::string, Block>& blocks,
              const Path& base) {
    // A null prior object means a create: each prior value then reads as null and modifiers get a
    // null State pointer.
    bool is_new = prior.null;
    for (const auto& [name, a] : attrs) {
      Path p = base.AtName(name);
      schema::Value cfg = config.ValueAt(p);
      // Prior values are looked up at the same path, so elements of a nested block are matched by
      // position: element 0 is compared with the former element 0.
      schema::Value state = is_new ? schema::Value() : prior.ValueAt(p);
      schema::Value planned = cfg;
      // A configured value wins, then the default, then for a computed attribute unknown on create
      // or the prior value on update. With none of these the plan is null, so removing a plain
      // optional attribute from the configuration clears it.
      if (cfg.IsNull()) {
        if (a.Default) {
          planned = *a.Default;
        } else if (a.Computed) {
          planned = is_new ? schema::Value::Unknown() : state;
        }
      }
      bool replace = false;
      for (const auto& m : a.PlanModifiers) {
        PlanModifyRequest req{p, cfg, state, planned, &config, is_new ? nullptr : &prior, &plan};
        PlanModifyResponse resp;
        // Presetting the value planned so far lets a modifier that changes nothing pass it on.
        // Modifiers form a chain in list order, each starting from the last one's answer.
        resp.PlanValue = planned;
        m->PlanModify(ctx, req, resp);
        result.Diagnostics.Append(resp.Diagnostics);
        // Leaves only the current object. The rest of its attributes and blocks keep their
        // configured values in the plan, and when this is a nested block the enclosing call
        // carries on with its next element.
        if (resp.Diagnostics.HasError()) return;
        planned = resp.PlanValue;
        // Once a modifier has asked for replacement, a later one cannot take it back. Only the
        // comparison with the final value below can.
        if (resp.RequiresReplace) replace = true;
      }
      // As Terraform does, a replacement asked for a value that ends up
      // unchanged does not count.
      if (replace && !is_new && (planned.IsUnknown() || !(planned == state))) result.RequiresReplace.push_back(p);
      // Written after the last modifier has run. SetValueAt applies the schema, so a default or a
      // modifier's answer of the wrong type is reported here.
      result.Diagnostics.Append(plan.SetValueAt(p, planned));
    }
    for (const auto& [name, b] : blocks) {
      Path p = base.AtName(name);
      schema::Value cfg = config.ValueAt(p);
      // The block is stored whole before its inside is planned. The nested calls write by index,
      // and PutValue refuses an index whose element does not exist yet.
      result.Diagnostics.Append(plan.SetValueAt(p, cfg));
      if (b.Nesting == NestedBlockInfo::Single) {
        // A block that is not set has no attributes to plan, so defaults inside it are not
        // applied.
        if (cfg.IsMap()) Object(b.Attributes, b.Blocks, p);
        continue;
      }
      for (size_t i = 0; i < cfg.AsList().size(); ++i)
        Object(b.Attributes, b.Blocks, p.AtListIndex(static_cast<int64_t>(i)));
    }
  }
};

}  // namespace

schema::Diagnostics ValidateConfig(const core::Context& ctx, const Data& config) {
  schema::Diagnostics d;
  if (!config.def) return d;
  ValidateObject(ctx, config.def->Attributes, config.def->Blocks, schema::Value(config.raw), Path(), config, d);
  return d;
}

PlanResult PlanResourceChange(const core::Context& ctx, const Data& prior, const Data& config) {
  PlanResult result;
  // The plan shares the configuration's schema, which SetValueAt relies on to check each write.
  // Without a schema this copy is returned as the whole plan.
  result.Planned = Data(config.def, config.raw);
  if (!config.def) return result;
  Planner planner{ctx, prior, config, result.Planned, result};
  planner.Object(config.def->Attributes, config.def->Blocks, Path());
  return result;
}

// Runs the resource's import and then its read, with the imported state as input to the read. The
// result's State is assigned only when both steps succeed and the object exists; diagnostics of
// both are kept.
ReadResult ImportAndRead(const core::Context& ctx, Resource& r, const std::string& id) {
  ReadResult result;
  auto def = SchemaOf(ctx, r);
  ImportStateRequest ireq{id};
  ImportStateResponse iresp;
  // Import starts from an empty state that has the schema attached, so the values it sets are
  // checked.
  iresp.State = Data(def, {});
  r.ImportState(ctx, ireq, iresp);
  result.Diagnostics.Append(iresp.Diagnostics);
  if (iresp.Diagnostics.HasError() || iresp.State.null) return result;
  ReadRequest rreq{iresp.State};
  ReadResponse rresp;
  // Read starts from the imported state, so a Read that leaves the response alone keeps it.
  rresp.State = iresp.State;
  r.Read(ctx, rreq, rresp);
  result.Diagnostics.Append(rresp.Diagnostics);
  // A null state after Read means the object is gone. That is no error in itself: State is then
  // left unassigned without a further diagnostic.
  if (rresp.Diagnostics.HasError() || rresp.State.null) return result;
  result.State = rresp.State.raw;
  return result;
}

}  // namespace schema::typed

// ---- validators ----

namespace schema::typed::validators {
namespace {

// The JSON form adds the quotes and escapes, so a line break or a quote inside the text stays
// readable in a message.
std::string Quoted(const std::string& s) { return schema::Value(s).ToJSON(); }

std::string PathList(const std::vector<Path>& paths) {
  std::string out = "[";
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i) out += ',';
    out += paths[i].Key();
  }
  return out + "]";
}

// A validator from a description and a check run on known, non-null values.
class FuncValidator : public Validator {
 public:
  using Check = std::function<void(const ValidateRequest&, ValidateResponse&)>;
  // on_null lets the check run on an attribute that is not set. ExactlyOneOf and AtLeastOneOf need
  // it, since having nothing set is the very case they report.
  FuncValidator(std::string description, Check check, bool on_null = false)
      : description_(std::move(description)), check_(std::move(check)), on_null_(on_null) {}
  std::string Description(const core::Context&) const override { return description_; }
  void Validate(const core::Context&, const ValidateRequest& req, ValidateResponse& resp) const override {
    if (req.ConfigValue.IsUnknown() || (req.ConfigValue.IsNull() && !on_null_)) return;
    check_(req, resp);
  }

 private:
  std::string description_;
  Check check_;
  bool on_null_;
};

// For the validator's own path the value in the request is used, and other paths are read from the
// configuration. An unknown value counts as set. Without a configuration the other paths count as
// not set.
bool IsSetAt(const ValidateRequest& req, const Path& p) {
  if (p == req.Path) return !req.ConfigValue.IsNull();
  return req.Config && !req.Config->ValueAt(p).IsNull();
}

// The attribute's own path followed by the others, without repeats.
std::vector<Path> WithOwn(const Path& own, const std::vector<Path>& others) {
  // Skipping repeats matters for counting: own path a with others a and b gives a and b, so a set
  // attribute that is also in the list counts once.
  std::vector<Path> all{own};
  for (const auto& p : others)
    if (std::find(all.begin(), all.end(), p) == all.end()) all.push_back(p);
  return all;
}

void Combination(ValidateResponse& resp, const Path& p, std::string detail) {
  resp.Diagnostics.AddAttributeError(p, "Invalid Attribute Combination", std::move(detail));
}

}  // namespace

ValidatorPtr StringOneOf(std::vector<std::string> values) {
  // The text of allowed values is built once and used for both the description and the errors.
  // Values are separated by spaces, as in ["a" "b"], and matching is exact, letter case included.
  std::string list = "[";
  for (size_t i = 0; i < values.size(); ++i) list += (i ? " " : "") + Quoted(values[i]);
  list += "]";
  return std::make_shared<FuncValidator>(
      "value must be one of: " + list, [values, list](const ValidateRequest& req, ValidateResponse& resp) {
        const auto& s = req.ConfigValue.AsString();
        if (std::find(values.begin(), values.end(), s) != values.end()) return;
        resp.Diagnostics.AddAttributeError(
            req.Path, "Invalid Attribute Value Match",
            fmt::format("Attribute {} value must be one of: {}, got: {}", req.Path.Key(), list, Quoted(s)));
      });
}

ValidatorPtr ExactlyOneOf(std::vector<Path> paths) {
  return std::make_shared<FuncValidator>(
      "Ensure that one and only one attribute from this collection is set: " + PathList(paths),
      [paths](const ValidateRequest& req, ValidateResponse& resp) {
        // The own attribute is counted together with the listed ones. With a and b both set, n is
        // 2 and the error reads "2 attributes specified when one (and only one) of [a,b] is
        // required"; with neither set, n is 0 and the first message applies.
        auto all = WithOwn(req.Path, paths);
        size_t n = std::count_if(all.begin(), all.end(), [&](const Path& p) { return IsSetAt(req, p); });
        if (n == 0)
          Combination(resp, req.Path,
                      fmt::format("No attribute specified when one (and only one) of {} is required", PathList(all)));
        else if (n > 1)
          Combination(resp, req.Path,
                      fmt::format("{} attributes specified when one (and only one) of {} is required", n,
                                  PathList(all)));
      },
      true);
}

ValidatorPtr ConflictsWith(std::vector<Path> paths) {
  return std::make_shared<FuncValidator>(
      "Ensure that if an attribute is set, these are not set: " + PathList(paths),
      [paths](const ValidateRequest& req, ValidateResponse& resp) {
        // Runs only when the own attribute is set. Its own path is skipped, or an attribute listed
        // among its own conflicts would always fail. Each conflicting path gets its own
        // diagnostic.
        for (const auto& p : paths)
          if (!(p == req.Path) && IsSetAt(req, p))
            Combination(resp, req.Path,
                        fmt::format("Attribute \"{}\" cannot be specified when \"{}\" is specified", p.Key(),
                                    req.Path.Key()));
      });
}

ValidatorPtr AtLeastOneOf(std::vector<Path> paths) {
  return std::make_shared<FuncValidator>(
      "Ensure that at least one attribute from this collection is set: " + PathList(paths),
      [paths](const ValidateRequest& req, ValidateResponse& resp) {
        // An unknown value elsewhere counts as set, so the error appears only when the whole group
        // is null.
        auto all = WithOwn(req.Path, paths);
        if (std::none_of(all.begin(), all.end(), [&](const Path& p) { return IsSetAt(req, p); }))
          Combination(resp, req.Path, fmt::format("At least one attribute out of {} must be specified", PathList(all)));
      },
      true);
}

ValidatorPtr AlsoRequires(std::vector<Path> paths) {
  return std::make_shared<FuncValidator>(
      "Ensure that if an attribute is set, also these are set: " + PathList(paths),
      [paths](const ValidateRequest& req, ValidateResponse& resp) {
        // Runs only when the own attribute is set, so leaving the whole group out is fine. Each
        // missing path is reported separately.
        for (const auto& p : paths)
          if (!IsSetAt(req, p))
            Combination(resp, req.Path,
                        fmt::format("Attribute \"{}\" must be specified when \"{}\" is specified", p.Key(),
                                    req.Path.Key()));
      });
}

ValidatorPtr StringLengthAtLeast(size_t min) {
  return std::make_shared<FuncValidator>(
      fmt::format("string length must be at least {}", min), [min](const ValidateRequest& req, ValidateResponse& resp) {
        // The length is in bytes, not characters: "é" in UTF-8 counts as 2.
        size_t n = req.ConfigValue.AsString().size();
        if (n < min)
          resp.Diagnostics.AddAttributeError(
              req.Path, "Invalid Attribute Value Length",
              fmt::format("Attribute {} string length must be at least {}, got: {}", req.Path.Key(), min, n));
      });
}

ValidatorPtr StringLengthBetween(size_t min, size_t max) {
  return std::make_shared<FuncValidator>(
      fmt::format("string length must be between {} and {}", min, max),
      [min, max](const ValidateRequest& req, ValidateResponse& resp) {
        size_t n = req.ConfigValue.AsString().size();
        // Both bounds are allowed values: with 1 and 3, a length of 3 passes and 4 is reported.
        if (n < min || n > max)
          resp.Diagnostics.AddAttributeError(
              req.Path, "Invalid Attribute Value Length",
              fmt::format("Attribute {} string length must be between {} and {}, got: {}", req.Path.Key(), min, max,
                          n));
      });
}

ValidatorPtr StringRegexMatches(const std::string& pattern, std::string message) {
  // The pattern is compiled once and shared by copies of the check. An invalid pattern throws
  // std::regex_error here, when the validator is built, not when a value is checked.
  auto re = std::make_shared<const std::regex>(pattern, std::regex::ECMAScript);
  // The text follows "Attribute <path>" in the error, so a custom message should read on from
  // there, as the default "value must match ..." does.
  std::string description = message.empty() ? fmt::format("value must match regular expression '{}'", pattern) : message;
  return std::make_shared<FuncValidator>(description, [re, description](const ValidateRequest& req,
                                                                         ValidateResponse& resp) {
    const auto& s = req.ConfigValue.AsString();
    // The search accepts a match anywhere in the text: "[a-z]+" passes "1a2". A pattern for the
    // whole value needs ^ and $.
    if (std::regex_search(s, *re)) return;
    resp.Diagnostics.AddAttributeError(req.Path, "Invalid Attribute Value Match",
                                       fmt::format("Attribute {} {}, got: {}", req.Path.Key(), description, s));
  });
}

ValidatorPtr Int64AtLeast(int64_t min) {
  return std::make_shared<FuncValidator>(
      fmt::format("value must be at least {}", min), [min](const ValidateRequest& req, ValidateResponse& resp) {
        int64_t i = req.ConfigValue.AsInt();
        // The bound itself passes: with a minimum of 1, the value 1 is accepted and 0 is reported.
        if (i < min)
          resp.Diagnostics.AddAttributeError(
              req.Path, "Invalid Attribute Value",
              fmt::format("Attribute {} value must be at least {}, got: {}", req.Path.Key(), min, i));
      });
}

ValidatorPtr Int64Between(int64_t min, int64_t max) {
  return std::make_shared<FuncValidator>(
      fmt::format("value must be between {} and {}", min, max),
      [min, max](const ValidateRequest& req, ValidateResponse& resp) {
        int64_t i = req.ConfigValue.AsInt();
        if (i < min || i > max)
          resp.Diagnostics.AddAttributeError(
              req.Path, "Invalid Attribute Value",
              fmt::format("Attribute {} value must be between {} and {}, got: {}", req.Path.Key(), min, max, i));
      });
}

namespace {
// A map is measured by its number of keys, any other value by its list members.
size_t SizeOf(const schema::Value& v) { return v.IsMap() ? v.AsMap().size() : v.AsList().size(); }
}  // namespace

ValidatorPtr SizeAtMost(size_t max) {
  return std::make_shared<FuncValidator>(
      fmt::format("list must contain at most {} elements", max),
      [max](const ValidateRequest& req, ValidateResponse& resp) {
        size_t n = SizeOf(req.ConfigValue);
        if (n > max)
          resp.Diagnostics.AddAttributeError(
              req.Path, "Invalid Attribute Value",
              fmt::format("Attribute {} list must contain at most {} elements, got: {}", req.Path.Key(), max, n));
      });
}

// Null values are not checked, so with a minimum of 1 an attribute that is left out passes, while
// an empty list fails with "got: 0". Use a required attribute to demand that it is present.
ValidatorPtr SizeAtLeast(size_t min) {
  return std::make_shared<FuncValidator>(
      fmt::format("list must contain at least {} elements", min),
      [min](const ValidateRequest& req, ValidateResponse& resp) {
        size_t n = SizeOf(req.ConfigValue);
        if (n < min)
          resp.Diagnostics.AddAttributeError(
              req.Path, "Invalid Attribute Value",
              fmt::format("Attribute {} list must contain at least {} elements, got: {}", req.Path.Key(), min, n));
      });
}

}  // namespace schema::typed::validators

// ---- plan modifiers ----

namespace schema::typed::planmodifiers {
namespace {

// Only raises the flag and leaves the planned value alone. Planner tests the final value again, so
// the request is dropped if a later modifier such as UseStateForUnknown brings the prior value
// back.
class RequiresReplaceModifier : public PlanModifier {
 public:
  std::string Description(const core::Context&) const override {
    return "If the value of this attribute changes, Terraform will destroy and recreate the resource.";
  }
  void PlanModify(const core::Context&, const PlanModifyRequest& req, PlanModifyResponse& resp) const override {
    if (!req.State || !req.Plan || req.Plan->null) return;  // create or destroy
    if (req.PlanValue == req.StateValue) return;
    resp.RequiresReplace = true;
  }
};

class UseStateForUnknownModifier : public PlanModifier {
 public:
  std::string Description(const core::Context&) const override {
    return "Once set, the value of this attribute in state will not change.";
  }
  void PlanModify(const core::Context&, const PlanModifyRequest& req, PlanModifyResponse& resp) const override {
    // With no prior object or no prior value there is nothing to carry over, and the planned value
    // stays unknown.
    if (!req.State || req.StateValue.IsNull()) return;
    // Acts only when the provider left the value open. If the configuration itself is unknown, a
    // new value is on its way from the user, and the old one must not hide it.
    if (!req.PlanValue.IsUnknown() || req.ConfigValue.IsUnknown()) return;
    resp.PlanValue = req.StateValue;
  }
};

}  // namespace

PlanModifierPtr RequiresReplace() { return std::make_shared<RequiresReplaceModifier>(); }
PlanModifierPtr UseStateForUnknown() { return std::make_shared<UseStateForUnknownModifier>(); }

}  // namespace schema::typed::planmodifiers
