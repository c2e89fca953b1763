// What every API record is built from: the free-form JSON value, date-times,
// byte strings, the JSON codec of fields and the validation errors and checks.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/error.h"
#include "core/limits.h"

namespace client {
class Formats;
}

namespace models {

// A free-form value as decoded: integers keep their exact value, other numbers
// are 64-bit floating point; object keys sorted.
using JSON = nlohmann::json;
// Records are written with their keys in declaration order.
using OJSON = nlohmann::ordered_json;

// A point in time with the UTC offset it was written with. The zero value is
// 0001-01-01T00:00:00Z.
class DateTime {
 public:
  using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;
  DateTime() = default;
  explicit DateTime(TimePoint utc, int offset_minutes = 0) : utc_(utc), offset_minutes_(offset_minutes) {}

  static DateTime Zero() { return DateTime(); }
  // 1970-01-01T00:00:00Z, what an empty date-time text reads as.
  static DateTime UnixEpoch() { return DateTime(TimePoint(std::chrono::microseconds(0))); }
  // RFC 3339 and its usual variants (fraction optional, "z", " " for "T").
  static core::Result<DateTime> Parse(std::string_view text);

  TimePoint utc() const { return utc_; }
  int offset_minutes() const { return offset_minutes_; }
  bool IsZero() const { return utc_ == Zero().utc_; }
  // RFC 3339 with exactly three fractional digits, "Z" for UTC.
  std::string String() const;

  friend bool operator==(const DateTime& a, const DateTime& b) { return a.utc_ == b.utc_; }

 private:
  TimePoint utc_ = TimePoint(std::chrono::sys_days(std::chrono::year(1) / 1 / 1).time_since_epoch());
  int offset_minutes_ = 0;
};

// A byte string; written in JSON as standard Base64 text.
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// A request body of any value: JSON, or raw bytes sent byte for byte.
using AnyBody = std::variant<JSON, Bytes>;

// A validation failure: one check that failed, or a composite of several.
class ValidationError {
 public:
  int code = 0;
  std::string name;
  std::string in;
  std::string value;
  std::string message;
  bool composite = false;
  std::vector<ValidationError> members;

  static ValidationError Composite(std::vector<ValidationError> members);
  // The message; a composite's is "validation failure list:" and a line per member.
  std::string Error() const;
  // The same failure found under a field, list index or map key.
  ValidationError Prefixed(std::string_view prefix) const;
  core::Error ToError() const { return core::Error(Error()); }
};
using Validation = std::optional<ValidationError>;

// A context that marks validation for a request about to be sent: read-only
// fields then fail when set.
core::Context WithOperationRequest(const core::Context& ctx);

namespace validate {
Validation Required(std::string_view name, std::string_view in, bool missing);
Validation FormatOf(std::string_view name, std::string_view in, std::string_view format, std::string_view value,
                    const client::Formats& formats);
std::vector<std::string> EnumList(std::string_view json_array);  // texts of a JSON array, in order
Validation Enum(std::string_view name, std::string_view in, std::string_view value,
                const std::vector<std::string>& allowed);
Validation MinLength(std::string_view name, std::string_view in, std::string_view value, int64_t min);
Validation MaxLength(std::string_view name, std::string_view in, std::string_view value, int64_t max);
Validation ReadOnly(const core::Context& ctx, std::string_view name, std::string_view in, bool empty);

class Pattern {
 public:
  explicit Pattern(std::string pattern);
  Validation Check(std::string_view name, std::string_view in, std::string_view value) const;

