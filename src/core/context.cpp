/*
 * Implements contexts as a tree of shared states. A child owns its parent, while the parent
 * reaches the child only through a stop callback. Ending a state records the reason and then
 * requests a stop, which runs the children's callbacks and passes the reason down. Deadlines are
 * ended by a single background thread, and values are looked up from the child towards the root.
 */
#include "core/context.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/sync.h"

namespace core {

const Sentinel kCanceled{"context canceled"};
const Sentinel kDeadlineExceeded{"context deadline exceeded"};

// Only reason changes once a context has been handed out, and mu guards it. The deadline, key and
// value are set beforehand and are then read without the lock.
struct Context::State {
  std::shared_ptr<State> parent;
  std::stop_source source;
  std::optional<std::stop_callback<std::function<void()>>> link;
  std::optional<Clock::time_point> deadline;
  Mutex mu;
  const Sentinel* reason = nullptr;
  bool has_value = false;
  std::string key;
  std::any value;
  bool cancellable = true;

  // The first reason wins, so a cancel after a deadline changes nothing. The stop is requested
  // outside the lock because it runs the children's callbacks on this thread, and those lock this
  // same mu to read the reason.
  void End(const Sentinel* why) {
    {
      std::lock_guard lock(mu);
      if (reason) return;
      reason = why;
    }
    source.request_stop();
  }
};

namespace {

// One timer thread ends contexts whose deadline passed.
class DeadlineTimer {
 public:
  // The object is never destroyed, so the detached thread can still use its mutex and map while
  // the process shuts down.
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // lives for the process
    return *timer;
  }
  void Add(Context::Clock::time_point when, std::weak_ptr<Context::State> s) {
    std::lock_guard lock(mu_);
    pending_.emplace(when, std::move(s));
    // Wakes the thread because the new deadline may be earlier than the one it is waiting for.
    cv_.notify_one();
  }

 private:
  DeadlineTimer() {
    thread_ = std::thread([this] { Run(); });
    thread_.detach();
  }
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (pending_.empty()) {
        cv_.wait(lock);
        continue;
      }
      // The map is sorted by time, so the first entry is due next. After each wait the loop looks
      // again, since the wake may be spurious or a new first entry may have arrived.
      auto it = pending_.begin();
      if (Context::Clock::now() < it->first) {
        cv_.wait_until(lock, it->first);
        continue;
      }
      auto s = it->second.lock();
      pending_.erase(it);
      if (s) {
        // End can run callbacks that create a context with a deadline, and Add needs mu_. The
        // entry is already erased, so no iterator is held across the unlock.
        lock.unlock();
        s->End(&kDeadlineExceeded);
        lock.lock();
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context::State>> pending_;
  std::thread thread_;
};

std::shared_ptr<Context::State> MakeChild(const std::shared_ptr<Context::State>& parent) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent;
  if (parent) {
    s->deadline = parent->deadline;
    std::weak_ptr<Context::State> weak = s;
    auto parent_state = parent;
    // If the parent has already ended, the callback runs at once inside emplace and the child
    // starts out ended. The child is captured weakly because it owns this callback: a strong
    // pointer would form a cycle and never free it.
    s->link.emplace(parent->source.get_token(), std::function<void()>([weak, parent_state] {
                      if (auto child = weak.lock()) {
                        const Sentinel* why;
                        {
                          std::lock_guard lock(parent_state->mu);
                          why = parent_state->reason ? parent_state->reason : &kCanceled;
                        }
                        child->End(why);
                      }
                    }));
  }
  return s;
}

}  // namespace

Context Context::Background() {
  static std::shared_ptr<State> background = [] {
    auto s = std::make_shared<State>();
    // This one state is the root shared by all callers, so Cancel must not end it and everything
    // derived from it.
    s->cancellable = false;
    return s;
  }();
  return Context(background);
}

Context Context::WithCancel() const { return Context(MakeChild(state_)); }

Context Context::WithDeadline(Clock::time_point deadline) const {
  auto s = MakeChild(state_);
  // The earlier deadline is the one reported: under a parent with 5 seconds left, asking for 10
  // still shows 5, and the parent's end arrives first.
  if (!s->deadline || deadline < *s->deadline) s->deadline = deadline;
  if (Clock::now() >= deadline) {
    s->End(&kDeadlineExceeded);
  } else {
    DeadlineTimer::Get().Add(deadline, s);
  }
  return Context(s);
}

Context Context::WithValue(std::string key, std::any value) const {
  auto s = MakeChild(state_);
  s->has_value = true;
  s->key = std::move(key);
  s->value = std::move(value);
  return Context(s);
}

void Context::Cancel() const {
  if (state_ && state_->cancellable) state_->End(&kCanceled);
}

bool Context::Done() const { return state_ && state_->source.stop_requested(); }

std::optional<Error> Context::Err() const {
  if (!Done()) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return Error(state_->reason ? *state_->reason : kCanceled);
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  return state_ ? state_->deadline : std::nullopt;
}

std::stop_token Context::StopToken() const { return state_ ? state_->source.get_token() : std::stop_token(); }

const std::any* Context::Value(const std::string& key) const {
  // The nearest state wins, so a child can shadow its parent's key. The returned pointer is valid
  // only while that state lives.
  for (State* s = state_.get(); s; s = s->parent.get())
    if (s->has_value && s->key == key) return &s->value;
  return nullptr;
}

bool Context::SleepFor(Clock::duration d) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  std::stop_token token = StopToken();
  BlockTimer sleeping;
  // The predicate is never true, so only the elapsed time or a stop request ends the wait;
  // spurious wakes go back to sleep.
  cv.wait_for(lock, token, d, [] { return false; });
  return !token.stop_requested();
}

}  // namespace core
