/*
 * Builds label text and hashes, reads single elements as floats, and runs row and column
 * operations on frames. A row operation is spread over the fields one after another and nothing
 * here keeps the fields equally long, so RowLen is the check to run before row-wise reading, as
 * FilterRowsByField does. FloatAt and NullableFloatAt share ElementFloat and differ in what a null
 * becomes. GetTimeSeriesSchema sorts columns into time, factors and values by element type. Bad
 * text, unsupported element types and uneven fields come back as errors, while a field index past
 * the end throws from std::vector::at.
 */
#include "data/frame.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/json.h"
#include "core/text.h"

namespace data {

bool LabelsEqual(const Labels& a, const Labels& b) { return a == b; }

bool LabelsContain(const Labels& a, const Labels& b) {
  // Keys are unique, so a smaller a cannot hold all of b; this settles such cases without a
  // lookup.
  if (a.size() < b.size()) return false;
  for (auto& [k, v] : b) {
    auto it = a.find(k);
    if (it == a.end() || it->second != v) return false;
  }
  return true;
}

std::string LabelsString(const Labels& l) {
  std::string out;
  for (auto& [k, v] : l) {
    // Each pair adds at least the "=", so out is empty only before the first label, even when
    // names and values are empty.
    if (!out.empty()) out += ", ";
    out += k + "=" + v;
  }
  return out;
}

// The map hands labels over sorted by name, so equal sets hash alike however they were filled. The
// 0xff fed after each name and value, a byte that valid UTF-8 never contains, keeps {"ab":"c"} and
// {"a":"bc"} apart.
uint64_t Fingerprint(const Labels& l) {
  uint64_t h = 0xcbf29ce484222325ULL;
  if (l.empty()) return h;
  auto feed = [&](std::string_view s) {
    // As plain char, a byte from 0x80 up could be negative, and the xor would then flip the upper
    // bits of h as well.
    for (unsigned char c : s) {
      h *= 0x100000001b3ULL;
      h ^= c;
    }
  };
  for (auto& [k, v] : l) {
    feed(k);
    feed("\xff");
    feed(v);
    feed("\xff");
  }
  return h;
}

// Padded with zeros to 16 digits: 255 gives 00000000000000ff.
std::string FingerprintString(uint64_t f) { return fmt::format("{:016x}", f); }

std::string LabelsJSON(const Labels& l) {
  core::JSONStringStyle plain{.escape_html = false,
                              .escape_line_separators = false,
                              .short_backspace_formfeed = false,
                              .invalid = core::JSONStringStyle::Invalid::kKeep};
  std::string out = "{";
  for (auto& [k, v] : l) {
    if (out.size() > 1) out += ',';
    core::AppendJSONString(out, k, plain);
    out += ':';
    core::AppendJSONString(out, v, plain);
  }
  return out + "}";
}

std::string NoticeSeverityString(int s) {
  switch (s) {
    case 0: return "info";
    case 1: return "warning";
    case 2: return "error";
    default: return "";
  }
}

std::string InspectTypeString(int t) {
  switch (t) {
    case InspectTypeMeta: return "meta";
    case InspectTypeError: return "error";
    case InspectTypeData: return "data";
    case InspectTypeStats: return "stats";
    default: return "";
  }
}

std::string FrameTypeVersion::String() const { return fmt::format("{}.{}", Major, Minor); }

bool IsTimeSeriesFrameType(std::string_view t) {
  return t == "timeseries-wide" || t == "timeseries-long" || t == "timeseries-many" || t == "timeseries-multi";
}
bool IsNumericFrameType(std::string_view t) {
  return t == "numeric-wide" || t == "numeric-long" || t == "numeric-multi";
}
bool IsLogsFrameType(std::string_view t) { return t == "log-lines"; }
bool IsKnownFrameType(std::string_view t) {
  return IsTimeSeriesFrameType(t) || IsNumericFrameType(t) || IsLogsFrameType(t);
}
std::string_view FrameTypeKind(std::string_view t) {
  if (IsTimeSeriesFrameType(t)) return "timeseries";
  if (IsNumericFrameType(t)) return "numeric";
  return "";
}

// ---- fields.

std::unique_ptr<Field> NewFieldFromFieldType(FieldType t, int64_t n) {
  auto f = std::make_unique<Field>();
  f->vector = NewVector(t, n);
  return f;
}

namespace {

constexpr uint64_t kFloatAtNaNBits = 0x7FF8000000000001ULL;

// Copying the bits yields exactly this NaN pattern, payload included. FloatAt returns it for null
// elements.
double NullNaN() {
  double d;
  std::memcpy(&d, &kFloatAtNaNBits, sizeof d);
  return d;
}

core::Error Unsupported() { return core::Error("unsupported field type data.FieldType"); }

// std::strtod skips leading blanks and stops at the first bad character, so the whole string must
// be consumed and must not start with a space: "1.5x" and " 1" fail. errno is cleared first
// because strtod sets it only on error. ERANGE counts only with an infinite result: "1e400" fails,
// "1e-400" passes as a value at or near zero.
core::Result<double> ParseFloatText(const std::string& s) {
  errno = 0;
  const char* begin = s.c_str();
  char* end = nullptr;
  double d = std::strtod(begin, &end);
  if (s.empty() || end != begin + s.size() || std::isspace(static_cast<unsigned char>(s[0])))
    return core::Fail(core::Error(fmt::format("not a number: {}", core::Quote(s))));
  if (errno == ERANGE && std::isinf(d))
    return core::Fail(core::Error(fmt::format("number out of range: {}", core::Quote(s))));
  return d;
}

// Whole milliseconds, cut toward zero by the integer division: 1,500,000 ns gives 1 and -1,500,000
// ns gives -1.
double TimeMillis(const Time& t) {
  int64_t ns = t.UnixNanos();
  return static_cast<double>(ns / 1'000'000);
}

// The element as a float; nullopt for a null element.
core::Result<std::optional<double>> ElementFloat(const Field& f, int64_t i) {
  auto [v, present] = f.ConcreteAt(i);
  if (!present) return std::optional<double>();
  FieldType plain = NonNullableType(f.Type());
  switch (plain) {
// std::any_cast needs the exact element type, so each numeric type gets its own case. 64-bit
// integers beyond 2^53 may be rounded on the way to double.
#define DATA_NUM(T, Name) \
  case FieldType##Name: return std::optional<double>(static_cast<double>(std::any_cast<T>(v)));
    DATA_NUM(int8_t, Int8) DATA_NUM(int16_t, Int16) DATA_NUM(int32_t, Int32) DATA_NUM(int64_t, Int64)
    DATA_NUM(uint8_t, Uint8) DATA_NUM(uint16_t, Uint16) DATA_NUM(uint32_t, Uint32) DATA_NUM(uint64_t, Uint64)
    DATA_NUM(float, Float32) DATA_NUM(double, Float64)
#undef DATA_NUM
    case FieldTypeString: {
      auto d = ParseFloatText(std::any_cast<std::string>(v));
      if (!d) return core::Fail(d.error());
      return std::optional<double>(*d);
    }
    case FieldTypeBool: return std::optional<double>(std::any_cast<bool>(v) ? 1.0 : 0.0);
    case FieldTypeTime: return std::optional<double>(TimeMillis(std::any_cast<Time>(v)));
    default: return core::Fail(Unsupported());
  }
}

}  // namespace

// The type is checked before the element, so a null in a JSON or enum field is an error and not a
// NaN. A null bool reads as 0, a null of the other types as NaN.
core::Result<double> Field::FloatAt(int64_t i) const {
  FieldType t = Type();
  if (IsJSON(t) || t == FieldTypeEnum || t == FieldTypeNullableEnum || t < 1 || t > 30) {
    return core::Fail(Unsupported());
  }
  auto r = ElementFloat(*this, i);
  if (!r) return core::Fail(r.error());
  if (*r) return **r;
  return t == FieldTypeNullableBool ? 0.0 : NullNaN();
}

core::Result<std::optional<double>> Field::NullableFloatAt(int64_t i) const {
  FieldType t = Type();
  if (!Nullable()) {
    auto d = FloatAt(i);
    if (!d) return core::Fail(d.error());
    return std::optional<double>(*d);
  }
  // ElementFloat returns nullopt for a null before it looks at the type, so without this check a
  // null JSON or enum element would pass as supported.
  if (t == FieldTypeNullableJSON || t == FieldTypeNullableEnum) return core::Fail(Unsupported());
  return ElementFloat(*this, i);
}

// ---- frames.

int64_t Frame::Rows() const {
  if (Fields.empty()) return 0;
  return Fields[0] ? Fields[0]->Len() : 0;
}

// Field 0 sets the length that the others must match; a missing field or vector is reported by its
// index.
core::Result<int64_t> Frame::RowLen() const {
  if (Fields.empty()) return 0;
  int64_t want = 0;
  for (size_t i = 0; i < Fields.size(); ++i) {
    if (!Fields[i] || !Fields[i]->vector) return core::Fail(core::Error(fmt::format("frame's field at index {} is nil", i)));
    int64_t n = Fields[i]->Len();
    if (i == 0) {
      want = n;
    } else if (n != want) {
      return core::Fail(core::Error(
          fmt::format("frame has different field lengths, field 0 is len {} but field {} is len {}", want, i, n)));
    }
  }
  return want;
}

// Values go to fields by position. Too many values throw at the first missing field, after the
// earlier fields have grown; too few leave the remaining fields shorter, and RowLen then fails.
void Frame::AppendRow(const std::vector<Any>& values) {
  for (size_t k = 0; k < values.size(); ++k) Fields.at(k)->Append(values[k]);
}
void Frame::InsertRow(int64_t row, const std::vector<Any>& values) {
  for (size_t k = 0; k < values.size(); ++k) Fields.at(k)->Insert(row, values[k]);
}
void Frame::SetRow(int64_t row, const std::vector<Any>& values) {
  for (size_t k = 0; k < values.size(); ++k) Fields.at(k)->Set(row, values[k]);
}
void Frame::DeleteRow(int64_t row) {
  for (auto& f : Fields) f->Delete(row);
}
void Frame::Extend(int64_t n) {
  for (auto& f : Fields) f->Extend(n);
}

std::vector<Any> Frame::RowCopy(int64_t row) const {
  std::vector<Any> out;
  out.reserve(Fields.size());
  for (auto& f : Fields) out.push_back(f->CopyAt(row));
  return out;
}

// Keeps names, RefID, element types and labels, but neither Config nor Meta. Absent labels become
// an empty set, which the JSON writer shows as {} instead of leaving it out.
std::unique_ptr<Frame> Frame::EmptyCopy() const {
  auto out = std::make_unique<Frame>();
  out->Name = Name;
  out->RefID = RefID;
  for (auto& f : Fields) {
    auto nf = NewFieldFromFieldType(f->Type(), 0);
    nf->Name = f->Name;
    nf->Labels = f->Labels.value_or(Labels{});
    out->Fields.push_back(std::move(nf));
  }
  return out;
}

core::Result<std::unique_ptr<Frame>> Frame::FilterRowsByField(
    size_t field, const std::function<core::Result<bool>(const Any&)>& keep) const {
  auto out = EmptyCopy();
  auto rows = RowLen();
  // Equal lengths must hold before the loop, since RowCopy reads row r from each field.
  if (!rows) return core::Fail(rows.error());
  for (int64_t r = 0; r < *rows; ++r) {
    auto k = keep(Fields.at(field)->At(r));
    if (!k) return core::Fail(k.error());
    if (*k) out->AppendRow(RowCopy(r));
  }
  return out;
}

std::vector<size_t> Frame::TypeIndices(const std::vector<FieldType>& types) const {
  std::vector<size_t> out;
  for (size_t i = 0; i < Fields.size(); ++i)
    for (FieldType t : types)
      if (Fields[i]->Type() == t) {
        out.push_back(i);
        // One match is enough: a field is listed once even if types names its type twice.
        break;
      }
  return out;
}

core::Status Frame::SetFieldNames(const std::vector<std::string>& names) {
  // The count is compared before any name is set, so a mismatch leaves the names as they were.
  if (names.size() != Fields.size())
    return core::Fail(core::Error(fmt::format(
        "can not set field names, number of names {} does not match frame field length {}", names.size(),
        Fields.size())));
  for (size_t i = 0; i < names.size(); ++i) Fields[i]->Name = names[i];
  return core::Ok();
}

std::pair<Field*, int> Frame::FieldByName(std::string_view name) const {
  for (size_t i = 0; i < Fields.size(); ++i)
    if (Fields[i]->Name == name) return {Fields[i].get(), static_cast<int>(i)};
  return {nullptr, -1};
}

void Frame::AppendNotices(const std::vector<Notice>& notices) {
  // Meta may be shared with other holders, who then see the added notices too; it is created only
  // when absent.
  if (!Meta) Meta = std::make_shared<FrameMeta>();
  Meta->Notices.insert(Meta->Notices.end(), notices.begin(), notices.end());
}

std::pair<std::string, FrameTypeVersion> TypeInfo(const Frame* f) {
  if (!f || !f->Meta) return {};
  return {f->Meta->Type, f->Meta->TypeVersion};
}

std::string TimeSeriesTypeString(TimeSeriesType t) {
  switch (t) {
    case TimeSeriesType::Long: return "long";
    case TimeSeriesType::Wide: return "wide";
    default: return "not";
  }
}

TimeSeriesSchema GetTimeSeriesSchema(const Frame& f) {
  TimeSeriesSchema s;
  if (f.Fields.empty()) return s;
  auto times = f.TypeIndices({FieldTypeTime, FieldTypeNullableTime});
  if (times.empty()) return s;
  // The first time field becomes the index. Further time fields land in ValueIndices, as they are
  // neither string nor bool.
  s.TimeIndex = times[0];
  s.TimeIsNullable = f.Fields[times[0]]->Nullable();
  for (size_t i = 0; i < f.Fields.size(); ++i) {
    if (i == s.TimeIndex) continue;
    FieldType p = NonNullableType(f.Fields[i]->Type());
    if (p == FieldTypeString || p == FieldTypeBool)
      s.FactorIndices.push_back(i);
    else
      s.ValueIndices.push_back(i);
  }
  // Time, string and float64 fields give Long; time and float64 alone give Wide; time and string
  // alone give Not, with TimeIndex and FactorIndices still filled in.
  if (s.ValueIndices.empty())
    s.Type = TimeSeriesType::Not;
  else
    s.Type = s.FactorIndices.empty() ? TimeSeriesType::Wide : TimeSeriesType::Long;
  return s;
}

}  // namespace data
