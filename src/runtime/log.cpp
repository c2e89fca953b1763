/*
 * Turns log calls into single JSON lines and hands them to a sink or to standard error.
 * Logger::Log puts the logger's stored pairs ahead of the call's own, and FormatLogLine builds the
 * object, where the later of two equal keys wins. A Logger shares a constant State, so With()
 * works on a copy and leaves existing loggers as they were. Contextual attributes travel as a list
 * inside a core::Context and reach a logger through FromContext.
 */
#include "runtime/log.h"

#include <unistd.h>

#include <cmath>
#include <ctime>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/error.h"
#include "core/plainlog.h"
#include "core/sync.h"
#include "core/text.h"

namespace backend {
namespace {

using json = nlohmann::json;

constexpr const char* kAttrsKey = "backend.logAttrs";
constexpr const char* kExtraKey = "EXTRA_VALUE_AT_END";

const char* LevelText(Level l) {
  switch (l) {
    case Level::Trace: return "trace";
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
    default: return "";
  }
}

// Converts a value; false when it has no JSON form.
bool ToJSON(const LogValue& v, json& out) {
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out = nullptr;
        } else if constexpr (std::is_same_v<T, double>) {
          // nlohmann would write NaN or infinity as null, so these count as having no JSON form
          // instead.
          if (!std::isfinite(x)) return false;
          out = x;
        } else if constexpr (std::is_same_v<T, RawJSON>) {
          // With exceptions off, bad text comes back as a discarded value. Good text is written
          // again from the parsed value, so its spacing and key order can change.
          out = json::parse(x.text, nullptr, false);
          if (out.is_discarded()) return false;
        } else {
          out = x;
        }
        return true;
      },
      v.storage());
}

// Adds alternating key/value entries; a lone trailing value goes under EXTRA_VALUE_AT_END.
void AddPairs(std::vector<std::pair<std::string, LogValue>>& out, const Attrs& attrs) {
  // The entries "a", 1, "b" give a=1 and then EXTRA_VALUE_AT_END="b". Testing i + 1 keeps an empty
  // list from underflowing size().
  size_t i = 0;
  for (; i + 1 < attrs.size(); i += 2) out.emplace_back(attrs[i].KeyText(), attrs[i + 1]);
  if (i < attrs.size()) out.emplace_back(kExtraKey, attrs[i]);
}

std::string Timestamp(std::chrono::system_clock::time_point when) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(when);
  // The cast rounds toward zero, which before 1970 lands after the moment itself. For -0.25 s it
  // gives 0; stepping back to -1 leaves 750000 microseconds instead of a negative fraction.
  if (secs > when) secs -= std::chrono::seconds(1);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string zone = "Z";
  // An offset of -12600 seconds becomes "-03:30"; the sign is taken off first so that the division
  // and remainder work on a positive number.
  if (tm.tm_gmtoff != 0) {
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    off = std::labs(off);
    zone = fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return fmt::format("{}.{:06}{}", buf, micros, zone);
}

