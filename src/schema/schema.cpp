/*
 * Carries out what a schema-map resource declares: it checks a configuration, plans the change
 * from the prior state, gives operations access to the values, and imports and upgrades state.
 * Validate gathers problems as diagnostics, and Plan merges configuration, defaults and prior
 * state; Plan does not notice a missing required argument, Validate does. Both rely on Coerce to
 * bring values to the schema's types. ResourceData then layers values set by an operation over
 * planned ones over prior ones, and State() flattens these layers into the new state.
 */
#include "schema/schema.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace schema {
namespace {

const char* TypeName(ValueType t) {
  switch (t) {
    case TypeBool:
      return "bool";
    case TypeInt:
      return "int";
    case TypeFloat:
      return "float";
    case TypeString:
      return "string";
    case TypeList:
      return "list";
    case TypeMap:
      return "map";
    case TypeSet:
      return "set";
    default:
      return "invalid";
  }
}

const char* KindName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Unknown:
      return "unknown";
    case Value::Kind::Bool:
      return "bool";
    case Value::Kind::Int:
      return "int";
    case Value::Kind::Float:
      return "float";
    case Value::Kind::String:
      return "string";
    case Value::Kind::List:
      return "list";
    case Value::Kind::Set:
      return "set";
    case Value::Kind::Map:
      return "map";
  }
  return "value";
}

bool IsPrimitive(ValueType t) { return t == TypeBool || t == TypeInt || t == TypeFloat || t == TypeString; }

// The element schema of a list, set or map without an Elem: text.
const Schema& DefaultElem() {
  static const Schema s{.Type = TypeString};
  return s;
}

const Schema& ElemSchemaOr(const Schema& s) {
  const Schema* e = s.ElemSchema();
  // A nested resource as Elem also ends up here as text, which is how a map with such an Elem gets
  // text elements.
  return e ? *e : DefaultElem();
}

// Text form of a primitive value, as diff suppression and state functions see it.
std::string PrimitiveText(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::String:
      return v.AsString();
    case Value::Kind::Int:
      return std::to_string(v.AsInt());
    case Value::Kind::Bool:
      return v.AsBool() ? "true" : "false";
    case Value::Kind::Float: {
      char buf[64];
      // Without a precision, to_chars writes the shortest text that reads back as the same number:
      // 0.5 gives "0.5".
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.AsFloat());
      return ec == std::errc() ? std::string(buf, end) : std::string();
    }
    default:
      // Null, unknown and collection values have no text form, so diff suppression sees a null as
      // an empty text.
      return "";
  }
}

// A state function's text as a value of the attribute's type; the text when
// it does not read as one.
Value FromText(ValueType t, const std::string& text) {
  switch (t) {
    case TypeBool:
      if (text == "true") return Value(true);
      if (text == "false") return Value(false);
      break;
    case TypeInt: {
      int64_t i = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
      // The whole text has to be read: "12" becomes the number 12, while "12a" falls through and
      // stays text.
      if (ec == std::errc() && end == text.data() + text.size()) return Value(i);
      break;
    }
    case TypeFloat: {
      double f = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), f);
      if (ec == std::errc() && end == text.data() + text.size()) return Value(f);
      break;
    }
    default:
      break;
  }
  return Value(text);
}

core::Result<Value> Coerce(const Schema& s, const Value& v, const std::string& key);

core::Result<Value> CoerceObject(const Resource& r, const Value& v, const std::string& key) {
  // An item of a nested resource must be a map. Null is refused here, whereas Coerce lets a null
  // attribute pass.
  if (!v.IsMap()) return core::Failf("{}: expected an object, got {}", key, KindName(v));
  Value::Map out;
  for (const auto& [name, member] : v.AsMap()) {
    auto it = r.Schema.find(name);
    if (it == r.Schema.end()) return core::Failf("Invalid address to set: \"{}.{}\"", key, name);
    auto c = Coerce(*it->second, member, key + "." + name);
    if (!c) return core::Fail(c.error());
    out[name] = std::move(*c);
  }
  return Value(std::move(out));
}

