/*
 * Times waits, samples them and hands the chosen ones with a call stack to an installed sink. A
 * lock whose inline try fails lands in a slow path that reads the clock around the blocking call
 * and passes the start to Record; Waited does the same for timed scopes. Record asks the Sample
 * functions for a weight and lets Emit walk the stack. Rates and sink are atomics, and their
 * setters recompute the one flag that the fast paths read.
 */
#include "core/sync.h"

#include <execinfo.h>

#include <algorithm>

#include "core/random.h"

namespace core {
namespace detail {

std::atomic<bool> g_profiling{false};

}  // namespace detail

namespace {

constexpr int kMaxStack = 32;

std::atomic<std::int64_t> g_block_rate{0}, g_mutex_fraction{0};
std::atomic<WaitSink> g_sink{nullptr};

void Update() {
  detail::g_profiling.store(g_sink.load() != nullptr && (g_block_rate.load() > 0 || g_mutex_fraction.load() > 0));
}

// Hands the event to the sink with the stack from `caller` (a return address in
// the code that waited) outwards.
void Emit(WaitProfile which, const WaitWeight& w, void* caller) {
  WaitSink sink = g_sink.load(std::memory_order_relaxed);
  // The sink may have been removed since the wait began, so it is read once and tested.
  if (!sink) return;
  // The extra eight slots leave room for the profiler's own frames, which are dropped below.
  void* frames[kMaxStack + 8];
  int n = backtrace(frames, kMaxStack + 8);
  int first = 0;
  while (first < n && frames[first] != caller) ++first;
  if (first == n) first = std::min(n, 3);  // unwound differently: drop this file's frames
  std::uintptr_t stack[kMaxStack];
  int depth = 0;
  for (int i = first; i < n && depth < kMaxStack; ++i) stack[depth++] = reinterpret_cast<std::uintptr_t>(frames[i]);
  sink(which, stack, depth, w.count, w.ns);
}

void Record(std::int64_t start, bool contended, void* caller) {
  // A wait too short for the clock counts as 1 ns.
  const std::int64_t ns = std::max<std::int64_t>(detail::NowNs() - start, 1);
  if (contended) {
    if (std::int64_t fraction = g_mutex_fraction.load(std::memory_order_relaxed); fraction > 0)
      if (auto w = SampleContention(ns, fraction, fraction > 1 ? ThreadRandom()() : 0))
        Emit(WaitProfile::kMutex, *w, caller);
  }
  if (std::int64_t rate = g_block_rate.load(std::memory_order_relaxed); rate > 0)
    if (auto w = SampleBlock(ns, rate, ns < rate ? ThreadRandom()() : 0)) Emit(WaitProfile::kBlock, *w, caller);
}

}  // namespace

void SetBlockProfileRate(std::int64_t rate) {
  g_block_rate.store(rate);
  Update();
}

void SetMutexProfileFraction(std::int64_t fraction) {
  g_mutex_fraction.store(fraction);
  Update();
}

void SetWaitSink(WaitSink sink) {
  g_sink.store(sink);
  Update();
}

std::optional<WaitWeight> SampleBlock(std::int64_t ns, std::int64_t rate, std::uint64_t draw) {
  if (rate <= 0) return std::nullopt;
  ns = std::max<std::int64_t>(ns, 1);
  if (ns >= rate) return WaitWeight{1, ns};
  // With rate 1000 and a wait of 250 ns a quarter of the draws pass, each counting 4 events and
  // 1000 ns, so the average stays 1 event and 250 ns.
  if (draw % static_cast<std::uint64_t>(rate) >= static_cast<std::uint64_t>(ns)) return std::nullopt;
  return WaitWeight{static_cast<double>(rate) / static_cast<double>(ns), rate};
}

std::optional<WaitWeight> SampleContention(std::int64_t ns, std::int64_t fraction, std::uint64_t draw) {
  if (fraction <= 0 || draw % static_cast<std::uint64_t>(fraction) != 0) return std::nullopt;
  return WaitWeight{static_cast<double>(fraction), fraction * std::max<std::int64_t>(ns, 1)};
}

namespace detail {

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Staying out of line makes the return address point into the code that waited.
void Waited(std::int64_t start) { Record(start, false, __builtin_return_address(0)); }

}  // namespace detail

void Mutex::LockSlow() {
  if (!detail::Profiling()) return mu_.lock();
  const std::int64_t start = detail::NowNs();
  mu_.lock();
  // This runs with the mutex already held, so the sink must not lock it.
  Record(start, true, __builtin_return_address(0));
}

void SharedMutex::LockSlow() {
  if (!detail::Profiling()) return mu_.lock();
  const std::int64_t start = detail::NowNs();
  mu_.lock();
  Record(start, true, __builtin_return_address(0));
}

void SharedMutex::LockSharedSlow() {
  if (!detail::Profiling()) return mu_.lock_shared();
  const std::int64_t start = detail::NowNs();
  mu_.lock_shared();
  Record(start, true, __builtin_return_address(0));
}

}  // namespace core
