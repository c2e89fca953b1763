// Core of the cloud portal client: configuration and server lookup, the error
// record, nullable values, JSON coding of record fields and the one request
// path every generated operation runs through.
#pragma once

#include <any>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/error.h"
#include "core/text.h"
#include "http/http.h"
#include "orvcom/body.h"
#include "orvcom/xml.h"

namespace orvcom {

using JSON = nlohmann::json;
// Input as it was read, object keys in document order: a record takes the
// later of two keys that differ only in letter case.
using OrderedJSON = nlohmann::ordered_json;

// An RFC 3339 instant with the offset it was read with: whole seconds since
// 1970-01-01T00:00:00Z and the nanoseconds within that second, held apart so
// that every year from 0 to 9999 is reachable.
struct DateTime {
  static constexpr std::int64_t kZeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z

  std::int64_t seconds = kZeroSeconds;
  std::int32_t nanos = 0;  // 0 to 999999999
  int offset_minutes = 0;

  static core::Result<DateTime> Parse(std::string_view text);
  // The zero date-time (0001-01-01T00:00:00Z).
  bool IsZero() const { return seconds == kZeroSeconds && nanos == 0; }
  // Fraction trimmed of trailing zeros, "Z" for a zero offset; fails when the
  // year at the offset lies outside 0..9999.
  core::Result<std::string> Format() const;
  // Format's text without the year check.
  std::string RFC3339() const;
  // Whole seconds, as a query value.
  std::string FormatSeconds() const;
  // "2025-01-02 03:04:05 +0000 UTC": a fraction only when not zero, the
  // numeric offset, then the zone's abbreviation ("UTC" for a zero offset; a
  // parsed offset has no zone name, so the numeric offset stands again).
  std::string Text() const;
  bool operator==(const DateTime&) const = default;
};

namespace detail {

template <typename J>
concept JSONValue = std::same_as<J, JSON> || std::same_as<J, OrderedJSON>;

// Field coding. Read fails on a value of the wrong JSON type; null is handled
// by the caller. Any value read from ordered input takes the sorted form.

// The error of a value of the wrong kind ("cannot decode a number into a
// text"), without its place: the record that reads the key adds it (AtKey).
core::Error TypeError(JSON::value_t kind, std::string_view target);
// A failed key's status with its place in front of a type error
// ("AuthToken.name: cannot decode a number into a text"); other errors, already
// placed by the record that made them, pass unchanged.
core::Status AtKey(core::Status st, std::string_view record, std::string_view key);
template <JSONValue J>
core::Status Read(const J& j, std::string& out);
template <JSONValue J>
core::Status Read(const J& j, bool& out);
template <JSONValue J>
core::Status Read(const J& j, double& out);
template <JSONValue J>
core::Status Read(const J& j, std::int32_t& out);
template <JSONValue J>
core::Status Read(const J& j, std::int64_t& out);
template <JSONValue J>
core::Status Read(const J& j, DateTime& out);
template <JSONValue J>
core::Status Read(const J& j, JSON& out);

// A record read from a value tree (the clients that share this core).
template <typename T>
concept Record = requires(T& t, const T& c, const JSON& j) {
  { t.Decode(j) } -> std::same_as<core::Status>;
  { c.Encode() } -> std::same_as<core::Result<JSON>>;
};
// A portal record or wrapper: read from input in document order.
template <typename T>
concept OrderedRecord = requires { static_cast<core::Status (T::*)(const OrderedJSON&)>(&T::Decode); };

template <Record T>
  requires(!OrderedRecord<T>)
core::Status Read(const JSON& j, T& out) {
  return out.Decode(j);
}
template <OrderedRecord T>
core::Status Read(const OrderedJSON& j, T& out) {
  return out.Decode(j);
}
template <JSONValue J, typename T>
core::Status Read(const J& j, std::vector<T>& out);
template <JSONValue J, typename T>
core::Status Read(const J& j, std::map<std::string, T>& out);

template <JSONValue J, typename T>
core::Status Read(const J& j, std::vector<T>& out) {
  if (!j.is_array()) return core::Fail(TypeError(j.type(), "a list"));
  std::vector<T> v;
  v.reserve(j.size());
  for (const J& e : j) {
    T item{};
    if (!e.is_null())
      if (auto st = Read(e, item); !st) return st;
    v.push_back(std::move(item));
  }
  out = std::move(v);
  return core::Ok();
}
template <JSONValue J, typename T>
core::Status Read(const J& j, std::map<std::string, T>& out) {
  if (!j.is_object()) return core::Fail(TypeError(j.type(), "a map"));
  std::map<std::string, T> m;
  for (auto it = j.begin(); it != j.end(); ++it) {
    T item{};
    if (!it.value().is_null())
      if (auto st = Read(it.value(), item); !st) return st;
    m.insert_or_assign(it.key(), std::move(item));
  }
  out = std::move(m);
  return core::Ok();
}

// How a value is written: as JSON text, which fails on what JSON cannot hold
// (a float that is not finite, a year past 9999, a wrapper holding no
// member), or as the map form of ToMap, which never fails and leaves such a
// wrapper out.
enum class Writing : std::uint8_t { kJSON, kMap };

core::Result<JSON> Write(const std::string& v, Writing w = Writing::kJSON);
core::Result<JSON> Write(bool v, Writing w = Writing::kJSON);
core::Result<JSON> Write(double v, Writing w = Writing::kJSON);
core::Result<JSON> Write(std::int32_t v, Writing w = Writing::kJSON);
core::Result<JSON> Write(std::int64_t v, Writing w = Writing::kJSON);
core::Result<JSON> Write(const DateTime& v, Writing w = Writing::kJSON);
core::Result<JSON> Write(const JSON& v, Writing w = Writing::kJSON);

template <typename T>
concept Encodable = requires(const T& c) {
  { c.Encode() } -> std::same_as<core::Result<JSON>>;
};
// What a wrapper holding no member writes in the map form: nothing.
inline JSON Nothing() { return JSON(JSON::value_t::discarded); }

template <Encodable T>
core::Result<JSON> Write(const T& v, Writing w = Writing::kJSON) {
  if constexpr (requires { v.Encode(w); }) return v.Encode(w);
  else return v.Encode();
}
template <typename T>
core::Result<JSON> Write(const std::vector<T>& v, Writing w = Writing::kJSON);
template <typename T>
core::Result<JSON> Write(const std::map<std::string, T>& m, Writing w = Writing::kJSON);

template <typename T>
core::Result<JSON> Write(const std::vector<T>& v, Writing w) {
  JSON a = JSON::array();
  for (const T& e : v) {
    auto x = Write(e, w);
    if (!x) return x;
    a.push_back(x->is_discarded() ? JSON() : std::move(*x));
  }
  return a;
}
template <typename T>
core::Result<JSON> Write(const std::map<std::string, T>& m, Writing w) {
  JSON o = JSON::object();
  for (const auto& [k, e] : m) {
    auto x = Write(e, w);
    if (!x) return x;
    if (!x->is_discarded()) o[k] = std::move(*x);
  }
  return o;
}

// The input key for `key`: the exact one, else the first that differs only in case.
const JSON* Find(const JSON& object, std::string_view key);
// Reads outside JSON text under the shared depth limit.
core::Result<JSON> Parse(std::string_view text, std::string_view what);
core::Result<OrderedJSON> ParseOrdered(std::string_view text, std::string_view what);
template <JSONValue J>
core::Result<J> ParseAs(std::string_view text, std::string_view what);
// A record's JSON text: keys in byte order, HTML characters escaped.
core::Result<std::string> Dump(const JSON& value);

// The own keys of a record, for matching the keys of an input object: exactly,
// else without regard to letter case.
class KeyIndex {
 public:
  KeyIndex(std::initializer_list<std::string_view> keys);
  // The position of the own key that `key` names (-1 for none), and whether
  // it names it exactly.
  std::pair<int, bool> Find(std::string_view key) const;
  // The own key at a position that Find gave.
  std::string_view Key(int at) const { return keys_[static_cast<size_t>(at)]; }

