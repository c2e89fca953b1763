// Resource documents ("apiVersion", "kind", "metadata", "spec") and
// insertion-ordered sets of them keyed by kind and name.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace sarkle {

// The generic JSON/YAML value model of a document.
using Value = nlohmann::json;

// Where a parsed document was read from; empty for a document built from a
// remote object.
struct Source {
  std::string Format;
  std::string Location;
  std::string Path;
  bool Rewritable = false;
};

struct ResourceRef {
  std::string Kind;
  std::string Name;

  bool Equal(const ResourceRef& other) const { return Kind == other.Kind && Name == other.Name; }
  bool operator==(const ResourceRef& other) const { return Equal(other); }
  // "Kind.Name"
  std::string String() const;
};

ResourceRef NewResourceRef(std::string kind, std::string name);

// One document. Copies share one body: a change made through any copy is seen
// through all of them; only the source is copied by value.
class Resource {
 public:
  // An empty document (an object with no keys).
  Resource();
  explicit Resource(Value body);

  std::string APIVersion() const;
  std::string Kind() const;
  // metadata "name", empty when absent.
  std::string Name() const;
  ResourceRef Ref() const;
  std::string String() const;

  const sarkle::Source& Source() const { return source_; }
  void SetSource(sarkle::Source source) { source_ = std::move(source); }

  bool HasMetadata(std::string_view key) const;
  // The metadata value as a string, empty when absent.
  std::string GetMetadata(std::string_view key) const;
  void SetMetadata(std::string_view key, std::string value);

  // Whether spec holds the key, whatever the value's type.
  bool HasSpecString(std::string_view key) const;
  // (value, true) when spec holds the key; ("", false) otherwise.
  std::pair<std::string, bool> GetSpecString(std::string_view key) const;
  void SetSpecString(std::string_view key, std::string value);
  // The spec value, null when absent.
  Value GetSpecValue(std::string_view key) const;
  void SetSpecValue(std::string_view key, Value value);
  void DeleteSpecKey(std::string_view key);
  // The spec map itself (shared with every copy of this document).
  Value& Spec() const;
  void SetSpec(Value spec);

  // The whole document (shared with every copy).
  Value& Body() const { return *body_; }

  // The spec as JSON, two-space indented, keys sorted.
  core::Result<std::string> SpecAsJSON() const;
  // The spec (not the whole document) as YAML.
  core::Result<std::string> YAML() const;

 private:
  Value& Section(std::string_view key) const;
  const Value* FindSection(std::string_view key) const;

  std::shared_ptr<Value> body_;
  sarkle::Source source_;
};

// A document with exactly "apiVersion", "kind", "metadata" (holding only
// "name") and "spec". Never fails.
core::Result<Resource> NewResource(std::string api_version, std::string kind, std::string name,
                                   Value spec);

// An insertion-ordered set of documents keyed by their reference. Copies share
// one collection.
class Resources {
 public:
  Resources();

  // Adds each document in order: a known reference is replaced in place, a
  // new one appended.
  void Add(const Resource& resource);
  void Add(std::initializer_list<Resource> resources);
  void Merge(const Resources& other);

  // The oldest document; an empty document when the set is empty.
  Resource First() const;
  std::pair<Resource, bool> Find(const ResourceRef& ref) const;
  // The first document, in insertion order, whose source path equals path.
  std::pair<Resource, bool> FindByFilename(std::string_view path) const;
  Resources Filter(const std::function<bool(const Resource&)>& predicate) const;
  // Stops at, and returns, the first error of the callback.
  core::Status ForEach(const std::function<core::Status(const Resource&)>& callback) const;
  std::vector<Resource> AsList() const;
  std::map<std::string, Resources> GroupByKind() const;
  size_t Len() const;

 private:
  struct Collection;
  std::shared_ptr<Collection> collection_;
};

Resources NewResources(std::initializer_list<Resource> resources = {});
Resources NewResources(const std::vector<Resource>& resources);

}  // namespace sarkle
