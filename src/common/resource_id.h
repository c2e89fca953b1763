// Import identifier formats: ordered fields joined by ":".
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"

namespace common {

enum class ResourceIDFieldType { String, Int };
// "string" or "int".
std::string_view ToString(ResourceIDFieldType t);

struct ResourceIDField {
  std::string Name;  // as shown in the format, e.g. "type (role, team, or user)"
  ResourceIDFieldType Type = ResourceIDFieldType::String;
  bool Optional = false;
};

ResourceIDField StringIDField(std::string name);
ResourceIDField IntIDField(std::string name);
ResourceIDField OptionalStringIDField(std::string name);
ResourceIDField OptionalIntIDField(std::string name);

// One parsed field: an integer for "int" fields, a text for "string" fields.
using IDPart = std::variant<int64_t, std::string>;

// A value given to Make: an integer or a text, or a pointer to one (followed
// one level).
class IDValue {
 public:
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  IDValue(T i) : v_(static_cast<int64_t>(i)) {}
  IDValue(std::string s) : v_(std::move(s)) {}
  IDValue(std::string_view s) : v_(std::string(s)) {}
  IDValue(const char* s) : v_(std::string(s)) {}
  IDValue(const int64_t* p) : v_(p) {}
  IDValue(const std::string* p) : v_(p) {}
  IDValue(const IDPart& p);

  const std::variant<int64_t, std::string, const int64_t*, const std::string*>& value() const { return v_; }

 private:
  std::variant<int64_t, std::string, const int64_t*, const std::string*> v_{};
};

class ResourceID {
 public:
  explicit ResourceID(std::vector<ResourceIDField> fields) : expectedFields(std::move(fields)) {}

  const std::vector<ResourceIDField>& Fields() const { return expectedFields; }
  std::vector<ResourceIDField> RequiredFields() const;

  // The identifier text. A wrong number of values or a value of the wrong
  // type is the caller's programming error: "expected %d fields, got %d",
  // "expected int64 for field %q, got %T", "expected string for field %q, got %T".
  core::Result<std::string> Make(const std::vector<IDValue>& values) const;
  core::Result<std::string> Make(std::initializer_list<IDValue> values) const {
    return Make(std::vector<IDValue>(values));
  }
  // The field values of an identifier: all fields first, then (when some are
  // optional) the required ones alone; the last attempt's error otherwise.
  core::Result<std::vector<IDPart>> Split(std::string_view id) const;
  // Split, then the first value.
  core::Result<IDPart> Single(std::string_view id) const;

 private:
  std::vector<ResourceIDField> expectedFields{};
};

std::shared_ptr<const ResourceID> NewResourceID(std::initializer_list<ResourceIDField> fields);

}  // namespace common
