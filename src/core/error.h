// Error values for operations that can fail: a message chain built by wrapping,
// an optional sentinel identity, the non-critical marker and, for API answers,
// the HTTP status and payload.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace core {

// A sentinel is compared by identity: declare one as a static object and test
// with Error::Is(sentinel).
struct Sentinel {
  std::string_view text;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(const Sentinel& sentinel) : message_(sentinel.text), sentinel_(&sentinel) {}

  template <typename... Args>
  static Error Format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }

  // The whole text: the wrapping contexts, outermost first, then the cause,
  // joined by ": ".
  const std::string& message() const { return message_; }
  const char* what() const { return message_.c_str(); }

  // Puts a context in front of this error's text. The sentinels, the HTTP status and the
  // cause are kept; the non-critical marker is not: a wrapping error is not a warning
  // because it holds one.
  Error Wrap(std::string_view context) const& {
    Error e = *this;
    e.message_ = std::string(context) + ": " + message_;
    e.non_critical_ = false;
    return e;
  }
  Error Wrap(std::string_view context) && {
    message_ = std::string(context) + ": " + message_;
    non_critical_ = false;
    return std::move(*this);
  }
  template <typename... Args>
  Error Wrapf(fmt::format_string<Args...> f, Args&&... args) const {
    return Wrap(fmt::format(f, std::forward<Args>(args)...));
  }

  // Replaces the text (for callers that rebuild a text), keeping what Wrap keeps.
  Error WithMessage(std::string message) const {
    Error e = *this;
    e.message_ = std::move(message);
    e.non_critical_ = false;
    return e;
  }

  bool Is(const Sentinel& sentinel) const;
  Error& SetSentinel(const Sentinel& sentinel) {
    sentinels_.push_back(&sentinel);
    return *this;
  }

  bool non_critical() const { return non_critical_; }
  Error& SetNonCritical(bool v = true) {
    non_critical_ = v;
    return *this;
  }

  // HTTP status of an API answer, 0 when the error did not come from one.
  int status() const { return status_; }
  const std::string& payload() const { return payload_; }
  Error& SetHTTP(int status, std::string payload = {}) {
    status_ = status;
    payload_ = std::move(payload);
    return *this;
  }

  // A cause kept reachable for callers that test for it.
  const std::shared_ptr<const Error>& cause() const { return cause_; }
  Error& SetCause(Error cause) {
    cause_ = std::make_shared<const Error>(std::move(cause));
    return *this;
  }

 private:
  std::string message_;
  const Sentinel* sentinel_ = nullptr;
  std::vector<const Sentinel*> sentinels_;
  bool non_critical_ = false;
  int status_ = 0;
  std::string payload_;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

inline Status Ok() { return {}; }

// Joins several errors into one, one text per line (as a multi-error prints).
Error Join(const std::vector<Error>& errors, std::string_view sep = "\n");

}  // namespace core
