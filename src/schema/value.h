// Dynamic attribute values shared by both schema styles: null, unknown, bool,
// integer, float, text, list, set and map (objects are maps keyed by name).
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.h"

namespace schema {

class Value;
// Hash code of a set member; equal members must have equal codes.
using SetHashFunc = std::function<int64_t(const Value&)>;

class Value {
 public:
  enum class Kind { Null, Unknown, Bool, Int, Float, String, List, Set, Map };
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value>;

  Value() = default;
  Value(bool b) : kind_(Kind::Bool), b_(b) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Value(T i) : kind_(Kind::Int), i_(static_cast<int64_t>(i)) {}
  Value(double f) : kind_(Kind::Float), f_(f) {}
  Value(std::string s) : kind_(Kind::String), s_(std::move(s)) {}
  Value(std::string_view s) : kind_(Kind::String), s_(s) {}
  Value(const char* s) : kind_(Kind::String), s_(s) {}
  Value(List l) : kind_(Kind::List), list_(std::move(l)) {}
  Value(Map m) : kind_(Kind::Map), map_(std::move(m)) {}

  static Value Null() { return Value(); }
  static Value Unknown() {
    Value v;
    v.kind_ = Kind::Unknown;
    return v;
  }
  // A set: repeated members collapse, members are listed in the order of their
  // hash codes (as the schema library lists sets). Without a hash function the
  // default hash of the member's kind is used (HashString, HashInt, ...).
  static Value MakeSet(List members, const SetHashFunc& hash = nullptr);

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::Null; }
  bool IsUnknown() const { return kind_ == Kind::Unknown; }
  bool IsKnown() const { return kind_ != Kind::Unknown; }
  bool IsBool() const { return kind_ == Kind::Bool; }
  bool IsInt() const { return kind_ == Kind::Int; }
  bool IsFloat() const { return kind_ == Kind::Float; }
  bool IsNumber() const { return kind_ == Kind::Int || kind_ == Kind::Float; }
  bool IsString() const { return kind_ == Kind::String; }
  bool IsList() const { return kind_ == Kind::List; }
  bool IsSet() const { return kind_ == Kind::Set; }
  bool IsMap() const { return kind_ == Kind::Map; }

  // Accessors answer the zero value of the asked kind when the value holds
  // another kind; numbers convert between integer (truncating) and float.
  bool AsBool() const { return kind_ == Kind::Bool && b_; }
  int64_t AsInt() const;
  double AsFloat() const;
  const std::string& AsString() const;
  // The members of a list or a set (in listing order).
  const List& AsList() const;
  const Map& AsMap() const;
  List& MutableList() { return list_; }
  Map& MutableMap() { return map_; }

  // True for null and for the zero value of a kind: false, 0, "", empty
  // collections.
  bool IsZero() const;

  // Looks a member up in a map value; null when absent.
  const Value& operator[](const std::string& key) const;

  bool operator==(const Value& o) const;

  // JSON form: null, true, 12, 1.5, "text", [...], {...}. Unknown values are
  // written as null.
  std::string ToJSON() const;
  static core::Result<Value> FromJSON(std::string_view json);

  // A short readable form for messages ("<unknown>" for unknown values).
  std::string DebugString() const;

 private:
  Kind kind_ = Kind::Null;
  bool b_ = false;
  int64_t i_ = 0;
  double f_ = 0;
  std::string s_;
  List list_;
  Map map_;
};

// The schema library's hashes: CRC-32 (IEEE) of the text
// (non-negative); integers hash their decimal text, other values their JSON form.
int64_t HashString(const Value& v);
int64_t HashInt(const Value& v);

}  // namespace schema
