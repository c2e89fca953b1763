#include "client/formats.h"

#include <regex>

#include "client/record.h"

namespace client {

namespace {

// Durations as the API writes them: numbers with unit suffixes run together
// ("1h30m", "1.5s") or a number and a unit word ("3 days", "10 min").
bool IsDuration(std::string_view v) {
  static const std::regex suffixes(R"(^[-+]?(([0-9]+(\.[0-9]*)?|\.[0-9]+)(ns|us|µs|μs|ms|s|m|h))+$|^0$)");
  static const std::regex words(
      R"(^((\d+)\s*(ns|us|µs|ms|s|sec|secs|second|seconds|m|min|mins|minute|minutes|h|hr|hrs|hour|hours|d|day|days|w|wk|wks|week|weeks)\s*)+$)");
  std::string s(v);
  return std::regex_match(s, suffixes) || std::regex_match(s, words);
}

}  // namespace

std::shared_ptr<const Formats> Formats::Default() {
  static const std::shared_ptr<const Formats> formats = [] {
    auto f = std::make_shared<Formats>();
    f->Add("date-time", [](std::string_view v) {
      // Four-digit years only, as RFC 3339 has them.
      if (v.size() < 4 || !std::isdigit(static_cast<unsigned char>(v[0])) || v.size() < 5 || v[4] != '-') return false;
      return models::DateTime::Parse(v).has_value();
    });
    f->Add("duration", IsDuration);
    return f;
  }();
  return formats;
}

bool Formats::Validates(std::string_view name, std::string_view value) const {
  auto it = checks_.find(std::string(name));
  return it != checks_.end() && it->second(value);
}

}  // namespace client
