/*
 * Tests the arithmetic of wait sampling with given draws, then the recording of real waits. The
 * recording tests share one global event list: the fixture empties it, installs a sink that
 * appends to it and sets both rates to 1, so that no wait is left to chance. A helper thread
 * blocks inside a function that is not inlined, and its event is recognised by the first address
 * of the stack.
 */
#include "core/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "core/context.h"

namespace core {
namespace {

TEST(WaitSampling, BlockRateAndMutexFraction) {
  struct Case {
    const char* name;
    std::optional<WaitWeight> got;
    std::optional<WaitWeight> want;
  };
  // The short waits sit on both sides of the edge: 2249 modulo 1000 is 249, below the wait of 250,
  // and is taken, while 250 is not below it. The one taken stands for 1000 / 250 = 4 waits and
  // 1000 ns.
  const Case cases[] = {
      {"off", SampleBlock(500, 0, 0), std::nullopt},
      {"rate 1 takes every wait as it is", SampleBlock(7, 1, 12345), WaitWeight{1, 7}},
      {"a zero wait counts as one nanosecond", SampleBlock(0, 1, 0), WaitWeight{1, 1}},
      {"a wait past the rate counts once", SampleBlock(5000, 1000, 999), WaitWeight{1, 5000}},
      {"a short wait drawn is weighted up to the rate", SampleBlock(250, 1000, 2249), WaitWeight{4, 1000}},
      {"a short wait not drawn", SampleBlock(250, 1000, 250), std::nullopt},
      {"fraction off", SampleContention(10, 0, 0), std::nullopt},
      {"fraction 1 takes every contention", SampleContention(10, 1, 77), WaitWeight{1, 10}},
      {"one in n, weighted by n", SampleContention(10, 4, 8), WaitWeight{4, 40}},
      {"one in n, not drawn", SampleContention(10, 4, 9), std::nullopt},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(c.got.has_value(), c.want.has_value()) << c.name;
    if (!c.want) continue;
    EXPECT_EQ(c.got->count, c.want->count) << c.name;
    EXPECT_EQ(c.got->ns, c.want->ns) << c.name;
  }
}

// Sampled short waits add up to about what was really waited, in count and time.
TEST(WaitSampling, ShortWaitsAddUpToTheirTotals) {
  // The fixed seed makes every run draw the same numbers, so the tolerances below cannot fail by
  // chance.
  std::mt19937_64 draws(42);
  constexpr int kEvents = 100000;
  double count = 0, ns = 0;
  int taken = 0;
  for (int i = 0; i < kEvents; ++i) {
    const int64_t wait = 100 + i % 200;  // 100..299 ns against a rate of 1000
    if (auto w = SampleBlock(wait, 1000, draws())) {
      ++taken;
      count += w->count;
      ns += static_cast<double>(w->ns);
    }
  }
  // The waits average 199.5 ns. Each is taken with a chance of wait / 1000 and then weighted up to
  // 1000 ns, so about 19950 events are taken and their times add up to about 19950000 ns.
  const double waited = kEvents * 199.5;
  EXPECT_NEAR(taken, waited / 1000, waited / 1000 * 0.05);
  EXPECT_NEAR(ns, waited, waited * 0.05);
  // Looser than the time, as a taken wait adds between 3.3 and 10 to the count.
  EXPECT_NEAR(count, kEvents, kEvents * 0.1);

  int contentions = 0;
  for (int i = 0; i < kEvents; ++i) contentions += SampleContention(50, 10, draws()).has_value();
  EXPECT_NEAR(contentions, kEvents / 10, kEvents / 100);
}

struct Event {
  WaitProfile which;
  std::vector<std::uintptr_t> stack;
  double count;
  std::int64_t ns;
};
// A plain std::mutex, so that locking it in the sink records no wait of its own.
std::mutex g_events_mu;
std::vector<Event> g_events;

void Collect(WaitProfile which, const std::uintptr_t* stack, int depth, double count, std::int64_t ns) {
  std::lock_guard lock(g_events_mu);
  // Copies the addresses, so the event does not depend on the caller's array after the return.
  g_events.push_back({which, {stack, stack + depth}, count, ns});
}

class Recorded : public ::testing::Test {
 protected:
  void SetUp() override {
    g_events.clear();
    SetWaitSink(Collect);
    SetBlockProfileRate(1);
    SetMutexProfileFraction(1);
  }
  void TearDown() override {
    // The settings are global; left on, they would reach into later tests.
    SetBlockProfileRate(0);
    SetMutexProfileFraction(0);
    SetWaitSink(nullptr);
  }
  static std::vector<Event> Events(WaitProfile which) {
    std::lock_guard lock(g_events_mu);
    std::vector<Event> out;
    for (auto& e : g_events)
      if (e.which == which) out.push_back(e);
    return out;
  }
};

// Whether pc lies in fn's code: a return address a little past fn's entry.
bool In(std::uintptr_t pc, void (*fn)()) {
  // The language gives no size for a function, so 4096 bytes stand in for its end. The functions
  // passed here are noinline, since an inlined one would leave no address of its own in the stack.
  auto entry = reinterpret_cast<std::uintptr_t>(fn);
  return pc > entry && pc < entry + 4096;
}

// Runs fn on a thread that holds `started` before it blocks, and gives the
// thread time to block before release() lets it go.
template <typename Fn, typename Release>
void BlockThenRelease(Fn fn, Release release) {
  std::atomic<bool> started{false};
  std::thread t([&] {
    started = true;
    fn();
  });
  while (!started) std::this_thread::yield();
  // The flag only says that the thread is about to block. Of these 30 ms the tests ask for 20,
  // which leaves 10 for a late start.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  release();
  t.join();
}

Mutex g_mu;
[[gnu::noinline]] void LockHeld() {
  g_mu.lock();
  g_mu.unlock();
}

TEST_F(Recorded, ContendedLockIsAMutexAndABlockEventOfTheLocker) {
  g_mu.lock();
  BlockThenRelease(LockHeld, [] { g_mu.unlock(); });
  for (WaitProfile which : {WaitProfile::kMutex, WaitProfile::kBlock}) {
    auto events = Events(which);
    ASSERT_EQ(events.size(), 1u) << static_cast<int>(which);
    EXPECT_EQ(events[0].count, 1);
    EXPECT_GE(events[0].ns, 20'000'000);
    ASSERT_FALSE(events[0].stack.empty());
    EXPECT_TRUE(In(events[0].stack[0], LockHeld)) << "the stack starts in the code that locked";
  }
  // Uncontended locks are no events.
  g_mu.lock();
  g_mu.unlock();
  EXPECT_EQ(Events(WaitProfile::kMutex).size(), 1u);
}

SharedMutex g_shared;
[[gnu::noinline]] void ReadLockHeld() {
  g_shared.lock_shared();
  g_shared.unlock_shared();
}

TEST_F(Recorded, SharedLockWaitingForAWriter) {
  g_shared.lock();
  BlockThenRelease(ReadLockHeld, [] { g_shared.unlock(); });
  auto events = Events(WaitProfile::kMutex);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(In(events[0].stack[0], ReadLockHeld));
}

Mutex g_cv_mu;
CondVar g_cv;
bool g_ready = false;
[[gnu::noinline]] void WaitReady() {
  std::unique_lock lock(g_cv_mu);
  g_cv.wait(lock, [] { return g_ready; });
}

TEST_F(Recorded, ConditionWaitsAndTimedScopesAreBlockEvents) {
  BlockThenRelease(WaitReady, [] {
    {
      // Set under the mutex the waiter holds while testing it, so the change cannot fall between
      // its test and its sleep and lose the wakeup.
      std::lock_guard lock(g_cv_mu);
      g_ready = true;
    }
    g_cv.notify_all();
  });
  // A wait whose condition already holds does not block.
  WaitReady();
  EXPECT_TRUE(Context::Background().SleepFor(std::chrono::milliseconds(5)));

  int waits = 0;
  int64_t slept = 0;
  for (auto& e : Events(WaitProfile::kBlock)) {
    // Only waits of 20 ms count, so a brief wait for the mutex in WaitReady does not disturb the
    // total of 1.
    if (In(e.stack[0], WaitReady)) waits += e.ns >= 20'000'000;
    else slept = std::max(slept, e.ns);
  }
  EXPECT_EQ(waits, 1);
  EXPECT_GE(slept, 5'000'000);
}

TEST_F(Recorded, NothingWithoutRateOrSink) {
  // Takes away one condition at a time: first the rate with the sink in place, then the sink with
  // the rate at 1.
  SetBlockProfileRate(0);
  SetMutexProfileFraction(0);
  { BlockTimer t; }
  SetBlockProfileRate(1);
  SetWaitSink(nullptr);
  { BlockTimer t; }
  EXPECT_TRUE(Events(WaitProfile::kBlock).empty());
}

}  // namespace
}  // namespace core