 private:
  struct Compiled;  // the regular expression, kept out of this header
  std::string text_;
  std::shared_ptr<const Compiled> re_;
};
}  // namespace validate

namespace codec {

template <typename T>
concept Record = requires(T& t, const T& ct, const JSON& j) {
  { t.DecodeJSON(j) } -> std::same_as<core::Status>;
  { ct.EncodeJSON() } -> std::same_as<OJSON>;
};

// "<what>: cannot decode <j's kind> into <want>" (core/decode_error.h); want with its article.
core::Status TypeError(const JSON& j, std::string_view what, std::string_view want);
// The member of an object under key: an exact match, else the first whose key
// equals it without regard to letter case.
JSON::const_iterator Find(const JSON& j, std::string_view key);
core::Result<JSON> Parse(std::string_view text);
core::Result<std::string> MarshalText(const OJSON& j);

core::Status Read(const JSON& j, std::string& v, std::string_view what);
core::Status Read(const JSON& j, bool& v, std::string_view what);
core::Status Read(const JSON& j, double& v, std::string_view what);
core::Status Read(const JSON& j, float& v, std::string_view what);
core::Status Read(const JSON& j, DateTime& v, std::string_view what);
core::Status Read(const JSON& j, JSON& v, std::string_view what);
core::Status Read(const JSON& j, Bytes& v, std::string_view what);
// Duration text: the standard syntax, else integer and unit-word terms (d, w);
// a JSON number fails.
core::Status Read(const JSON& j, std::chrono::nanoseconds& v, std::string_view what);
core::Status ReadInteger(const JSON& j, int64_t min, uint64_t max, int64_t& s, uint64_t& u, std::string_view what);

// The container forms call each other: declare them all first.
template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
core::Status Read(const JSON& j, T& v, std::string_view what);
template <Record T>
core::Status Read(const JSON& j, T& v, std::string_view what);
template <typename T>
core::Status Read(const JSON& j, std::optional<T>& v, std::string_view what);
template <typename T>
core::Status Read(const JSON& j, std::shared_ptr<T>& v, std::string_view what);
template <typename T>
core::Status Read(const JSON& j, std::vector<T>& v, std::string_view what);
template <typename T>
core::Status Read(const JSON& j, std::map<std::string, T>& v, std::string_view what);
template <Record T>
OJSON Write(const T& v);
template <typename T>
OJSON Write(const std::optional<T>& v);
template <typename T>
OJSON Write(const std::shared_ptr<T>& v);
template <typename T>
OJSON Write(const std::vector<T>& v);
template <typename T>
OJSON Write(const std::map<std::string, T>& v);
template <Record T>
bool IsEmpty(const T& v);
template <typename T>
bool IsEmpty(const std::optional<T>& v);
template <typename T>
bool IsEmpty(const std::shared_ptr<T>& v);
template <typename T>
bool IsEmpty(const std::vector<T>& v);
template <typename T>
bool IsEmpty(const std::map<std::string, T>& v);

template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
core::Status Read(const JSON& j, T& v, std::string_view what) {
  if (j.is_null()) return {};
  int64_t s = 0;
  uint64_t u = 0;
  if (auto st = ReadInteger(j, static_cast<int64_t>(std::numeric_limits<T>::min()),
                            static_cast<uint64_t>(std::numeric_limits<T>::max()), s, u, what);
      !st)
    return st;
  v = std::is_signed_v<T> ? static_cast<T>(s) : static_cast<T>(u);
  return {};
}

// Counts the records being decoded on this thread: a value nested past
// core::kMaxNestingDepth fails instead of exhausting the stack.
class DecodeDepth {
 public:
  DecodeDepth();
  ~DecodeDepth();
  DecodeDepth(const DecodeDepth&) = delete;
  DecodeDepth& operator=(const DecodeDepth&) = delete;
  explicit operator bool() const;
};
core::Status DepthExceeded(std::string_view what);

template <Record T>
core::Status Read(const JSON& j, T& v, std::string_view what) {
  if (j.is_null()) return {};
  DecodeDepth depth;
  if (!depth) return DepthExceeded(what);
  return v.DecodeJSON(j);
}

template <typename T>
core::Status Read(const JSON& j, std::optional<T>& v, std::string_view what) {
  if (j.is_null()) {
    v.reset();
    return {};
  }
  T t{};
  if (auto st = Read(j, t, what); !st) return st;
  v = std::move(t);
  return {};
}

template <typename T>
core::Status Read(const JSON& j, std::shared_ptr<T>& v, std::string_view what) {
  if (j.is_null()) {
    v.reset();
    return {};
  }
  auto p = std::make_shared<T>();
  if (auto st = Read(j, *p, what); !st) return st;
  v = std::move(p);
  return {};
}

template <typename T>
core::Status Read(const JSON& j, std::vector<T>& v, std::string_view what) {
  if (j.is_null()) {
    v.clear();
    return {};
  }
  if (!j.is_array()) return TypeError(j, what, "an array");
  std::vector<T> out;
  out.reserve(j.size());
  for (const auto& e : j) {
    T t{};
    if (auto st = Read(e, t, what); !st) return st;
    out.push_back(std::move(t));
  }
  v = std::move(out);
  return {};
}

template <typename T>
core::Status Read(const JSON& j, std::map<std::string, T>& v, std::string_view what) {
  if (j.is_null()) {
    v.clear();
    return {};
  }
  if (!j.is_object()) return TypeError(j, what, "an object");
  std::map<std::string, T> out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    T t{};
    if (auto st = Read(it.value(), t, what); !st) return st;
    out.emplace(it.key(), std::move(t));
  }
  v = std::move(out);
  return {};
}

inline OJSON Write(const std::string& v) { return v; }
inline OJSON Write(bool v) { return v; }
template <typename T>
  requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
OJSON Write(T v) {
  return v;
}
OJSON Write(const DateTime& v);
OJSON Write(const JSON& v);
OJSON Write(const Bytes& v);
OJSON Write(std::chrono::nanoseconds v);  // "1h30m0s", "0s"
template <Record T>
OJSON Write(const T& v) {
  return v.EncodeJSON();
}
template <typename T>
OJSON Write(const std::optional<T>& v) {
  return v ? Write(*v) : OJSON();
}
template <typename T>
OJSON Write(const std::shared_ptr<T>& v) {
  return v ? Write(*v) : OJSON();
}
template <typename T>
OJSON Write(const std::vector<T>& v) {
  OJSON a = OJSON::array();
  for (const auto& e : v) a.push_back(Write(e));
  return a;
}
template <typename T>
OJSON Write(const std::map<std::string, T>& v) {
  OJSON o = OJSON::object();
  for (const auto& [k, e] : v) o[k] = Write(e);
  return o;
}

// Empty as an optional field is omitted when empty.
inline bool IsEmpty(const std::string& v) { return v.empty(); }
inline bool IsEmpty(bool v) { return !v; }
template <typename T>
  requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
bool IsEmpty(T v) {
  return v == 0;
}
inline bool IsEmpty(const DateTime&) { return false; }
inline bool IsEmpty(const JSON& v) { return v.is_null(); }
inline bool IsEmpty(const Bytes& v) { return v.data.empty(); }
inline bool IsEmpty(std::chrono::nanoseconds v) { return v.count() == 0; }
// A record by value is never empty; a named list or map is when it holds nothing.
template <Record T>
bool IsEmpty(const T& v) {
  if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}
template <typename T>
bool IsEmpty(const std::optional<T>& v) {
  return !v.has_value() || IsEmpty(*v);
}
template <typename T>
bool IsEmpty(const std::shared_ptr<T>& v) {
  return !v;
}
template <typename T>
bool IsEmpty(const std::vector<T>& v) {
  return v.empty();
}
template <typename T>
bool IsEmpty(const std::map<std::string, T>& v) {
  return v.empty();
}

// Zero as the checks of optional values see it: a date-time never set is zero.
template <typename T>
bool IsZero(const T& v) {
  return IsEmpty(v);
}
inline bool IsZero(const DateTime& v) { return v.IsZero(); }
template <Record T>
  requires requires(const T& t) { t.IsZero(); }
bool IsZero(const T& v) {
  return v.IsZero();
}

// Unset as a record's zero test sees it: an optional holding an empty list is set.
template <typename T>
bool IsUnset(const T& v) {
  return IsZero(v);
}
template <typename T>
bool IsUnset(const std::optional<T>& v) {
  return !v.has_value();
}

// Missing as a required value: unset (a set empty text is present).
template <typename T>
bool Missing(const std::optional<T>& v) {
  return !v.has_value();
}
template <typename T>
bool Missing(const std::shared_ptr<T>& v) {
  return !v;
}
inline bool Missing(const JSON& v) { return v.is_null(); }
template <typename T>
bool Missing(const T& v) {
  return IsEmpty(v);
}

// Text of a scalar value for format, enumeration and length checks.
inline std::string Text(const std::string& v) { return v; }
inline std::string Text(bool v) { return v ? "true" : "false"; }
std::string Text(double v);
template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
std::string Text(T v) {
  return std::to_string(v);
}
inline std::string Text(const DateTime& v) { return v.String(); }
std::string Text(std::chrono::nanoseconds v);

// Binary input without the NUL bytes at either end.
std::string_view TrimNUL(std::string_view data);

// One level of a record that holds itself, counted per thread while outside
// input is decoded; false past core::kMaxNestingDepth levels.
class Level {
 public:
  Level();
  ~Level();
  Level(const Level&) = delete;
  Level& operator=(const Level&) = delete;
  explicit operator bool() const { return static_cast<bool>(guard_); }

 private:
  const core::DepthGuard* saved_;
  core::DepthGuard guard_;
};

}  // namespace codec

// A list answer that tells no list (a null or empty body) from an empty one:
// it is an empty list when absent, and written as null.
template <typename L>
struct NullableList : L {
  bool present = false;

  bool IsAbsent() const { return !present; }
  core::Status DecodeJSON(const JSON& j) {
    if (j.is_null()) {
      *this = NullableList();
      return {};
    }
    L fresh{};
    if (auto st = codec::Read(j, fresh, "payload"); !st) return st;
    static_cast<L&>(*this) = std::move(fresh);
    present = true;
    return {};
  }
  OJSON EncodeJSON() const { return present ? codec::Write(static_cast<const L&>(*this)) : OJSON(); }
};

}  // namespace models
