/*
 * Hands out the handlers of one Orvane server and supplies the lookups they share. Each handler
 * holds the provider and reaches the server through its Client, so they work on one API object,
 * built on first use under the provider's mutex. The free functions read UIDs out of the server's
 * JSON records, where a missing or wrongly typed field becomes an empty string instead of an
 * error. A failed search or listing goes back to the caller as an error, while ExtractFolderUID
 * answers a failed folder fetch with an empty string.
 */
#include "sarkle/orvane/provider.h"

#include <algorithm>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "sarkle/orvane/alerting.h"

namespace sarkle::orvane {

namespace {

std::string StringMember(const Value& v, const char* key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The UID after "/dashboards/f/" in a folder URL, as the first match of
// "/dashboards/f/([^/]+)".
std::string FolderUIDFromURL(std::string_view url) {
  static constexpr std::string_view kMarker = "/dashboards/f/";
  // An empty UID moves the search on to the next marker: in "/dashboards/f//dashboards/f/ab/x" the
  // match at 0 is followed directly by a slash, so the match at 14 gives "ab".
  for (size_t at = url.find(kMarker); at != std::string_view::npos; at = url.find(kMarker, at + 1)) {
    std::string_view rest = url.substr(at + kMarker.size());
    std::string_view uid = rest.substr(0, rest.find('/'));
    if (!uid.empty()) return std::string(uid);
  }
  return {};
}

}  // namespace

core::Status ServerProvider::Validate() const {
  if (config_.URL.empty()) return core::Failf("orvane URL is not set");
  return {};
}

std::vector<std::shared_ptr<Handler>> ServerProvider::GetHandlers() {
  // shared_from_this needs a provider already owned by a shared_ptr, which NewProvider sees to.
  auto self = std::static_pointer_cast<ServerProvider>(shared_from_this());
  return {std::make_shared<DatasourceHandler>(self), std::make_shared<FolderHandler>(self),
          std::make_shared<LibraryElementHandler>(self), std::make_shared<DashboardHandler>(self),
          std::make_shared<AlertRuleGroupHandler>(self), std::make_shared<AlertNotificationPolicyHandler>(self),
          std::make_shared<AlertContactPointHandler>(self)};
}

core::Result<std::shared_ptr<ServerAPI>> ServerProvider::Client() {
  // The lock stays held while the factory runs, so simultaneous first callers share one client. A
  // failure leaves client_ empty, and the next call tries again.
  std::lock_guard lock(mu_);
  if (client_) return client_;
  if (!factory_) return core::Failf("no server API for {}", config_.URL);
  auto made = factory_(config_);
  if (!made) return core::Fail(made.error());
  client_ = std::move(*made);
  return client_;
}

std::shared_ptr<ServerProvider> NewProvider(OrvaneConfig config, ServerAPIFactory factory) {
  return std::make_shared<ServerProvider>(std::move(config), std::move(factory));
}

std::string ExtractFolderUID(const core::Context& ctx, ServerAPI& api, const Value& dashboard_full) {
  static const Value kNoMeta = Value::object();
  const Value* found = &kNoMeta;
  if (dashboard_full.is_object()) {
    if (auto it = dashboard_full.find("meta"); it != dashboard_full.end()) found = &*it;
  }
  const Value& meta = *found;
  if (std::string uid = StringMember(meta, "folderUid"); !uid.empty()) return uid;
  if (std::string uid = FolderUIDFromURL(StringMember(meta, "folderUrl")); !uid.empty()) return uid;
  // An absent or non-numeric id stays 0 and so ends as "general", as does a record without meta.
  std::int64_t folder_id = 0;
  if (meta.is_object()) {
    auto it = meta.find("folderId");
    if (it != meta.end() && it->is_number()) folder_id = static_cast<std::int64_t>(it->get<double>());
  }
  if (folder_id == 0) return "general";
  auto folder = api.GetFolderByID(ctx, folder_id);
  if (!folder) return {};
  return StringMember(*folder, "uid");
}

core::Result<std::vector<std::string>> SearchUIDs(const core::Context& ctx, ServerAPI& api,
                                                  std::string_view type) {
  constexpr std::int64_t kLimit = 1000;
  std::vector<std::string> uids;
  std::unordered_set<std::string> seen;
  // The server may cap its pages below kLimit: a short page ends the listing
  // only once a fuller one has shown that the cap is not what shortened it.
  std::size_t fullest = 0;
  for (std::int64_t page = 1;; ++page) {
    auto hits = api.Search(ctx, type, kLimit, page);
    if (!hits) return core::Fail(hits.error());
    bool added = false;
    for (const Value& hit : *hits) {
      std::string uid = StringMember(hit, "uid");
      // A hit without a text uid reads as "", which is listed at most once like any other value.
      if (!seen.insert(uid).second) continue;
      uids.push_back(std::move(uid));
      added = true;
    }
    // A server that ignores the page answers the same hits again.
    if (!added) return uids;
    // With pages of 100, 100 and 30 hits, the third ends the listing. A lone page of 40 has no
    // fuller one before it, so page 2 is requested and, being empty, ends the listing above.
    if (hits->size() < fullest && static_cast<std::int64_t>(hits->size()) < kLimit) return uids;
    fullest = std::max(fullest, hits->size());
  }
}

core::Result<std::vector<std::string>> UIDsOf(const core::Result<std::vector<Value>>& records) {
  if (!records) return core::Fail(records.error());
  std::vector<std::string> uids;
  uids.reserve(records->size());
  // Nothing is dropped here, unlike in SearchUIDs: duplicates stay, and a record without a text
  // uid adds "".
  for (const Value& r : *records) uids.push_back(StringMember(r, "uid"));
  return uids;
}

core::Result<std::string> ServerHandler::GetSpecUID(const Resource& resource) const {
  auto [uid, ok] = resource.GetSpecString("uid");
  if (!ok) return core::Failf("UID not specified");
  return uid;
}

core::Status ServerHandler::Validate(const Resource& resource) const {
  auto [uid, ok] = resource.GetSpecString("uid");
  // A spec without a uid passes here; GetSpecUID is what turns that into an error.
  if (ok && uid != resource.Name())
    return core::Failf("uid '{}' and name '{}', don't match", uid, resource.Name());
  return {};
}

bool ServerHandler::ConcurrentGetByUID() const {
  // This may build the client; if that fails, the answer is false and callers stay sequential.
  auto api = server_->Client();
  return api && (*api)->ConcurrentCalls();
}

core::Result<Resource> ServerHandler::Document(const std::string& name, Value spec) const {
  return NewResource(APIVersion(), Kind(), name, std::move(spec));
}

}  // namespace sarkle::orvane
