// The typed-model style of resource definitions: a schema of attributes and
// blocks, values that are null, unknown or known, models that list their
// fields, and resources and data sources as classes with one method per
// operation, each taking a request record and filling a response record.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/context.h"
#include "schema/block.h"
#include "schema/diag.h"
#include "schema/value.h"

namespace schema::typed {

// ---- values ---------------------------------------------------------------

class ValueBase {
 public:
  bool IsNull() const { return v_.IsNull(); }
  bool IsUnknown() const { return v_.IsUnknown(); }
  const schema::Value& Raw() const { return v_; }
  bool Equal(const ValueBase& o) const { return v_ == o.v_; }

 protected:
  ValueBase() = default;
  explicit ValueBase(schema::Value v) : v_(std::move(v)) {}
  schema::Value v_{};
};

class String : public ValueBase {
 public:
  String() = default;
  explicit String(schema::Value v) : ValueBase(std::move(v)) {}
  std::string ValueString() const { return v_.AsString(); }
};
class Int64 : public ValueBase {
 public:
  Int64() = default;
  explicit Int64(schema::Value v) : ValueBase(std::move(v)) {}
  int64_t ValueInt64() const { return v_.AsInt(); }
};
class Float64 : public ValueBase {
 public:
  Float64() = default;
  explicit Float64(schema::Value v) : ValueBase(std::move(v)) {}
  double ValueFloat64() const { return v_.AsFloat(); }
};
class Bool : public ValueBase {
 public:
  Bool() = default;
  explicit Bool(schema::Value v) : ValueBase(std::move(v)) {}
  bool ValueBool() const { return v_.AsBool(); }
};
// Lists, sets, maps and objects keep their members as plain values.
class List : public ValueBase {
 public:
  List() = default;
  explicit List(schema::Value v) : ValueBase(std::move(v)) {}
  const schema::Value::List& Elements() const { return v_.AsList(); }
};
class Set : public ValueBase {
 public:
  Set() = default;
  explicit Set(schema::Value v) : ValueBase(std::move(v)) {}
  const schema::Value::List& Elements() const { return v_.AsList(); }
};
class Map : public ValueBase {
 public:
  Map() = default;
  explicit Map(schema::Value v) : ValueBase(std::move(v)) {}
  const schema::Value::Map& Elements() const { return v_.AsMap(); }
};
class Object : public ValueBase {
 public:
  Object() = default;
  explicit Object(schema::Value v) : ValueBase(std::move(v)) {}
  const schema::Value::Map& Attributes() const { return v_.AsMap(); }
};

inline String StringValue(std::string s) { return String(schema::Value(std::move(s))); }
inline String StringNull() { return String(); }
inline String StringUnknown() { return String(schema::Value::Unknown()); }
inline Int64 Int64Value(int64_t i) { return Int64(schema::Value(i)); }
inline Int64 Int64Null() { return Int64(); }
inline Int64 Int64Unknown() { return Int64(schema::Value::Unknown()); }
inline Float64 Float64Value(double f) { return Float64(schema::Value(f)); }
inline Float64 Float64Null() { return Float64(); }
inline Bool BoolValue(bool b) { return Bool(schema::Value(b)); }
inline Bool BoolNull() { return Bool(); }
inline List ListValue(schema::Value::List l) { return List(schema::Value(std::move(l))); }
inline List ListNull() { return List(); }
inline Set SetValue(schema::Value::List l) { return Set(schema::Value::MakeSet(std::move(l))); }
inline Set SetNull() { return Set(); }
inline Map MapValue(schema::Value::Map m) { return Map(schema::Value(std::move(m))); }
inline Map MapNull() { return Map(); }

// ---- schema ---------------------------------------------------------------

struct Data;

struct ValidateRequest {
  schema::Path Path{};
  schema::Value ConfigValue{};
  const Data* Config = nullptr;  // the whole configuration
};
struct ValidateResponse {
  schema::Diagnostics Diagnostics{};
};

class Validator {
 public:
  virtual ~Validator() = default;
  virtual std::string Description(const core::Context& ctx) const = 0;
  virtual std::string MarkdownDescription(const core::Context& ctx) const { return Description(ctx); }
  // Called for known values only, null values included.
  virtual void Validate(const core::Context& ctx, const ValidateRequest& req, ValidateResponse& resp) const = 0;
};

struct PlanModifyRequest {
  schema::Path Path{};
  schema::Value ConfigValue{};
  schema::Value StateValue{};  // null for a new object
  schema::Value PlanValue{};
  const Data* Config = nullptr;
  const Data* State = nullptr;  // null for a new object
  const Data* Plan = nullptr;
};
struct PlanModifyResponse {
  schema::Value PlanValue{};
  bool RequiresReplace = false;
  schema::Diagnostics Diagnostics{};
};

class PlanModifier {
 public:
  virtual ~PlanModifier() = default;
  virtual std::string Description(const core::Context& ctx) const = 0;
  virtual std::string MarkdownDescription(const core::Context& ctx) const { return Description(ctx); }
  virtual void PlanModify(const core::Context& ctx, const PlanModifyRequest& req, PlanModifyResponse& resp) const = 0;
};

// Plan modifiers of text attributes see the values as String.
struct StringPlanModifyRequest {
  schema::Path Path{};
  String ConfigValue{};
  String StateValue{};
  String PlanValue{};
  const Data* Config = nullptr;
  const Data* State = nullptr;
  const Data* Plan = nullptr;
};
struct StringPlanModifyResponse {
  String PlanValue{};
  bool RequiresReplace = false;
  schema::Diagnostics Diagnostics{};
};
class StringPlanModifier : public PlanModifier {
 public:
  virtual void PlanModifyString(const core::Context& ctx, const StringPlanModifyRequest& req,
                                StringPlanModifyResponse& resp) const = 0;
  void PlanModify(const core::Context& ctx, const PlanModifyRequest& req, PlanModifyResponse& resp) const final;
};

using ValidatorPtr = std::shared_ptr<const Validator>;
using PlanModifierPtr = std::shared_ptr<const PlanModifier>;

inline const AttrType StringType = AttrType::Of(AttrType::String);
inline const AttrType Int64Type = AttrType::Of(AttrType::Int);
inline const AttrType Float64Type = AttrType::Of(AttrType::Float);
inline const AttrType BoolType = AttrType::Of(AttrType::Bool);
inline AttrType ListOf(AttrType element) { return AttrType::CollectionOf(AttrType::List, std::move(element)); }
inline AttrType SetOf(AttrType element) { return AttrType::CollectionOf(AttrType::Set, std::move(element)); }
inline AttrType MapOf(AttrType element) { return AttrType::CollectionOf(AttrType::Map, std::move(element)); }
inline AttrType ObjectOf(std::map<std::string, AttrType> a) { return AttrType::ObjectOf(std::move(a)); }

struct Attribute {
  AttrType Type = StringType;
  bool Required = false;
  bool Optional = false;
  bool Computed = false;
  bool Sensitive = false;
  std::string Description{};
  std::string MarkdownDescription{};
  std::string DeprecationMessage{};
  std::optional<schema::Value> Default{};  // planned when the configuration leaves it null
  std::vector<ValidatorPtr> Validators{};
  std::vector<PlanModifierPtr> PlanModifiers{};
};

struct Block {
  NestedBlockInfo::Nesting Nesting = NestedBlockInfo::List;
  std::map<std::string, Attribute> Attributes{};
  std::map<std::string, Block> Blocks{};
  std::string Description{};
  std::string MarkdownDescription{};
  std::vector<ValidatorPtr> Validators{};  // on the list or set of blocks
  std::vector<PlanModifierPtr> PlanModifiers{};
};

struct Schema {
  int64_t Version = 0;
  std::string Description{};
  std::string MarkdownDescription{};
  std::string DeprecationMessage{};
  std::map<std::string, Attribute> Attributes{};
  std::map<std::string, Block> Blocks{};
};

// Walkable form for renderers and the post-processing.
BlockInfo BlockOf(const Schema& schema);

// ---- state, plan and configuration -------------------------------------------

// Converters between plain values and model fields. A model is a struct with
//   template <class F> void Fields(F&& f) { f("id", ID); f("org_id", OrgID); }
// whose fields are the value classes above, nested models, std::vector of
// nested models (lists and sets of objects) or std::optional of one (a single
// nested object).
namespace convert {
void From(const schema::Value& v, String& out, const Path& p, schema::Diagnostics& d);
void From(const schema::Value& v, Int64& out, const Path& p, schema::Diagnostics& d);
void From(const schema::Value& v, Float64& out, const Path& p, schema::Diagnostics& d);
void From(const schema::Value& v, Bool& out, const Path& p, schema::Diagnostics& d);
void From(const schema::Value& v, List& out, const Path& p, schema::Diagnostics& d);
void From(const schema::Value& v, Set& out, const Path& p, schema::Diagnostics& d);
void From(const schema::Value& v, Map& out, const Path& p, schema::Diagnostics& d);
void From(const schema::Value& v, Object& out, const Path& p, schema::Diagnostics& d);
inline schema::Value To(const ValueBase& v) { return v.Raw(); }

template <class M>
concept Model = requires(M& m) { m.Fields([](const char*, auto&) {}); };

// Reports a value that is not an object (or null) where a model is expected.
void NotAnObject(const Path& p, schema::Diagnostics& d);
// Reports a value that is not a list or set where a list of models is expected.
void NotACollection(const Path& p, schema::Diagnostics& d);

template <Model M>
void From(const schema::Value& v, M& out, const Path& p, schema::Diagnostics& d);
template <Model M>
void From(const schema::Value& v, std::vector<M>& out, const Path& p, schema::Diagnostics& d);
template <Model M>
void From(const schema::Value& v, std::optional<M>& out, const Path& p, schema::Diagnostics& d);
template <Model M>
schema::Value To(const M& m);
template <Model M>
schema::Value To(const std::vector<M>& v);
template <Model M>
schema::Value To(const std::optional<M>& m);

template <Model M>
void From(const schema::Value& v, M& out, const Path& p, schema::Diagnostics& d) {
  if (!v.IsNull() && !v.IsMap()) return NotAnObject(p, d);
  out.Fields([&](const char* name, auto& field) { From(v[name], field, p.AtName(name), d); });
}
template <Model M>
void From(const schema::Value& v, std::vector<M>& out, const Path& p, schema::Diagnostics& d) {
  out.clear();
  if (v.IsNull() || v.IsUnknown()) return;
  if (!v.IsList() && !v.IsSet()) return NotACollection(p, d);
  int64_t i = 0;
  for (const auto& e : v.AsList()) From(e, out.emplace_back(), p.AtListIndex(i++), d);
}
template <Model M>
void From(const schema::Value& v, std::optional<M>& out, const Path& p, schema::Diagnostics& d) {
  out.reset();
  if (v.IsNull() || v.IsUnknown()) return;
  From(v, out.emplace(), p, d);
}
template <Model M>
schema::Value To(const M& m) {
  schema::Value::Map obj{};
  const_cast<M&>(m).Fields([&](const char* name, auto& field) { obj[name] = To(field); });
  return schema::Value(std::move(obj));
}
template <Model M>
schema::Value To(const std::vector<M>& v) {
  schema::Value::List l{};
  for (const auto& m : v) l.push_back(To(m));
  return schema::Value(std::move(l));
}
template <Model M>
schema::Value To(const std::optional<M>& m) {
  return m ? To(*m) : schema::Value();
}
}  // namespace convert

// The state, plan or configuration of one object: an object value over a
// schema. Reading into a model and writing from one go through the model's
// Fields; values written are coerced to the schema's types (a list for a set
// attribute becomes a set).
struct Data {
  Data() = default;
  Data(std::shared_ptr<const typed::Schema> def, schema::Value::Map raw, bool null = false)
      : def(std::move(def)), raw(std::move(raw)), null(null) {}

