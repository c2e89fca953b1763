/*
 * Turns a resource's schema map into the tree of attributes and nested blocks that renderers walk.
 * BlockOf starts the work and BlockOfMap sorts the entries of one level: lists and sets of nested
 * resources become blocks, by calling itself on the nested schema, and the rest become attributes.
 * TypeOf, ElementTypeOf and ObjectTypeOf call each other to build an attribute's type to its full
 * depth. The recursion follows the schema, so it ends only when no schema contains itself.
 */
#include "schema/block.h"

#include "schema/schema.h"

namespace schema {

AttrType AttrType::CollectionOf(Kind k, AttrType element) {
  // The element sits behind a shared pointer to const, so copies of a type share one subtree.
  return AttrType{k, std::make_shared<const AttrType>(std::move(element)), nullptr};
}

AttrType AttrType::ObjectOf(std::map<std::string, AttrType> attributes) {
  return AttrType{Object, nullptr, std::make_shared<const std::map<std::string, AttrType>>(std::move(attributes))};
}

const AttributeInfo* BlockInfo::Attribute(const std::string& name) const {
  auto it = attributes.find(name);
  // The pointer leads into the map itself and is valid only while this BlockInfo and its entry
  // exist.
  return it == attributes.end() ? nullptr : &it->second;
}

const NestedBlockInfo* BlockInfo::Block(const std::string& name) const {
  auto it = blocks.find(name);
  return it == blocks.end() ? nullptr : &it->second;
}

namespace {

AttrType TypeOf(const Schema& s);

AttrType ObjectTypeOf(const Resource& r) {
  std::map<std::string, AttrType> attrs;
  for (const auto& [name, attr] : r.Schema) attrs[name] = TypeOf(*attr);
  return AttrType::ObjectOf(std::move(attrs));
}

AttrType ElementTypeOf(const Schema& s) {
  if (const Resource* r = s.ElemResource()) {
    // A map's elements are always primitive; a nested resource there means text.
    if (s.Type == TypeMap) return AttrType::Of(AttrType::String);
    return ObjectTypeOf(*r);
  }
  if (const Schema* e = s.ElemSchema()) return TypeOf(*e);
  return AttrType::Of(AttrType::String);
}

AttrType TypeOf(const Schema& s) {
  switch (s.Type) {
    case TypeBool:
      return AttrType::Of(AttrType::Bool);
    case TypeInt:
      return AttrType::Of(AttrType::Int);
    case TypeFloat:
      return AttrType::Of(AttrType::Float);
    case TypeString:
      return AttrType::Of(AttrType::String);
    case TypeList:
      return AttrType::CollectionOf(AttrType::List, ElementTypeOf(s));
    case TypeSet:
      return AttrType::CollectionOf(AttrType::Set, ElementTypeOf(s));
    case TypeMap:
      return AttrType::CollectionOf(AttrType::Map, ElementTypeOf(s));
    default:
      return AttrType::Of(AttrType::Dynamic);
  }
}

BlockInfo BlockOfMap(const SchemaMap& schema) {
  BlockInfo b;
  for (const auto& [name, attr] : schema) {
    const Resource* nested = attr->ElemResource();
    // Optional and computed together still make a block; only a list or set the configuration may
    // not write at all stays an attribute.
    bool computed_only = attr->Computed && !attr->Optional && !attr->Required;
    if (nested && (attr->Type == TypeList || attr->Type == TypeSet) && !computed_only) {
      NestedBlockInfo nb;
      nb.nesting = attr->Type == TypeSet ? NestedBlockInfo::Set : NestedBlockInfo::List;
      nb.min_items = attr->MinItems;
      nb.max_items = attr->MaxItems;
      // A block has no "required" flag, so it is expressed as a minimum: required with MinItems 0
      // gives 1, while a MinItems of 2 stays 2.
      if (attr->Required && nb.min_items == 0) nb.min_items = 1;
      // Kept non-const until the description is filled in, because the block field points to
      // const.
      auto inner = std::make_shared<BlockInfo>(BlockOfMap(nested->Schema));
      inner->description = nested->Description;
      nb.block = std::move(inner);
      b.blocks[name] = std::move(nb);
      continue;
    }
    AttributeInfo a;
    a.type = TypeOf(*attr);
    a.required = attr->Required;
    a.optional = attr->Optional;
    a.computed = attr->Computed;
    a.sensitive = attr->Sensitive;
    a.default_value = attr->Default;
    a.has_default = attr->HasDefault();
    a.description = attr->Description;
    a.deprecated = attr->Deprecated;
    b.attributes[name] = std::move(a);
  }
  return b;
}

}  // namespace

BlockInfo BlockOf(const Resource& resource) {
  BlockInfo b = BlockOfMap(resource.Schema);
  b.description = resource.Description;
  b.version = resource.SchemaVersion;
  // An "id" attribute that the schema declares itself keeps its own type and flags.
  if (!b.attributes.count("id")) {
    AttributeInfo id;
    id.type = AttrType::Of(AttrType::String);
    id.optional = true;
    id.computed = true;
    b.attributes["id"] = std::move(id);
  }
  return b;
}

}  // namespace schema
