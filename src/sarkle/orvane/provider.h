// The resource-file provider of one Orvane server and its handlers.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/sync.h"
#include "sarkle/orvane/server_api.h"
#include "sarkle/proxy.h"
#include "sarkle/pull.h"
#include "sarkle/registry.h"

namespace sarkle::orvane {

using sarkle::kResourceGroup;

// Builds the server API for a settings record.
using ServerAPIFactory = std::function<core::Result<std::shared_ptr<ServerAPI>>(const OrvaneConfig&)>;

class ServerProvider : public sarkle::Provider, public ProxyProvider {
 public:
  ServerProvider(OrvaneConfig config, ServerAPIFactory factory)
      : config_(std::move(config)), factory_(std::move(factory)) {}

  std::string Name() const override { return "Orvane"; }
  std::string Group() const override { return std::string(kResourceGroup); }
  std::string Version() const override { return "v1alpha1"; }
  // "orvane URL is not set" when the URL is empty.
  core::Status Validate() const override;
  // Datasource, DashboardFolder, LibraryElement, Dashboard, AlertRuleGroup,
  // AlertNotificationPolicy, AlertContactPoint.
  std::vector<std::shared_ptr<Handler>> GetHandlers() override;

  // The server API, built on the first successful call and kept.
  core::Result<std::shared_ptr<ServerAPI>> Client();
  const OrvaneConfig& Config() const { return config_; }

  // Probes the server with GetHomeDashboard, then proxies to the server URL
  // with the settings' credentials.
  core::Result<std::shared_ptr<ReverseProxy>> SetupProxy(const core::Context& ctx) override;

 private:
  OrvaneConfig config_;
  ServerAPIFactory factory_;
  core::Mutex mu_;
  std::shared_ptr<ServerAPI> client_;
};

std::shared_ptr<ServerProvider> NewProvider(OrvaneConfig config, ServerAPIFactory factory);

// The folder of a fetched dashboard ({"dashboard", "meta"}): meta "folderUid",
// else the UID in "folderUrl", else "general" for folder id 0, else the UID of
// the folder fetched by id ("" when that fails).
std::string ExtractFolderUID(const core::Context& ctx, ServerAPI& api, const Value& dashboard_full);

// The server handlers. Each holds its provider; server calls go through the
// provider's server API.
class ServerHandler : public BaseHandler {
 public:
  ServerHandler(std::shared_ptr<ServerProvider> provider, std::string kind, bool uses_folders)
      : BaseHandler(provider, std::move(kind), uses_folders), server_(std::move(provider)) {}

  // spec "uid", or "UID not specified".
  core::Result<std::string> GetSpecUID(const Resource& resource) const override;
  // "uid '<uid>' and name '<name>', don't match" when spec "uid" differs from the name.
  core::Status Validate(const Resource& resource) const override;
  // The handlers keep no state: as far as the server API takes concurrent calls.
  bool ConcurrentGetByUID() const override;

 protected:
  core::Result<std::shared_ptr<ServerAPI>> API() const { return server_->Client(); }
  core::Result<Resource> Document(const std::string& name, Value spec) const;
  const std::shared_ptr<ServerProvider>& Server() const { return server_; }

 private:
  std::shared_ptr<ServerProvider> server_;
};

class DashboardHandler : public ServerHandler, public ProxyHandler {
 public:
  explicit DashboardHandler(std::shared_ptr<ServerProvider> provider)
      : ServerHandler(std::move(provider), "Dashboard", true) {}

  // The dashboard page and the dashboard API of the preview, from the local files.
  std::vector<HTTPEndpoint> GetProxyEndpoints(PreviewServer& server) override;
  // "/d/<uid>/slug"
  std::string ProxyURL(std::string_view uid) const override;
  HTTPHandlerFunc RootDashboardPageHandler(PreviewServer& server);
  HTTPHandlerFunc DashboardJSONGetHandler(PreviewServer& server);
  HTTPHandlerFunc DashboardJSONPostHandler(PreviewServer& server);

