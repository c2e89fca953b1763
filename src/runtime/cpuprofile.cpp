/*
 * Samples the process's CPU use for a limited time and writes the result as a pprof profile. A
 * timer raises SIGPROF; the handler claims a free slot in a fixed ring and stores the interrupted
 * stack with a reference to the thread's labels. WriteCPUProfile drains full slots into a map that
 * counts equal stacks, then feeds the map to the builder. g_busy admits one profile at a time,
 * which also keeps Drain to a single caller.
 */
#include "runtime/cpuprofile.h"

#include <signal.h>
#include <sys/time.h>
#include <ucontext.h>
#include <unwind.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/profilelabels.h"

namespace backend::profiling {
namespace {

// A thread's labels, shared with the samples taken while they were in force;
// never changed once made.
struct LabelSet {
  std::atomic<int> refs{1};
  Labels labels;
};

void Release(LabelSet* s) {
  if (s && s->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete s;
}

// Read by the profiling signal on its own thread: a lock-free pointer in static TLS.
constinit thread_local std::atomic<LabelSet*> t_labels __attribute__((tls_model("initial-exec"))){nullptr};

// Gives the thread's labels back when the thread ends.
struct LabelsOwner {
  bool armed = false;
  ~LabelsOwner() { Release(t_labels.exchange(nullptr)); }
};
thread_local LabelsOwner t_owner;

// ---- the signal side: one preallocated slot per sample, drained by the request.

struct Slot {
  std::atomic<int> state{0};  // 0 free, 1 being written, 2 full
  int depth = 0;
  LabelSet* labels = nullptr;
  uintptr_t pcs[kMaxCPUStack];
};
constexpr size_t kSlots = 2048;

Slot* g_slots = nullptr;  // made before the timer first runs, never freed
std::atomic<bool> g_sampling{false};
std::atomic<uint64_t> g_next{0};

uintptr_t SignalPC(void* uc) {
#if defined(__x86_64__)
  return static_cast<uintptr_t>(static_cast<ucontext_t*>(uc)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(static_cast<ucontext_t*>(uc)->uc_mcontext.pc);
#else
  return 0;
#endif
}

struct Walk {
  uintptr_t signal_pc;
  bool found;
  int n;
  uintptr_t* pcs;
};

// Records return addresses; the interrupted instruction's address becomes one past it.
_Unwind_Reason_Code Step(_Unwind_Context* ctx, void* arg) {
  auto* w = static_cast<Walk*>(arg);
  int before = 0;
  auto ip = static_cast<uintptr_t>(_Unwind_GetIPInfo(ctx, &before));
  if (!ip) return _URC_END_OF_STACK;
  if (!w->found) {  // the signal handler's own frames
    // before is nonzero when ip is the interrupted instruction itself rather than a return
    // address. Frames are skipped until such a one matches the signal's PC, so the stack starts at
    // the interrupted code: 0x1000 is stored as 0x1001, return addresses unchanged.
    if (!before || ip != w->signal_pc) return _URC_NO_REASON;
    w->found = true;
  }
  w->pcs[w->n++] = before ? ip + 1 : ip;
  return w->n < kMaxCPUStack ? _URC_NO_REASON : _URC_END_OF_STACK;
}

// Async-signal-safe: atomics, the unwinder (warmed up before the timer runs) and the slot.
void OnProfSignal(int, siginfo_t*, void* uc) {
  int saved = errno;
  if (g_sampling.load(std::memory_order_acquire)) {
    Slot& s = g_slots[g_next.fetch_add(1, std::memory_order_relaxed) % kSlots];
    int free = 0;
    // A slot not yet drained fails the exchange and the sample is dropped, as a signal handler
    // must not wait.
    if (s.state.compare_exchange_strong(free, 1, std::memory_order_acquire)) {
      Walk w{SignalPC(uc), false, 0, s.pcs};
      if (!w.signal_pc) w.found = true;
      _Unwind_Backtrace(Step, &w);
      // The walk never met the interrupted frame; its address alone is still kept.
      if (w.n == 0 && w.signal_pc) s.pcs[w.n++] = w.signal_pc + 1;
      s.depth = w.n;
      LabelSet* l = t_labels.load(std::memory_order_relaxed);
      // Runs on the owning thread, so SetThreadLabels can't release the set between the load and
      // this increment.
      if (l) l->refs.fetch_add(1, std::memory_order_relaxed);
      s.labels = l;
      // Publishes the slot's fields to Drain, whose acquire load of 2 pairs with this store.
      s.state.store(2, std::memory_order_release);
    }
  }
  errno = saved;
}

_Unwind_Reason_Code Ignore(_Unwind_Context*, void*) { return _URC_NO_REASON; }

// The slots and the unwinder must be ready before sigaction, since the handler uses both. The
// handler stays installed after a profile, because a late SIGPROF under the default action would
// end the process.
void Install() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_slots = new Slot[kSlots];
    _Unwind_Backtrace(Ignore, nullptr);  // loads and initialises the unwinder outside the signal
    struct sigaction sa {};
    sa.sa_sigaction = OnProfSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPROF, &sa, nullptr);
  });
}

