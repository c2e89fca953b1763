// Frames and fields, labels, field configuration and frame metadata.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "data/vector.h"

namespace data {

// Label name to value. An absent set (std::nullopt where optional) behaves as empty.
using Labels = std::map<std::string, std::string>;

bool LabelsEqual(const Labels& a, const Labels& b);
// True when a has each label of b with the same value; an empty b is contained in any a.
bool LabelsContain(const Labels& a, const Labels& b);
// "a=1, b=2": names sorted, nothing escaped.
std::string LabelsString(const Labels& l);
// Depends only on the names and values, not on insertion order; the empty set gives the start
// value of the hash.
uint64_t Fingerprint(const Labels& l);
std::string FingerprintString(uint64_t f);
// {"a":"1"} with plain string escaping.
std::string LabelsJSON(const Labels& l);

struct Threshold {
  std::optional<double> Value;  // written as "value" unless 0
  std::string Color, State;
};

struct ThresholdsConfig {
  std::string Mode;
  std::optional<std::vector<Threshold>> Steps;  // absent: null
};

// Text has an absent state apart from the empty list; the other three lists do not.
struct EnumFieldConfig {
  std::optional<std::vector<std::string>> Text;  // absent: null
  std::vector<std::string> Color, Icon, Description;
};

struct ValueMappingResult {
  std::string Text, Color;
  int64_t Index = 0;
  friend bool operator==(const ValueMappingResult&, const ValueMappingResult&) = default;
};

// Matched text to result.
struct ValueMapper {
  // Kept sorted by the matched text, so iteration order does not follow insertion order.
  std::map<std::string, ValueMappingResult> Values;
  static constexpr std::string_view getType() { return "value"; }
  friend bool operator==(const ValueMapper&, const ValueMapper&) = default;
};

struct RangeValueMapper {
  // An unset bound differs from a bound of 0, also in the comparison below.
  std::optional<double> From, To;
  ValueMappingResult Result;
  static constexpr std::string_view getType() { return "range"; }
  friend bool operator==(const RangeValueMapper&, const RangeValueMapper&) = default;
};

struct SpecialValueMapper {
  std::string Match;
  ValueMappingResult Result;
  static constexpr std::string_view getType() { return "special"; }
  friend bool operator==(const SpecialValueMapper&, const SpecialValueMapper&) = default;
};

using ValueMapping = std::variant<ValueMapper, RangeValueMapper, SpecialValueMapper>;
using ValueMappings = std::vector<ValueMapping>;
// "value", "range" or "special".
std::string_view getType(const ValueMapping& m);

struct TimeRange {
  Time From, To;
};

struct LinkTransformationConfig {
  std::string Type, Field, Expression, MapValue;
};

struct InternalDataLink {
  // A default-constructed nlohmann::json is null, so absence needs no optional here, unlike
  // ExplorePanelsState, where nullopt and a JSON null are two states.
  nlohmann::json Query;  // null when absent
  std::string DatasourceUID, DatasourceName;
  std::optional<nlohmann::json> ExplorePanelsState;
  std::optional<std::vector<LinkTransformationConfig>> Transformations;
  std::optional<TimeRange> Range;
};

struct DataLink {
  std::string Title;
  bool TargetBlank = false;
  std::string URL;
  // Null when the link has no internal part. Copies of the link share this object.
  std::shared_ptr<InternalDataLink> Internal;
};

using JSONMap = std::map<std::string, nlohmann::json>;

// Optional members tell "not set" from 0 or false; plain strings and numbers have no such state. A
// copied configuration shares Thresholds and Enum with its source, so changing them through one
// copy shows in the other.
struct FieldConfig {
  std::string DisplayName, DisplayNameFromDS, Path, Description;
  std::optional<bool> Filterable, Writeable;
  std::string Unit;
  std::optional<uint16_t> Decimals;
  std::optional<double> Min, Max;
  double Interval = 0;
  ValueMappings Mappings;
  std::shared_ptr<ThresholdsConfig> Thresholds;
  JSONMap Color;
  std::vector<DataLink> Links;
  std::string NoValue;
  std::shared_ptr<EnumFieldConfig> Enum;  // "type":{"enum":...}
  JSONMap Custom;

