// Element types of frame columns and the values that travel through vectors.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace data {

// Misuse by the caller (bad row, wrong value type, unknown field type).
class Misuse : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

enum FieldType : int64_t {
  FieldTypeUnknown = 0,
  FieldTypeInt8 = 1, FieldTypeNullableInt8, FieldTypeInt16, FieldTypeNullableInt16,
  FieldTypeInt32, FieldTypeNullableInt32, FieldTypeInt64, FieldTypeNullableInt64,
  FieldTypeUint8, FieldTypeNullableUint8, FieldTypeUint16, FieldTypeNullableUint16,
  FieldTypeUint32, FieldTypeNullableUint32, FieldTypeUint64, FieldTypeNullableUint64,
  FieldTypeFloat32, FieldTypeNullableFloat32, FieldTypeFloat64, FieldTypeNullableFloat64,
  FieldTypeString, FieldTypeNullableString, FieldTypeBool, FieldTypeNullableBool,
  FieldTypeTime, FieldTypeNullableTime, FieldTypeJSON, FieldTypeNullableJSON,
  FieldTypeEnum, FieldTypeNullableEnum,
};

std::string ItemTypeString(FieldType t);
// "invalid/unsupported" for 0 and below, else "[]" + item-type string.
std::string String(FieldType t);
// Misuse ("unsupported vector ptype: %+v") outside 1..30.
FieldType NullableType(FieldType t);
FieldType NonNullableType(FieldType t);
bool Nullable(FieldType t);
bool Numeric(FieldType t);
bool IsTime(FieldType t);
bool IsJSON(FieldType t);
std::optional<FieldType> FieldTypeFromItemTypeString(std::string_view s);
// "number", "string", "boolean", "time", "other", "enum"; empty when unknown.
std::string_view TypeScriptTypeString(FieldType t);
// Decodes one JSON string; "unknown field type: %s" when the text names no type.
core::Status UnmarshalFieldType(std::string_view json, FieldType& t);

// Index of an enum item; a type of its own, not a plain uint16.
struct EnumItemIndex {
  uint16_t v = 0;
  friend bool operator==(EnumItemIndex, EnumItemIndex) = default;
};

// Raw JSON text; copies share the bytes.
struct RawJSON {
  std::shared_ptr<const std::string> bytes;
  RawJSON() = default;
  explicit RawJSON(std::string s) : bytes(std::make_shared<const std::string>(std::move(s))) {}
  std::string_view view() const { return bytes ? std::string_view(*bytes) : std::string_view(); }
  friend bool operator==(const RawJSON& a, const RawJSON& b) { return a.view() == b.view(); }
};

struct Zone {
  std::string name;  // "UTC", "Local", ...
  int offset = 0;    // seconds east of UTC
};

// An instant with nanosecond resolution and its zone (null: UTC). The zero
// value is 0001-01-01T00:00:00Z.
struct Time {
  static constexpr int64_t kZeroUnixSeconds = -62135596800;
  int64_t sec = kZeroUnixSeconds;  // seconds since 1970-01-01T00:00:00Z
  int32_t nsec = 0;                // 0..999999999
  std::shared_ptr<const Zone> zone;

  static Time FromUnixNanos(int64_t ns);
  static Time FromUnixMillis(int64_t ms);
  // Nanoseconds since the epoch; instants outside the int64 range give the nearest count.
  int64_t UnixNanos() const;
  Time AddNanos(int64_t ns) const;
  // Same instant, ignoring the zone.
  friend bool operator==(const Time& a, const Time& b) { return a.sec == b.sec && a.nsec == b.nsec; }
};

std::shared_ptr<const Zone> LocalZone();

// Calendar date and clock time (proleptic Gregorian) of seconds since the epoch.
struct CivilTime {
  int64_t year = 1970;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
};
CivilTime ToCivil(int64_t unix_sec);
int64_t FromCivil(const CivilTime& c);
// "2024-01-02<sep>03:04:05", then "." and the fraction without trailing zeros when nsec is not 0.
std::string DateTimeText(const CivilTime& c, int32_t nsec, char sep);
// Offset east of UTC in seconds and the zone's abbreviation at t's instant.
std::pair<int, std::string> ZoneAt(const Time& t);

// A value with its exact type: plain element T, std::shared_ptr<T> (a typed
// null when empty), or the empty value.
using Any = std::any;

}  // namespace data