  std::shared_ptr<const typed::Schema> def{};
  schema::Value::Map raw{};
  bool null = true;  // no object (no prior state, or removed)

  template <convert::Model M>
  schema::Diagnostics Get(const core::Context& ctx, M& model) const {
    schema::Diagnostics d;
    convert::From(schema::Value(raw), model, Path(), d);
    return d;
  }
  template <convert::Model M>
  schema::Diagnostics Set(const core::Context& ctx, const M& model) {
    return SetRaw(convert::To(model).AsMap());
  }
  template <class T>
  schema::Diagnostics GetAttribute(const core::Context& ctx, const Path& path, T& out) const {
    schema::Diagnostics d;
    convert::From(ValueAt(path), out, path, d);
    return d;
  }
  template <class T>
  schema::Diagnostics SetAttribute(const core::Context& ctx, const Path& path, const T& v) {
    return SetValueAt(path, convert::To(v));
  }
  // Removes the object from state.
  void RemoveResource(const core::Context& ctx) {
    raw.clear();
    null = true;
  }

  // The value at a path; null when absent.
  schema::Value ValueAt(const Path& path) const;
  schema::Diagnostics SetValueAt(const Path& path, schema::Value v);
  // Replaces every attribute, coerced to the schema; attributes the schema
  // lacks are refused.
  schema::Diagnostics SetRaw(schema::Value::Map attributes);
};
using State = Data;
using Plan = Data;
using Config = Data;

// ---- resources and data sources ----------------------------------------------

struct MetadataRequest {
  std::string ProviderTypeName{};
};
struct MetadataResponse {
  std::string TypeName{};
};
struct SchemaRequest {};
struct SchemaResponse {
  typed::Schema Schema{};
  schema::Diagnostics Diagnostics{};
};
struct ConfigureRequest {
  std::any ProviderData{};  // empty before the provider is configured
};
struct ConfigureResponse {
  schema::Diagnostics Diagnostics{};
};
struct CreateRequest {
  Data Config{};
  Data Plan{};
};
struct CreateResponse {
  Data State{};
  schema::Diagnostics Diagnostics{};
};
struct ReadRequest {
  Data State{};
};
struct ReadResponse {
  Data State{};
  schema::Diagnostics Diagnostics{};
};
struct UpdateRequest {
  Data Config{};
  Data Plan{};
  Data State{};
};
struct UpdateResponse {
  Data State{};
  schema::Diagnostics Diagnostics{};
};
struct DeleteRequest {
  Data State{};
};
struct DeleteResponse {
  Data State{};
  schema::Diagnostics Diagnostics{};
};
struct ImportStateRequest {
  std::string ID{};
};
struct ImportStateResponse {
  Data State{};
  schema::Diagnostics Diagnostics{};
};

class Resource {
 public:
  virtual ~Resource() = default;
  virtual void Metadata(const core::Context& ctx, const MetadataRequest& req, MetadataResponse& resp) = 0;
  virtual void Schema(const core::Context& ctx, const SchemaRequest& req, SchemaResponse& resp) = 0;
  virtual void Configure(const core::Context& ctx, const ConfigureRequest& req, ConfigureResponse& resp) {}
  virtual void Create(const core::Context& ctx, const CreateRequest& req, CreateResponse& resp) = 0;
  virtual void Read(const core::Context& ctx, const ReadRequest& req, ReadResponse& resp) = 0;
  virtual void Update(const core::Context& ctx, const UpdateRequest& req, UpdateResponse& resp) = 0;
  virtual void Delete(const core::Context& ctx, const DeleteRequest& req, DeleteResponse& resp) = 0;
  // Types that can be imported override this; the default refuses.
  virtual void ImportState(const core::Context& ctx, const ImportStateRequest& req, ImportStateResponse& resp);
};

struct ReadDataSourceRequest {
  Data Config{};
};
struct ReadDataSourceResponse {
  Data State{};
  schema::Diagnostics Diagnostics{};
};

class DataSource {
 public:
  virtual ~DataSource() = default;
  virtual void Metadata(const core::Context& ctx, const MetadataRequest& req, MetadataResponse& resp) = 0;
  virtual void Schema(const core::Context& ctx, const SchemaRequest& req, SchemaResponse& resp) = 0;
  virtual void Configure(const core::Context& ctx, const ConfigureRequest& req, ConfigureResponse& resp) {}
  virtual void Read(const core::Context& ctx, const ReadDataSourceRequest& req, ReadDataSourceResponse& resp) = 0;
};

// Sets the attribute at path to the import identifier.
void ImportStatePassthroughID(const core::Context& ctx, const Path& path, const ImportStateRequest& req,
                              ImportStateResponse& resp);

// ---- engine: what Terraform does with a typed-model resource --------------------

// The schema a resource declares (shared, for Data).
std::shared_ptr<const typed::Schema> SchemaOf(const core::Context& ctx, Resource& r);
std::shared_ptr<const typed::Schema> SchemaOf(const core::Context& ctx, DataSource& d);
// Required attributes, types, unknown attributes and every validator.
schema::Diagnostics ValidateConfig(const core::Context& ctx, const Data& config);

struct PlanResult {
  Data Planned{};
  std::vector<Path> RequiresReplace{};
  schema::Diagnostics Diagnostics{};
};
// Plans from the configuration and the prior state (null Data for a new
// object): defaults, computed attributes unknown unless the configuration
// sets them, then every plan modifier.
PlanResult PlanResourceChange(const core::Context& ctx, const Data& prior, const Data& config);

struct ReadResult {
  std::optional<schema::Value::Map> State{};  // nothing when the object is gone
  schema::Diagnostics Diagnostics{};
};
// Import followed by a read of the imported state, as Terraform's import does.
ReadResult ImportAndRead(const core::Context& ctx, Resource& r, const std::string& id);

}  // namespace schema::typed