 private:
  std::vector<std::string_view> keys_;
  std::map<std::string, int, std::less<>> exact_;
  std::map<std::string, int, std::less<>> folded_;  // ASCII lower case
};

}  // namespace detail

// A value that is unset, set to null or set to a value.
template <typename T>
struct Nullable {
  std::optional<T> value;
  bool isSet = false;

  const T* Get() const { return value ? &*value : nullptr; }
  void Set(T v) {
    value = std::move(v);
    isSet = true;
  }
  void SetNull() {
    value.reset();
    isSet = true;
  }
  bool IsSet() const { return isSet; }
  void Unset() {
    value.reset();
    isSet = false;
  }

  // Null, or the value; the set flag is not looked at.
  core::Result<JSON> Encode(detail::Writing w = detail::Writing::kJSON) const {
    if (!value) return JSON();
    return detail::Write(*value, w);
  }
  core::Result<std::string> MarshalJSON() const {
    auto j = Encode();
    if (!j) return core::Fail(j.error());
    return detail::Dump(*j);
  }
  // Sets the flag first: null makes the value null, a value of the type is
  // stored, anything else fails and leaves the value as it was.
  core::Status Decode(const OrderedJSON& j) {
    isSet = true;
    if (j.is_null()) {
      value.reset();
      return core::Ok();
    }
    T v{};
    if (auto st = detail::Read(j, v); !st) return st;
    value = std::move(v);
    return core::Ok();
  }
  core::Status UnmarshalJSON(std::string_view text) {
    isSet = true;
    auto j = detail::ParseOrdered(text, "a nullable value");
    if (!j) return core::Fail(j.error());
    return Decode(*j);
  }
};
using NullableString = Nullable<std::string>;
using NullableFloat64 = Nullable<double>;

template <typename T>
struct IsStringMap : std::false_type {};
template <typename T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};

