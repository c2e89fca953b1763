// Core of the cloud portal client: configuration and server lookup, the error
// record, nullable values, JSON coding of record fields and the one request
// path every generated operation runs through.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/error.h"
#include "http/http.h"
#include "orvcom/body.h"
#include "orvcom/xml.h"

namespace orvcom {

using JSON = nlohmann::json;

// An RFC 3339 instant with the offset it was read with.
struct DateTime {
  std::chrono::sys_time<std::chrono::nanoseconds> utc{};  // zero: year 1 is not reachable; see IsZero
  int offset_minutes = 0;
  bool zero = true;  // the zero date-time (0001-01-01T00:00:00Z)

  static core::Result<DateTime> Parse(std::string_view text);
  // Fraction trimmed of trailing zeros, "Z" for a zero offset; fails outside years 0..9999.
  core::Result<std::string> Format() const;
  // Whole seconds, as a query value.
  std::string FormatSeconds() const;
  // "2025-01-02 03:04:05 +0000 UTC": a fraction only when not zero, the
  // numeric offset, then the zone's abbreviation ("UTC" for a zero offset; a
  // parsed offset has no zone name, so the numeric offset stands again).
  std::string Text() const;
  bool operator==(const DateTime&) const = default;
};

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
};
using NullableString = Nullable<std::string>;
using NullableFloat64 = Nullable<double>;

// The value of a possibly absent record, or T's zero value.
template <typename R, typename F>
auto Of(const R* record, F getter) -> std::decay_t<decltype((record->*getter)())> {
  if (!record) return {};
  return (record->*getter)();
}

namespace detail {

// Field coding. Read fails on a value of the wrong JSON type; null is handled by the caller.
core::Status Read(const JSON& j, std::string& out);
core::Status Read(const JSON& j, bool& out);
core::Status Read(const JSON& j, double& out);
core::Status Read(const JSON& j, std::int32_t& out);
core::Status Read(const JSON& j, std::int64_t& out);
core::Status Read(const JSON& j, DateTime& out);
core::Status Read(const JSON& j, JSON& out);

template <typename T>
concept Record = requires(T& t, const T& c, const JSON& j) {
  { t.Decode(j) } -> std::same_as<core::Status>;
  { c.Encode() } -> std::same_as<core::Result<JSON>>;
};

template <Record T>
core::Status Read(const JSON& j, T& out) {
  return out.Decode(j);
}
template <typename T>
core::Status Read(const JSON& j, std::vector<T>& out);
template <typename T>
core::Status Read(const JSON& j, std::map<std::string, T>& out);

template <typename T>
core::Status Read(const JSON& j, std::vector<T>& out) {
  if (!j.is_array()) return core::Failf("cannot decode {} into a list", j.type_name());
  std::vector<T> v;
  v.reserve(j.size());
  for (const JSON& e : j) {
    T item{};
    if (!e.is_null())
      if (auto st = Read(e, item); !st) return st;
    v.push_back(std::move(item));
  }
  out = std::move(v);
  return core::Ok();
}
template <typename T>
core::Status Read(const JSON& j, std::map<std::string, T>& out) {
  if (!j.is_object()) return core::Failf("cannot decode {} into a map", j.type_name());
  std::map<std::string, T> m;
  for (auto it = j.begin(); it != j.end(); ++it) {
    T item{};
    if (!it.value().is_null())
      if (auto st = Read(it.value(), item); !st) return st;
    m.emplace(it.key(), std::move(item));
  }
  out = std::move(m);
  return core::Ok();
}

core::Result<JSON> Write(const std::string& v);
core::Result<JSON> Write(bool v);
core::Result<JSON> Write(double v);
core::Result<JSON> Write(std::int32_t v);
core::Result<JSON> Write(std::int64_t v);
core::Result<JSON> Write(const DateTime& v);
core::Result<JSON> Write(const JSON& v);
template <Record T>
core::Result<JSON> Write(const T& v) {
  return v.Encode();
}
template <typename T>
core::Result<JSON> Write(const std::vector<T>& v) {
  JSON a = JSON::array();
  for (const T& e : v) {
    auto w = Write(e);
    if (!w) return w;
    a.push_back(std::move(*w));
  }
  return a;
}
template <typename T>
core::Result<JSON> Write(const std::map<std::string, T>& m) {
  JSON o = JSON::object();
  for (const auto& [k, e] : m) {
    auto w = Write(e);
    if (!w) return w;
    o[k] = std::move(*w);
  }
  return o;
}

// The input key for `key`: the exact one, else the first that differs only in case.
const JSON* Find(const JSON& object, std::string_view key);
// Reads outside JSON text under the shared depth limit.
core::Result<JSON> Parse(std::string_view text, std::string_view what);
// A record's JSON text: keys in byte order, HTML characters escaped.
core::Result<std::string> Dump(const JSON& value);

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

// True for an absent value: a null pointer, an empty optional, a missing list.
template <typename T>
bool IsNil(const std::optional<T>& v) {
  return !v.has_value();
}
template <typename T>
bool IsNil(const std::shared_ptr<T>& v) {
  return v == nullptr;
}
template <typename T>
bool IsNil(const T*) = delete;

// Query values of one operation, in the order they were added.
using QueryParams = std::vector<std::pair<std::string, std::vector<std::string>>>;
// Adds a value under key; "csv" joins it to a non-empty first value.
void parameterAddToQuery(QueryParams& query, std::string_view key, std::string value, std::string_view collection = {});
std::string parameterToString(const std::string& v);
std::string parameterToString(bool v);
std::string parameterToString(std::int32_t v);
std::string parameterToString(std::int64_t v);
std::string parameterToString(double v);
std::string parameterToString(const DateTime& v);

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
  std::optional<std::string> requestId;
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
template <detail::Record T>
core::Status decode(T& target, std::string_view bytes, std::string_view contentType) {
  auto j = decodeBody(bytes, contentType, xmlShapeOf<T>());
  if (!j) return core::Fail(j.error());
  if (!*j) return core::Ok();
  return target.Decode(**j);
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
                                                  Body body, std::vector<std::pair<std::string, std::string>> headers,
                                                  const QueryParams& query, const FormParams& formParams = {},
                                                  const std::vector<FormFile>& formFiles = {}) const;
  core::Result<transport::Response> callAPI(const core::Context& ctx, transport::Request& req) const;

 private:
  std::shared_ptr<Configuration> cfg_;
};

}  // namespace orvcom