  // The setters return the object for chaining, as in c.SetMin(0).SetMax(100), and mark the value
  // as set even when it is 0 or false.
  FieldConfig& SetDecimals(uint16_t v) { Decimals = v; return *this; }
  FieldConfig& SetMin(double v) { Min = v; return *this; }
  FieldConfig& SetMax(double v) { Max = v; return *this; }
  FieldConfig& SetFilterable(bool v) { Filterable = v; return *this; }
};

// The configuration's keys inline, then "value".
struct QueryStat : FieldConfig {
  double Value = 0;
};

// Notice keeps its severity and inspect type as plain int, so values outside these enums can
// occur; the string functions turn them into an empty string.
enum NoticeSeverity : int { NoticeSeverityInfo = 0, NoticeSeverityWarning = 1, NoticeSeverityError = 2 };
std::string NoticeSeverityString(int s);

// Where the user can look further into a notice.
enum InspectType : int {
  InspectTypeNone = 0,
  InspectTypeMeta = 1,
  InspectTypeError = 2,
  InspectTypeData = 3,
  InspectTypeStats = 4,
};
// "meta", "error", "data", "stats"; empty for none and any other value.
std::string InspectTypeString(int t);

struct Notice {
  int Severity = NoticeSeverityInfo;
  std::string Text, Link;
  int Inspect = 0;
};

// The default 0.0 counts as zero for IsZero and is also what TypeInfo returns when there is no
// metadata.
struct FrameTypeVersion {
  uint64_t Major = 0, Minor = 0;
  std::string String() const;
  bool IsZero() const { return Major == 0 && Minor == 0; }
  bool Less(const FrameTypeVersion& o) const { return Major < o.Major || Minor < o.Minor; }
  bool Greater(const FrameTypeVersion& o) const { return Major > o.Major || Minor > o.Minor; }
};

bool IsKnownFrameType(std::string_view t);
bool IsTimeSeriesFrameType(std::string_view t);
bool IsNumericFrameType(std::string_view t);
bool IsLogsFrameType(std::string_view t);
// "timeseries" or "numeric"; empty for any other type, including "log-lines", which is a known
// type without a kind.
std::string_view FrameTypeKind(std::string_view t);

struct FrameMeta {
  std::string Type;
  FrameTypeVersion TypeVersion;
  std::string Path, PathSeparator;
  // Held by value: a copied FrameMeta gets its own JSON tree.
  nlohmann::json Custom;  // any JSON value; null when absent
  std::vector<QueryStat> Stats;
  std::vector<Notice> Notices;
  std::string Channel, PreferredVisualization, PreferredVisualizationPluginID, ExecutedQueryString, DataTopic;
  std::vector<int64_t> UniqueRowIDFields;
};

// A named column over a vector whose element type is known only at run time. Apart from Len, which
// gives 0 without a vector, the element methods dereference it, so it must be set first. The
// unique_ptr makes a field movable but not copyable.
struct Field {
  std::string Name;
  // nullopt leaves "labels" out of the JSON, while an empty set is written as {}. The type is
  // qualified because the member has the same name.
  std::optional<data::Labels> Labels;
  // Null when the field has no configuration; fields may share one object.
  std::shared_ptr<FieldConfig> Config;
  std::unique_ptr<Vector> vector;