// Converts a value to the schema's type, depth first, and stops at the first part that does not
// fit. Null and unknown pass unchanged because they have no type to check. Texts are not parsed,
// so "5" for an int is an error. The key only serves the messages and grows with the depth, as in
// "rule.0.name".
core::Result<Value> Coerce(const Schema& s, const Value& v, const std::string& key) {
  if (v.IsNull() || v.IsUnknown()) return v;
  auto mismatch = [&]() {
    return core::Failf("{}: expected type {}, got unconvertible type {}", key, TypeName(s.Type), KindName(v));
  };
  switch (s.Type) {
    case TypeBool:
      if (!v.IsBool()) return mismatch();
      return v;
    case TypeInt:
      if (!v.IsNumber()) return mismatch();
      return Value(v.AsInt());
    case TypeFloat:
      if (!v.IsNumber()) return mismatch();
      return Value(v.AsFloat());
    case TypeString:
      if (!v.IsString()) return mismatch();
      return v;
    case TypeList:
    case TypeSet: {
      // Lists and sets are accepted for each other; the schema's type decides which one comes out.
      if (!v.IsList() && !v.IsSet()) return mismatch();
      Value::List out;
      int i = 0;
      for (const auto& e : v.AsList()) {
        std::string k = fmt::format("{}.{}", key, i++);
        core::Result<Value> c = s.ElemResource() ? CoerceObject(*s.ElemResource(), e, k) : Coerce(ElemSchemaOr(s), e, k);
        if (!c) return core::Fail(c.error());
        out.push_back(std::move(*c));
      }
      // The set is built after its members were converted, so the schema's hash function sees
      // values of the declared types.
      if (s.Type == TypeSet) return Value::MakeSet(std::move(out), s.Set);
      return Value(std::move(out));
    }
    case TypeMap: {
      if (!v.IsMap()) return mismatch();
      Value::Map out;
      for (const auto& [k, e] : v.AsMap()) {
        auto c = Coerce(ElemSchemaOr(s), e, key + "." + k);
        if (!c) return core::Fail(c.error());
        out[k] = std::move(*c);
      }
      return Value(std::move(out));
    }
    default:
      return core::Failf("{}: attribute has no type", key);
  }
}

Value Fill(const Schema& s, const Value& v);

Value FillObject(const Resource& r, const Value& v) {
  Value::Map out;
  // Goes through the schema and not the value: members the value lacks get their zero value, and
  // members the schema lacks are dropped.
  for (const auto& [name, attr] : r.Schema) out[name] = Fill(*attr, v[name]);
  return Value(std::move(out));
}

// The value with unset parts replaced by zero values, nested objects complete.
Value Fill(const Schema& s, const Value& v) {
  // Only null is replaced. An unknown value is returned as it is, so callers can still tell that
  // it is not yet decided.
  if (v.IsNull()) return s.ZeroValue();
  if (const Resource* r = s.ElemResource(); r && (v.IsList() || v.IsSet())) {
    Value::List out;
    for (const auto& e : v.AsList()) out.push_back(FillObject(*r, e));
    return s.Type == TypeSet ? Value::MakeSet(std::move(out), s.Set) : Value(std::move(out));
  }
  return v;
}

// The value at a path inside v, or null when a step is missing.
const Value* Walk(const Value* v, const std::vector<Path::Step>& steps, size_t from) {
  // Callers that have already looked up the top-level attribute start at step 1. The result points
  // into the given value and is valid only as long as that value is unchanged.
  for (size_t i = from; v && i < steps.size(); ++i) {
    const auto& step = steps[i];
    if (const auto* idx = std::get_if<int64_t>(&step)) {
      const auto& l = v->AsList();
      // Set members are addressed by their position in the stored order, just like list items.
      if (!(v->IsList() || v->IsSet()) || *idx < 0 || static_cast<size_t>(*idx) >= l.size()) return nullptr;
      v = &l[*idx];
    } else {
      const auto& name = std::get<std::string>(step);
      if (!v->IsMap()) return nullptr;
      auto it = v->AsMap().find(name);
      if (it == v->AsMap().end()) return nullptr;
      v = &it->second;
    }
  }
  return v;
}

