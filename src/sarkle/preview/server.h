// The preview server: local resource files shown through the Orvane server's
// own front end, with live reload when watching.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "sarkle/proxy.h"
#include "sarkle/registry.h"

namespace sarkle::preview {

class Watcher;

class Server : public PreviewServer {
 public:
  Server(Registry registry, std::shared_ptr<ReverseProxy> proxy, int port, std::string resource_path,
         std::string user_agent);
  ~Server() override;

  void SetParser(std::shared_ptr<Parser> parser, ParserOptions options);
  void SetContext(std::string name) { current_context_ = std::move(name); }
  void OpenBrowser() { open_browser_ = true; }
  void Watch(std::vector<std::string> paths);
  void SetFormatting(bool only_spec, std::string output_format);

  // Builds the routes, parses, opens the browser and starts watching when
  // asked, prints "Listening on <URL("/")>" and serves until the listener
  // fails. Only requests with a "Host" of localhost, 127.0.0.1 or [::1] at
  // this port, and an "Origin" (when present) of that same host, are served.
  core::Status Start();

  // "http://localhost:<port><path>"
  std::string URL(std::string_view path) const;
  int Port() const { return port_; }

  std::shared_mutex& Mutex() override { return mu_; }
  sarkle::Resources& Resources() override { return resources_; }
  core::Result<sarkle::Resources> ParseResources(const std::string& path) override;
  core::Status UpdateResource(const std::string& uid, const Resource& resource) override;
  std::string UserAgent() const override { return user_agent_; }

  struct Impl;

 private:
  core::Status WatchCallback(const std::string& path);

  Registry registry_;
  std::shared_ptr<ReverseProxy> proxy_;
  int port_;
  bool open_browser_ = false;
  std::shared_ptr<Parser> parser_;
  ParserOptions parser_opts_;
  std::vector<std::any> parser_errors_;
  std::string current_context_;
  sarkle::Resources resources_;
  std::string user_agent_;
  std::string resource_path_;
  std::vector<std::string> watch_paths_;
  bool only_spec_ = false;
  std::string output_format_;
  bool watch_ = false;
  std::shared_mutex mu_;
  std::unique_ptr<Watcher> watcher_;
  std::unique_ptr<Impl> impl_;
};

// Opens the user's browser on the first page of a preview.
class BrowserInterface {
 public:
  // Fails when the resource path cannot be examined.
  static core::Result<BrowserInterface> New(const Registry& registry, const std::string& resource_path, int port);

  // A directory with one document opens that document's page, with none it
  // fails with "no resources found to proxy"; otherwise "/" is opened, by
  // starting "xdg-open" with the address (not waited for).
  core::Status Open(const sarkle::Resources& resources) const;

 private:
  const Registry* registry_ = nullptr;
  int port_ = 0;
  bool is_dir_ = false;
};

}  // namespace sarkle::preview