// What Get<F>Ok answers: the stored value (or none) and whether the key is
// set. With nothing to answer a map key gives an empty map, not none.
template <typename T>
struct OkValue {
  const T* value = none();
  bool ok = false;

  static const T* none() {
    if constexpr (IsStringMap<T>::value) {
      static const T empty;
      return &empty;
    } else {
      return nullptr;
    }
  }
};

// The value of a possibly absent record, or T's zero value; an accessor's
// answer for no record.
template <typename R, typename F>
auto Of(const R* record, F getter) -> std::decay_t<decltype((record->*getter)())> {
  if (!record) return {};
  return (record->*getter)();
}

namespace detail {

// Reading one key of a record into its field: null leaves a plain value as it
// is and an optional one unset; records and wrappers read null themselves.
template <typename T>
core::Status ReadKey(const OrderedJSON& v, T& field) {
  if constexpr (OrderedRecord<T>) {
    return field.Decode(v);
  } else {
    if (v.is_null()) return core::Ok();
    return Read(v, field);
  }
}
template <typename T>
core::Status ReadKey(const OrderedJSON& v, std::optional<T>& field) {
  if (v.is_null()) {
    field.reset();
    return core::Ok();
  }
  T x{};
  if (auto st = Read(v, x); !st) return st;
  field = std::move(x);
  return core::Ok();
}
template <typename T>
core::Status ReadKey(const OrderedJSON& v, Nullable<T>& field) {
  return field.Decode(v);
}
inline core::Status ReadKey(const OrderedJSON& v, JSON& field) { return Read(v, field); }

// Writing one key of a record into its map by the key's presence.
inline core::Status Put(JSON& m, std::string_view key, core::Result<JSON> v) {
  if (!v) return core::Fail(v.error());
  if (!v->is_discarded()) m[std::string(key)] = std::move(*v);
  return core::Ok();
}
// Always written; a missing list or map as null.
template <typename T>
core::Status PutRequired(JSON& m, std::string_view key, const T& v, Writing w) {
  return Put(m, key, Write(v, w));
}
template <typename T>
core::Status PutRequired(JSON& m, std::string_view key, const std::optional<T>& v, Writing w) {
  return v ? Put(m, key, Write(*v, w)) : Put(m, key, JSON());
}
template <typename T>
core::Status PutRequired(JSON& m, std::string_view key, const Nullable<T>& v, Writing w) {
  return Put(m, key, v.Encode(w));
}
// Any value: written only when it holds one.
inline core::Status PutRequired(JSON& m, std::string_view key, const JSON& v, Writing) {
  return v.is_null() ? core::Ok() : Put(m, key, v);
}
// Written only when set.
template <typename T>
core::Status PutOptional(JSON& m, std::string_view key, const std::optional<T>& v, Writing w) {
  return v ? Put(m, key, Write(*v, w)) : core::Ok();
}
template <typename T>
core::Status PutOptional(JSON& m, std::string_view key, const Nullable<T>& v, Writing w) {
  return v.isSet ? Put(m, key, v.Encode(w)) : core::Ok();
}

}  // namespace detail