// The schema of the attribute a path names; null for a path the schema lacks.
const Schema* SchemaAt(const SchemaMap& m, const std::vector<Path::Step>& steps) {
  // At each step either the map is set, and a name is expected, or an attribute has been reached.
  // For "rule.0.name", "rule" reaches the list, 0 enters the nested resource's map and "name" is
  // looked up there. The path "rule.0" alone ends between the two and gives null, because no
  // Schema describes a whole item.
  const SchemaMap* map = &m;
  const Schema* cur = nullptr;
  for (const auto& step : steps) {
    if (std::holds_alternative<int64_t>(step)) {
      if (!cur || (cur->Type != TypeList && cur->Type != TypeSet)) return nullptr;
      if (const Resource* r = cur->ElemResource()) {
        map = &r->Schema;
        cur = nullptr;
      } else {
        cur = &ElemSchemaOr(*cur);
      }
      continue;
    }
    const auto& name = std::get<std::string>(step);
    // Any name after a map attribute is a key, so it is not looked up but leads straight to the
    // element schema.
    if (cur && cur->Type == TypeMap) {
      cur = &ElemSchemaOr(*cur);
      continue;
    }
    // A name directly after a list or a primitive leads nowhere; a list needs an index first.
    if (cur || !map) return nullptr;
    auto it = map->find(name);
    if (it == map->end()) return nullptr;
    cur = it->second.get();
    map = nullptr;
  }
  return cur;
}

}  // namespace

// ---- Schema ----

Value Schema::ZeroValue() const {
  switch (Type) {
    case TypeBool:
      return Value(false);
    case TypeInt:
      return Value(int64_t{0});
    case TypeFloat:
      return Value(0.0);
    case TypeString:
      return Value(std::string());
    case TypeList:
      return Value(Value::List{});
    case TypeSet:
      return Value::MakeSet({});
    case TypeMap:
      return Value(Value::Map{});
    default:
      return Value();
  }
}

core::Result<std::optional<Value>> Schema::DefaultValue() const {
  // A fixed default wins over the function. The function runs anew on each call, and a null from
  // it means that there is no default.
  if (Default) return Default;
  if (DefaultFunc) {
    auto v = DefaultFunc();
    if (!v) return core::Fail(v.error());
    if (v->IsNull()) return std::optional<Value>();
    return std::optional<Value>(std::move(*v));
  }
  return std::optional<Value>();
}

const Resource* Schema::ElemResource() const {
  if (const auto* r = std::get_if<std::shared_ptr<Resource>>(&Elem)) return r->get();
  return nullptr;
}

const Schema* Schema::ElemSchema() const {
  if (const auto* s = std::get_if<std::shared_ptr<Schema>>(&Elem)) return s->get();
  return nullptr;
}

ImportFunc ImportStatePassthroughContext() {
  // Nothing is left to do, because ImportAndRead stores the ID in the data before it calls the
  // importer.
  return [](const core::Context&, ResourceData&, const std::any&) -> core::Status { return {}; };
}

SchemaValidateDiagFunc ToDiagFunc(SchemaValidateFunc f) {
  return [f = std::move(f)](const Value& v, const Path& p) {
    Diagnostics d;
    // The older style of validator takes the flat key instead of a path. Its messages become
    // summaries without detail, warnings first.
    auto r = f(v, p.Key());
    for (auto& w : r.warnings) d.AddWarning(w, "", p);
    for (auto& e : r.errors) d.AddError(e.message(), "", p);
    return d;
  };
}

// ---- ResourceData ----

ResourceData::ResourceData(const Resource* resource, Value::Map state, std::optional<Value::Map> planned)
    : resource_(resource), prior_(std::move(state)), planned_(std::move(planned)) {
  // A planned ID wins over the prior one. For a new resource the planned ID is unknown, thus no
  // string, and the ID stays unset until SetId. The resource is held by plain pointer and must
  // outlive this object.
  const Value* id = nullptr;
  if (planned_) {
    auto it = planned_->find("id");
    if (it != planned_->end() && it->second.IsString()) id = &it->second;
  }
  if (!id) {
    auto it = prior_.find("id");
    if (it != prior_.end() && it->second.IsString()) id = &it->second;
  }
  if (id) id_ = id->AsString();
}

const SchemaMap& ResourceData::schema() const { return resource_->Schema; }

std::string ResourceData::Id() const { return id_.value_or(""); }

void ResourceData::SetId(std::string id) { id_ = std::move(id); }

