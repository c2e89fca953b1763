/*
 * Maps field type numbers to their text names and back, and converts instants between epoch
 * counts, calendar fields and text. The type functions rest on one numbering, 1 to 30, where an
 * odd number is a plain type and the even number after it is its nullable form. Time values keep
 * whole seconds, rounded down, apart from a nanosecond part that is not negative, so the
 * conversions borrow a second for instants before 1970.
 */
#include "data/types.h"

#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace data {
namespace {

// Indexed by the FieldType value, so the order must match the enum; entry 0 stands in for every
// number outside 1 to 30.
constexpr const char* kItemTypes[] = {
    "invalid/unsupported type", "int8", "*int8", "int16", "*int16", "int32", "*int32", "int64", "*int64",
    "uint8", "*uint8", "uint16", "*uint16", "uint32", "*uint32", "uint64", "*uint64", "float32", "*float32",
    "float64", "*float64", "string", "*string", "bool", "*bool", "time.Time", "*time.Time", "json.RawMessage",
    "*json.RawMessage", "enum", "*enum"};

bool Known(FieldType t) { return t >= 1 && t <= 30; }

void RequireKnown(FieldType t) {
  if (!Known(t)) throw Misuse(fmt::format("unsupported vector ptype: {}", String(t)));
}

}  // namespace

std::string ItemTypeString(FieldType t) { return Known(t) ? kItemTypes[t] : kItemTypes[0]; }

// Numbers above 30 pass the first test and give "[]invalid/unsupported type", unlike 0 and below.
std::string String(FieldType t) {
  if (t <= 0) return "invalid/unsupported";
  return "[]" + ItemTypeString(t);
}

FieldType NullableType(FieldType t) {
  RequireKnown(t);
  // An odd number moves up to its nullable partner: 5 (int32) becomes 6 (*int32), while 6 stays 6.
  return static_cast<FieldType>(t % 2 == 1 ? t + 1 : t);
}

FieldType NonNullableType(FieldType t) {
  RequireKnown(t);
  return static_cast<FieldType>(t % 2 == 0 ? t - 1 : t);
}

// Throws Misuse for an unknown type, because NullableType does; the range tests below just return
// false.
bool Nullable(FieldType t) { return NullableType(t) == t; }
bool Numeric(FieldType t) { return t >= 1 && t <= 20; }
bool IsTime(FieldType t) { return t == FieldTypeTime || t == FieldTypeNullableTime; }
bool IsJSON(FieldType t) { return t == FieldTypeJSON || t == FieldTypeNullableJSON; }

std::optional<FieldType> FieldTypeFromItemTypeString(std::string_view s) {
  // Starts at 1 so that the text of entry 0 never counts as a type name.
  for (int i = 1; i <= 30; ++i)
    if (s == kItemTypes[i]) return static_cast<FieldType>(i);
  // Aliases without a pointer form; each gives the plain type.
  if (s == "int") return FieldTypeInt64;
  if (s == "float" || s == "double") return FieldTypeFloat64;
  if (s == "boolean") return FieldTypeBool;
  if (s == "time") return FieldTypeTime;
  if (s == "json") return FieldTypeJSON;
  return std::nullopt;
}

std::string_view TypeScriptTypeString(FieldType t) {
  if (t >= 1 && t <= 20) return "number";
  switch (t) {
    case FieldTypeString: case FieldTypeNullableString: return "string";
    case FieldTypeBool: case FieldTypeNullableBool: return "boolean";
    case FieldTypeTime: case FieldTypeNullableTime: return "time";
    case FieldTypeJSON: case FieldTypeNullableJSON: return "other";
    case FieldTypeEnum: case FieldTypeNullableEnum: return "enum";
    default: return "";
  }
}

core::Status UnmarshalFieldType(std::string_view json, FieldType& t) {
  // With exceptions turned off, malformed text comes back as a discarded value, which the next
  // test turns into an error. The output t is written on success only.
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !(j.is_string() || j.is_null()))
    return core::Fail(core::Error(fmt::format("cannot read field type from {}", json)));
  std::string text = j.is_null() ? "" : j.get<std::string>();
  auto found = FieldTypeFromItemTypeString(text);
  if (!found) return core::Fail(core::Error("unknown field type: " + text));
  t = *found;
  return core::Ok();
}

Time Time::FromUnixNanos(int64_t ns) {
  Time t;
  t.sec = ns / 1'000'000'000;
  int64_t r = ns % 1'000'000'000;
  // Division truncates toward zero, so a negative remainder borrows one second: -1 ns gives sec 0
  // and r -1, then sec -1 and nsec 999999999.
  if (r < 0) {
    r += 1'000'000'000;
    t.sec -= 1;
  }
  t.nsec = static_cast<int32_t>(r);
  return t;
}