// ---- ready-made validators and plan modifiers ------------------------------------

namespace schema::typed::validators {
// "Invalid Attribute Value Match": "Attribute %s value must be one of: %s, got: %s"
ValidatorPtr StringOneOf(std::vector<std::string> values);
// "Invalid Attribute Combination" when not exactly one of the paths (and the
// attribute it sits on) is set.
ValidatorPtr ExactlyOneOf(std::vector<Path> paths);
ValidatorPtr ConflictsWith(std::vector<Path> paths);
ValidatorPtr AtLeastOneOf(std::vector<Path> paths);
ValidatorPtr AlsoRequires(std::vector<Path> paths);
// "Invalid Attribute Value Length" / "Invalid Attribute Value Match"
ValidatorPtr StringLengthAtLeast(size_t min);
ValidatorPtr StringLengthBetween(size_t min, size_t max);
ValidatorPtr StringRegexMatches(const std::string& pattern, std::string message);
// "Invalid Attribute Value"
ValidatorPtr Int64AtLeast(int64_t min);
ValidatorPtr Int64Between(int64_t min, int64_t max);
ValidatorPtr SizeAtMost(size_t max);
ValidatorPtr SizeAtLeast(size_t min);
}  // namespace schema::typed::validators

namespace schema::typed::planmodifiers {
// A change of the value replaces the object.
PlanModifierPtr RequiresReplace();
// An unknown planned value takes the prior state's value.
PlanModifierPtr UseStateForUnknown();
}  // namespace schema::typed::planmodifiers