// One base URL of the API, with its placeholders.
struct ServerVariable {
  std::string Description;
  std::string DefaultValue;
  std::vector<std::string> EnumValues;
};
struct ServerConfiguration {
  std::string URL;
  std::string Description;
  std::map<std::string, ServerVariable> Variables;
};
struct ServerConfigurations : std::vector<ServerConfiguration> {
  using std::vector<ServerConfiguration>::vector;
  core::Result<std::string> URL(int index, const std::map<std::string, std::string>* variables) const;
};

// Context keys the server lookup reads.
inline constexpr std::string_view ContextServerIndex = "auth serverIndex";                          // int
inline constexpr std::string_view ContextOperationServerIndices = "auth serverOperationIndices";    // std::map<std::string, int>
inline constexpr std::string_view ContextServerVariables = "auth serverVariables";                  // std::map<std::string, std::string>
inline constexpr std::string_view ContextOperationServerVariables = "auth serverOperationVariables";  // map of those
inline constexpr std::string_view ContextAccessToken = "auth accesstoken";                          // std::string

struct Configuration {
  std::string Host;
  std::string Scheme;
  std::map<std::string, std::string> DefaultHeader;
  std::string UserAgent;
  bool Debug = false;
  ServerConfigurations Servers;
  std::map<std::string, ServerConfigurations> OperationServers;
  std::shared_ptr<transport::RoundTripper> HTTPClient;

  void AddDefaultHeader(std::string key, std::string value) { DefaultHeader[std::move(key)] = std::move(value); }
  core::Result<std::string> ServerURL(int index, const std::map<std::string, std::string>* variables) const {
    return Servers.URL(index, variables);
  }
  core::Result<std::string> ServerURLWithContext(const core::Context* ctx, std::string_view operation) const;
};
std::shared_ptr<Configuration> NewConfiguration();

// The error record of an operation: the answer's body, the message and the
// decoded error model, plus the answer's status (0 when none came).
struct GenericOpenAPIError {
  std::string body;
  std::string error;
  std::any model;
  int status = 0;

  const std::string& Error() const { return error; }
  const std::string& Body() const { return body; }
  const std::any& Model() const { return model; }
  // As an error value: the message, with the status and body attached.
  core::Error AsError() const;
};

// What an operation answers: the result (or its placeholder), the HTTP
// response of an answer that came, and the error.
template <typename T>
struct Answer {
  T Result{};
  std::shared_ptr<transport::Response> HTTP;
  std::optional<core::Error> Err;
  // Set when Err is an error record.
  std::shared_ptr<GenericOpenAPIError> Record;
  explicit operator bool() const { return !Err; }
};
struct NoResult {};

// "<status> <reason>", as "404 Not Found".
std::string StatusLine(int status);
// The status line and the model's Title/Detail (no portal model has either).
std::string formatErrorMessage(std::string_view status, const std::any& model);

