/*
 * Keeps each document as one shared JSON body and each set as a shared, insertion-ordered
 * collection. Most reads go through FindSection, which gives nullptr for a missing or non-object
 * section, while writes to metadata and spec keys go through Section, which creates the section or
 * replaces a non-object one. A set files each document under the reference it had when added, so a
 * later change of kind or name does not move it to a new key.
 */
#include "sarkle/resource.h"

#include <list>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "sarkle/pull.h"

namespace sarkle {

namespace {

// A missing section, a missing key and a value that is not a string all give "", so a caller that
// must tell them apart has to test for the key first.
std::string StringAt(const Value* section, std::string_view key) {
  if (section == nullptr || !section->is_object()) return {};
  auto it = section->find(key);
  if (it == section->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string TopString(const Value& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

std::string ResourceRef::String() const { return Kind + "." + Name; }

ResourceRef NewResourceRef(std::string kind, std::string name) {
  return ResourceRef{std::move(kind), std::move(name)};
}

Resource::Resource() : body_(std::make_shared<Value>(Value::object())) {}

Resource::Resource(Value body) : body_(std::make_shared<Value>(std::move(body))) {
  // The accessors look keys up in an object, so an array, scalar or null body is dropped for an
  // empty object.
  if (!body_->is_object()) *body_ = Value::object();
}

std::string Resource::APIVersion() const { return TopString(*body_, "apiVersion"); }
std::string Resource::Kind() const { return TopString(*body_, "kind"); }
std::string Resource::Name() const { return StringAt(FindSection("metadata"), "name"); }
ResourceRef Resource::Ref() const { return ResourceRef{Kind(), Name()}; }
std::string Resource::String() const { return Ref().String(); }

const Value* Resource::FindSection(std::string_view key) const {
  auto it = body_->find(key);
  if (it == body_->end() || !it->is_object()) return nullptr;
  return &*it;
}

// The section as a map, created (or replaced when it is not a map) on demand.
Value& Resource::Section(std::string_view key) const {
  // An absent key is inserted as null here, so the one check below handles both a new section and
  // one of the wrong type. The method is const but still changes the body that all copies share.
  Value& v = (*body_)[std::string(key)];
  if (!v.is_object()) v = Value::object();
  return v;
}

bool Resource::HasMetadata(std::string_view key) const {
  // Tests presence only: a name of 5 gives true here, while GetMetadata gives "" for it.
  const Value* m = FindSection("metadata");
  return m != nullptr && m->contains(key);
}

std::string Resource::GetMetadata(std::string_view key) const {
  return StringAt(FindSection("metadata"), key);
}

void Resource::SetMetadata(std::string_view key, std::string value) {
  Section("metadata")[std::string(key)] = std::move(value);
}

bool Resource::HasSpecString(std::string_view key) const {
  const Value* s = FindSection("spec");
  return s != nullptr && s->contains(key);
}

std::pair<std::string, bool> Resource::GetSpecString(std::string_view key) const {
  const Value* s = FindSection("spec");
  if (s == nullptr) return {"", false};
  auto it = s->find(key);
  if (it == s->end()) return {"", false};
  // A key whose value is not a string gives ("", true), so the flag reports presence and not a
  // usable value.
  return {it->is_string() ? it->get<std::string>() : std::string(), true};
}

void Resource::SetSpecString(std::string_view key, std::string value) {
  Section("spec")[std::string(key)] = std::move(value);
}

Value Resource::GetSpecValue(std::string_view key) const {
  const Value* s = FindSection("spec");
  if (s == nullptr) return nullptr;
  auto it = s->find(key);
  // An absent key and a key that holds null look the same to the caller; HasSpecString tells them
  // apart.
  return it == s->end() ? Value(nullptr) : *it;
}

void Resource::SetSpecValue(std::string_view key, Value value) {
  Section("spec")[std::string(key)] = std::move(value);
}

void Resource::DeleteSpecKey(std::string_view key) {
  auto it = body_->find("spec");
  // The object check matters because erasing a key from another JSON type throws. A missing spec
  // is not created, and a missing key is ignored.
  if (it != body_->end() && it->is_object()) it->erase(std::string(key));
}

// Even a read through this call adds an empty spec to a document that had none.
Value& Resource::Spec() const { return Section("spec"); }

// The value is stored as given. If it is not an object, FindSection treats it as absent and the
// next write to a spec key replaces it.
void Resource::SetSpec(Value spec) { (*body_)["spec"] = std::move(spec); }

core::Result<std::string> Resource::SpecAsJSON() const {
  const Value* s = FindSection("spec");
  return EncodeJSON(s ? *s : Value::object());
}

core::Result<std::string> Resource::YAML() const {
  const Value* s = FindSection("spec");
  return EncodeYAML(s ? *s : Value::object());
}

core::Result<Resource> NewResource(std::string api_version, std::string kind, std::string name,
                                   Value spec) {
  Value body = Value::object();
  body["apiVersion"] = std::move(api_version);
  body["kind"] = std::move(kind);
  // The inner braces hold a string and a value, which the JSON library reads as a key and its
  // value, giving {"name": ...} and not an array.
  body["metadata"] = Value{{"name", std::move(name)}};
  body["spec"] = spec.is_object() ? std::move(spec) : Value::object();
  return Resource(std::move(body));
}

struct RefHash {
  size_t operator()(const ResourceRef& r) const {
    size_t h = std::hash<std::string>()(r.Kind);
    // Mixing shifted bits of the first hash into the second makes the order count and keeps a
    // reference with equal Kind and Name from cancelling to zero, as a plain xor would.
    return h ^ (std::hash<std::string>()(r.Name) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

struct Resources::Collection {
  // A list is used because its iterators stay valid while other entries are added, which lets the
  // index store them.
  std::list<std::pair<ResourceRef, Resource>> order;
  std::unordered_map<ResourceRef, std::list<std::pair<ResourceRef, Resource>>::iterator, RefHash>
      index;
};

Resources::Resources() : collection_(std::make_shared<Collection>()) {}

void Resources::Add(const Resource& resource) {
  ResourceRef ref = resource.Ref();
  auto it = collection_->index.find(ref);
  if (it != collection_->index.end()) {
    // The entry keeps its place: adding A.x, B.y and then a new A.x leaves the new A.x first and
    // B.y second.
    it->second->second = resource;
    return;
  }
  collection_->order.emplace_back(ref, resource);
  // The list entry was given its own copy of the reference, so this one can be moved into the
  // index.
  collection_->index.emplace(std::move(ref), std::prev(collection_->order.end()));
}

void Resources::Add(std::initializer_list<Resource> resources) {
  for (const Resource& r : resources) Add(r);
}

void Resources::Merge(const Resources& other) {
  // Copies of a set share one collection, so merging one into another would walk the same list
  // that Add writes to.
  if (other.collection_ == collection_) return;
  for (const auto& [ref, r] : other.collection_->order) Add(r);
}

Resource Resources::First() const {
  if (collection_->order.empty()) return Resource();
  return collection_->order.front().second;
}

std::pair<Resource, bool> Resources::Find(const ResourceRef& ref) const {
  auto it = collection_->index.find(ref);
  if (it == collection_->index.end()) return {Resource(), false};
  // The result shares its body with the stored document, so edits to it show in the set, but a
  // changed source does not.
  return {it->second->second, true};
}

std::pair<Resource, bool> Resources::FindByFilename(std::string_view path) const {
  for (const auto& [ref, r] : collection_->order)
    if (r.Source().Path == path) return {r, true};
  return {Resource(), false};
}

Resources Resources::Filter(const std::function<bool(const Resource&)>& predicate) const {
  Resources out;
  for (const auto& [ref, r] : collection_->order)
    if (predicate(r)) out.Add(r);
  return out;
}

core::Status Resources::ForEach(const std::function<core::Status(const Resource&)>& callback) const {
  for (const auto& [ref, r] : collection_->order) {
    if (auto st = callback(r); !st) return st;
  }
  return {};
}

std::vector<Resource> Resources::AsList() const {
  std::vector<Resource> out;
  out.reserve(Len());
  for (const auto& [ref, r] : collection_->order) out.push_back(r);
  return out;
}

std::map<std::string, Resources> Resources::GroupByKind() const {
  std::map<std::string, Resources> groups;
  // The map orders the groups by kind, and within a group the insertion order is kept.
  for (const auto& [ref, r] : collection_->order) groups[ref.Kind].Add(r);
  return groups;
}

size_t Resources::Len() const { return collection_->order.size(); }

Resources NewResources(std::initializer_list<Resource> resources) {
  Resources out;
  out.Add(resources);
  return out;
}

Resources NewResources(const std::vector<Resource>& resources) {
  Resources out;
  // Of two documents with the same reference only the later remains, in the earlier one's
  // position.
  for (const Resource& r : resources) out.Add(r);
  return out;
}

}  // namespace sarkle