Time Time::FromUnixMillis(int64_t ms) {
  Time t;
  t.sec = ms / 1000;
  int64_t r = ms % 1000;
  // The same borrow in milliseconds: -1500 gives sec -1 and r -500, then sec -2 and r 500, stored
  // as 500000000 ns.
  if (r < 0) {
    r += 1000;
    t.sec -= 1;
  }
  t.nsec = static_cast<int32_t>(r * 1'000'000);
  return t;
}

int64_t Time::UnixNanos() const {
  constexpr int64_t kMaxSec = INT64_MAX / 1'000'000'000;  // 9223372036
  // In second 9223372036 the count fits up to nsec 854775807; anything later is held at INT64_MAX.
  if (sec > kMaxSec || (sec == kMaxSec && nsec > INT64_MAX % 1'000'000'000)) return INT64_MAX;
  if (sec < -kMaxSec - 1 || (sec == -kMaxSec - 1 && nsec < 1'000'000'000 + INT64_MIN % 1'000'000'000))
    return INT64_MIN;
  return sec * 1'000'000'000 + nsec;
}

Time Time::AddNanos(int64_t ns) const {
  Time t = *this;
  int64_t s = ns / 1'000'000'000, r = ns % 1'000'000'000;
  t.sec += s;
  // With nsec in its range, n lies between -999999999 and 1999999998, so a single carry or borrow
  // is enough. Adding -500000000 to nsec 200000000 gives -300000000, then 700000000 in the second
  // before. The zone is kept from the copy.
  int64_t n = t.nsec + r;
  if (n >= 1'000'000'000) {
    n -= 1'000'000'000;
    t.sec += 1;
  } else if (n < 0) {
    n += 1'000'000'000;
    t.sec -= 1;
  }
  t.nsec = static_cast<int32_t>(n);
  return t;
}

// Built once, on the first call, with the offset in force at that moment. ZoneAt works out the
// offset anew for a zone named "Local", so daylight saving still follows each instant.
std::shared_ptr<const Zone> LocalZone() {
  static const std::shared_ptr<const Zone> zone = [] {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return std::make_shared<const Zone>(Zone{"Local", static_cast<int>(tm.tm_gmtoff)});
  }();
  return zone;
}

CivilTime ToCivil(int64_t unix_sec) {
  // Rounds down for negative seconds too: -1 gives day -1 and rem 86399, which is 23:59:59.
  int64_t days = unix_sec >= 0 ? unix_sec / 86400 : -((-unix_sec + 86399) / 86400);
  int64_t rem = unix_sec - days * 86400;
  // Counts days from 0000-03-01, in eras of 400 years or 146097 days. Starting the year in March
  // puts the leap day last, so month lengths follow one formula.
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month 0 is March. For day 0 of the epoch, doe is 135080, yoe 369, doy 306 and mp 10, which
  // comes out as 1 January 1970.
  int64_t mp = (5 * doy + 2) / 153;
  CivilTime c;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2 ? 1 : 0);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  return c;
}

// Reverses ToCivil. Fields are not checked: a day outside its month simply carries over, so day 0
// of March gives the last day of February. The month must be 1 to 12.
int64_t FromCivil(const CivilTime& c) {
  int64_t y = c.year - (c.month <= 2 ? 1 : 0);
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t mp = c.month > 2 ? c.month - 3 : c.month + 9;
  int64_t doy = (153 * mp + 2) / 5 + c.day - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t days = era * 146097 + doe - 719468;
  return days * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
}

std::string DateTimeText(const CivilTime& c, int32_t nsec, char sep) {
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, sep, c.hour,
                                c.minute, c.second);
  if (nsec != 0) {
    // Nine digits keep the leading zeros: 5000000 becomes "005000000" and then ".005". The
    // trimming loop ends because nsec is not 0.
    std::string frac = fmt::format("{:09d}", nsec);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out;
}

std::pair<int, std::string> ZoneAt(const Time& t) {
  if (!t.zone) return {0, "UTC"};
  // If the system lookup fails, the offset and name stored in the zone are used instead.
  if (t.zone->name == "Local") {
    std::time_t s = static_cast<std::time_t>(t.sec);
    std::tm lt{};
    if (localtime_r(&s, &lt)) return {static_cast<int>(lt.tm_gmtoff), lt.tm_zone ? lt.tm_zone : ""};
  }
  return {t.zone->offset, t.zone->name};
}

}  // namespace data
