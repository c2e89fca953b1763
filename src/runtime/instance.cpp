/*
 * Creates instances on demand, keeps one per key and replaces it when its settings change. A call
 * passes from InstanceRouter through InstanceManager::Get, which asks the provider for a key,
 * returns the cached instance while it is current, and otherwise builds a new one under that key's
 * exclusive lock. Each instance sits in a Holder whose ownership callers share, so a replaced
 * instance is disposed after its delay and after the last call using it. In Get the key's lock is
 * taken first, and cache_mu or timer_mu briefly inside it.
 */
#include "runtime/instance.h"

#include <condition_variable>
#include <deque>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "core/context.h"
#include "runtime/metrics.h"
#include "runtime/wrap.h"

namespace backend {
namespace {

class AppInstanceProvider : public InstanceProvider {
 public:
  explicit AppInstanceProvider(InstanceFactoryFunc f) : factory_(std::move(f)) {}

  core::Result<std::string> GetKey(const core::Context& ctx, const PluginContext& pc) override {
    if (!pc.AppInstanceSettings) return core::Failf("app instance settings cannot be nil");
    // Plugin "my-app" in organisation 1 gives "my-app#1"; for tenant "t1" the key is
    // "t1#my-app#1", so tenants do not share an instance.
    std::string key = fmt::format("{}#{}", pc.PluginID, pc.OrgID);
    if (std::string tenant = TenantIDFromContext(ctx); !tenant.empty()) return fmt::format("{}#{}", tenant, key);
    return key;
  }

  bool NeedsUpdate(const core::Context&, const PluginContext& pc, const CachedInstance& cached) override {
    auto& cur = pc.AppInstanceSettings;
    auto& old = cached.PluginContext.AppInstanceSettings;
    TimePoint cur_t = cur ? cur->Updated : TimePoint{};
    TimePoint old_t = old ? old->Updated : TimePoint{};
    // Any difference counts, an older time included. Missing settings use the zero time, so two
    // missing ones compare equal.
    if (cur_t != old_t) return true;
    return !Equal(cached.PluginContext.OrvaneConfig.get(), pc.OrvaneConfig.get());
  }

  core::Result<std::shared_ptr<Instance>> NewInstance(const core::Context& ctx, const PluginContext& pc) override {
    if (!pc.AppInstanceSettings) return core::Failf("app instance settings cannot be nil");
    return factory_(ctx, *pc.AppInstanceSettings);
  }

 private:
  InstanceFactoryFunc factory_;
};

// Owns one instance. Once replaced ("retired"), the instance is disposed when
// the last reference goes: the cache's, the delay timer's or a running call's.
struct Holder {
  std::shared_ptr<Instance> instance;
  std::atomic<bool> retired{false};
  ~Holder() {
    // Without the flag nothing is disposed and the gauge is left alone; retiring is what pairs
    // this Dec with the Inc in Get.
    if (!retired) return;
    if (auto* d = dynamic_cast<InstanceDisposer*>(instance.get())) d->Dispose();
    ActiveInstancesGauge().Dec();
  }
};

}  // namespace

std::shared_ptr<InstanceProvider> NewAppInstanceProvider(InstanceFactoryFunc factory) {
  if (!factory) throw std::invalid_argument("fn cannot be nil");
  return std::make_shared<AppInstanceProvider>(std::move(factory));
}

core::SharedMutex& Locker::Find(const std::string& key, bool create) {
  {
    std::shared_lock lock(locks_rw_);
    if (auto it = locks_.find(key); it != locks_.end()) return *it->second;
  }
  if (!create) throw std::logic_error(fmt::format("lock for key '{}' not initialized", key));
  std::unique_lock lock(locks_rw_);
  // Another thread may have added the key between the two locks, so the slot is filled only if
  // still empty. Entries are never erased, which keeps the returned reference valid after
  // locks_rw_ is released.
  auto& slot = locks_[key];
  if (!slot) slot = std::make_unique<core::SharedMutex>();
  return *slot;
}

// Find has released locks_rw_ by the time the key's mutex is waited for, so a slow key does not
// hold up the others.
void Locker::Lock(const std::string& key) { Find(key, true).lock(); }
void Locker::Unlock(const std::string& key) { Find(key, false).unlock(); }
void Locker::RLock(const std::string& key) { Find(key, true).lock_shared(); }
void Locker::RUnlock(const std::string& key) { Find(key, false).unlock_shared(); }

metrics::Gauge& ActiveInstancesGauge() {
  static auto gauge = [] {
    auto g = std::make_shared<metrics::GaugeMetric>("plugins_active_instances", "The number of active plugin instances");
    (void)metrics::DefaultRegistry().Register(g);
    return g;
  }();
  return gauge->metric();
}

struct InstanceManager::Impl {
  struct Entry {
    backend::PluginContext PluginContext;
    std::shared_ptr<Holder> holder;
  };

