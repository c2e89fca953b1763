/*
 * Turns frames into JSON and back, as an object whose "schema" describes the fields and whose
 * "data" holds their values by column. Plain numbers cannot carry NaN, infinities or the part of a
 * time below a millisecond, so the writer leaves null or whole milliseconds in "values" and lists
 * the rest in "entities" and "nanos", which the reader merges back. Metadata and configuration are
 * test-encoded before writing starts. On reading, the schema must come before the column values,
 * since it gives their types; the first column fixes the row count and accepts looser input than
 * later ones.
 */
#include "data/framejson.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/decode_error.h"
#include "core/limits.h"
#include "core/text.h"
#include "data/encode.h"

namespace data {
namespace {

// ---- writing.

void WriteSchema(std::string& out, const Frame& f) {
  // Empty names, an empty refId and absent metadata, labels or configuration are left out.
  // "fields" is written in any case, as [] for a frame without fields.
  out += '{';
  bool first = true;
  // Puts a comma before each member but the first, whichever optional member that turns out to be.
  auto sep = [&] {
    if (!first) out += ',';
    first = false;
  };
  if (!f.Name.empty()) {
    sep();
    out += "\"name\":";
    AppendPlainString(out, f.Name);
  }
  if (!f.RefID.empty()) {
    sep();
    out += "\"refId\":";
    AppendPlainString(out, f.RefID);
  }
  if (f.Meta) {
    sep();
    out += "\"meta\":";
  }
  if (f.Meta) {
    // Encoded apart and added only on success. The key is already in out, so this relies on
    // CheckEncodable having passed; an error here would leave "meta" without a value.
    std::string m;
    if (auto st = AppendFrameMetaJSON(m, *f.Meta); st) out += m;
  }
  sep();
  out += "\"fields\":[";
  for (size_t i = 0; i < f.Fields.size(); ++i) {
    const Field& fl = *f.Fields[i];
    if (i) out += ',';
    out += '{';
    if (!fl.Name.empty()) {
      out += "\"name\":";
      AppendPlainString(out, fl.Name);
      // The comma can follow at once because "type" comes next in each field.
      out += ',';
    }
    FieldType t = fl.Type();
    out += "\"type\":";
    AppendPlainString(out, TypeScriptTypeString(t));
    // The element type goes here without its nullability, which gets its own member. ReadSchema
    // rebuilds the field type from these two and does not read "type".
    out += ",\"typeInfo\":{\"frame\":";
    AppendPlainString(out, ItemTypeString(NonNullableType(t)));
    if (Nullable(t)) out += ",\"nullable\":true";
    out += '}';
    if (fl.Labels) {
      out += ",\"labels\":";
      out += LabelsJSON(*fl.Labels);
    }
    if (fl.Config) {
      out += ",\"config\":";
      std::string c;
      if (AppendFieldConfigJSON(c, *fl.Config)) out += c;
    }
    out += '}';
  }
  out += "]}";
}

// Metadata and configuration errors are found before anything is written.
core::Status CheckEncodable(const Frame& f) {
  // The text is thrown away; only the status counts. Null fields are passed over here because
  // WriteFrame reports them by index afterwards.
  std::string scratch;
  if (f.Meta)
    if (auto st = AppendFrameMetaJSON(scratch, *f.Meta); !st) return st;
  for (auto& fl : f.Fields)
    if (fl && fl->Config)
      if (auto st = AppendFieldConfigJSON(scratch, *fl->Config); !st) return st;
  return core::Ok();
}

// Row numbers of one column whose values were written as null though they are not null. They
// ascend, since WriteColumn goes row by row.
struct Entities {
  std::vector<int64_t> nan, inf, neginf;
};

template <typename T>
void WriteValue(std::string& out, const T& v) {
  // Floats and times never get here: WriteColumn handles them itself because they may need an
  // entry in a side list.
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::string>) {
    AppendValueString(out, v);
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    std::string_view s = v.view();
    // The text is copied unchanged into the output, so one broken or too deeply nested element
    // would spoil the whole document; it becomes null instead.
    if (!s.empty() && nlohmann::json::accept(s) && core::CheckJSONDepth(s, "raw JSON"))
      out += s;
    else
      out += "null";
  } else if constexpr (std::is_same_v<T, EnumItemIndex>) {
    out += std::to_string(v.v);
  } else if constexpr (std::is_integral_v<T>) {
    // std::to_string has no overload for 8-bit types and takes them as int, so an int8_t of 65 is
    // written as 65 and not as a character.
    out += std::to_string(v);
  }
}

template <typename T>
void WriteColumn(std::string& out, const Vector& vec, int64_t rows, Entities*& ent, std::vector<int64_t>*& nanos,
                 size_t& specials) {
  // Writes one non-null element. ent and nanos stay null until a row needs them, so ordinary
  // columns allocate neither; the caller takes ownership of both.
  auto value = [&](int64_t i, const T& v) {
    if constexpr (std::is_floating_point_v<T>) {
      double d = static_cast<double>(v);
      if (std::isnan(d) || std::isinf(d)) {
        if (!ent) ent = new Entities();
        // NaN is tested first: d > 0 is false for it, so it would otherwise be listed as negative
        // infinity.
        std::vector<int64_t>* list = std::isnan(d) ? &ent->nan : d > 0 ? &ent->inf : &ent->neginf;
        list->push_back(i);
        ++specials;
        out += "null";
      } else {
        // The flag asks for the shortest text at float precision: a float 0.1 is written as 0.1
        // and not with the extra digits it gains as a double.
        out += FormatFloat(d, std::is_same_v<T, float>, FloatForm::kJSON);
      }
    } else if constexpr (std::is_same_v<T, Time>) {
      // 1 s and 5,000,123 ns give 1005 in "values" and 123 in "nanos".
      int64_t ms = v.sec * 1000 + v.nsec / 1'000'000;
      int64_t rest = v.nsec % 1'000'000;
      out += std::to_string(ms);
      if (rest != 0) {
        // Filled with zeros for all rows, so that list positions equal row numbers; null rows and
        // whole milliseconds keep their 0.
        if (!nanos) nanos = new std::vector<int64_t>(static_cast<size_t>(rows), 0);
        (*nanos)[static_cast<size_t>(i)] = rest;
      }
    } else {
      WriteValue(out, v);
    }
  };
  out += '[';
  // The element type alone does not say whether the column allows nulls, so the storage class is
  // tried both ways.
  if (auto* p = dynamic_cast<const PlainVector<T>*>(&vec)) {
    for (int64_t i = 0; i < rows; ++i) {
      if (i) out += ',';
      value(i, p->Get(i));
    }
  } else if (auto* n = dynamic_cast<const NullableVector<T>*>(&vec)) {
    for (int64_t i = 0; i < rows; ++i) {
      if (i) out += ',';
      auto& r = n->Data()[static_cast<size_t>(i)];
      if (r)
        value(i, *r);
      else
        out += "null";
    }
  }
  out += ']';
}

core::Status WriteData(std::string& out, const Frame& f) {
  // The one row count is used for each column below, so uneven lengths must fail before anything
  // is read.
  auto rows = f.RowLen();
  if (!rows) return core::Fail(rows.error());
  std::vector<std::unique_ptr<Entities>> ents(f.Fields.size());
  std::vector<std::unique_ptr<std::vector<int64_t>>> nanos(f.Fields.size());
  size_t specials = 0, with_nanos = 0;
  out += "{\"values\":[";
  for (size_t k = 0; k < f.Fields.size(); ++k) {
    if (k) out += ',';
    Entities* e = nullptr;
    std::vector<int64_t>* n = nullptr;
    switch (NonNullableType(f.Fields[k]->Type())) {
#define DATA_COL(T, Name) \
  case FieldType##Name: WriteColumn<T>(out, *f.Fields[k]->vector, *rows, e, n, specials); break;
      DATA_ELEMENT_TYPES(DATA_COL)
#undef DATA_COL
      default: break;
    }
    // Takes over what WriteColumn allocated; a null pointer means the column had nothing to list.
    ents[k].reset(e);
    nanos[k].reset(n);
    if (n) ++with_nanos;
  }
  out += ']';
  // One entry per field, found by position, and the member is left out if no column has such
  // values. With a NaN in row 0 and +Inf in row 2 of the second of two fields this gives
  // [null,{"NaN":[0],"Inf":[2]}].
  if (specials > 0) {
    out += ",\"entities\":[";
    for (size_t k = 0; k < ents.size(); ++k) {
      if (k) out += ',';
      if (!ents[k]) {
        out += "null";
        continue;
      }
      out += '{';
      bool first = true;
      for (auto [name, list] : {std::pair{"NaN", &ents[k]->nan}, {"Inf", &ents[k]->inf}, {"NegInf", &ents[k]->neginf}}) {
        if (list->empty()) continue;
        if (!first) out += ',';
        first = false;
        out += fmt::format("\"{}\":[{}]", name, fmt::join(*list, ","));
      }
      out += '}';
    }
    out += ']';
  }
  // Same layout as the entities: a full list for a column with a remainder, null for the others,
  // such as [[0,123],null].
  if (with_nanos > 0) {
    out += ",\"nanos\":[";
    for (size_t k = 0; k < nanos.size(); ++k) {
      if (k) out += ',';
      if (nanos[k])
        out += fmt::format("[{}]", fmt::join(*nanos[k], ","));
      else
        out += "null";
    }
    out += ']';
  }
  out += '}';
  return core::Ok();
}

// On failure out may already hold part of the frame, for example when WriteData finds uneven
// lengths after the schema was written. FrameToJSON drops the text and AppendFrameJSON cuts it
// off.
core::Status WriteFrame(std::string& out, const Frame& f, bool schema, bool data) {
  if (auto st = CheckEncodable(f); !st) return st;
  if (data || schema) {
    // Field presence is a precondition of both members.
    for (size_t i = 0; i < f.Fields.size(); ++i)
      if (!f.Fields[i] || !f.Fields[i]->vector) return core::Fail(core::Error(fmt::format("frame's field at index {} is nil", i)));
  }
  out += '{';
  if (schema) {
    out += "\"schema\":";
    WriteSchema(out, f);
  }
  if (data) {
    if (schema) out += ',';
    out += "\"data\":";
    if (auto st = WriteData(out, f); !st) return st;
  }
  out += '}';
  return core::Ok();
}

}  // namespace