// The whole line, newline included, goes out under one lock so that lines from several threads do
// not mix. write() may take only part of it, hence the loop; a failure drops the rest.
void WriteStderr(std::string_view line) {
  static core::Mutex mu;
  std::string buf(line);
  buf += '\n';
  std::lock_guard lock(mu);
  const char* p = buf.data();
  size_t left = buf.size();
  while (left > 0) {
    ssize_t n = ::write(2, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

LogValue::LogValue(const core::Error& e) : v_(e.message()) {}
LogValue::LogValue(const std::vector<std::string>& list) : v_(RawJSON{json(list).dump()}) {}

std::string LogValue::KeyText() const {
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  json j;
  if (!ToJSON(*this, j)) return "";
  return j.dump();
}

struct Logger::State {
  Level level = Level::Debug;
  LogSink sink;
  std::vector<std::pair<std::string, LogValue>> pairs;  // sorted, unique keys
};

std::string FormatLogLine(Level level, std::string_view msg, const Attrs& attrs,
                          std::chrono::system_clock::time_point when) {
  std::vector<std::pair<std::string, LogValue>> pairs;
  AddPairs(pairs, attrs);
  std::map<std::string, json> obj;
  bool ok = true;
  for (auto& [k, v] : pairs) {
    json j;
    // One value without a JSON form drops all the attributes, even those already converted, and
    // @warn takes their place.
    if (!ToJSON(v, j)) {
      ok = false;
      break;
    }
    obj[k] = std::move(j);
  }
  json out = json::object();
  if (ok) {
    for (auto& [k, v] : obj) out[k] = std::move(v);
  } else {
    out["@warn"] = "logging contained values that don't serialize to json";
  }
  // Set after the attributes, so that an attribute named @level, @message or @timestamp cannot
  // replace the line's own.
  out["@level"] = LevelText(level);
  out["@message"] = std::string(msg);
  out["@timestamp"] = Timestamp(when);
  // nlohmann's object keeps keys in byte order.
  return core::EscapeJSONHTML(out.dump(-1, ' ', false, json::error_handler_t::replace));
}

void Logger::Log(Level level, std::string_view msg, const Attrs& attrs) const {
  if (!state_ || state_->level == Level::NoLevel || level < state_->level) return;
  Attrs all;
  all.reserve(state_->pairs.size() * 2 + attrs.size());
  // Stored entries come first so that the call's value wins for a repeated key. They are whole
  // pairs, so a lone trailing value in attrs still ends up last.
  for (auto& [k, v] : state_->pairs) {
    all.emplace_back(k);
    all.push_back(v);
  }
  all.insert(all.end(), attrs.begin(), attrs.end());
  std::string line = FormatLogLine(level, msg, all, std::chrono::system_clock::now());
  if (state_->sink)
    state_->sink(line);
  else
    WriteStderr(line);
}

Logger Logger::With(const Attrs& attrs) const {
  if (!state_) return *this;
  auto s = std::make_shared<State>(*state_);
  std::vector<std::pair<std::string, LogValue>> added;
  AddPairs(added, attrs);
  // Replacing the value of a known key keeps the keys unique, even when attrs itself repeats one.
  for (auto& p : added) {
    auto it = std::find_if(s->pairs.begin(), s->pairs.end(), [&](auto& q) { return q.first == p.first; });
    if (it != s->pairs.end())
      it->second = p.second;
    else
      s->pairs.push_back(p);
  }
  std::sort(s->pairs.begin(), s->pairs.end(), [](auto& a, auto& b) { return a.first < b.first; });
  return Logger(std::move(s));
}

Logger Logger::FromContext(const core::Context& ctx) const {
  Attrs attrs = ContextualAttributesFromContext(ctx);
  if (attrs.empty()) return *this;
  return With(attrs);
}

Level Logger::level() const { return state_ ? state_->level : Level::NoLevel; }

Logger NewLogger() { return NewLogger(Level::Debug); }

Logger NewLogger(Level level, LogSink sink) {
  auto s = std::make_shared<Logger::State>();
  s->level = level;
  s->sink = std::move(sink);
  return Logger(std::move(s));
}

namespace {
core::Mutex& DefaultMu() {
  static core::Mutex mu;
  return mu;
}
Logger& DefaultSlot() {
  static Logger l = NewLogger();
  return l;
}
}  // namespace

const Logger& DefaultLogger() {
  std::lock_guard lock(DefaultMu());
  return DefaultSlot();
}

void SetDefaultLogger(Logger logger) {
  std::lock_guard lock(DefaultMu());
  DefaultSlot() = std::move(logger);
}

core::Context WithContextualAttributes(const core::Context& ctx, const Attrs& attrs) {
  Attrs list = ContextualAttributesFromContext(ctx);
  list.insert(list.end(), attrs.begin(), attrs.end());
  return ctx.WithValue(kAttrsKey, std::move(list));
}

Attrs ContextualAttributesFromContext(const core::Context& ctx) {
  if (auto* a = ctx.ValueAs<Attrs>(kAttrsKey)) return *a;
  return {};
}

// Shares the lock in WriteStderr with the JSON lines, so the two kinds do not mix within a line.
void PlainLog(std::string_view text) { WriteStderr(core::PlainLogLine(text)); }

}  // namespace backend