const Value* ResourceData::Lookup(std::string_view key, bool include_current) const {
  Path p = Path::FromKey(key);
  if (p.empty()) return nullptr;
  const auto& steps = p.steps();
  const auto* top = std::get_if<std::string>(&steps[0]);
  if (!top) return nullptr;
  auto find = [&](const Value::Map& m) -> const Value* {
    auto it = m.find(*top);
    return it == m.end() ? nullptr : Walk(&it->second, steps, 1);
  };
  if (include_current) {
    // The top-level attribute picks the layer, and the rest of the path is followed in that layer
    // alone. After "rule" was set to one item, "rule.1" gives null even if the prior state had
    // two. A null entry hides the layers below it as well.
    if (set_.count(*top)) return find(set_);
    if (planned_ && planned_->count(*top)) return find(*planned_);
  }
  return find(prior_);
}

namespace {
// "list.#": the number of items of the list at the prefix.
bool IsCountKey(std::string_view key, std::string_view& prefix) {
  if (key.size() >= 2 && key.substr(key.size() - 2) == ".#") {
    prefix = key.substr(0, key.size() - 2);
    return true;
  }
  return false;
}
}  // namespace

Value ResourceData::Get(std::string_view key) const {
  std::string_view prefix;
  // For a list in the schema, Get turns an unset value into an empty list, so the count is then 0.
  if (IsCountKey(key, prefix)) return Value(static_cast<int64_t>(Get(prefix).AsList().size()));
  Path p = Path::FromKey(key);
  const Schema* s = SchemaAt(schema(), p.steps());
  const Value* v = Lookup(key, true);
  // Without a schema there is no zero value to fall back on, so the raw value or null is returned.
  if (!s) return v ? *v : Value();
  return Fill(*s, v ? *v : Value());
}

std::pair<Value, bool> ResourceData::GetOk(std::string_view key) const {
  Value v = Get(key);
  const Value* raw = Lookup(key, true);
  // A configured false, 0 or empty text is not "ok", because zero values are ruled out.
  // GetOkExists leaves out that test and so tells a configured zero from an unset attribute.
  bool ok = raw && !raw->IsNull() && !raw->IsUnknown() && !v.IsZero();
  return {std::move(v), ok};
}

std::pair<Value, bool> ResourceData::GetOkExists(std::string_view key) const {
  const Value* raw = Lookup(key, true);
  return {Get(key), raw && !raw->IsNull() && !raw->IsUnknown()};
}

core::Status ResourceData::Set(std::string_view key, Value v) {
  // The key is looked up whole, so only top-level attributes can be set; "rule.0.name" is refused.
  // To change one item, the complete list must be set.
  auto it = schema().find(std::string(key));
  if (it == schema().end()) return core::Failf("Invalid address to set: \"{}\"", key);
  auto c = Coerce(*it->second, v, std::string(key));
  if (!c) return core::Fail(c.error());
  // Stored only after the conversion succeeded, so a failed call leaves the earlier value in
  // place.
  set_[std::string(key)] = std::move(*c);
  return {};
}

bool ResourceData::HasChange(std::string_view key) const {
  auto [o, n] = GetChange(key);
  // Both sides come with zero values filled in, so for an attribute in the schema, going from
  // unset to an empty text is no change.
  return !(o == n);
}

bool ResourceData::HasChanges(std::initializer_list<std::string_view> keys) const {
  return std::any_of(keys.begin(), keys.end(), [&](std::string_view k) { return HasChange(k); });
}

std::pair<Value, Value> ResourceData::GetChange(std::string_view key) const {
  Path p = Path::FromKey(key);
  const Schema* s = SchemaAt(schema(), p.steps());
  // Reads the prior layer alone, while the new side goes through the values set and planned as
  // well.
  const Value* o = Lookup(key, false);
  Value old_value = o ? *o : Value();
  if (s) old_value = Fill(*s, old_value);
  return {std::move(old_value), Get(key)};
}

Value::Map ResourceData::State() const {
  // Later layers overwrite earlier ones by whole top-level attribute, in the same precedence that
  // Lookup uses.
  Value::Map out = prior_;
  if (planned_)
    for (const auto& [k, v] : *planned_) out[k] = v;
  for (const auto& [k, v] : set_) out[k] = v;
  // A planned value that the operation never filled in is still unknown here and is stored as
  // null.
  for (auto& [k, v] : out)
    if (v.IsUnknown()) v = Value();
  // Written last, so that the ID given to SetId wins over an "id" from the layers.
  out["id"] = Value(Id());
  return out;
}

