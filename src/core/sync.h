// Locks and waits that the block and mutex profiles see. While both profiles are
// off, a lock costs what a plain one does and a timed wait one relaxed load more.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace core {

// 0 turns a profile off. Block: 1 records every wait, n > 1 about one per n
// nanoseconds spent waiting. Mutex: n records about one contention in n.
void SetBlockProfileRate(std::int64_t rate);
void SetMutexProfileFraction(std::int64_t fraction);

enum class WaitProfile { kBlock, kMutex };
// Receives the sampled events: the stack (innermost first) starts in the code
// that waited; count and ns carry the event's weight.
using WaitSink = void (*)(WaitProfile which, const std::uintptr_t* stack, int depth, double count, std::int64_t ns);
void SetWaitSink(WaitSink sink);

// What one event of ns nanoseconds adds to a profile, given a uniform random
// draw: nothing when it is not sampled.
struct WaitWeight {
  double count = 0;
  std::int64_t ns = 0;
};
// Waits of at least rate ns count once; shorter ones are taken with
// probability ns / rate and weighted up to rate.
std::optional<WaitWeight> SampleBlock(std::int64_t ns, std::int64_t rate, std::uint64_t draw);
// One contention in fraction, weighted by fraction.
std::optional<WaitWeight> SampleContention(std::int64_t ns, std::int64_t fraction, std::uint64_t draw);

namespace detail {
extern std::atomic<bool> g_profiling;  // some rate is set and a sink installed
std::int64_t NowNs();
// Records a wait that began at start; its caller's stack is the event's.
[[gnu::noinline]] void Waited(std::int64_t start);
inline bool Profiling() { return g_profiling.load(std::memory_order_relaxed); }
}  // namespace detail

// Times the scope it lives in as one wait of the block profile.
class BlockTimer {
 public:
  [[gnu::always_inline]] BlockTimer() : start_(detail::Profiling() ? detail::NowNs() : 0) {}
  [[gnu::always_inline]] ~BlockTimer() {
    if (start_) detail::Waited(start_);
  }
  BlockTimer(const BlockTimer&) = delete;
  BlockTimer& operator=(const BlockTimer&) = delete;

 private:
  std::int64_t start_;
};

// A mutex whose contended locks are mutex and block events.
class Mutex {
 public:
  [[gnu::always_inline]] void lock() {
    if (!mu_.try_lock()) LockSlow();
  }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }
  std::mutex& native() { return mu_; }

 private:
  [[gnu::noinline]] void LockSlow();
  std::mutex mu_;
};

// A reader/writer mutex whose contended locks are mutex and block events.
class SharedMutex {
 public:
  [[gnu::always_inline]] void lock() {
    if (!mu_.try_lock()) LockSlow();
  }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }
  [[gnu::always_inline]] void lock_shared() {
    if (!mu_.try_lock_shared()) LockSharedSlow();
  }
  bool try_lock_shared() { return mu_.try_lock_shared(); }
  void unlock_shared() { mu_.unlock_shared(); }

 private:
  [[gnu::noinline]] void LockSlow();
  [[gnu::noinline]] void LockSharedSlow();
  std::shared_mutex mu_;
};

// A condition variable over a Mutex; the time spent waiting is a block event.
class CondVar {
 public:
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  template <class Pred>
  [[gnu::always_inline]] void wait(std::unique_lock<Mutex>& lock, Pred pred) {
    if (pred()) return;
    BlockTimer timer;
    Native native(lock);
    cv_.wait(native.lock, std::move(pred));
  }
  [[gnu::always_inline]] void wait(std::unique_lock<Mutex>& lock) {
    BlockTimer timer;
    Native native(lock);
    cv_.wait(native.lock);
  }
  template <class Clock, class Duration>
  [[gnu::always_inline]] std::cv_status wait_until(std::unique_lock<Mutex>& lock,
                                                   const std::chrono::time_point<Clock, Duration>& at) {
    BlockTimer timer;
    Native native(lock);
    return cv_.wait_until(native.lock, at);
  }
  template <class Rep, class Period>
  [[gnu::always_inline]] std::cv_status wait_for(std::unique_lock<Mutex>& lock,
                                                 const std::chrono::duration<Rep, Period>& d) {
    BlockTimer timer;
    Native native(lock);
    return cv_.wait_for(native.lock, d);
  }
  template <class Rep, class Period, class Pred>
  [[gnu::always_inline]] bool wait_for(std::unique_lock<Mutex>& lock, const std::chrono::duration<Rep, Period>& d,
                                       Pred pred) {
    if (pred()) return true;
    BlockTimer timer;
    Native native(lock);
    return cv_.wait_for(native.lock, d, std::move(pred));
  }

 private:
  // The held Mutex seen as the std::mutex it wraps, for the length of one wait.
  struct Native {
    explicit Native(std::unique_lock<Mutex>& held) : lock(held.mutex()->native(), std::adopt_lock) {}
    ~Native() { lock.release(); }
    std::unique_lock<std::mutex> lock;
  };
  std::condition_variable cv_;
};

}  // namespace core