// An include value other than the three known ones gives {}. Uneven field lengths are found only
// when the data is included.
core::Result<std::string> FrameToJSON(const Frame& f, int include) {
  std::string out;
  bool schema = include == FrameIncludeBoth || include == FrameIncludeSchema;
  bool data = include == FrameIncludeBoth || include == FrameIncludeData;
  if (auto st = WriteFrame(out, f, schema, data); !st) return core::Fail(st.error());
  return out;
}

core::Status AppendFrameJSON(std::string& out, const Frame& f) {
  // Remembers where the frame starts, so that a failure removes only its own text and keeps what
  // the caller had in out.
  size_t start = out.size();
  auto st = WriteFrame(out, f, true, true);
  if (!st) out.resize(start);
  return st;
}

core::Result<std::string> MarshalFramesJSON(const Frames& frames) {
  std::string out = "[";
  for (size_t i = 0; i < frames.size(); ++i) {
    if (i) out += ',';
    // A null frame keeps its place in the list as null.
    if (!frames[i]) {
      out += "null";
      continue;
    }
    if (auto st = AppendFrameJSON(out, *frames[i]); !st) return core::Fail(st.error());
  }
  return out + "]";
}

// ---- reading.

namespace {

// The kind's name: "text", "number", "boolean", "array", "object" or "null".
std::string_view KindName(JSONReader::Kind k) {
  using core::JSONKind;
  // Stays null for the null kind and for any kind not listed below.
  JSONKind kind = JSONKind::kNull;
  switch (k) {
    case JSONReader::Kind::kString: kind = JSONKind::kText; break;
    case JSONReader::Kind::kNumber: kind = JSONKind::kNumber; break;
    case JSONReader::Kind::kBool: kind = JSONKind::kBoolean; break;
    case JSONReader::Kind::kArray: kind = JSONKind::kArray; break;
    case JSONReader::Kind::kObject: kind = JSONKind::kObject; break;
    default: break;
  }
  return core::JSONKindName(kind);
}

std::string ReaderName(FieldType t) {
  static const char* names[] = {"", "Int8", "Int16", "Int32", "Int64", "Uint8", "Uint16", "Uint32", "Uint64",
                                "Float32", "Float64", "String", "Bool", "Time", "JSON", "Enum"};
  FieldType p = NonNullableType(t);
  // Type codes run in pairs and the integer division maps both codes of a pair to one name: 1
  // gives index 1, Int8, and 29 gives index 15, Enum.
  std::string base = names[(p + 1) / 2];
  if (p == FieldTypeTime || p == FieldTypeJSON) return "read" + base + "VectorJSON";
  return std::string("read") + (Nullable(t) ? "Nullable" : "") + base + "VectorJSON";
}

template <typename T>
bool InRange(int64_t v) {
  // For signed types only: the maximum of uint64_t would turn negative in the cast. Unsigned
  // values are compared directly in StoreInteger.
  return v >= static_cast<int64_t>(std::numeric_limits<T>::min()) && v <= static_cast<int64_t>(std::numeric_limits<T>::max());
}

// Stores an integer at row i, refusing values out of the column's range.
template <typename T>
bool StoreInteger(JSONReader& r, Vector& v, int64_t i, JSONReader::Kind kind, std::string_view op, bool first_column) {
  constexpr bool is_unsigned = std::is_unsigned_v<T>;
  // Names the type of the vector passed in. For an enum column that is the one-row uint16 column
  // from ReadElement, so the message speaks of uint16.
  std::string range_msg = fmt::format("value out of range for {}", ItemTypeString(v.Type()));
  if (kind == JSONReader::Kind::kNumber) {
    std::string_view tok;
    if (!r.ReadNumber(tok)) return false;
    if constexpr (is_unsigned) {
      auto u = ParseUnsignedToken(tok);
      if (!u || *u > std::numeric_limits<T>::max()) {
        r.Fail(op, range_msg);
        return false;
      }
      v.SetConcrete(i, static_cast<T>(*u));
    } else {
      auto s = ParseSignedToken(tok);
      if (!s || !InRange<T>(*s)) {
        r.Fail(op, range_msg);
        return false;
      }
      v.SetConcrete(i, static_cast<T>(*s));
    }
    return true;
  }
  // Only the first column takes numbers written as strings; in later columns they fail with
  // "expect a number".
  if (first_column && kind == JSONReader::Kind::kString) {
    std::string s;
    if (!r.ReadString(s)) return false;
    // Tells text that is no number from a number too large to parse: the first fails as "cannot
    // parse string", the second with the range message.
    bool range = false;
    std::string parse_op = fmt::format("readArrayOfNumbers[{}]", ItemTypeString(v.Type()));
    if constexpr (is_unsigned) {
      auto u = ParsePrefixedUnsigned(s, range);
      if (!u && !range) return r.Fail(parse_op, "cannot parse string"), false;
      if (!u || *u > std::numeric_limits<T>::max()) return r.Fail(op, range_msg), false;
      v.SetConcrete(i, static_cast<T>(*u));
    } else {
      auto n = ParsePrefixedSigned(s, range);
      if (!n && !range) return r.Fail(parse_op, "cannot parse string"), false;
      if (!n || !InRange<T>(*n)) return r.Fail(op, range_msg), false;
      v.SetConcrete(i, static_cast<T>(*n));
    }
    return true;
  }
  if (first_column) {
    r.FailWith(core::Error(fmt::format("unable to convert int64 in json [{}]", KindName(kind))));
  } else {
    r.Fail(op, "expect a number");
  }
  return false;
}

// Reads one non-null element into row i of v.
template <typename T>
bool ReadElement(JSONReader& r, Vector& v, int64_t i, std::string_view op, bool first_column) {
  // Null never reaches this point, as both column readers handle it first. On false the reader
  // holds the error and the column is given up.
  JSONReader::Kind kind = r.Next();
  if constexpr (std::is_same_v<T, EnumItemIndex>) {
    // Read through a uint16 column of one row, then store as an enum index.
    PlainVector<uint16_t> one(1);
    // Gives an enum index the uint16 checks, so 70000 or -1 is refused before anything is stored.
    if (!StoreInteger<uint16_t>(r, one, 0, kind, op, first_column)) return false;
    v.SetConcrete(i, EnumItemIndex{one.Get(0)});
    return true;
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    return StoreInteger<T>(r, v, i, kind, op, first_column);
  } else if constexpr (std::is_floating_point_v<T>) {
    double d = 0;
    if (kind == JSONReader::Kind::kNumber) {
      std::string_view tok;
      if (!r.ReadNumber(tok)) return false;
      // The token is a view without a terminating zero, which std::strtod needs, hence the copy.
      d = std::strtod(std::string(tok).c_str(), nullptr);
    } else if (first_column && kind == JSONReader::Kind::kString) {
      std::string s;
      if (!r.ReadString(s)) return false;
      auto p = ParseFloatString(s);
      if (!p) return r.FailWith(p.error()), false;
      d = *p;
    } else if (first_column) {
      return r.FailWith(core::Error(fmt::format("unable to convert float64 in json [{}]", KindName(kind)))), false;
    } else {
      return r.Fail(op, "expect a number"), false;
    }
    v.SetConcrete(i, static_cast<T>(d));
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    std::string s;
    if (kind == JSONReader::Kind::kString) {
      if (!r.ReadString(s)) return false;
    } else if (!first_column) {
      return r.Fail(op, "expect a string"), false;
    } else if (kind == JSONReader::Kind::kNumber) {
      std::string_view tok;
      if (!r.ReadNumber(tok)) return false;
      // A number in a string column goes through double and the short form, so its spelling can
      // change: 1000000 is stored as "1e+06".
      s = FormatFloat(std::strtod(std::string(tok).c_str(), nullptr), false, FloatForm::kShort);
    } else if (kind == JSONReader::Kind::kBool) {
      bool b;
      if (!r.ReadBool(b)) return false;
      s = b ? "true" : "false";
    } else {
      std::string_view raw;
      // Arrays and objects are stored as their raw JSON text.
      if (!r.Skip(&raw)) return false;
      s = std::string(raw);
    }
    v.SetConcrete(i, s);
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    bool b;
    if (kind != JSONReader::Kind::kBool) {
      if (first_column) return r.FailWith(core::Error(fmt::format("unable to convert bool in json [{}]", KindName(kind)))), false;
      return r.Fail(op, "expect t or f"), false;
    }
    if (!r.ReadBool(b)) return false;
    v.SetConcrete(i, b);
    return true;
  } else if constexpr (std::is_same_v<T, Time>) {
    if (kind != JSONReader::Kind::kNumber) {
      if (first_column) return r.FailWith(core::Error("error reading time")), false;
      return r.Fail(op, "expect a number"), false;
    }
    std::string_view tok;
    if (!r.ReadNumber(tok)) return false;
    auto ms = ParseSignedToken(tok);
    if (!ms) {
      if (first_column) return r.FailWith(core::Error("error reading time")), false;
      return r.Fail(op, "value out of range for int64"), false;
    }
    // Later columns insist on a plain integer, so 1e3 is refused here, while the first column
    // accepts whatever ParseSignedToken could convert.
    if (!first_column && tok.find_first_of(".eE") != std::string_view::npos) return r.Fail(op, "expect an integer"), false;
    Time t = Time::FromUnixMillis(*ms);
    // Only later columns are moved to the local zone; the first keeps the zone that FromUnixMillis
    // sets. The instant is the same either way.
    if (!first_column) t.zone = LocalZone();
    v.SetConcrete(i, t);
    return true;
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    std::string_view raw;
    if (!r.Skip(&raw)) return false;
    v.SetConcrete(i, RawJSON(std::string(raw)));
    return true;
  }
}

// The first column: its length fixes the row count.
std::unique_ptr<Vector> ReadFirstColumn(JSONReader& r, FieldType t) {
  // Grows the vector by one row per element because the length is not known yet; ReadData then
  // uses that length for the other columns. Returns nullptr on an error, which the reader holds.
  auto v = NewVector(t, 0);
  std::string op = "read";
  bool first = true;
  // A missing array without a reader error counts as a column of no rows.
  if (!r.BeginArray()) return r.ok() ? std::move(v) : nullptr;
  int64_t i = 0;
  while (r.More(first)) {
    v->Extend(1);
    if (r.Next() == JSONReader::Kind::kNull) {
      // The row keeps the value that Extend gave it.
      r.ReadNull();
    } else {
      bool good = false;
      switch (NonNullableType(t)) {
#define DATA_FIRST(T, Name) \
  case FieldType##Name: good = ReadElement<T>(r, *v, i, op, true); break;
        DATA_ELEMENT_TYPES(DATA_FIRST)
#undef DATA_FIRST
        default: break;
      }
      if (!good) return nullptr;
    }
    ++i;
  }
  if (!r.ok()) return nullptr;
  return v;
}

std::unique_ptr<Vector> ReadColumn(JSONReader& r, FieldType t, int64_t n) {
  // Starts with all n rows in place, so a null element only has to be skipped. The array must have
  // exactly n elements: a shorter one fails in the loop, a longer one at the check after it.
  auto v = NewVector(t, n);
  std::string name = ReaderName(t);
  bool first = true;
  // open may be false without an error; that passes only when n is 0.
  bool open = r.BeginArray();
  if (!r.ok()) return nullptr;
  for (int64_t i = 0; i < n; ++i) {
    if (!open || !r.More(first)) {
      if (r.ok()) r.Fail(name, "expected array");
      return nullptr;
    }
    if (r.Next() == JSONReader::Kind::kNull) {
      r.ReadNull();
      continue;
    }
    bool good = false;
    switch (NonNullableType(t)) {
#define DATA_LATER(T, Name) \
  case FieldType##Name: good = ReadElement<T>(r, *v, i, name, false); break;
      DATA_ELEMENT_TYPES(DATA_LATER)
#undef DATA_LATER
      default: break;
    }
    if (!good) return nullptr;
  }
  if (open && r.More(first)) {
    // Only chooses which reader name the error message carries.
    bool plain_op = !Nullable(t) || IsTime(t) || IsJSON(t);
    r.Fail(plain_op ? "read" : name, "expected close array");
    return nullptr;
  }
  if (!r.ok()) return nullptr;
  return v;
}

bool IsFloat(FieldType t) {
  FieldType p = NonNullableType(t);
  return p == FieldTypeFloat32 || p == FieldTypeFloat64;
}

bool ReadInt64(JSONReader& r, int64_t& out, std::string_view op) {
  std::string_view tok;
  if (!r.ReadNumber(tok)) return false;
  auto v = ParseSignedToken(tok);
  // A token with a fraction or exponent is refused even when its value is whole, such as 1.0 or
  // 1e2.
  if (!v || tok.find_first_of(".eE") != std::string_view::npos) return r.Fail(op, "expect an integer"), false;
  out = *v;
  return true;
}

void ReadData(JSONReader& r, Frame& f) {
  // Nanoseconds by field that were read before the values. They cannot be added until the column
  // is there, so apply_pending adds them as soon as each column is stored.
  std::vector<std::vector<int64_t>> pending(f.Fields.size());
  bool values_read = false, nanos_read = false;
  auto apply_pending = [&](size_t j) {
    if (!nanos_read || j >= pending.size() || pending[j].empty()) return true;
    Field& fl = *f.Fields[j];
    if (static_cast<int64_t>(pending[j].size()) > fl.Len()) return r.Fail("nanos", "more entries than rows"), false;
    for (size_t i = 0; i < pending[j].size(); ++i) {
      auto [v, present] = fl.ConcreteAt(static_cast<int64_t>(i));
      // Null rows have no time to add to and are passed over.
      if (present) fl.SetConcrete(static_cast<int64_t>(i), std::any_cast<Time>(v).AddNanos(pending[j][i]));
    }
    return true;
  };
  if (!r.BeginObject()) return;
  bool first = true;
  std::string key;
  while (r.NextKey(first, key)) {
    if (key == "values") {
      bool col_first = true;
      if (!r.BeginArray()) {
        if (!r.ok()) return;
        continue;
      }
      size_t j = 0;
      int64_t n = 0;
      while (r.More(col_first)) {
        if (j == 0 && f.Fields.empty()) return r.FailWith(core::Error("fields is nil, malformed key order or frame without schema"));
        if (j >= f.Fields.size()) return r.Fail("values", "more columns than the frame has fields");
        Field& fl = *f.Fields[j];
        std::unique_ptr<Vector> v = j == 0 ? ReadFirstColumn(r, fl.Type()) : ReadColumn(r, fl.Type(), n);
        if (!v) return;
        // Column 0 sets the row count that ReadColumn demands of the rest.
        if (j == 0) n = v->Len();
        fl.vector = std::move(v);
        if (!apply_pending(j)) return;
        ++j;
      }
      if (!r.ok()) return;
      // An empty list of columns does not count as values, so entities after it still fail.
      if (j > 0) values_read = true;
    } else if (key == "entities") {
      bool e_first = true;
      if (!r.BeginArray()) {
        if (!r.ok()) return;
        continue;
      }
      size_t j = 0;
      while (r.More(e_first)) {
        if (r.Next() == JSONReader::Kind::kNull) {
          r.ReadNull();
          ++j;
          continue;
        }
        // Entities overwrite rows in place, so the columns must be loaded by now; unlike nanos
        // they are not kept for later. Null entries are let through before this check.
        if (!values_read) return r.Fail("entities", "entities before values");
        if (j >= f.Fields.size()) return r.Fail("entities", "more entries than the frame has fields");
        Field& fl = *f.Fields[j];
        if (!IsFloat(fl.Type())) return r.Fail("entities", fmt::format("field {} is not a floating-point field", j));
        bool m_first = true;
        std::string name;
        if (!r.BeginObject()) return r.ok() ? r.Fail("entities", "expect an object") : void();
        while (r.NextKey(m_first, name)) {
          // Names other than Inf and NegInf, "NaN" among them, set the rows to NaN.
          double d = name == "Inf" ? HUGE_VAL : name == "NegInf" ? -HUGE_VAL : std::nan("");
          bool row_first = true;
          if (!r.BeginArray()) {
            if (!r.ok()) return;
            continue;
          }
          while (r.More(row_first)) {
            int64_t row;
            if (!ReadInt64(r, row, "entities")) return;
            if (row < 0 || row >= fl.Len()) return r.Fail("entities", fmt::format("row {} is outside field {}", row, j));
            // The stored value must have the column's own element type, so a float32 column is
            // given a float.
            if (NonNullableType(fl.Type()) == FieldTypeFloat32)
              fl.SetConcrete(row, static_cast<float>(d));
            else
              fl.SetConcrete(row, d);
          }
          if (!r.ok()) return;
        }
        if (!r.ok()) return;
        ++j;
      }
      if (!r.ok()) return;
    } else if (key == "nanos") {
      bool n_first = true;
      if (!r.BeginArray()) {
        if (!r.ok()) return;
        nanos_read = true;
        continue;
      }
      size_t j = 0;
      while (r.More(n_first)) {
        // Anything but an array, usually null for a column without remainders, only moves on to
        // the next field.
        if (r.Next() != JSONReader::Kind::kArray) {
          if (!r.Skip()) return;
          ++j;
          continue;
        }
        if (j >= f.Fields.size()) return r.Fail("nanos", "more entries than the frame has fields");
        Field& fl = *f.Fields[j];
        if (!IsTime(fl.Type())) return r.Fail("nanos", fmt::format("field {} is not a time field", j));
        bool k_first = true;
        r.BeginArray();
        int64_t k = 0;
        while (r.More(k_first)) {
          int64_t ns;
          if (!ReadInt64(r, ns, "nanos")) return;
          // With the columns loaded, each remainder is added at once: 1005 ms and 123 give 1 s and
          // 5,000,123 ns. Otherwise it waits in pending.
          if (values_read) {
            if (k >= fl.Len()) return r.Fail("nanos", fmt::format("more entries than rows in field {}", j));
            auto [v, present] = fl.ConcreteAt(k);
            if (present) fl.SetConcrete(k, std::any_cast<Time>(v).AddNanos(ns));
          } else {
            pending[j].push_back(ns);
          }
          ++k;
        }
        if (!r.ok()) return;
        ++j;
      }
      if (!r.ok()) return;
      nanos_read = true;
    } else {
      if (!r.Skip()) return;
    }
  }
}

// Schema keys are found whatever their letter case, while the keys read by ReadFrameJSON and
// ReadData must match exactly.
constexpr auto CaseMember = MemberFold;

core::Status ReadSchema(std::string_view raw, Frame& f) {
  // With exceptions turned off, a parse error shows up as a discarded value.
  auto j = nlohmann::json::parse(raw, nullptr, false);
  if (j.is_discarded()) return core::Fail(core::Error("schema is not valid JSON"));
  if (j.is_null()) return core::Ok();
  if (!j.is_object()) return core::Fail(core::Error("schema is not an object"));
  auto text = [&](std::string_view k) -> core::Result<std::string> {
    auto m = CaseMember(j, k);
    if (!m || m->is_null()) return std::string();
    if (!m->is_string()) return core::Fail(core::Error(fmt::format("schema {} is not a string", k)));
    return m->get<std::string>();
  };
  auto name = text("name");
  if (!name) return core::Fail(name.error());
  auto ref = text("refId");
  if (!ref) return core::Fail(ref.error());
  std::shared_ptr<FrameMeta> meta;
  if (auto m = CaseMember(j, "meta"); m && !m->is_null()) {
    auto fm = FrameMetaFromJSON(*m);
    if (!fm) return core::Fail(fm.error());
    meta = std::make_shared<FrameMeta>(std::move(*fm));
  }
  std::vector<std::unique_ptr<Field>> fields;
  if (auto fs = CaseMember(j, "fields"); fs && !fs->is_null()) {
    if (!fs->is_array()) return core::Fail(core::Error("schema fields is not a list"));
    for (size_t i = 0; i < fs->size(); ++i) {
      const auto& sf = (*fs)[i];
      auto ti = CaseMember(sf, "typeInfo");
      auto frame = ti ? CaseMember(*ti, "frame") : std::nullopt;
      // The element type decides which vector the field gets, so no field can be built without it.
      if (!frame || frame->is_null())
        return core::Fail(core::Error(fmt::format("schema field {} has no element type (typeInfo.frame)", i)));
      FieldType t = FieldTypeUnknown;
      // dump turns the value back into JSON text, quotes included, which is the form
      // UnmarshalFieldType is given.
      if (auto st = UnmarshalFieldType(frame->dump(), t); !st) return st;
      if (auto nl = CaseMember(*ti, "nullable"); nl && !nl->is_null()) {
        if (!nl->is_boolean()) return core::Fail(core::Error(fmt::format("schema field {} nullable is not a boolean", i)));
        if (nl->get<bool>()) t = NullableType(t);
      }
      // Created with no rows; ReadData replaces the vector with the column it reads.
      auto fl = NewFieldFromFieldType(t, 0);
      if (auto n = CaseMember(sf, "name"); n && n->is_string()) fl->Name = n->get<std::string>();
      if (auto l = CaseMember(sf, "labels"); l && !l->is_null()) {
        if (!l->is_object()) return core::Fail(core::Error(fmt::format("schema field {} labels is not an object", i)));
        Labels labels;
        for (auto& [k, v] : l->items()) {
          if (!v.is_string()) return core::Fail(core::Error(fmt::format("schema field {} label {} is not a string", i, k)));
          labels[k] = v.get<std::string>();
        }
        fl->Labels = std::move(labels);
      }
      if (auto c = CaseMember(sf, "config"); c && !c->is_null()) {
        auto fc = FieldConfigFromJSON(*c);
        if (!fc) return core::Fail(fc.error());
        fl->Config = std::make_shared<FieldConfig>(std::move(*fc));
      }
      fields.push_back(std::move(fl));
    }
  }
  // f is touched only from here on, after everything has been read, so a schema error leaves it as
  // it was.
  f.Name = *name;
  f.RefID = *ref;
  f.Meta = std::move(meta);
  for (auto& fl : fields) f.Fields.push_back(std::move(fl));
  return core::Ok();
}

}  // namespace