// ---- Resource ----

ResourceData Resource::Data(Value::Map state) const { return ResourceData(this, std::move(state)); }

ResourceData Resource::DataForCreate(const Value::Map& planned) const {
  // The prior state is empty, so GetChange reports zero values as the old side.
  ResourceData d(this, {}, planned);
  d.MarkNewResource();
  return d;
}

namespace {

// An unknown value counts as set: it was configured, only its content is still to come.
bool IsSet(const Value* v) { return v && !v->IsNull(); }

// Runs over a configuration and collects the problems instead of stopping at the first. The root
// stays the complete configuration even inside nested blocks, because relations such as
// ConflictsWith name their attributes by keys from the top. It is held by reference and must
// outlive the validator.
struct Validator {
  const Value::Map& root;
  Diagnostics diags;

  const Value* At(const std::string& key) const {
    Path p = Path::FromKey(key);
    if (p.empty()) return nullptr;
    const auto* top = std::get_if<std::string>(&p.steps()[0]);
    if (!top) return nullptr;
    auto it = root.find(*top);
    return it == root.end() ? nullptr : Walk(&it->second, p.steps(), 1);
  }

  void Error(const std::string& summary, const std::string& detail, const std::string& key) {
    diags.AddError(summary, detail, Path::FromKey(key));
  }

  void Block(const SchemaMap& schema, const Value::Map& config, const std::string& prefix) {
    // The first loop finds arguments the schema lacks. The second goes through the schema, so that
    // attributes missing from the configuration are checked too. The prefix is empty at the top
    // and "rule.0." inside the first item of a block "rule".
    for (const auto& [name, _] : config) {
      if (!schema.count(name))
        Error("Unsupported argument", fmt::format("An argument named \"{}\" is not expected here.", name),
              prefix + name);
    }
    for (const auto& [name, attr] : schema) {
      auto it = config.find(name);
      const Value* v = it == config.end() ? nullptr : &it->second;
      Attribute(*attr, v, prefix + name);
    }
  }

  void Attribute(const Schema& s, const Value* v, const std::string& key) {
    bool set = IsSet(v);
    if (!set) {
      if (s.Required)
        Error("Missing required argument",
              fmt::format("The argument \"{}\" is required, but no definition was found.", key), key);
    } else if (s.Computed && !s.Optional && !s.Required) {
      Error("Value for unconfigurable attribute",
            fmt::format("Can't configure a value for \"{}\": its value will be decided automatically based on "
                        "the result of applying this configuration.",
                        key),
            key);
      // The value may not be there at all, so its type and relations are not checked.
      return;
    }
    // Runs for unset attributes too; otherwise a group of which nothing is set would go unnoticed.
    Relations(s, set, key);
    // An unknown value cannot be checked for type, item count or content, so the checks end here.
    if (!set || v->IsUnknown()) return;
    auto c = Coerce(s, *v, key);
    if (!c) {
      Error(c.error().message(), "", key);
      // The checks below rely on the value having the declared type.
      return;
    }
    if (s.Type == TypeList || s.Type == TypeSet) {
      // Counted after the conversion, so a list given for a set is counted as the set it becomes.
      // A limit of 0 means that there is none.
      int n = static_cast<int>(c->AsList().size());
      if (s.MaxItems > 0 && n > s.MaxItems)
        Error(fmt::format("{}: attribute supports {} item maximum, config has {} declared", key, s.MaxItems, n), "",
              key);
      if (s.MinItems > 0 && n < s.MinItems)
        Error(fmt::format("{}: attribute supports {} item as a minimum, config has {} declared", key, s.MinItems, n),
              "", key);
      int i = 0;
      for (const auto& e : v->AsList()) {
        std::string k = fmt::format("{}.{}", key, i++);
        if (const Resource* r = s.ElemResource()) {
          if (e.IsMap()) Block(r->Schema, e.AsMap(), k + ".");
        } else {
          Validators(ElemSchemaOr(s), e, k);
        }
      }
    } else if (s.Type == TypeMap) {
      for (const auto& [mk, e] : v->AsMap()) Validators(ElemSchemaOr(s), e, key + "." + mk);
    }
    // The attribute's own validator comes after those of its elements and gets the value as
    // configured, not the converted one.
    Validators(s, *v, key);
  }