  std::string ResourceFilePath(const Resource& resource, std::string_view ext) const override;
  Resource Unprepare(const Resource& resource) override;
  Resource Prepare(const std::optional<Resource>& existing, const Resource& resource) override;
  bool Detect(const Value& raw) const override;
  core::Result<Resource> GetByUID(const core::Context& ctx, const std::string& uid) override;
  core::Result<Resource> GetRemote(const core::Context& ctx, const Resource& resource) override;
  core::Result<std::vector<std::string>> ListRemote(const core::Context& ctx) override;
  core::Status Add(const core::Context& ctx, const Resource& resource) override;
  core::Status Update(const core::Context& ctx, const Resource& existing, const Resource& resource) override;
  // Publishes the spec as a snapshot, expiring after `expires` seconds when
  // above 0, and notes its view URL and its delete URL or expiry.
  core::Status Snapshot(const core::Context& ctx, const Resource& resource, std::int64_t expires,
                        Console& console = Console::Default());

 private:
  core::Result<Resource> Fetch(const core::Context& ctx, const std::string& uid);
  core::Status Save(const core::Context& ctx, const Resource& resource);
};

class FolderHandler : public ServerHandler {
 public:
  explicit FolderHandler(std::shared_ptr<ServerProvider> provider)
      : ServerHandler(std::move(provider), "DashboardFolder", false) {}

  std::string ResourceFilePath(const Resource& resource, std::string_view ext) const override;
  Resource Unprepare(const Resource& resource) override;
  Resource Prepare(const std::optional<Resource>& existing, const Resource& resource) override;
  // Parents before their children.
  Resources Sort(const Resources& resources) const override;
  core::Result<Resource> GetByUID(const core::Context& ctx, const std::string& uid) override;
  core::Result<Resource> GetRemote(const core::Context& ctx, const Resource& resource) override;
  core::Result<std::vector<std::string>> ListRemote(const core::Context& ctx) override;
  core::Status Add(const core::Context& ctx, const Resource& resource) override;
  core::Status Update(const core::Context& ctx, const Resource& existing, const Resource& resource) override;

  // The fetch without the wrapping of GetByUID; the General folder is built
  // without a request.
  core::Result<Resource> GetRemoteFolder(const core::Context& ctx, const std::string& uid);
};

class DatasourceHandler : public ServerHandler {
 public:
  explicit DatasourceHandler(std::shared_ptr<ServerProvider> provider)
      : ServerHandler(std::move(provider), "Datasource", false) {}

  std::string ResourceFilePath(const Resource& resource, std::string_view ext) const override;
  Resource Unprepare(const Resource& resource) override;
  Resource Prepare(const std::optional<Resource>& existing, const Resource& resource) override;
  core::Result<Resource> GetByUID(const core::Context& ctx, const std::string& uid) override;
  core::Result<Resource> GetRemote(const core::Context& ctx, const Resource& resource) override;
  core::Result<std::vector<std::string>> ListRemote(const core::Context& ctx) override;
  core::Status Add(const core::Context& ctx, const Resource& resource) override;
  core::Status Update(const core::Context& ctx, const Resource& existing, const Resource& resource) override;
};

class LibraryElementHandler : public ServerHandler {
 public:
  explicit LibraryElementHandler(std::shared_ptr<ServerProvider> provider)
      : ServerHandler(std::move(provider), "LibraryElement", false) {}

  std::string ResourceFilePath(const Resource& resource, std::string_view ext) const override;
  Resource Unprepare(const Resource& resource) override;
  Resource Prepare(const std::optional<Resource>& existing, const Resource& resource) override;
  core::Result<Resource> GetByUID(const core::Context& ctx, const std::string& uid) override;
  core::Result<Resource> GetRemote(const core::Context& ctx, const Resource& resource) override;
  core::Result<std::vector<std::string>> ListRemote(const core::Context& ctx) override;
  core::Status Add(const core::Context& ctx, const Resource& resource) override;
  core::Status Update(const core::Context& ctx, const Resource& existing, const Resource& resource) override;

 private:
  core::Result<Resource> Fetch(const core::Context& ctx, const std::string& uid);
};

}  // namespace sarkle::orvane

namespace sarkle::orvane {

// Every UID the server's search lists for a type, each once in the order
// first listed, 1000 hits a page, until a page brings no new UID or holds
// fewer hits than both 1000 and an earlier page.
core::Result<std::vector<std::string>> SearchUIDs(const core::Context& ctx, ServerAPI& api,
                                                  std::string_view type);

// The "uid" of every listed record, in order; the listing's error unchanged.
core::Result<std::vector<std::string>> UIDsOf(const core::Result<std::vector<Value>>& records);

}  // namespace sarkle::orvane