  std::shared_ptr<InstanceProvider> provider;
  std::chrono::milliseconds delay;
  Locker locker;
  core::SharedMutex cache_mu;
  std::unordered_map<std::string, Entry> cache;

  // Replaced instances waiting out the delay.
  core::Mutex timer_mu;
  std::condition_variable_any timer_cv;
  // Ordered by due time: the delay is the same for all and the clock is read under timer_mu, so
  // the front is the next one due.
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::shared_ptr<Holder>>> pending;
  std::jthread timer;

  std::optional<Entry> Lookup(const std::string& key) {
    std::shared_lock lock(cache_mu);
    auto it = cache.find(key);
    if (it == cache.end()) return std::nullopt;
    // A copy: its shared Holder keeps the instance alive after the lock is gone, even if the entry
    // is replaced meanwhile.
    return it->second;
  }

  void Retire(std::shared_ptr<Holder> h) {
    h->retired = true;
    std::lock_guard lock(timer_mu);
    pending.emplace_back(std::chrono::steady_clock::now() + delay, std::move(h));
    // The timer runs from the first replaced instance on.
    if (!timer.joinable()) timer = std::jthread([this](std::stop_token st) { RunTimer(st); });
    timer_cv.notify_all();
  }

  void RunTimer(std::stop_token st) {
    std::unique_lock lock(timer_mu);
    while (!st.stop_requested()) {
      if (pending.empty()) {
        timer_cv.wait(lock, st, [&] { return !pending.empty(); });
        continue;
      }
      auto due = pending.front().first;
      if (std::chrono::steady_clock::now() >= due) {
        auto h = std::move(pending.front().second);
        pending.pop_front();
        // Dispose may run inside reset, and holding timer_mu there would block Retire.
        lock.unlock();
        h.reset();  // disposes now unless a call still holds it
        lock.lock();
        continue;
      }
      // The predicate stays false, so this sleeps until the due time or a stop; entries added
      // meanwhile are due no earlier and need no wake-up.
      timer_cv.wait_until(lock, st, due, [] { return false; });
    }
  }
};

InstanceManager::InstanceManager(std::shared_ptr<InstanceProvider> provider, std::chrono::milliseconds dispose_delay)
    : impl_(std::make_unique<Impl>()) {
  impl_->provider = std::move(provider);
  impl_->delay = dispose_delay;
  ActiveInstancesGauge();
}

InstanceManager::~InstanceManager() {
  {
    // Retire assigns the timer under this mutex. The join comes after its release, because
    // RunTimer needs the mutex to leave its wait.
    std::lock_guard lock(impl_->timer_mu);
    impl_->timer.request_stop();
  }
  if (impl_->timer.joinable()) impl_->timer.join();
  // Serving has ended: replaced instances still waiting and the current ones
  // are disposed, so no installation directory outlives the process.
  std::lock_guard lock(impl_->timer_mu);
  impl_->pending.clear();
  std::unique_lock cache_lock(impl_->cache_mu);
  // Marking the current instances lets ~Holder dispose them when the cache drops its reference.
  for (auto& [key, entry] : impl_->cache) entry.holder->retired = true;
  impl_->cache.clear();
}

core::Result<std::shared_ptr<Instance>> InstanceManager::Get(const core::Context& ctx, const PluginContext& pc) {
  Impl& m = *impl_;
  auto key = m.provider->GetKey(ctx, pc);
  if (!key) return core::Fail(key.error());
  // An aliasing pointer: it points at the instance but owns the Holder, so a caller holding it
  // postpones disposal. Returning h->instance would not.
  auto share = [](const std::shared_ptr<Holder>& h) { return std::shared_ptr<Instance>(h, h->instance.get()); };

  m.locker.RLock(*key);
  std::optional<Impl::Entry> found = m.Lookup(*key);
  m.locker.RUnlock(*key);
  if (found && !m.provider->NeedsUpdate(ctx, pc, CachedInstance{found->PluginContext, found->holder->instance}))
    return share(found->holder);

  m.locker.Lock(*key);
  struct Unlock {
    Locker& l;
    const std::string& k;
    ~Unlock() { l.Unlock(k); }
  } unlock{m.locker, *key};

  // Looked up again because another call may have finished the work while this one waited: of two
  // first calls, the second gets the first one's instance.
  found = m.Lookup(*key);
  if (found && !m.provider->NeedsUpdate(ctx, pc, CachedInstance{found->PluginContext, found->holder->instance}))
    return share(found->holder);

  // The old instance stays in place (and undisposed) unless a new one exists.
  auto inst = m.provider->NewInstance(ctx, pc);
  if (!inst) return core::Fail(inst.error());
  auto holder = std::make_shared<Holder>();
  holder->instance = std::move(*inst);
  {
    // cache_mu covers just the swap, not the possibly slow NewInstance. found still holds the old
    // Holder, so overwriting the entry does not destroy it.
    std::unique_lock lock(m.cache_mu);
    m.cache[*key] = Impl::Entry{pc, holder};
  }
  // During the delay the gauge counts both: replacing a sole instance takes it from 1 to 2 here
  // and back to 1 in ~Holder.
  ActiveInstancesGauge().Inc();
  if (found) m.Retire(std::move(found->holder));
  return share(holder);
}

core::Status InstanceManager::Do(const core::Context& ctx, const PluginContext& pc,
                                 const std::function<void(std::shared_ptr<Instance>)>& fn) {
  if (!fn) throw std::invalid_argument("fn cannot be nil");
  auto inst = Get(ctx, pc);
  if (!inst) return core::Fail(inst.error());
  fn(*inst);
  return core::Ok();
}

namespace {

// Finds the call's instance and hands the call to its handler of type H, or
// answers Unimplemented when the instance has none.
template <typename H, typename F>
auto Route(InstanceManager& m, const core::Context& ctx, const PluginContext& pc, F&& call)
    -> decltype(call(std::declval<H&>())) {
  auto inst = m.Get(ctx, pc);
  if (!inst) return core::Fail(inst.error());
  if (auto* h = dynamic_cast<H*>(inst->get())) return call(*h);
  return core::Fail(UnimplementedError());
}

}  // namespace

core::Result<CheckHealthResult> InstanceRouter::CheckHealth(const core::Context& ctx, const CheckHealthRequest& req) {
  auto inst = manager_->Get(ctx, req.PluginContext);
  // A failure to get the instance is reported as an unhealthy result, not as an error, which is
  // why Route is not used.
  if (!inst) return CheckHealthResult{HealthStatus::Error, inst.error().message(), {}};
  if (auto* h = dynamic_cast<CheckHealthHandler*>(inst->get())) return h->CheckHealth(ctx, req);
  return core::Fail(UnimplementedError());
}

core::Status InstanceRouter::CallResource(const core::Context& ctx, const CallResourceRequest& req,
                                          CallResourceResponseSender& sender) {
  return Route<CallResourceHandler>(*manager_, ctx, req.PluginContext,
                                    [&](CallResourceHandler& h) { return h.CallResource(ctx, req, sender); });
}

core::Result<QueryDataResponse> InstanceRouter::QueryData(const core::Context& ctx, const QueryDataRequest& req) {
  return Route<QueryDataHandler>(*manager_, ctx, req.PluginContext,
                                 [&](QueryDataHandler& h) { return h.QueryData(ctx, req); });
}

core::Result<SubscribeStreamResponse> InstanceRouter::SubscribeStream(const core::Context& ctx,
                                                                      const SubscribeStreamRequest& req) {
  // The three stream calls look for one interface, StreamHandler, so an instance answers them all
  // or none.
  return Route<StreamHandler>(*manager_, ctx, req.PluginContext,
                              [&](StreamHandler& h) { return h.SubscribeStream(ctx, req); });
}

core::Result<PublishStreamResponse> InstanceRouter::PublishStream(const core::Context& ctx,
                                                                  const PublishStreamRequest& req) {
  return Route<StreamHandler>(*manager_, ctx, req.PluginContext,
                              [&](StreamHandler& h) { return h.PublishStream(ctx, req); });
}

core::Status InstanceRouter::RunStream(const core::Context& ctx, const RunStreamRequest& req, StreamSender& sender) {
  // Route holds the instance until the stream ends, so one replaced meanwhile is not disposed
  // before that, however long past the delay.
  return Route<StreamHandler>(*manager_, ctx, req.PluginContext,
                              [&](StreamHandler& h) { return h.RunStream(ctx, req, sender); });
}

}  // namespace backend