  void Validators(const Schema& s, const Value& v, const std::string& key) {
    // Elements can be null or unknown inside a known collection, so the test in Attribute alone
    // does not cover them.
    if (v.IsUnknown() || v.IsNull()) return;
    Path p = Path::FromKey(key);
    // When both kinds of validator are present, only this one runs.
    if (s.ValidateDiagFunc) {
      diags.Append(s.ValidateDiagFunc(v, p));
    } else if (s.ValidateFunc) {
      diags.Append(ToDiagFunc(s.ValidateFunc)(v, p));
    }
  }

  static std::string Join(const std::vector<std::string>& keys) {
    std::string out;
    for (const auto& k : keys) {
      if (!out.empty()) out += ',';
      out += k;
    }
    return out;
  }

  void Relations(const Schema& s, bool set, const std::string& key) {
    if (set) {
      for (const auto& other : s.ConflictsWith) {
        // An attribute may appear in its own list, which must not count as a conflict.
        if (other != key && IsSet(At(other)))
          Error(fmt::format("\"{}\": conflicts with {}", key, other), "", key);
      }
      std::vector<std::string> missing;
      // The missing keys only decide whether there is an error; the message names the whole group.
      for (const auto& other : s.RequiredWith)
        if (!IsSet(At(other))) missing.push_back(other);
      if (!missing.empty())
        Error(fmt::format("\"{}\": all of `{}` must be specified", key, Join(s.RequiredWith)), "", key);
    }
    // Each attribute that carries the list reports for itself: if "a" and "b" both list "a,b" and
    // neither is set, two errors result, one under each key.
    if (!s.ExactlyOneOf.empty()) {
      std::vector<std::string> specified;
      for (const auto& k : s.ExactlyOneOf)
        if (IsSet(At(k))) specified.push_back(k);
      if (specified.empty())
        Error(fmt::format("\"{}\": one of `{}` must be specified", key, Join(s.ExactlyOneOf)), "", key);
      else if (specified.size() > 1)
        Error(fmt::format("\"{}\": only one of `{}` can be specified, but `{}` were specified.", key,
                          Join(s.ExactlyOneOf), Join(specified)),
              "", key);
    }
    if (!s.AtLeastOneOf.empty()) {
      bool any = std::any_of(s.AtLeastOneOf.begin(), s.AtLeastOneOf.end(),
                             [&](const std::string& k) { return IsSet(At(k)); });
      if (!any) Error(fmt::format("\"{}\": one of `{}` must be specified", key, Join(s.AtLeastOneOf)), "", key);
    }
  }
};

// Planned value of one attribute of a new or existing object.
core::Result<Value> PlanValue(const Schema& s, const Value* prior, bool exists, const Value& config,
                              const std::string& key, const ResourceData& data, const std::any& meta);

core::Result<Value> PlanObject(const Resource& r, const Value* prior, const Value& config, const std::string& key,
                               const ResourceData& data, const std::any& meta) {
  Value::Map out;
  for (const auto& [name, attr] : r.Schema) {
    // No prior value for this attribute can mean a new item or an old item without it. PlanValue
    // needs to tell these apart, so whether the item existed is passed separately.
    const Value* p = prior && prior->IsMap() && prior->AsMap().count(name) ? &(*prior)[name] : nullptr;
    auto v = PlanValue(*attr, p, prior != nullptr, config[name], key + "." + name, data, meta);
    if (!v) return v;
    if (!v->IsNull()) out[name] = std::move(*v);
  }
  return Value(std::move(out));
}

// exists: the object (or block item) is in the prior state, even when this
// attribute is not.
core::Result<Value> PlanValue(const Schema& s, const Value* prior, bool exists, const Value& config,
                              const std::string& key, const ResourceData& data, const std::any& meta) {
  // The configured value comes first, then a default, then for a computed attribute the prior
  // value. Afterwards the set comparison and diff suppression may put the prior value back, which
  // makes the attribute count as unchanged.
  Value planned;
  if (!config.IsNull()) {
    auto c = Coerce(s, config, key);
    if (!c) return c;
    planned = std::move(*c);
    if (const Resource* r = s.ElemResource(); r && planned.IsKnown()) {
      Value::List items;
      const auto& prior_items = prior ? prior->AsList() : Value::List{};
      size_t i = 0;
      for (const auto& e : planned.AsList()) {
        // List items are matched with prior ones by position: with prior [a, b] and configuration
        // [b], b is planned against a. Set members have no lasting position, so they are planned
        // as new and their unset computed members become unknown, unless a default function fails.
        const Value* pe = (s.Type == TypeList && i < prior_items.size()) ? &prior_items[i] : nullptr;
        auto item = PlanObject(*r, pe, e, fmt::format("{}.{}", key, i), data, meta);
        if (!item) return item;
        items.push_back(std::move(*item));
        ++i;
      }
      planned = s.Type == TypeSet ? Value::MakeSet(std::move(items), s.Set) : Value(std::move(items));
    }
    // Done before the comparison with the prior value, so that the normalized form is what gets
    // compared and stored.
    if (s.StateFunc && IsPrimitive(s.Type) && planned.IsKnown()) planned = FromText(s.Type, s.StateFunc(planned, meta));
  } else {
    auto def = s.DefaultValue();
    if (!def) return core::Fail(def.error());
    // A default applies only to an attribute that is not computed; a computed one takes the branch
    // below even if it has a default.
    if (*def && !s.Computed) {
      auto c = Coerce(s, **def, key);
      if (!c) return c;
      planned = std::move(*c);
    } else if (s.Computed) {
      // A known prior value is kept. If the object exists without this attribute it stays null,
      // and only for a new object is the value unknown until it is applied.
      planned = prior ? *prior : exists ? Value() : Value::Unknown();
    }
  }
  // Set members are identified by their hash codes: a set whose codes equal
  // the prior set's is no change.
  if (prior && s.Type == TypeSet && s.Set && planned.IsSet() && prior->IsSet() && !(planned == *prior)) {
    auto codes = [&](const Value& v) {
      std::vector<int64_t> out;
      for (const auto& m : v.AsList()) out.push_back(s.Set(m));
      // Sorted because the order of members does not matter: codes 7, 3 and 3, 7 mean the same
      // set. Taking over the prior set also restores computed members that were planned as
      // unknown.
      std::sort(out.begin(), out.end());
      return out;
    };
    if (codes(planned) == codes(*prior)) planned = *prior;
  }
  if (prior && s.DiffSuppressFunc && IsPrimitive(s.Type) && planned.IsKnown() && !(planned == *prior)) {
    // The function sees the texts after conversion and StateFunc. It is not asked when there is no
    // prior value, so a first value is not suppressed.
    if (s.DiffSuppressFunc(key, PrimitiveText(*prior), PrimitiveText(planned), data)) planned = *prior;
  }
  return planned;
}

}  // namespace

