// Field coding the generated machine-learning records are written with: one
// reader and one writer per field type, in the service's JSON forms.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/decode_error.h"
#include "core/error.h"
#include "orvcom/core.h"

namespace mlapi::coding {

using JSON = nlohmann::json;
// Keys in the records' declared order.
using Ordered = nlohmann::ordered_json;

// A record's value is an object or null; anything else fails.
core::Status ObjectOrNull(const JSON& j, std::string_view record);

// Readers: an absent or null key leaves the field as it is. A value of the wrong
// kind fails with the record's name and the key ("Job.interval: cannot decode ...").
core::Status Read(const JSON& j, std::string_view record, const char* key, std::string& out);
core::Status Read(const JSON& j, std::string_view record, const char* key, double& out);
core::Status Read(const JSON& j, std::string_view record, const char* key, std::uint64_t& out);
core::Status Read(const JSON& j, std::string_view record, const char* key, std::optional<std::string>& out);
core::Status Read(const JSON& j, std::string_view record, const char* key,
                  std::optional<std::vector<std::string>>& out);
core::Status Read(const JSON& j, std::string_view record, const char* key,
                  std::optional<std::map<std::string, std::string>>& out);
core::Status Read(const JSON& j, std::string_view record, const char* key, orvcom::DateTime& out);
// A mapping from text to any JSON value.
core::Status ReadObject(const JSON& j, std::string_view record, const char* key, JSON& out);
// Prometheus duration text, as nanoseconds.
core::Status ReadDuration(const JSON& j, std::string_view record, const char* key, std::int64_t& out);
// A checked enumeration: a present key must be text among `values`; else
// `message` with the text read.
core::Status ReadEnum(const JSON& j, std::string_view record, const char* key, std::string& out,
                      const std::vector<std::string_view>& values, std::string_view message);

// Writers.
Ordered Write(const std::string& v);
Ordered Write(std::uint64_t v);
core::Result<Ordered> WriteFloat(double v);
Ordered Write(const std::optional<std::vector<std::string>>& v);
Ordered Write(const std::optional<std::map<std::string, std::string>>& v);
Ordered WriteObject(const JSON& v);
core::Result<Ordered> Write(const orvcom::DateTime& v);
Ordered WriteDuration(std::int64_t nanos);

// The compact text of a record.
std::string Dump(const Ordered& o);

// Nested records, through the record's own Decode.
template <typename T>
core::Status ReadRecord(const JSON& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return core::Ok();
  return Decode(*it, out);
}
template <typename T>
core::Status ReadRecord(const JSON& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return core::Ok();
  T v;
  if (auto st = Decode(*it, v); !st) return st;
  out = std::move(v);
  return core::Ok();
}
template <typename T>
core::Status ReadRecords(const JSON& j, std::string_view record, const char* key, std::vector<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return core::Ok();
  if (!it->is_array()) return core::Fail(core::DecodeTypeError(fmt::format("{}.{}", record, key), *it, "an array"));
  std::vector<T> v;
  for (const auto& e : *it) {
    T item;
    if (auto st = Decode(e, item); !st) return st;
    v.push_back(std::move(item));
  }
  out = std::move(v);
  return core::Ok();
}

}  // namespace mlapi::coding
