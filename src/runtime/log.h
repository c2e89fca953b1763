// Structured JSON logging: one object per line on standard error, keys sorted.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/duration.h"

namespace core {
class Context;
class Error;
}  // namespace core

namespace backend {

enum class Level : int32_t { NoLevel = 0, Trace = 1, Debug = 2, Info = 3, Warn = 4, Error = 5 };

// A JSON text that is written into the line as it stands.
struct RawJSON {
  std::string text;
};

// One entry of an attribute list: a key or a value.
class LogValue {
 public:
  using Storage = std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, RawJSON>;

  LogValue() : v_(nullptr) {}
  LogValue(std::nullptr_t) : v_(nullptr) {}
  LogValue(bool b) : v_(b) {}
  LogValue(int v) : v_(int64_t{v}) {}
  LogValue(long v) : v_(int64_t{v}) {}
  LogValue(long long v) : v_(int64_t{v}) {}
  LogValue(unsigned v) : v_(uint64_t{v}) {}
  LogValue(unsigned long v) : v_(uint64_t{v}) {}
  LogValue(unsigned long long v) : v_(uint64_t{v}) {}
  LogValue(double v) : v_(v) {}
  LogValue(const char* s) : v_(std::string(s)) {}
  LogValue(std::string s) : v_(std::move(s)) {}
  LogValue(std::string_view s) : v_(std::string(s)) {}
  LogValue(RawJSON j) : v_(std::move(j)) {}
  // An error is written as its message text.
  LogValue(const core::Error& e);
  // A list of texts is written as a JSON array.
  LogValue(const std::vector<std::string>& list);

  const Storage& storage() const { return v_; }
  // The text of a key; a non-text key is written in its JSON form.
  std::string KeyText() const;

 private:
  Storage v_;
};

// Alternating keys and values.
using Attrs = std::vector<LogValue>;

// Where finished lines go; the default writes to standard error under a lock.
using LogSink = std::function<void(std::string_view line)>;

class Logger {
 public:
  Logger() = default;  // switched off: writes nothing, Level() is NoLevel

  void Trace(std::string_view msg, const Attrs& attrs = {}) const { Log(Level::Trace, msg, attrs); }
  void Debug(std::string_view msg, const Attrs& attrs = {}) const { Log(Level::Debug, msg, attrs); }
  void Info(std::string_view msg, const Attrs& attrs = {}) const { Log(Level::Info, msg, attrs); }
  void Warn(std::string_view msg, const Attrs& attrs = {}) const { Log(Level::Warn, msg, attrs); }
  void Error(std::string_view msg, const Attrs& attrs = {}) const { Log(Level::Error, msg, attrs); }
  void Log(Level level, std::string_view msg, const Attrs& attrs) const;

  // A logger whose every line also carries these pairs.
  Logger With(const Attrs& attrs) const;
  // With() of the context's contextual attributes.
  Logger FromContext(const core::Context& ctx) const;
  Level level() const;

  struct State;

 private:
  explicit Logger(std::shared_ptr<const State> s) : state_(std::move(s)) {}
  friend Logger NewLogger(Level, LogSink);
  std::shared_ptr<const State> state_;
};

// A new logger at debug level on standard error.
Logger NewLogger();
// A new logger at the given level; the sink defaults to standard error.
Logger NewLogger(Level level, LogSink sink = {});

// The process-wide logger of the runtime.
const Logger& DefaultLogger();
// Replaces the process-wide logger (start-up and tests only).
void SetDefaultLogger(Logger logger);

// Formats one line (without the newline); exposed for tests.
std::string FormatLogLine(Level level, std::string_view msg, const Attrs& attrs,
                          std::chrono::system_clock::time_point when);

// Contextual attributes carried by a call's context.
core::Context WithContextualAttributes(const core::Context& ctx, const Attrs& attrs);
Attrs ContextualAttributesFromContext(const core::Context& ctx);

// A duration as text with unit suffixes: "1.5ms", "2m3.5s", "0s".
using core::FormatDuration;

// A line of the plain standard logger: local date and time, a blank, the text.
void PlainLog(std::string_view text);

}  // namespace backend
