/*
 * Implements Value, whose kind_ tells which field is in use, with its hashes and JSON form.
 * Accessors check the kind and fall back to a zero value instead of failing. MakeSet drops members
 * equal under operator== and orders the rest by hash code; set equality relies on that order, as
 * it compares members position by position. JSON passes through the recursive pair ToJSONValue and
 * FromJSONValue, and the default hash of floats and collections is taken from ToJSON.
 */
#include "schema/value.h"
#include "core/limits.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

namespace schema {
namespace {

// Accessors return references, so their fallbacks need objects that outlive the call.
const std::string kEmptyString;
const Value::List kEmptyList;
const Value::Map kEmptyMap;
const Value kNull;

std::array<uint32_t, 256> MakeCRCTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // Bit-reflected form, lowest bit first. For i = 128 seven shifts bring c to 1, and the eighth
    // step leaves the polynomial itself in t[128].
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}

uint32_t CRC32(std::string_view s) {
  static const std::array<uint32_t, 256> table = MakeCRCTable();
  // Starts from all ones and is inverted at the end, so empty text hashes to 0.
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char ch : s) c = table[(c ^ ch) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

nlohmann::json ToJSONValue(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
    case Value::Kind::Unknown:
      return nullptr;
    case Value::Kind::Bool:
      return v.AsBool();
    case Value::Kind::Int:
      return v.AsInt();
    case Value::Kind::Float:
      return v.AsFloat();
    case Value::Kind::String:
      return v.AsString();
    case Value::Kind::List:
    // A set becomes a plain array, so reading the JSON back gives a list.
    case Value::Kind::Set: {
      nlohmann::json a = nlohmann::json::array();
      for (const auto& e : v.AsList()) a.push_back(ToJSONValue(e));
      return a;
    }
    case Value::Kind::Map: {
      nlohmann::json o = nlohmann::json::object();
      for (const auto& [k, e] : v.AsMap()) o[k] = ToJSONValue(e);
      return o;
    }
  }
  return nullptr;
}

Value FromJSONValue(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean:
      return Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Value(j.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      auto u = j.get<uint64_t>();
      // The parser reports non-negative integers as unsigned. Those above INT64_MAX, such as
      // 9223372036854775808, become floats and may lose low digits.
      if (u <= static_cast<uint64_t>(INT64_MAX)) return Value(static_cast<int64_t>(u));
      return Value(static_cast<double>(u));
    }
    case nlohmann::json::value_t::number_float:
      return Value(j.get<double>());
    case nlohmann::json::value_t::string:
      return Value(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      Value::List l;
      for (const auto& e : j) l.push_back(FromJSONValue(e));
      return Value(std::move(l));
    }
    case nlohmann::json::value_t::object: {
      Value::Map m;
      for (const auto& [k, e] : j.items()) m[k] = FromJSONValue(e);
      return Value(std::move(m));
    }
    default:
      return Value();
  }
}

}  // namespace

int64_t HashString(const Value& v) {
  if (v.IsString()) return CRC32(v.AsString());
  return CRC32(v.ToJSON());
}

// Goes through AsInt, so a float 2.7 hashes as "2" and a non-number as "0".
int64_t HashInt(const Value& v) { return CRC32(std::to_string(v.AsInt())); }

namespace {
int64_t DefaultHash(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::String:
      return HashString(v);
    case Value::Kind::Int:
      return HashInt(v);
    case Value::Kind::Bool:
      return CRC32(v.AsBool() ? "true" : "false");
    default:
      return CRC32(v.ToJSON());
  }
}
}  // namespace