// Members are handled in the order they arrive. Columns that come before the schema fail in
// ReadData because the frame has no fields yet, and any key besides these two is an error.
void ReadFrameJSON(JSONReader& r, Frame& f) {
  if (!r.BeginObject()) return;
  bool first = true;
  std::string key;
  while (r.NextKey(first, key)) {
    if (key == "schema") {
      std::string_view raw;
      if (!r.Skip(&raw)) return;
      if (auto st = ReadSchema(raw, f); !st) return r.FailWith(st.error());
    } else if (key == "data") {
      ReadData(r, f);
      if (!r.ok()) return;
    } else {
      return r.Fail("bind l1", "unexpected field: " + key);
    }
  }
}

// Name is not looked at: a frame with nothing but a name counts as empty.
bool FrameCodec::IsEmpty(const Frame& f) { return f.Fields.empty() && f.RefID.empty() && !f.Meta; }

core::Status FrameCodec::Encode(const Frame& f, std::string& out) { return AppendFrameJSON(out, f); }

void FrameCodec::Decode(Frame& target, JSONReader& r) {
  // Read into a separate frame and moved over only on success, so a failure leaves target
  // unchanged. A Misuse exception becomes a reader error, and callers have to check only r.
  Frame f;
  try {
    ReadFrameJSON(r, f);
  } catch (const Misuse& e) {
    r.FailWith(core::Error(e.what()));
  }
  if (r.ok()) target = std::move(f);
}

// Reads straight into f, so after an error, unlike with Decode, f may already hold the schema and
// some columns.
core::Status UnmarshalFrameJSON(std::string_view text, Frame& f) {
  JSONReader r(text);
  try {
    ReadFrameJSON(r, f);
  } catch (const Misuse& e) {
    r.FailWith(core::Error(e.what()));
  }
  if (!r.ok()) return core::Fail(*r.error());
  return core::Ok();
}

// Appends to frames without clearing it; frames read before an error stay in the list.
core::Status UnmarshalFramesJSON(std::string_view text, Frames& frames) {
  JSONReader r(text);
  bool first = true;
  if (r.BeginArray()) {
    while (r.More(first)) {
      auto f = std::make_unique<Frame>();
      FrameCodec::Decode(*f, r);
      if (!r.ok()) break;
      frames.push_back(std::move(f));
    }
  }
  if (!r.ok()) return core::Fail(*r.error());
  return core::Ok();
}

}  // namespace data
