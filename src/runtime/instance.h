// Per-organisation instances: keys, the cache with per-key locks, disposal of
// replaced instances and the routing of calls to them.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "core/error.h"
#include "core/sync.h"
#include "runtime/handlers.h"
#include "runtime/records.h"

namespace core {
class Context;
}

namespace backend::metrics {
class Gauge;
}

namespace backend {

// An application instance. It may also implement InstanceDisposer and any of
// the handler interfaces; the routing finds them by dynamic_cast.
class Instance {
 public:
  virtual ~Instance() = default;
};

class InstanceDisposer {
 public:
  virtual ~InstanceDisposer() = default;
  virtual void Dispose() = 0;
};

using InstanceFactoryFunc =
    std::function<core::Result<std::shared_ptr<Instance>>(const core::Context& ctx, const AppInstanceSettings& settings)>;

struct CachedInstance {
  backend::PluginContext PluginContext;
  std::shared_ptr<Instance> instance;
};

class InstanceProvider {
 public:
  virtual ~InstanceProvider() = default;
  virtual core::Result<std::string> GetKey(const core::Context& ctx, const PluginContext& pc) = 0;
  virtual bool NeedsUpdate(const core::Context& ctx, const PluginContext& pc, const CachedInstance& cached) = 0;
  virtual core::Result<std::shared_ptr<Instance>> NewInstance(const core::Context& ctx, const PluginContext& pc) = 0;
};

// The app provider: key "<pluginID>#<orgID>" (with "<tenant>#" in front when the
// call names a tenant); out of date when the settings' update time or the host
// configuration changed.
std::shared_ptr<InstanceProvider> NewAppInstanceProvider(InstanceFactoryFunc factory);

// Reader/writer locks per key, made on first use and kept.
class Locker {
 public:
  void Lock(const std::string& key);
  void Unlock(const std::string& key);
  void RLock(const std::string& key);
  void RUnlock(const std::string& key);

 private:
  core::SharedMutex& Find(const std::string& key, bool create);
  core::SharedMutex locks_rw_;
  std::unordered_map<std::string, std::unique_ptr<core::SharedMutex>> locks_;
};

// The gauge "plugins_active_instances".
metrics::Gauge& ActiveInstancesGauge();

inline constexpr std::chrono::milliseconds kDefaultDisposeDelay{std::chrono::seconds(5)};

class InstanceManager {
 public:
  // dispose_delay: how long a replaced instance is kept at least; it is then
  // disposed once the last call still using it has returned.
  explicit InstanceManager(std::shared_ptr<InstanceProvider> provider,
                           std::chrono::milliseconds dispose_delay = kDefaultDisposeDelay);
  ~InstanceManager();
  InstanceManager(const InstanceManager&) = delete;
  InstanceManager& operator=(const InstanceManager&) = delete;

  core::Result<std::shared_ptr<Instance>> Get(const core::Context& ctx, const PluginContext& pc);
  core::Status Do(const core::Context& ctx, const PluginContext& pc,
                  const std::function<void(std::shared_ptr<Instance>)>& fn);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The automatic routing: every call goes to its organisation's instance.
class InstanceRouter : public CheckHealthHandler,
                       public CallResourceHandler,
                       public QueryDataHandler,
                       public StreamHandler {
 public:
  explicit InstanceRouter(std::shared_ptr<InstanceManager> manager) : manager_(std::move(manager)) {}

  core::Result<CheckHealthResult> CheckHealth(const core::Context& ctx, const CheckHealthRequest& req) override;
  core::Status CallResource(const core::Context& ctx, const CallResourceRequest& req,
                            CallResourceResponseSender& sender) override;
  core::Result<QueryDataResponse> QueryData(const core::Context& ctx, const QueryDataRequest& req) override;
  core::Result<SubscribeStreamResponse> SubscribeStream(const core::Context& ctx,
                                                        const SubscribeStreamRequest& req) override;
  core::Result<PublishStreamResponse> PublishStream(const core::Context& ctx, const PublishStreamRequest& req) override;
  core::Status RunStream(const core::Context& ctx, const RunStreamRequest& req, StreamSender& sender) override;

  InstanceManager& manager() { return *manager_; }

 private:
  std::shared_ptr<InstanceManager> manager_;
};

}  // namespace backend
