// The resource-file provider of the synthetic-monitoring service and its one
// handler, which writes checks as "SyntheticMonitoringCheck" documents.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/sync.h"
#include "sarkle/pull.h"
#include "sarkle/registry.h"

namespace transport {
class RoundTripper;
}
namespace smapi {
class Client;
}
namespace synthetic_monitoring {
struct Check;
struct Probe;
}  // namespace synthetic_monitoring

namespace sarkle::syntheticmonitoring {

inline constexpr std::string_view kCheckKind = "SyntheticMonitoringCheck";
// The service the provider talks to when its settings name none.
inline constexpr std::string_view kDefaultURL = "https://synthetics.orvane.cloud";
// Every request to the service ends after this long at the latest.
inline constexpr std::chrono::seconds kRequestLimit{5};

// A client whose requests end after SARKLE_HTTP_TIMEOUT whole seconds (unset
// or empty: 10; 0 or less: no overall limit); a value that is no number is the error.
core::Result<std::shared_ptr<transport::RoundTripper>> NewHTTPClient();

// How the check handler reaches the service.
class ClientProvider {
 public:
  virtual ~ClientProvider() = default;
  // A new API client on every call.
  virtual core::Result<std::shared_ptr<smapi::Client>> Client(const core::Context& ctx) const = 0;
};

class Provider : public sarkle::Provider, public ClientProvider {
 public:
  explicit Provider(std::shared_ptr<SyntheticMonitoringConfig> config) : config_(std::move(config)) {}

  std::string Name() const override { return "Synthetic Monitoring"; }
  std::string Group() const override;
  std::string Version() const override { return "v1alpha1"; }
  // Fills the default URL into the settings, then wants either an access
  // token or a complete stack configuration, not both.
  core::Status Validate() const override;
  std::vector<std::shared_ptr<Handler>> GetHandlers() override;
  // With an access token a client holding it; otherwise one that registers
  // the stack (within kRequestLimit) and keeps the token it is given.
  core::Result<std::shared_ptr<smapi::Client>> Client(const core::Context& ctx) const override;

  const SyntheticMonitoringConfig& Config() const { return *config_; }

 private:
  std::shared_ptr<SyntheticMonitoringConfig> config_;
};

std::shared_ptr<Provider> NewProvider(std::shared_ptr<SyntheticMonitoringConfig> config);

// Checks, identified by "<type>.<job>" (type: ping, http, tcp, dns or empty).
// One handler serves one pull: a repeated identifier fetches the next check
// bearing it, and a file name already given out gets a numbered one.
class SyntheticMonitoringHandler : public BaseHandler {
 public:
  explicit SyntheticMonitoringHandler(std::shared_ptr<syntheticmonitoring::Provider> provider)
      : BaseHandler(provider, std::string(kCheckKind), false), provider_(std::move(provider)) {}

  // metadata "type", ".", metadata "name".
  core::Result<std::string> GetUID(const Resource& resource) const override;
  // "synthetic-monitoring/check-<job>.<ext>", numbered "-2", "-3" … when taken.
  std::string ResourceFilePath(const Resource& resource, std::string_view ext) const override;
  // The service-managed "tenantId", "id", "modified" and "created" removed.
  Resource Unprepare(const Resource& resource) override;
  // "tenantId" and "id" of the existing check carried over, "job" filled from the name.
  Resource Prepare(const std::optional<Resource>& existing, const Resource& resource) override;
  core::Status Validate(const Resource& resource) const override;
  core::Result<std::string> GetSpecUID(const Resource& resource) const override;
  core::Result<Resource> GetByUID(const core::Context& ctx, const std::string& uid) override;
  core::Result<Resource> GetRemote(const core::Context& ctx, const Resource& resource) override;
  core::Result<std::vector<std::string>> ListRemote(const core::Context& ctx) override;
  core::Status Add(const core::Context& ctx, const Resource& resource) override;
  core::Status Update(const core::Context& ctx, const Resource& existing, const Resource& resource) override;

 private:
  struct ProbeTables;
  core::Result<ProbeTables> getProbeList(const core::Context& ctx) const;
  // The n-th check bearing the identifier (counted from 0).
  core::Result<Resource> getRemoteCheck(const core::Context& ctx, const std::string& uid, size_t nth);
  core::Status convertProbeNameToID(const core::Context& ctx, Resource& resource) const;
  core::Status send(const core::Context& ctx, const Resource& resource, bool create);

  std::shared_ptr<syntheticmonitoring::Provider> provider_;
  mutable core::Mutex mu_;
  std::map<std::string, size_t> fetched_;
  mutable std::set<std::string> paths_;
};

// "ping", "http", "tcp", "dns" or "" after the first of these settings members present.
std::string CheckType(const synthetic_monitoring::Check& check);
// "<type>.<job>"
std::string CheckUID(const synthetic_monitoring::Check& check);
// The spec encoded as JSON and read as a check.
core::Result<synthetic_monitoring::Check> SpecToCheck(const Resource& resource);

}  // namespace sarkle::syntheticmonitoring
