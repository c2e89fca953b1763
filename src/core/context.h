// Context passed down every call that may block: cancellation, deadline and
// the call's values. Copies share state; children end when their parent ends.
#pragma once

#include <any>
#include <functional>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "core/error.h"

namespace core {

extern const Sentinel kCanceled;          // "context canceled"
extern const Sentinel kDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends and holds no values.
  static Context Background();

  // A child that ends when Cancel() is called on it (or any copy) or when this ends.
  Context WithCancel() const;
  // A child that also ends at the deadline.
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const { return WithDeadline(Clock::now() + timeout); }
  // A child that carries one more value; it ends with this context.
  Context WithValue(std::string key, std::any value) const;

  // Ends this context and its children. No effect on a background context.
  void Cancel() const;

  bool Done() const;
  // Why the context ended, or nothing while it runs.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Fires when the context ends, deadline included.
  std::stop_token StopToken() const;

  // Looks a value up through this context and its ancestors.
  const std::any* Value(const std::string& key) const;
  template <typename T>
  const T* ValueAs(const std::string& key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // Sleeps for d or until the context ends; true when the whole wait passed.
  bool SleepFor(Clock::duration d) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace core