namespace detail {
template <typename T>
struct Kind {
  static constexpr bool optional = false, smart = false, function = false, array = false;
};
template <typename T>
struct Kind<std::optional<T>> : Kind<void> {
  static constexpr bool optional = true;
};
template <typename T>
struct Kind<std::shared_ptr<T>> : Kind<void> {
  static constexpr bool smart = true;
};
template <typename T, typename D>
struct Kind<std::unique_ptr<T, D>> : Kind<void> {
  static constexpr bool smart = true;
};
template <typename T>
struct Kind<std::function<T>> : Kind<void> {
  static constexpr bool function = true;
};
template <typename T, std::size_t N>
struct Kind<std::array<T, N>> : Kind<void> {
  static constexpr bool array = true;
};
}  // namespace detail

// Whether a value is nil: no value at all (nullptr, nullopt, an empty any, a
// JSON null), a null reference (pointer, smart pointer, empty optional), an
// empty function, or a fixed-size array whose elements are all zero.
// Everything else is not nil, however empty: an existing empty list or map,
// 0, empty text, a record.
template <typename T>
bool IsNil(const T& v) {
  using K = detail::Kind<T>;
  if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t>) {
    return true;
  } else if constexpr (std::is_pointer_v<T>) {
    return v == nullptr;
  } else if constexpr (K::optional) {
    return !v.has_value();
  } else if constexpr (K::smart || K::function) {
    return !v;
  } else if constexpr (std::is_same_v<T, std::any>) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, JSON> || std::is_same_v<T, OrderedJSON>) {
    return v.is_null();
  } else if constexpr (K::array || std::is_array_v<T>) {
    for (const auto& e : v)
      if (!(e == std::remove_cvref_t<decltype(e)>{})) return false;
    return true;
  } else {
    return false;
  }
}

// Query values of one operation, in the order they were added.
using QueryParams = std::vector<std::pair<std::string, std::vector<std::string>>>;
// Header values of one operation, one per key.
using HeaderParams = std::vector<std::pair<std::string, std::string>>;
// Adds a value under key; "csv" joins it to a non-empty first value.
void parameterAddToQuery(QueryParams& query, std::string_view key, std::string value, std::string_view collection = {});
// Sets the key's value.
void parameterSetHeader(HeaderParams& headers, std::string_view key, std::string value);

// The shortest decimal that reads back as the same float; in exponent form,
// with a sign and two digits at least, when the decimal exponent is below -4
// or 6 and above ("1e+06", "1.5e-05", "123456", "0.25").
std::string formatFloat(double v);
// The same at 32-bit precision.
std::string formatFloat(float v);

std::string parameterToString(const std::string& v);
std::string parameterToString(bool v);
std::string parameterToString(std::int32_t v);
std::string parameterToString(std::int64_t v);
std::string parameterToString(double v);
std::string parameterToString(const DateTime& v);

namespace detail {
inline void store(QueryParams& q, std::string_view key, std::string text, std::string_view collection) {
  parameterAddToQuery(q, key, std::move(text), collection);
}
inline void store(HeaderParams& h, std::string_view key, std::string text, std::string_view) {
  parameterSetHeader(h, key, std::move(text));
}
// Any other destination stores nothing.
template <typename D>
void store(D&, std::string_view, std::string, std::string_view) {}

// A value of a record's map form, by the same rules.
template <typename D>
void addJSON(D& dest, std::string_view key, const JSON& v, std::string_view collection) {
  switch (v.type()) {
    case JSON::value_t::null: return store(dest, key, "null", collection);
    case JSON::value_t::boolean: return store(dest, key, v.get<bool>() ? "true" : "false", collection);
    case JSON::value_t::number_integer: return store(dest, key, std::to_string(v.get<std::int64_t>()), collection);
    case JSON::value_t::number_unsigned: return store(dest, key, std::to_string(v.get<std::uint64_t>()), collection);
    case JSON::value_t::number_float: return store(dest, key, formatFloat(v.get<double>()), collection);
    case JSON::value_t::string: return store(dest, key, v.get<std::string>(), collection);
    case JSON::value_t::array:
      for (const JSON& e : v) addJSON(dest, key, e, collection);
      return;
    case JSON::value_t::object:
      for (auto it = v.begin(); it != v.end(); ++it) addJSON(dest, fmt::format("{}[{}]", key, it.key()), it.value(), collection);
      return;
    default: return;
  }
}
}  // namespace detail