  void Append(const Any& v) { vector->Append(v); }
  Any At(int64_t i) const { return vector->At(i); }
  std::pair<Any, bool> ConcreteAt(int64_t i) const { return vector->ConcreteAt(i); }
  Any CopyAt(int64_t i) const { return vector->CopyAt(i); }
  void Delete(int64_t i) { vector->Delete(i); }
  void Extend(int64_t n) { vector->Extend(n); }
  void Insert(int64_t i, const Any& v) { vector->Insert(i, v); }
  int64_t Len() const { return vector ? vector->Len() : 0; }
  Any PointerAt(int64_t i) { return vector->PointerAt(i); }
  void Set(int64_t i, const Any& v) { vector->Set(i, v); }
  void SetConcrete(int64_t i, const Any& v) { vector->SetConcrete(i, v); }
  FieldType Type() const { return VectorFieldType(vector.get()); }
  // The data:: prefix is needed because this member hides the free function of the same name.
  bool Nullable() const { return data::Nullable(Type()); }
  Field& SetConfig(std::shared_ptr<FieldConfig> c) { Config = std::move(c); return *this; }
  // "unsupported field type %T" for JSON and enum fields.
  core::Result<double> FloatAt(int64_t i) const;
  // Like FloatAt, but a null element comes back as nullopt instead of a NaN or 0.
  core::Result<std::optional<double>> NullableFloatAt(int64_t i) const;
};

// Misuse "unsupported FieldType" outside 1..30.
std::unique_ptr<Field> NewFieldFromFieldType(FieldType t, int64_t n);

// Owns its fields; row-wise use expects them to have equal lengths, which no method here enforces
// while adding. The owned fields make a frame movable but not copyable.
struct Frame {
  std::string Name;
  std::vector<std::unique_ptr<Field>> Fields;
  std::string RefID;
  // Null when the frame has no metadata; AppendNotices creates it on demand.
  std::shared_ptr<FrameMeta> Meta;

  // Length of field 0 without a look at the others; 0 without fields or when field 0 is null.
  // RowLen also checks that the lengths agree.
  int64_t Rows() const;
  core::Result<int64_t> RowLen() const;
  void AppendRow(const std::vector<Any>& values);
  void InsertRow(int64_t row, const std::vector<Any>& values);
  void SetRow(int64_t row, const std::vector<Any>& values);
  void DeleteRow(int64_t row);
  void Extend(int64_t n);
  std::vector<Any> RowCopy(int64_t row) const;
  std::unique_ptr<Frame> EmptyCopy() const;
  // A new frame with the rows for which keep returns true, called with the value of the given
  // field. The first error from keep ends the run and the rows gathered so far are dropped.
  core::Result<std::unique_ptr<Frame>> FilterRowsByField(size_t field,
                                                         const std::function<core::Result<bool>(const Any&)>& keep) const;
  std::vector<size_t> TypeIndices(const std::vector<FieldType>& types) const;
  core::Status SetFieldNames(const std::vector<std::string>& names);
  // The first field with that name and its index, or {nullptr, -1}. The frame still owns the
  // field, so the pointer lasts only as long as the field does.
  std::pair<Field*, int> FieldByName(std::string_view name) const;
  Frame& SetMeta(std::shared_ptr<FrameMeta> m) { Meta = std::move(m); return *this; }
  void AppendNotices(const std::vector<Notice>& notices);
  // maxFields 0 or below: every field; maxRows below 0: every row, 0: none.
  core::Result<std::string> StringTable(int64_t maxFields, int64_t maxRows) const;
};

using Frames = std::vector<std::shared_ptr<Frame>>;

// The frame type and its version; empty and 0.0 for a null frame or one
// without metadata.
std::pair<std::string, FrameTypeVersion> TypeInfo(const Frame* f);

enum class TimeSeriesType { Not = 0, Long = 1, Wide = 2 };
// "not", "long", "wide"; "not" for any other value.
std::string TimeSeriesTypeString(TimeSeriesType t);

// TimeIndex is 0 both for a time field in first place and for a frame without one, so the indices
// say something only when Type is not Not.
struct TimeSeriesSchema {
  TimeSeriesType Type = TimeSeriesType::Not;
  size_t TimeIndex = 0;
  bool TimeIsNullable = false;
  std::vector<size_t> ValueIndices, FactorIndices;
};
TimeSeriesSchema GetTimeSeriesSchema(const Frame& f);

}  // namespace data