void SetTimer(int hz) {
  itimerval tv{};
  // 100 Hz gives 10000 microseconds of process CPU time; 0 leaves the timer zeroed, which disarms
  // it.
  if (hz > 0) tv.it_interval.tv_usec = tv.it_value.tv_usec = 1000000 / hz;
  setitimer(ITIMER_PROF, &tv, nullptr);
}

using Counts = std::map<std::pair<std::vector<uintptr_t>, Labels>, int64_t>;

void Drain(Counts& counts) {
  for (size_t i = 0; i < kSlots; ++i) {
    Slot& s = g_slots[i];
    if (s.state.load(std::memory_order_acquire) != 2) continue;
    std::vector<uintptr_t> stack(s.pcs, s.pcs + s.depth);
    Labels labels = s.labels ? s.labels->labels : Labels{};
    Release(std::exchange(s.labels, nullptr));
    // Freed last: a signal may claim the slot at once and overwrite what was read above.
    s.state.store(0, std::memory_order_release);
    ++counts[{std::move(stack), std::move(labels)}];
  }
}

std::atomic<bool> g_busy{false};
std::mutex g_stop_mu;
std::condition_variable g_stop_cv;
bool g_stopped = false;

}  // namespace

Labels ThreadLabels() {
  LabelSet* s = t_labels.load(std::memory_order_relaxed);
  return s ? s->labels : Labels{};
}

void SetThreadLabels(Labels labels) {
  // Touching t_owner makes this thread construct it and so run its destructor at thread exit.
  t_owner.armed = true;
  LabelSet* next = nullptr;
  if (!labels.empty()) {
    next = new LabelSet();
    next->labels = std::move(labels);
  }
  Release(t_labels.exchange(next));
}

core::Status WriteCPUProfile(const std::function<void(std::string_view)>& out, std::chrono::nanoseconds duration,
                             const std::function<bool()>& stop, std::shared_ptr<pprof::Symbolizer> sym) {
  if (g_busy.exchange(true)) return core::Failf("cpu profiling already in use");
  Install();
  Counts counts;
  Drain(counts);  // left by an earlier profile's last signals
  counts.clear();
  g_sampling.store(true, std::memory_order_release);
  SetTimer(kCPUHz);
  auto deadline = std::chrono::steady_clock::now() + duration;
  {
    std::unique_lock lock(g_stop_mu);
    while (!g_stopped) {
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      // Waits at most 100 ms at a time so that slots are drained and stop is polled; 250 ms takes
      // steps of about 100, 100 and 50. stop runs with g_stop_mu held and must not call
      // StopCPUProfiles.
      g_stop_cv.wait_for(lock, std::min<std::chrono::nanoseconds>(std::chrono::milliseconds(100), deadline - now));
      Drain(counts);
      if (stop && stop()) break;
    }
  }
  SetTimer(0);
  g_sampling.store(false, std::memory_order_release);
  // Signals already inside the handler finish their slot.
  for (int i = 0; i < 50; ++i) {
    bool writing = false;
    for (size_t j = 0; j < kSlots && !writing; ++j) writing = g_slots[j].state.load() == 1;
    if (!writing) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Takes full slots only; one still being written after the wait is left for the next profile's
  // opening Drain.
  Drain(counts);

  std::vector<pprof::MemMap> mem = pprof::ReadMapping();
  pprof::Builder b(out, {}, &mem, std::move(sym));
  b.ValueType(11, "cpu", "nanoseconds");
  b.pb().Int64(12, kCPUPeriod);
  b.ValueType(1, "samples", "count");
  b.ValueType(1, "cpu", "nanoseconds");
  for (const auto& [key, n] : counts) {
    std::vector<pprof::Builder::Label> labels;
    for (const auto& [k, v] : key.second) labels.push_back({k, v, 0});
    // Values follow the order of the types declared above, samples then cpu: a count of 3 gives 3
    // and 3 * kCPUPeriod.
    b.Sample({n, n * kCPUPeriod}, b.AppendLocsForStack({}, key.first), labels);
  }
  b.Build();
  g_busy.store(false);
  return core::Ok();
}

// The first pair starting with seconds= decides: "a=1&seconds=5" gives 5. Empty, non-numeric, zero
// or negative values give the default, and a number above the limit, even one too large for long
// long, gives the maximum.
std::chrono::seconds CPUProfileSeconds(std::string_view query) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (!pair.starts_with("seconds=")) continue;
    std::string v(pair.substr(8));
    char* end = nullptr;
    errno = 0;
    long long n = std::strtoll(v.c_str(), &end, 10);
    if (v.empty() || *end != 0 || n <= 0) return kDefaultCPUSeconds;
    if (errno == ERANGE || n > kMaxCPUSeconds.count()) return kMaxCPUSeconds;
    return std::chrono::seconds(n);
  }
  return kDefaultCPUSeconds;
}

void StopCPUProfiles() {
  {
    std::lock_guard lock(g_stop_mu);
    // Set under the mutex so that a waiter can't miss it between its test and its wait. It is
    // never reset, so later profiles skip the waiting loop.
    g_stopped = true;
  }
  g_stop_cv.notify_all();
}

}  // namespace backend::profiling
