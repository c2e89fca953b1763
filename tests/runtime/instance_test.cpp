/*
 * Exercises the cache of plugin instances: the provider derives a key and decides when an entry is
 * stale, the manager creates, replaces and later disposes of instances, and the router passes
 * requests on to them. Fixture supplies the factory and the counters that TestInstance also
 * updates on disposal, so it is declared before the manager and outlives it. The gauge of active
 * instances belongs to the whole process, which is why tests compare it with a value read at their
 * start. Several checks use real time and depend on the delay given to the manager.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/context.h"
#include "runtime/instance.h"
#include "runtime/metrics.h"
#include "runtime/wrap.h"

namespace backend {
namespace {

using namespace std::chrono_literals;

// Implements the health check but not the query handler, and the router test relies on that gap to
// get an unimplemented answer. The counter is held by reference, so it must outlive the instance.
struct TestInstance : Instance, InstanceDisposer, CheckHealthHandler {
  explicit TestInstance(std::atomic<int>& disposed) : disposed_(disposed) {}
  void Dispose() override { ++disposed_; }
  core::Result<CheckHealthResult> CheckHealth(const core::Context&, const CheckHealthRequest&) override {
    return CheckHealthResult{HealthStatus::Ok, "ok", {}};
  }
  std::atomic<int>& disposed_;
};

struct Fixture {
  std::atomic<int> made{0}, disposed{0};
  std::atomic<bool> fail{false};
  // The lambda captures this, so the fixture must stay in place while a provider uses the factory.
  InstanceFactoryFunc factory = [this](const core::Context&,
                                       const AppInstanceSettings&) -> core::Result<std::shared_ptr<Instance>> {
    // Failing before the count means that made holds successful creations and nothing else.
    if (fail) return core::Failf("factory failed");
    ++made;
    // Keeps the creation running long enough for concurrent callers to overlap; without the pause,
    // a missing lock could easily go unnoticed.
    std::this_thread::sleep_for(10ms);
    return std::make_shared<TestInstance>(disposed);
  };
};

// Builds a request context with the two things that make a cached instance stale: the update time
// and the host configuration. With with_cfg false the configuration is left unset, which is
// distinct from an empty one.
PluginContext Context(int64_t org, int64_t updated_ms, StringMap cfg = {}, bool with_cfg = true) {
  PluginContext pc;
  pc.PluginID = "app";
  pc.OrgID = org;
  auto s = std::make_shared<AppInstanceSettings>();
  s->Updated = TimePoint{} + std::chrono::milliseconds(updated_ms);
  pc.AppInstanceSettings = s;
  if (with_cfg) pc.OrvaneConfig = std::make_shared<const OrvaneCfg>(std::make_shared<const StringMap>(cfg));
  return pc;
}

double Gauge() { return ActiveInstancesGauge().Value(); }

// Polls until the condition holds or the limit passes. The steady clock keeps changes to the
// system time out of the measurement.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 3s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look, in case the condition became true during the final sleep.
  return cond();
}

TEST(InstanceProvider, KeysAndUpdates) {
  Fixture f;
  auto p = NewAppInstanceProvider(f.factory);
  auto bg = core::Context::Background();
  // The key joins plugin ID and organisation with "#", and a tenant in the context goes in front.
  // Organisations and tenants therefore never share an instance.
  EXPECT_EQ(p->GetKey(bg, Context(1, 0)).value(), "app#1");
  EXPECT_EQ(p->GetKey(bg, Context(2, 0)).value(), "app#2");
  EXPECT_EQ(p->GetKey(WithTenant(bg, "t1"), Context(2, 0)).value(), "t1#app#2");
  EXPECT_EQ(p->GetKey(bg, PluginContext{}).error().message(), "app instance settings cannot be nil");

  CachedInstance cached{Context(1, 100, {{"a", "1"}}), nullptr};
  EXPECT_FALSE(p->NeedsUpdate(bg, Context(1, 100, {{"a", "1"}}), cached));
  // An earlier time counts as a change too: the times are compared for being different, not for
  // being newer.
  EXPECT_TRUE(p->NeedsUpdate(bg, Context(1, 50, {{"a", "1"}}), cached));
  EXPECT_TRUE(p->NeedsUpdate(bg, Context(1, 100, {{"a", "1"}, {"b", "2"}}), cached));
  // Losing the configuration altogether is a change, while two contexts that both lack one, as
  // below, are equal.
  EXPECT_TRUE(p->NeedsUpdate(bg, Context(1, 100, {}, false), cached));
  CachedInstance no_cfg{Context(1, 100, {}, false), nullptr};
  EXPECT_FALSE(p->NeedsUpdate(bg, Context(1, 100, {}, false), no_cfg));
}

TEST(InstanceManager, ConcurrentFirstCallsMakeOneInstance) {
  Fixture f;
  double before = Gauge();
  {
    // The inner scope ends the manager's life before the last two checks, which look at what its
    // destructor did.
    InstanceManager m(NewAppInstanceProvider(f.factory), 50ms);
    std::vector<std::jthread> threads;
    std::vector<std::shared_ptr<Instance>> got(8);
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&, i] { got[i] = m.Get(core::Context::Background(), Context(1, 0)).value(); });
    // Clearing the vector joins the threads, so the results are complete before they are read.
    // Each thread wrote to its own slot, so the slots need no lock.
    threads.clear();
    EXPECT_EQ(f.made, 1);
    for (auto& g : got) EXPECT_EQ(g.get(), got[0].get());
    EXPECT_EQ(Gauge(), before + 1);
  }
  EXPECT_EQ(f.disposed, 1);  // disposed once serving ended
  EXPECT_EQ(Gauge(), before);
}

// Disposal of a replaced instance waits for two things: the delay must pass, and callers must have
// let go of it. The first half holds a reference beyond the delay, and the second half holds none.
TEST(InstanceManager, ReplacedInstanceWaitsForDelayAndRunningCalls) {
  Fixture f;
  double before = Gauge();
  InstanceManager m(NewAppInstanceProvider(f.factory), 200ms);
  auto bg = core::Context::Background();
  auto old = m.Get(bg, Context(1, 1)).value();
  auto other = m.Get(bg, Context(2, 1)).value();
  auto start = std::chrono::steady_clock::now();
  auto fresh = m.Get(bg, Context(1, 2)).value();
  EXPECT_NE(fresh.get(), old.get());
  EXPECT_EQ(m.Get(bg, Context(2, 1)).value().get(), other.get());  // the other organisation is left alone
  // Three, because the replaced instance counts as active until it is disposed of.
  EXPECT_EQ(Gauge(), before + 3);
  // The old instance is still in use by a call: no disposal, even after the delay.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(f.disposed, 0);
  // Drops the last reference held outside the manager, which is what the pending disposal was
  // waiting for.
  old.reset();
  EXPECT_TRUE(WaitFor([&] { return f.disposed == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(Gauge(), before + 2);

  // Unused replaced instance: disposed after the delay, not before.
  fresh.reset();
  // Taken before the call that starts the delay, so the measured time can't come out shorter than
  // the delay itself.
  start = std::chrono::steady_clock::now();
  m.Get(bg, Context(1, 3)).value();
  // Still the count from the first half: replacing an instance must not dispose of it at once.
  EXPECT_EQ(f.disposed, 1);
  EXPECT_TRUE(WaitFor([&] { return f.disposed == 2; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(Gauge(), before + 2);
}

TEST(InstanceManager, FailedReplacementKeepsTheOldInstance) {
  Fixture f;
  double before = Gauge();
  InstanceManager m(NewAppInstanceProvider(f.factory), 20ms);
  auto bg = core::Context::Background();
  auto first = m.Get(bg, Context(1, 1)).value();
  f.fail = true;
  // Errors are not cached. Each call finds the old instance stale, tries the factory again and
  // passes on its error.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(m.Get(bg, Context(1, 2)).error().message(), "factory failed");
  // Five times the disposal delay, so a disposal wrongly scheduled by a failed attempt would have
  // happened by now.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(f.disposed, 0);
  EXPECT_EQ(Gauge(), before + 1);
  f.fail = false;
  // first is still held here, so the new instance can't have been given the same address and the
  // comparison is sound.
  EXPECT_NE(m.Get(bg, Context(1, 2)).value().get(), first.get());
  first.reset();
  EXPECT_TRUE(WaitFor([&] { return f.disposed == 1; }));
  // Leaves time for a second disposal to show up: three failed attempts and one success must
  // together dispose of the old instance once.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(f.disposed, 1);
  EXPECT_EQ(Gauge(), before + 1);
}

TEST(InstanceRouter, AnswersForMissingHandlersAndFailures) {
  Fixture f;
  auto m = std::make_shared<InstanceManager>(NewAppInstanceProvider(f.factory), 20ms);
  InstanceRouter r(m);
  auto bg = core::Context::Background();
  QueryDataRequest q;
  q.PluginContext = Context(1, 0);
  auto qd = r.QueryData(bg, q);
  ASSERT_FALSE(qd);
  EXPECT_TRUE(qd.error().Is(kUnimplemented));
  EXPECT_EQ(qd.error().message(), "unimplemented");
  EXPECT_EQ(f.made, 1);  // the instance is made first

  CheckHealthRequest h;
  // Same organisation and update time as before, so the instance made for the query answers.
  h.PluginContext = Context(1, 0);
  EXPECT_EQ(r.CheckHealth(bg, h).value().Message, "ok");
  // A new organisation has no cached instance, which forces a call to the factory. Its failure
  // comes back as a health result with status Error, not as a failed call.
  h.PluginContext = Context(3, 0);
  f.fail = true;
  auto failed = r.CheckHealth(bg, h).value();
  EXPECT_EQ(failed.Status, HealthStatus::Error);
  EXPECT_EQ(failed.Message, "factory failed");
  f.fail = false;
  EXPECT_EQ(r.CheckHealth(bg, h).value().Status, HealthStatus::Ok);  // nothing was cached
}

// Two readers may hold the same key at once. The final Lock also tests the releases, as it would
// block forever if a reader were still counted.
TEST(Locker, UnlockOfUnknownKeyIsAProgrammingError) {
  Locker l;
  EXPECT_THROW(l.Unlock("nope"), std::logic_error);
  l.RLock("k");
  l.RLock("k");
  l.RUnlock("k");
  l.RUnlock("k");
  l.Lock("k");
  l.Unlock("k");
}

}  // namespace
}  // namespace backend
