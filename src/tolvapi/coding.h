// JSON and query coding of the rotavo records (used by the generated code).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace tolvapi::coding {

using JSON = nlohmann::json;

// The member under the key: exact, else without regard to letter case.
const JSON* Find(const JSON& object, std::string_view key);
// "<where>: cannot decode <j's kind> into <target>" (core/decode_error.h).
core::Status WrongType(const JSON& j, std::string_view where, std::string_view target);

core::Status Read(const JSON& j, std::string& out, std::string_view where);
core::Status Read(const JSON& j, bool& out, std::string_view where);
core::Status Read(const JSON& j, std::int64_t& out, std::string_view where);

template <typename T>
concept Record = requires(T& t, const JSON& j) {
  { t.Decode(j) } -> std::same_as<core::Status>;
};

template <Record T>
core::Status Read(const JSON& j, T& out, std::string_view) {
  return out.Decode(j);
}
template <typename T>
core::Status Read(const JSON& j, std::optional<T>& out, std::string_view where);
template <typename T>
core::Status Read(const JSON& j, std::vector<T>& out, std::string_view where);

template <typename T>
core::Status Read(const JSON& j, std::optional<T>& out, std::string_view where) {
  if (j.is_null()) {
    out.reset();
    return core::Ok();
  }
  T v{};
  if (auto st = Read(j, v, where); !st) return st;
  out = std::move(v);
  return core::Ok();
}

template <typename T>
core::Status Read(const JSON& j, std::vector<T>& out, std::string_view where) {
  if (j.is_null()) return core::Ok();
  if (!j.is_array()) return WrongType(j, where, "an array");
  std::vector<T> v;
  v.reserve(j.size());
  for (const JSON& e : j) {
    v.emplace_back();
    if (!e.is_null())
      if (auto st = Read(e, v.back(), where); !st) return st;
  }
  out = std::move(v);
  return core::Ok();
}

inline JSON Write(const std::string& v) { return v; }
inline JSON Write(bool v) { return v; }
inline JSON Write(std::int64_t v) { return v; }
template <Record T>
JSON Write(const T& v) {
  return v.Encode();
}
template <typename T>
JSON Write(const std::optional<T>& v);
template <typename T>
JSON Write(const std::vector<T>& v) {
  JSON a = JSON::array();
  for (const T& e : v) a.push_back(Write(e));
  return a;
}

template <typename T>
JSON Write(const std::optional<T>& v) {
  return v ? Write(*v) : JSON(nullptr);
}

inline bool Empty(const std::string& v) { return v.empty(); }
inline bool Empty(bool v) { return !v; }
inline bool Empty(std::int64_t v) { return v == 0; }
template <typename T>
bool Empty(const std::vector<T>& v) {
  return v.empty();
}

inline std::string QueryText(const std::string& v) { return v; }
inline std::string QueryText(bool v) { return v ? "true" : "false"; }
inline std::string QueryText(std::int64_t v) { return std::to_string(v); }

// Compact JSON; invalid UTF-8 bytes become U+FFFD.
std::string Dump(const JSON& j);

// Decodes an accepted answer's body into a record: JSON null leaves it as it
// is; an empty body fails ("unexpected end of JSON input"), and so does an
// answer nested past the shared depth limit.
template <Record T>
core::Status DecodeBody(std::string_view body, T& out);
core::Result<JSON> ParseBody(std::string_view body);

template <Record T>
core::Status DecodeBody(std::string_view body, T& out) {
  auto j = ParseBody(body);
  if (!j) return core::Fail(j.error());
  return out.Decode(*j);
}

}  // namespace tolvapi::coding