Value Value::MakeSet(List members, const SetHashFunc& hash) {
  struct Entry {
    std::string code;
    Value v;
  };
  std::vector<Entry> entries;
  for (auto& m : members) {
    // Duplicates are found by equality, not by code, so different members whose codes collide are
    // both kept. The first of equal members stays.
    bool seen = std::any_of(entries.begin(), entries.end(), [&](const Entry& e) { return e.v == m; });
    if (seen) continue;
    int64_t code = hash ? hash(m) : DefaultHash(m);
    entries.push_back({std::to_string(code), std::move(m)});
  }
  // Listed by the decimal text of the hash codes, as the schema library does;
  // members with equal codes by their JSON form, so the order is canonical.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    // Compared as text, not as numbers: code 10 comes before 9.
    if (a.code != b.code) return a.code < b.code;
    return a.v.ToJSON() < b.v.ToJSON();
  });
  Value s;
  s.kind_ = Kind::Set;
  for (auto& e : entries) s.list_.push_back(std::move(e.v));
  return s;
}

int64_t Value::AsInt() const {
  if (kind_ == Kind::Int) return i_;
  if (kind_ == Kind::Float) return static_cast<int64_t>(f_);
  return 0;
}

double Value::AsFloat() const {
  if (kind_ == Kind::Float) return f_;
  if (kind_ == Kind::Int) return static_cast<double>(i_);
  return 0;
}

const std::string& Value::AsString() const { return kind_ == Kind::String ? s_ : kEmptyString; }

const Value::List& Value::AsList() const {
  return (kind_ == Kind::List || kind_ == Kind::Set) ? list_ : kEmptyList;
}

const Value::Map& Value::AsMap() const { return kind_ == Kind::Map ? map_ : kEmptyMap; }

bool Value::IsZero() const {
  switch (kind_) {
    case Kind::Null:
      return true;
    // Unknown is not zero, unlike null.
    case Kind::Unknown:
      return false;
    case Kind::Bool:
      return !b_;
    case Kind::Int:
      return i_ == 0;
    case Kind::Float:
      return f_ == 0;
    case Kind::String:
      return s_.empty();
    case Kind::List:
    case Kind::Set:
      return list_.empty();
    case Kind::Map:
      return map_.empty();
  }
  return false;
}

const Value& Value::operator[](const std::string& key) const {
  // Answering kNull for non-maps lets lookups be chained: v["a"]["b"] is null when "a" is absent.
  if (kind_ != Kind::Map) return kNull;
  auto it = map_.find(key);
  return it == map_.end() ? kNull : it->second;
}

bool Value::operator==(const Value& o) const {
  if (IsNumber() && o.IsNumber()) {
    // Two integers are compared exactly, since large neighbours such as 2^53 and 2^53 + 1 would be
    // equal as doubles. Mixed kinds go through AsFloat, so 2 equals 2.0.
    if (kind_ == Kind::Int && o.kind_ == Kind::Int) return i_ == o.i_;
    return AsFloat() == o.AsFloat();
  }
  // A list and a set differ even with the same members.
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::Null:
    case Kind::Unknown:
      return true;
    case Kind::Bool:
      return b_ == o.b_;
    case Kind::String:
      return s_ == o.s_;
    case Kind::List:
    case Kind::Set:
      return list_ == o.list_;
    case Kind::Map:
      return map_ == o.map_;
    default:
      return false;
  }
}

std::string Value::ToJSON() const {
  // Compact output; the replace handler substitutes invalid UTF-8, where the default would throw.
  return ToJSONValue(*this).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

core::Result<Value> Value::FromJSON(std::string_view json) {
  // Runs before parsing because FromJSONValue recurses once per nesting level.
  if (auto st = core::CheckJSONDepth(json, "JSON value"); !st) return core::Fail(st.error());
  try {
    return FromJSONValue(nlohmann::json::parse(json));
  } catch (const nlohmann::json::exception& e) {
    return core::Failf("{}", e.what());
  }
}

std::string Value::DebugString() const {
  // Only a top-level unknown is shown this way; one nested in a collection prints as null.
  if (kind_ == Kind::Unknown) return "<unknown>";
  return ToJSON();
}

}  // namespace schema