// Adds a parameter value to the query (QueryParams) or header (HeaderParams)
// values by its kind: no value as "null"; booleans, integers and floats as
// text; text as it is; a reference as what it refers to; a list element by
// element and a map entry by entry under "key[entry]"; a record through its
// map form (nothing when that fails); a date-time in whole seconds; any other
// value as its type's name and " value".
template <typename D, typename T>
void parameterAddToHeaderOrQuery(D& dest, std::string_view key, const T& v, std::string_view collection = {}) {
  using K = detail::Kind<T>;
  if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t>) {
    detail::store(dest, key, "null", collection);
  } else if constexpr (std::is_same_v<T, bool>) {
    detail::store(dest, key, v ? "true" : "false", collection);
  } else if constexpr (std::is_integral_v<T>) {
    detail::store(dest, key, std::to_string(v), collection);
  } else if constexpr (std::is_floating_point_v<T>) {
    if constexpr (std::is_same_v<T, float>) detail::store(dest, key, formatFloat(v), collection);
    else detail::store(dest, key, formatFloat(static_cast<double>(v)), collection);
  } else if constexpr (std::is_same_v<T, JSON>) {
    detail::addJSON(dest, key, v, collection);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    detail::store(dest, key, std::string(std::string_view(v)), collection);
  } else if constexpr (std::is_pointer_v<T> || K::optional || K::smart) {
    if (!v) detail::store(dest, key, "null", collection);
    else parameterAddToHeaderOrQuery(dest, key, *v, collection);
  } else if constexpr (std::is_same_v<T, DateTime>) {
    detail::store(dest, key, v.FormatSeconds(), collection);
  } else if constexpr (requires { v.ToMap(); }) {
    auto m = v.ToMap();
    if (m && m->is_object()) detail::addJSON(dest, key, *m, collection);
  } else if constexpr (requires { v.begin()->first; v.begin()->second; }) {
    for (const auto& [k, e] : v) parameterAddToHeaderOrQuery(dest, fmt::format("{}[{}]", key, k), e, collection);
  } else if constexpr (requires { v.begin(); v.end(); }) {
    for (const auto& e : v) parameterAddToHeaderOrQuery(dest, key, e, collection);
  } else {
    detail::store(dest, key, core::TypeName(typeid(T)) + " value", collection);
  }
}

// The text of a parameter value: a plain value in its text form; a reference
// to a record that presents itself as a mapping gives its entry under `key`;
// any other reference, a null one or a failed conversion gives "".
std::string jsonValueText(const JSON& v);
template <typename T>
std::string parameterValueToString(const T& v, std::string_view key) {
  if constexpr (requires { v.get(); *v; }) {
    using Pointee = std::decay_t<decltype(*v)>;
    if constexpr (requires(const Pointee& p) { p.ToMap(); }) {
      if (!v) return "";
      auto m = v->ToMap();
      if (!m || !m->is_object()) return "";
      auto it = m->find(std::string(key));
      return it == m->end() ? "" : jsonValueText(*it);
    } else {
      return "";
    }
  } else if constexpr (requires { parameterToString(v); }) {
    return parameterToString(v);
  } else {
    return fmt::format("{}", v);
  }
}

// "a/b c" -> "a%2Fb%20c".
std::string escapePathSegment(std::string_view s);
// Sorted by key, blanks as "+", brackets restored in keys.
std::string encodeQuery(const QueryParams& query);
std::string selectHeaderContentType(const std::vector<std::string>& types);
std::string selectHeaderAccept(const std::vector<std::string>& types);

