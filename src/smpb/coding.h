// Shared coding helpers of the generated records: JSON values, key matching, names.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace synthetic_monitoring::detail {

using JSON = nlohmann::json;

// The gzipped FileDescriptorProto of checks.proto.
std::string_view CompressedDescriptor();

// Outside JSON text, parsed under the shared size and depth limits.
core::Result<JSON> ParseJSON(std::string_view text, std::string_view what);

void WriteInt(std::string& out, std::int64_t v);
// Shortest text that reads back to the value at its width; NaN and infinities fail.
core::Status WriteDouble(std::string& out, double v);
core::Status WriteFloat(std::string& out, float v);
// Standard padded Base64 between quotes.
void WriteBytes(std::string& out, std::string_view bytes);

// The index of the key in keys: the exact one, else the first equal without
// regard to case; -1 when none matches.
int MatchKey(std::string_view key, std::span<const std::string_view> keys);

// "cannot unmarshal <json type> into <where>"
core::Status TypeError(const JSON& j, std::string_view where);

// Readers of one non-null value; where names the record and key for errors.
core::Status Read(const JSON& j, std::int64_t& out, std::string_view where);
core::Status Read(const JSON& j, std::int32_t& out, std::string_view where);
core::Status Read(const JSON& j, bool& out, std::string_view where);
core::Status Read(const JSON& j, double& out, std::string_view where);
core::Status Read(const JSON& j, float& out, std::string_view where);
core::Status Read(const JSON& j, std::string& out, std::string_view where);
core::Status ReadBytes(const JSON& j, std::optional<std::string>& out, std::string_view where);

template <typename E>
core::Status ReadEnum(const JSON& j, E& out, std::string_view where) {
  std::int32_t v = 0;
  if (auto st = Read(j, v, where); !st) return st;
  out = static_cast<E>(v);
  return core::Ok();
}

// A by-name enum from its JSON value: null or "" is 0, a text is looked up
// exactly, then in lower case; anything else has no value.
std::optional<int> LookupName(const JSON& j, std::span<const std::string_view> names);
// The value of a name given in any letter case.
std::optional<int> ParseName(std::string_view s, std::span<const std::string_view> names);

std::string Base64Encode(std::string_view data);
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace synthetic_monitoring::detail
