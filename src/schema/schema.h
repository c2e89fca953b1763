// The schema-map style of resource definitions: a map from attribute names to
// attribute schemas, operations that work on a ResourceData, and the engine
// that validates configuration, plans values and runs the operations.
//
//   auto r = std::make_shared<schema::Resource>();
//   r->Schema = {
//       {"uid", schema::Attr({.Type = schema::TypeString, .Computed = true})},
//       {"config_json", schema::Attr({.Type = schema::TypeString, .Required = true,
//                                     .ValidateFunc = validateJSON, .StateFunc = normalizeJSON})},
//   };
//   r->ReadContext = [](const core::Context& ctx, schema::ResourceData& d, const std::any& meta) {
//     ... d.Set("uid", schema::Value(uid)); d.SetId(id); return schema::Diagnostics{};
//   };
//   r->Importer = schema::ImportStatePassthroughContext();
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "schema/diag.h"
#include "schema/value.h"

namespace schema {

enum ValueType { TypeInvalid, TypeBool, TypeInt, TypeFloat, TypeString, TypeList, TypeMap, TypeSet };

struct Schema;
struct Resource;
class ResourceData;

using SchemaMap = std::map<std::string, std::shared_ptr<Schema>>;

struct ValidateResult {
  std::vector<std::string> warnings{};
  std::vector<core::Error> errors{};
};
// Plain validator: (value, attribute key) -> warnings and errors.
using SchemaValidateFunc = std::function<ValidateResult(const Value&, const std::string& key)>;
// Diagnostic validator: (value, attribute path) -> diagnostics.
using SchemaValidateDiagFunc = std::function<Diagnostics(const Value&, const Path&)>;
// Turns a configured value into the text kept in state; meta is the
// provider data of the plan (the export's clients).
using SchemaStateFunc = std::function<std::string(const Value&, const std::any& meta)>;
// (attribute key, old text, new text, data) -> true when the change is no change.
using SchemaDiffSuppressFunc =
    std::function<bool(const std::string& key, const std::string& old_value, const std::string& new_value,
                       const ResourceData& data)>;
using SchemaDefaultFunc = std::function<core::Result<Value>()>;

// Element of a list, set or map: a primitive attribute schema or a nested
// resource (a block).
using Elem = std::variant<std::monostate, std::shared_ptr<Schema>, std::shared_ptr<Resource>>;

struct Schema {
  ValueType Type = TypeInvalid;
  bool Optional = false;
  bool Required = false;
  bool Computed = false;
  bool ForceNew = false;
  bool Sensitive = false;
  std::optional<Value> Default{};
  SchemaDefaultFunc DefaultFunc{};
  std::string Description{};
  std::string Deprecated{};
  ::schema::Elem Elem{};
  int MaxItems = 0;  // 0: no limit
  int MinItems = 0;
  std::vector<std::string> ConflictsWith{};
  std::vector<std::string> ExactlyOneOf{};
  std::vector<std::string> AtLeastOneOf{};
  std::vector<std::string> RequiredWith{};
  SchemaValidateFunc ValidateFunc{};
  SchemaValidateDiagFunc ValidateDiagFunc{};
  SchemaStateFunc StateFunc{};
  SchemaDiffSuppressFunc DiffSuppressFunc{};
  SetHashFunc Set{};

  // The value of an attribute that is not set: false, 0, "", empty collection.
  Value ZeroValue() const;
  // The default (Default, else DefaultFunc), or nothing.
  core::Result<std::optional<Value>> DefaultValue() const;
  bool HasDefault() const { return Default.has_value() || static_cast<bool>(DefaultFunc); }
  // The nested resource of a block attribute, or null.
  const Resource* ElemResource() const;
  const Schema* ElemSchema() const;
};

// Shorthand for map entries: {"uid", schema::Attr({.Type = schema::TypeString, .Computed = true})}.
inline std::shared_ptr<Schema> Attr(Schema s) { return std::make_shared<Schema>(std::move(s)); }

// Resource operations get the call's context, the object's data and the
// provider data (a std::shared_ptr<common::Client> for every resource here).
using OperationFunc = std::function<Diagnostics(const core::Context&, ResourceData&, const std::any& meta)>;
// Import: the data holds the import identifier as its ID.
using ImportFunc = std::function<core::Status(const core::Context&, ResourceData&, const std::any& meta)>;
// The import identifier becomes the resource's ID unchanged.
ImportFunc ImportStatePassthroughContext();

// Upgrades state written under schema version Version to Version + 1.
struct StateUpgrader {
  int Version = 0;
  std::function<core::Result<Value::Map>(const core::Context&, Value::Map raw, const std::any& meta)> Upgrade{};
};

// Checks a planned change (the data reads the planned values over the prior
// state) and may mark computed values unknown (SetNewComputed); an error makes
// the plan fail with its text.
using CustomizeDiffFunc =
    std::function<core::Status(const core::Context&, ResourceData& diff, const std::any& meta)>;

struct PlanResult {
  Value::Map planned;                         // the planned attributes ("id" included)
  std::vector<std::string> requires_replace{};  // keys of changed ForceNew attributes
  bool changed = false;
};

struct Resource {
  SchemaMap Schema{};
  int SchemaVersion = 0;
  std::vector<StateUpgrader> StateUpgraders{};
  OperationFunc CreateContext{};
  OperationFunc ReadContext{};
  OperationFunc UpdateContext{};
  OperationFunc DeleteContext{};
  ImportFunc Importer{};
  std::string Description{};
  std::string DeprecationMessage{};
  CustomizeDiffFunc CustomizeDiff{};