class APIClientCore;

// What a generated operation hands to the shared request path.
struct OperationSpec {
  std::string_view id;      // "InstancesAPIService.GetInstances"
  std::string_view method;
  std::string_view path;    // template with "{name}"
  bool hasBody = false;
  bool hasResult = true;
  std::vector<int> errorStatuses;
  // Decodes the error model of a listed status.
  core::Result<std::any> (*decodeErrorModel)(int status, std::string_view body, std::string_view contentType) = nullptr;
};
struct OperationArgs {
  std::vector<std::pair<std::string_view, std::string>> pathValues;
  // In test order: name and presence.
  std::vector<std::pair<std::string_view, bool>> required;
  QueryParams query;
  HeaderParams headers;
  // The body as JSON text; its failure ends the preparation.
  std::optional<core::Result<std::string>> body;
};
// After a success with a body to decode: the body and its content type.
struct SentOperation {
  std::shared_ptr<transport::Response> http;
  std::optional<core::Error> err;
  std::shared_ptr<GenericOpenAPIError> record;
};

// Steps 2 to 14 of every operation; decoding the result is the caller's.
SentOperation executeOperation(const APIClientCore& client, const core::Context& ctx, const OperationSpec& spec,
                               OperationArgs args);
// Decodes an answer body into JSON: nothing for an empty body; XML (read by
// the target's shape, when it has one) for an XML type, also one that names
// JSON too; JSON for a JSON type; "undefined response type" otherwise.
core::Result<std::optional<JSON>> decodeBody(std::string_view body, std::string_view contentType,
                                             const XMLShape* shape = nullptr);
// The same for a portal record, its keys in document order.
core::Result<std::optional<OrderedJSON>> decodeOrdered(std::string_view body, std::string_view contentType,
                                                      const XMLShape* shape = nullptr);

// The XML shape of a record that has one.
template <typename T>
const XMLShape* xmlShapeOf() {
  if constexpr (requires { T::XMLShape(); }) return &T::XMLShape();
  else return nullptr;
}

// Decodes answer bytes into a target: text takes them as they are, a scratch
// file receives them, a record reads them by the content type. No bytes leave
// the target as it is.
core::Status decode(std::string& target, std::string_view bytes, std::string_view contentType);
core::Status decode(std::optional<ScratchFile>& target, std::string_view bytes, std::string_view contentType);
template <typename T>
  requires detail::Record<T> || detail::OrderedRecord<T>
core::Status decode(T& target, std::string_view bytes, std::string_view contentType) {
  if constexpr (detail::OrderedRecord<T>) {
    auto j = decodeOrdered(bytes, contentType, xmlShapeOf<T>());
    if (!j) return core::Fail(j.error());
    if (!*j) return core::Ok();
    return target.Decode(**j);
  } else {
    auto j = decodeBody(bytes, contentType, xmlShapeOf<T>());
    if (!j) return core::Fail(j.error());
    if (!*j) return core::Ok();
    return target.Decode(**j);
  }
}
// The error record of a success whose body did not decode.
void failDecoding(SentOperation& sent, const core::Error& e);

// The client state every service shares.
class APIClientCore {
 public:
  explicit APIClientCore(std::shared_ptr<Configuration> cfg);
  const std::shared_ptr<Configuration>& GetConfig() const { return cfg_; }

  // The request of one operation: the body encoded by its content type (given
  // as a header parameter, else detected and added), or the form parameters
  // and files as a multipart or URL-encoded form.
  core::Result<transport::Request> prepareRequest(const core::Context& ctx, std::string path, std::string_view method,
                                                  Body body, HeaderParams headers,
                                                  const QueryParams& query, const FormParams& formParams = {},
                                                  const std::vector<FormFile>& formFiles = {}) const;
  core::Result<transport::Response> callAPI(const core::Context& ctx, transport::Request& req) const;

 private:
  std::shared_ptr<Configuration> cfg_;
};

}  // namespace orvcom
