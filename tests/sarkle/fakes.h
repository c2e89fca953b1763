// In-process stand-ins for a remote service: a provider whose handlers serve
// objects from memory.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "sarkle/layout.h"
#include "sarkle/registry.h"

namespace sarkle::testing {

// One object kind served from memory. Objects listed but not stored are
// missing at fetch time; failures can be injected per uid.
class FakeHandler : public BaseHandler {
 public:
  FakeHandler(std::shared_ptr<sarkle::Provider> provider, std::string kind, bool uses_folders = false)
      : BaseHandler(std::move(provider), std::move(kind), uses_folders) {}

  // ListRemote returns this list as it stands, keeping order and duplicates.
  std::vector<std::string> listed;
  // When set, listing fails and listed is not looked at.
  std::optional<core::Error> list_error;
  std::map<std::string, Value> objects;       // uid -> spec
  std::map<std::string, std::string> folders; // uid -> metadata "folder"
  std::map<std::string, core::Error> fetch_errors;
  // The uids asked for, in call order, including those whose fetch failed.
  std::vector<std::string> fetched;
  // Replaces the built-in choice of path when set.
  std::function<std::string(const Resource&, std::string_view)> file_path;
  // When unset, Sort keeps the order it is given.
  std::function<Resources(const Resources&)> sort;
  // When unset, Detect answers false, so the handler claims no raw document.
  std::function<bool(const Value&)> detect;

  core::Result<std::vector<std::string>> ListRemote(const core::Context&) override {
    if (list_error) return core::Fail(*list_error);
    return listed;
  }
  core::Result<Resource> GetByUID(const core::Context&, const std::string& uid) override {
    fetched.push_back(uid);
    // An injected error wins over an object stored under the same uid, so a test need not remove
    // the object first.
    if (auto it = fetch_errors.find(uid); it != fetch_errors.end()) return core::Fail(it->second);
    auto it = objects.find(uid);
    // The message is wrapped around ErrNotFound so that callers can still recognise the cause with
    // Is.
    if (it == objects.end())
      return core::Fail(core::Error(ErrNotFound).Wrap("Error retrieving " + Kind() + " " + uid));
    auto r = NewResource(APIVersion(), Kind(), uid, it->second);
    if (auto f = folders.find(uid); f != folders.end()) r->SetMetadata("folder", f->second);
    return r;
  }
  Resource Unprepare(const Resource& r) override {
    // The fields are erased through Spec(), so the caller's resource changes as well as the
    // returned one.
    r.Spec().erase("id");
    r.Spec().erase("version");
    return r;
  }
  std::string ResourceFilePath(const Resource& r, std::string_view ext) const override {
    if (file_path) return file_path(r, ext);
    // Kinds without folders share the folders/folder-<uid> pattern whatever their name. Two such
    // kinds holding the same uid need file_path to get separate files.
    if (UsesFolders()) return DashboardFilePath(r.GetMetadata("folder"), r.Name(), ext);
    return FolderFilePath(r.Name(), ext);
  }
  Resources Sort(const Resources& rs) const override { return sort ? sort(rs) : rs; }
  bool Detect(const Value& raw) const override { return detect && detect(raw); }

  // Add, Update and Validate succeed without touching objects, so a fetch after a push still
  // returns the earlier content.
  core::Status Add(const core::Context&, const Resource&) override { return {}; }
  core::Result<Resource> GetRemote(const core::Context& ctx, const Resource& r) override {
    return GetByUID(ctx, r.Name());
  }
  // Only the text is passed on, so a missing uid does not become an error here.
  core::Result<std::string> GetSpecUID(const Resource& r) const override { return r.GetSpecString("uid").first; }
  core::Status Update(const core::Context&, const Resource&, const Resource&) override { return {}; }
  core::Status Validate(const Resource&) const override { return {}; }
};

class FakeProvider : public Provider {
 public:
  // Each pair is a kind and whether it uses folders; their order is the order of the handlers.
  explicit FakeProvider(std::vector<std::pair<std::string, bool>> kinds, std::string name = "Fake")
      : kinds_(std::move(kinds)), name_(std::move(name)) {}

  // The handlers made by the last GetHandlers call, by kind (owned by
  // whoever holds the returned list).
  std::map<std::string, FakeHandler*> made;

  // shared_from_this needs a provider owned by a shared_ptr; on a plain stack object it throws.
  // Each call creates new handlers and overwrites the entries in made.
  std::vector<std::shared_ptr<Handler>> GetHandlers() override {
    std::vector<std::shared_ptr<Handler>> out;
    for (const auto& [kind, folders] : kinds_) {
      auto h = std::make_shared<FakeHandler>(shared_from_this(), kind, folders);
      made[kind] = h.get();
      out.push_back(h);
    }
    return out;
  }
  std::string Group() const override { return "sarkle.test"; }
  std::string Name() const override { return name_; }
  core::Status Validate() const override { return {}; }
  std::string Version() const override { return "v1alpha1"; }

 private:
  std::vector<std::pair<std::string, bool>> kinds_;
  std::string name_;
};

class FakeProxyProvider : public FakeProvider, public ProxyProvider {
 public:
  using FakeProvider::FakeProvider;
  // Reports success with a null proxy. That serves code that looks for the ProxyProvider
  // interface, but the result must not be dereferenced.
  core::Result<std::shared_ptr<ReverseProxy>> SetupProxy(const core::Context&) override {
    return std::shared_ptr<ReverseProxy>();
  }
};

}  // namespace sarkle::testing