Diagnostics Resource::Validate(const Value::Map& config) const {
  Validator v{config, {}};
  v.Block(Schema, config, "");
  // The explicit move is needed, since returning a member of a local object would copy it.
  return std::move(v.diags);
}

core::Result<PlanResult> Resource::Plan(const Value::Map* prior, const Value::Map& config, const core::Context& ctx,
                                        const std::any& meta) const {
  PlanResult result;
  // This data holds the raw configuration as its planned layer. Diff suppression functions
  // therefore read configured values from it, not defaults or other planned results.
  ResourceData data(this, prior ? *prior : Value::Map{}, config);
  for (const auto& [name, attr] : Schema) {
    const Value* p = nullptr;
    if (prior) {
      auto it = prior->find(name);
      if (it != prior->end()) p = &it->second;
    }
    static const Value kNullValue;
    auto cit = config.find(name);
    auto planned = PlanValue(*attr, p, prior != nullptr, cit == config.end() ? kNullValue : cit->second, name, data, meta);
    if (!planned) return core::Fail(planned.error());
    Value old_value = p ? *p : Value();
    // Attributes are compared only for an existing object. An unset attribute is null on both
    // sides and thus no change, and ForceNew has no meaning while creating.
    if (prior && !(*planned == old_value)) {
      result.changed = true;
      if (attr->ForceNew) result.requires_replace.push_back(name);
    }
    if (!planned->IsNull()) result.planned[name] = std::move(*planned);
  }
  if (prior) {
    auto it = prior->find("id");
    // Set after the loop, so it replaces anything planned for an "id" in the schema. An existing
    // object keeps its prior ID in the plan, even when an attribute asks for replacement.
    result.planned["id"] = it != prior->end() ? it->second : Value::Unknown();
  } else {
    result.planned["id"] = Value::Unknown();
    result.changed = true;
  }
  if (CustomizeDiff) {
    // The function works on a copy of the plan, now with defaults and computed values in it. What
    // comes back is its error or the keys it marked with SetNewComputed; values it stores with Set
    // do not reach the plan.
    ResourceData diff(this, prior ? *prior : Value::Map{}, result.planned);
    if (auto st = CustomizeDiff(ctx, diff, meta); !st) return core::Fail(st.error());
    for (const auto& key : diff.NewComputed()) result.planned[key] = Value::Unknown();
  }
  return result;
}

