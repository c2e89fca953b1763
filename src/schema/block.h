// The walkable form of a resource's schema, the same for both styles (as
// Terraform itself sees a schema): attributes with their type and flags, and
// nested blocks. Renderers and the post-processing read it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "schema/value.h"

namespace schema {

struct Resource;

// The type of an attribute value.
struct AttrType {
  enum Kind { Bool, Int, Float, String, List, Set, Map, Object, Dynamic };
  Kind kind = Dynamic;
  std::shared_ptr<const AttrType> element{};  // List, Set, Map
  std::shared_ptr<const std::map<std::string, AttrType>> attributes{};  // Object

  static AttrType Of(Kind k) { return AttrType{k, nullptr, nullptr}; }
  static AttrType CollectionOf(Kind k, AttrType element);
  static AttrType ObjectOf(std::map<std::string, AttrType> attributes);
  bool IsPrimitive() const { return kind <= String; }
  bool IsCollection() const { return kind == List || kind == Set || kind == Map; }
};

struct AttributeInfo {
  AttrType type{};
  bool required = false;
  bool optional = false;
  bool computed = false;
  bool sensitive = false;
  std::optional<Value> default_value{};  // when the schema gives a fixed default
  bool has_default = false;            // a fixed default or a default function
  std::string description{};
  std::string deprecated{};
};

struct BlockInfo;

struct NestedBlockInfo {
  enum Nesting { Single, List, Set };
  Nesting nesting = List;
  int min_items = 0;
  int max_items = 0;  // 0: no limit
  std::shared_ptr<const BlockInfo> block{};
};

struct BlockInfo {
  std::map<std::string, AttributeInfo> attributes{};
  std::map<std::string, NestedBlockInfo> blocks{};
  std::string description{};
  int version = 0;

  const AttributeInfo* Attribute(const std::string& name) const;
  const NestedBlockInfo* Block(const std::string& name) const;
};

// The walkable form of a schema-map resource. A list or set whose elements are
// a nested resource is a block unless it is computed only (then it is an
// attribute of a list or set of objects), as Terraform sees it.
BlockInfo BlockOf(const Resource& resource);

}  // namespace schema
