/*
 * Reads and writes library elements through the server's API. Both read methods share Fetch, and
 * both write methods send a command that Pick cuts out of the spec. The version takes a round
 * trip: Unprepare removes it from the local spec, Prepare restores it from the existing remote
 * element, and Update sends it along.
 */
#include <nlohmann/json.hpp>

#include "core/context.h"
#include "sarkle/layout.h"
#include "sarkle/orvane/provider.h"

namespace sarkle::orvane {

namespace {

// Tests for presence, not content, so a key holding null is copied as null.
Value Pick(const Value& spec, std::initializer_list<const char*> keys) {
  Value out = Value::object();
  for (const char* key : keys)
    if (spec.contains(key)) out[key] = spec[key];
  return out;
}

}  // namespace

std::string LibraryElementHandler::ResourceFilePath(const Resource& resource, std::string_view ext) const {
  Value kind = resource.GetSpecValue("kind");
  std::string_view word = "element";
  // Kind 1 gives "panel" and 2 gives "variable"; comparing as double lets 1.0 count as 1. Other
  // values keep "element", so the path depends on the kind as well as the name.
  if (kind.is_number()) {
    double k = kind.get<double>();
    if (k == 1) word = "panel";
    else if (k == 2) word = "variable";
  }
  return LibraryElementFilePath(word, resource.Name(), ext);
}

Resource LibraryElementHandler::Unprepare(const Resource& resource) {
  Resource r = resource;
  r.DeleteSpecKey("meta");
  r.DeleteSpecKey("version");
  r.DeleteSpecKey("id");
  return r;
}

Resource LibraryElementHandler::Prepare(const std::optional<Resource>& existing, const Resource& resource) {
  Resource r = resource;
  // The remote version replaces a local one. If the remote element has none, this sets null, which
  // Update takes out again.
  if (existing) r.SetSpecValue("version", existing->GetSpecValue("version"));
  r.DeleteSpecKey("meta");
  Value uid = r.GetSpecValue("uid");
  // An empty uid counts as missing and is replaced by the name.
  if (!uid.is_string() || uid.get<std::string>().empty()) r.SetSpecString("uid", r.Name());
  return r;
}

core::Result<Resource> LibraryElementHandler::Fetch(const core::Context& ctx, const std::string& uid) {
  auto api = API();
  if (!api) return core::Fail(api.error());
  auto element = (*api)->GetLibraryElementByUID(ctx, uid);
  if (!element) {
    if (element.error().status() == 404) return core::Fail(core::Error(ErrNotFound));
    return core::Fail(element.error());
  }
  return Document(uid, std::move(*element));
}

core::Result<Resource> LibraryElementHandler::GetByUID(const core::Context& ctx, const std::string& uid) {
  // Adds the uid to the error text; GetRemote passes Fetch's error on as it is.
  auto doc = Fetch(ctx, uid);
  if (!doc) return core::Fail(doc.error().Wrap(fmt::format("Error retrieving library element {}", uid)));
  return doc;
}

core::Result<Resource> LibraryElementHandler::GetRemote(const core::Context& ctx, const Resource& resource) {
  return Fetch(ctx, resource.Name());
}

core::Result<std::vector<std::string>> LibraryElementHandler::ListRemote(const core::Context& ctx) {
  auto api = API();
  if (!api) return core::Fail(api.error());
  return UIDsOf((*api)->GetLibraryElements(ctx));
}

core::Status LibraryElementHandler::Add(const core::Context& ctx, const Resource& resource) {
  // No version here, as a new element has none to be checked against.
  Value command = Pick(resource.Spec(), {"folderId", "folderUid", "kind", "model", "name", "uid"});
  auto api = API();
  if (!api) return core::Fail(api.error());
  return (*api)->CreateLibraryElement(ctx, command);
}

core::Status LibraryElementHandler::Update(const core::Context& ctx, const Resource&, const Resource& resource) {
  Value command = Pick(resource.Spec(), {"folderId", "folderUid", "kind", "model", "name", "uid", "version"});
  // Null or 0 means that no version is known, so the key is left out. JSON numbers compare across
  // types, so 0.0 is erased too.
  if (command.contains("version") && (command["version"].is_null() || command["version"] == 0))
    command.erase("version");
  auto api = API();
  if (!api) return core::Fail(api.error());
  return (*api)->UpdateLibraryElement(ctx, resource.Name(), command);
}

}  // namespace sarkle::orvane