core::Status ResourceData::SetNewComputed(std::string_view key) {
  auto it = schema().find(std::string(key));
  if (it == schema().end() || !it->second->Computed)
    return core::Failf("unable to set attribute value to unknown: {} is not a computed attribute", key);
  // Only the key is noted here. Plan makes the value unknown after CustomizeDiff has returned, so
  // Get still gives the earlier planned value until then.
  new_computed_.emplace_back(key);
  return {};
}

namespace {
Diagnostics Run(const OperationFunc& op, const char* what, const core::Context& ctx, ResourceData& d,
                const std::any& meta) {
  // An operation the resource does not define becomes an error diagnostic, so an empty function is
  // not called.
  if (!op) return Errorf("resource does not support {}", what);
  return op(ctx, d, meta);
}
}  // namespace

Diagnostics Resource::Create(const core::Context& ctx, ResourceData& d, const std::any& meta) const {
  // Repeats what DataForCreate does, for callers that built the data in another way.
  d.MarkNewResource();
  return Run(CreateContext, "create", ctx, d, meta);
}

Diagnostics Resource::Read(const core::Context& ctx, ResourceData& d, const std::any& meta) const {
  return Run(ReadContext, "read", ctx, d, meta);
}

Diagnostics Resource::Update(const core::Context& ctx, ResourceData& d, const std::any& meta) const {
  return Run(UpdateContext, "update", ctx, d, meta);
}

Diagnostics Resource::Delete(const core::Context& ctx, ResourceData& d, const std::any& meta) const {
  return Run(DeleteContext, "delete", ctx, d, meta);
}

Resource::ReadResult Resource::ImportAndRead(const core::Context& ctx, const std::string& id,
                                             const std::any& meta) const {
  ReadResult result;
  ResourceData d = Data();
  // The ID must be there before the importer runs, which may leave it as it is or split it into
  // attributes.
  d.SetId(id);
  if (!Importer) {
    result.diagnostics.AddError("resource does not support import");
    return result;
  }
  if (auto st = Importer(ctx, d, meta); !st) {
    result.diagnostics.AddError(st.error().message());
    return result;
  }
  // What the importer put into the data becomes the prior state of the read.
  ResourceData read = Data(d.State());
  result.diagnostics = Read(ctx, read, meta);
  // An empty ID after the read means that nothing was found. The state is then left unset without
  // adding an error, so callers have to check the state as well as the diagnostics.
  if (result.diagnostics.HasError() || read.Id().empty()) return result;
  result.state = read.State();
  return result;
}

core::Result<Value::Map> Resource::UpgradeState(const core::Context& ctx, Value::Map raw, int version,
                                                const std::any& meta) const {
  // Upgrades one version at a time: from 1 to a SchemaVersion of 3, the upgraders for 1 and 2 run
  // in turn. State that is already at SchemaVersion or above is returned unchanged.
  for (int v = version; v < SchemaVersion; ++v) {
    auto it = std::find_if(StateUpgraders.begin(), StateUpgraders.end(),
                           [&](const StateUpgrader& u) { return u.Version == v; });
    // A gap in the chain is an error, since the next upgrader expects the form that the missing
    // one would produce. The order of StateUpgraders does not matter, as each is found by its
    // version.
    if (it == StateUpgraders.end() || !it->Upgrade) return core::Failf("missing state upgrader for version {}", v);
    auto next = it->Upgrade(ctx, std::move(raw), meta);
    if (!next) return core::Fail(next.error().Wrapf("upgrading state from version {}", v));
    raw = std::move(*next);
  }
  return raw;
}

}  // namespace schema