  // Data over the given state (attribute values, "id" included when known).
  ResourceData Data(Value::Map state = {}) const;
  // Data for a new object planned from the given configuration.
  ResourceData DataForCreate(const Value::Map& planned) const;

  // Checks a configuration: unknown attributes, types, required attributes,
  // conflicts, exactly-one-of / at-least-one-of / required-with, item counts
  // and the validators of every attribute, nested blocks included.
  Diagnostics Validate(const Value::Map& config) const;
  // Plans the new state from the prior state (none for a new object) and the
  // configuration: defaults, state functions, suppressed differences, computed
  // values kept from state or unknown, and the ForceNew attributes that changed;
  // then CustomizeDiff.
  core::Result<PlanResult> Plan(const Value::Map* prior, const Value::Map& config,
                                const core::Context& ctx = core::Context::Background(),
                                const std::any& meta = {}) const;

  // Runs the operations; a missing operation answers an error diagnostic.
  Diagnostics Create(const core::Context& ctx, ResourceData& d, const std::any& meta) const;
  Diagnostics Read(const core::Context& ctx, ResourceData& d, const std::any& meta) const;
  Diagnostics Update(const core::Context& ctx, ResourceData& d, const std::any& meta) const;
  Diagnostics Delete(const core::Context& ctx, ResourceData& d, const std::any& meta) const;

  struct ReadResult {
    std::optional<Value::Map> state;  // nothing when the object is gone
    Diagnostics diagnostics;
  };
  // Imports the identifier and reads the object, as Terraform's import does.
  ReadResult ImportAndRead(const core::Context& ctx, const std::string& id, const std::any& meta) const;
  // Runs the state upgraders from version to SchemaVersion.
  core::Result<Value::Map> UpgradeState(const core::Context& ctx, Value::Map raw, int version,
                                        const std::any& meta) const;
};

// The schema library's per-object state. Reads see values set by the
// operation, then the planned values, then the prior state.
class ResourceData {
 public:
  ResourceData(const Resource* resource, Value::Map state, std::optional<Value::Map> planned = {});

  std::string Id() const;
  // Setting the empty text removes the object from state.
  void SetId(std::string id);

  // The value at a key ("name", "block.0.attr", "list.#"); the attribute's
  // zero value when it is not set.
  Value Get(std::string_view key) const;
  // The value and whether it is set to something other than its zero value.
  std::pair<Value, bool> GetOk(std::string_view key) const;
  // The value and whether it is set at all (zero values included).
  std::pair<Value, bool> GetOkExists(std::string_view key) const;
  std::string GetString(std::string_view key) const { return Get(key).AsString(); }
  int64_t GetInt(std::string_view key) const { return Get(key).AsInt(); }
  bool GetBool(std::string_view key) const { return Get(key).AsBool(); }
  double GetFloat(std::string_view key) const { return Get(key).AsFloat(); }
  // Members of a list or set attribute.
  Value::List GetList(std::string_view key) const { return Get(key).AsList(); }
  Value::Map GetMap(std::string_view key) const { return Get(key).AsMap(); }

  // Sets a top-level attribute (or a nested key) after checking the value
  // against its schema; numbers convert between int and float, a list given
  // for a set becomes a set. Fails with "Invalid address to set: %q" for a key
  // the schema lacks.
  core::Status Set(std::string_view key, Value v);

  bool HasChange(std::string_view key) const;
  bool HasChanges(std::initializer_list<std::string_view> keys) const;
  // (old, new) of a key: prior state against the current value.
  std::pair<Value, Value> GetChange(std::string_view key) const;

  // In a plan customisation: the attribute's planned value becomes unknown
  // (known after apply). Fails for an attribute that is not computed.
  core::Status SetNewComputed(std::string_view key);
  // The values planned as unknown by SetNewComputed.
  const std::vector<std::string>& NewComputed() const { return new_computed_; }

  bool IsNewResource() const { return new_resource_; }
  void MarkNewResource() { new_resource_ = true; }

  // The current attribute values ("id" included) as they go into state.
  Value::Map State() const;
  const Resource* resource() const { return resource_; }
  const SchemaMap& schema() const;

 private:
  const Value* Lookup(std::string_view key, bool include_prior) const;
  const Resource* resource_{};
  Value::Map prior_{};
  std::optional<Value::Map> planned_{};
  Value::Map set_{};
  std::optional<std::string> id_{};
  bool new_resource_ = false;
  std::vector<std::string> new_computed_{};
};

// Turns a plain validator into a diagnostic one (errors become error
// diagnostics with the attribute path, warnings warning diagnostics).
SchemaValidateDiagFunc ToDiagFunc(SchemaValidateFunc f);

}  // namespace schema
