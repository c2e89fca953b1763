/*
 * Builds validators as closures: a factory captures its limits and returns a function that takes a
 * value and its key and answers a ValidateResult, left empty when the value passes. Text and
 * Integer check the kind first, so the checks they wrap receive a plain string or integer, while
 * the float and URL validators read the Value themselves. Failures become one-error results
 * through Fail, and All joins what several validators report.
 */
#include "schema/validation.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <regex>

#include <nlohmann/json.hpp>

#include "schema/quote.h"

namespace schema::validation {
namespace {

ValidateResult Fail(std::string text) {
  ValidateResult r;
  r.errors.emplace_back(std::move(text));
  return r;
}

std::string QuoteList(const std::vector<std::string>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ' ';
    out += Quote(values[i]);
  }
  return out + "]";
}

// Works byte by byte; the unsigned char parameter is needed because std::tolower is undefined for
// the negative values a plain char can hold.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Text validators answer "expected type of %s to be string" for other values.
template <typename F>
SchemaValidateFunc Text(F f) {
  // f runs only on strings, so it never sees null or unknown. It is called through a const closure
  // and must not need mutable state.
  return [f = std::move(f)](const Value& v, const std::string& key) -> ValidateResult {
    if (!v.IsString()) return Fail(fmt::format("expected type of {} to be string", key));
    return f(v.AsString(), key);
  };
}

// Integer counterpart of Text; the kind decides, so a float 3.0 fails where 3 passes.
template <typename F>
SchemaValidateFunc Integer(F f) {
  return [f = std::move(f)](const Value& v, const std::string& key) -> ValidateResult {
    if (!v.IsInt()) return Fail(fmt::format("expected type of {} to be integer", key));
    return f(v.AsInt(), key);
  };
}

}  // namespace

// With ignore_case both sides are lowered, so "ABC" passes for a listed "abc". An empty list
// rejects every string.
SchemaValidateFunc StringInSlice(std::vector<std::string> valid, bool ignore_case) {
  return Text([valid = std::move(valid), ignore_case](const std::string& s, const std::string& key) {
    for (const auto& v : valid)
      if (v == s || (ignore_case && Lower(v) == Lower(s))) return ValidateResult{};
    return Fail(fmt::format("expected {} to be one of {}, got {}", key, QuoteList(valid), s));
  });
}

SchemaValidateFunc StringIsNotWhiteSpace() {
  return Text([](const std::string& s, const std::string& key) {
    // all_of is true for an empty range, so "" counts as blank just like " \t".
    bool blank = std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
    if (blank) return Fail(fmt::format("expected {} to not be an empty string or whitespace", Quote(key)));
    return ValidateResult{};
  });
}

SchemaValidateFunc StringIsNotEmpty() {
  return Text([](const std::string& s, const std::string& key) {
    if (s.empty()) return Fail(fmt::format("expected {} to not be an empty string", Quote(key)));
    return ValidateResult{};
  });
}

SchemaValidateFunc StringMatch(const std::string& pattern, std::string message) {
  // Compiled here, so a malformed pattern throws std::regex_error when the validator is built, not
  // when a value is checked. Copies of the returned function share the one regex.
  auto re = std::make_shared<const std::regex>(pattern, std::regex::ECMAScript);
  return Text([re, pattern, message = std::move(message)](const std::string& s, const std::string& key) {
    // A search accepts a match anywhere: "b+" passes "abc" unless the pattern has its own anchors.
    if (std::regex_search(s, *re)) return ValidateResult{};
    if (!message.empty()) return Fail(fmt::format("invalid value for {} ({})", key, message));
    return Fail(fmt::format("expected value of {} to match regular expression {}, got {}", key, Quote(pattern), s));
  });
}

SchemaValidateFunc StringLenBetween(int min, int max) {
  return Text([min, max](const std::string& s, const std::string& key) {
    // Counts bytes, not characters: "é" in UTF-8 counts as 2. Both bounds are inclusive.
    int n = static_cast<int>(s.size());
    if (n < min || n > max)
      return Fail(fmt::format("expected length of {} to be in the range ({} - {}), got {}", key, min, max, s));
    return ValidateResult{};
  });
}

SchemaValidateFunc StringIsJSON() {
  return Text([](const std::string& s, const std::string& key) {
    try {
      // Parsed only for the exception it may throw. Bare scalars such as 12 pass too, while empty
      // text fails.
      auto parsed = nlohmann::json::parse(s);
      (void)parsed;
    } catch (const nlohmann::json::exception& e) {
      return Fail(fmt::format("{} contains an invalid JSON: {}", Quote(key), e.what()));
    }
    return ValidateResult{};
  });
}

namespace {
bool ValidRFC3339(const std::string& s) {
  // Groups 1-6 are date and time, 7 the fraction, 8 the zone, 9-11 the offset's sign, hours and
  // minutes. The numbers read below have two or four digits, so std::stoi cannot overflow.
  static const std::regex re(
      R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(\.\d+)?(Z|([+-])(\d{2}):(\d{2}))$)");
  std::smatch m;
  if (!std::regex_match(s, m, re)) return false;
  int year = std::stoi(m[1]), month = std::stoi(m[2]), day = std::stoi(m[3]);
  int hour = std::stoi(m[4]), minute = std::stoi(m[5]), second = std::stoi(m[6]);
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Must come before the table lookup, which uses month - 1 as its index.
  if (month < 1 || month > 12) return false;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // February gains a day in leap years: 2024 and 2000 give 29, 1900 gives 28.
  int last = days[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > last || hour > 23 || minute > 59 || second > 59) return false;
  // Group 9 matches only for a numeric offset; with "Z" groups 10 and 11 are empty and std::stoi
  // would throw.
  if (m[9].matched && (std::stoi(m[10]) > 23 || std::stoi(m[11]) > 59)) return false;
  return true;
}
}  // namespace

SchemaValidateFunc IsRFC3339Time() {
  return Text([](const std::string& s, const std::string& key) {
    if (ValidRFC3339(s)) return ValidateResult{};
    return Fail(fmt::format("expected {} to be a valid RFC3339 date, got {}: parsing time {} as "
                            "\"2006-01-02T15:04:05Z07:00\": invalid date-time",
                            Quote(key), Quote(s), Quote(s)));
  });
}

SchemaValidateFunc IntAtLeast(int64_t min) {
  return Integer([min](int64_t i, const std::string& key) {
    if (i < min) return Fail(fmt::format("expected {} to be at least ({}), got {}", key, min, i));
    return ValidateResult{};
  });
}

SchemaValidateFunc IntAtMost(int64_t max) {
  return Integer([max](int64_t i, const std::string& key) {
    if (i > max) return Fail(fmt::format("expected {} to be at most ({}), got {}", key, max, i));
    return ValidateResult{};
  });
}

// Both ends are allowed; a min above max rejects every integer.
SchemaValidateFunc IntBetween(int64_t min, int64_t max) {
  return Integer([min, max](int64_t i, const std::string& key) {
    if (i < min || i > max)
      return Fail(fmt::format("expected {} to be in the range ({} - {}), got {}", key, min, max, i));
    return ValidateResult{};
  });
}

SchemaValidateFunc IntInSlice(std::vector<int64_t> valid) {
  return Integer([valid = std::move(valid)](int64_t i, const std::string& key) {
    if (std::find(valid.begin(), valid.end(), i) != valid.end()) return ValidateResult{};
    return Fail(fmt::format("expected {} to be one of [{}], got {}", key, fmt::join(valid, " "), i));
  });
}

SchemaValidateFunc FloatBetween(double min, double max) {
  return [min, max](const Value& v, const std::string& key) -> ValidateResult {
    // Integers are accepted too and widened by AsFloat, so 3 passes between 2.5 and 3.5.
    if (!v.IsNumber()) return Fail(fmt::format("expected type of {} to be float", key));
    double f = v.AsFloat();
    if (f < min || f > max)
      return Fail(fmt::format("expected {} to be in the range ({:f} - {:f}), got {:f}", key, min, max, f));
    return ValidateResult{};
  };
}

SchemaValidateFunc FloatAtLeast(double min) {
  return [min](const Value& v, const std::string& key) -> ValidateResult {
    if (!v.IsNumber()) return Fail(fmt::format("expected type of {} to be float", key));
    if (double f = v.AsFloat(); f < min)
      return Fail(fmt::format("expected {} to be at least ({:f}), got {:f}", key, min, f));
    return ValidateResult{};
  };
}

SchemaValidateFunc IsURLWithHTTPorHTTPS() {
  return [](const Value& v, const std::string& key) -> ValidateResult {
    // AsString gives "" for other kinds, so a non-string fails below as an empty url.
    const std::string& s = v.AsString();
    if (s.empty()) return Fail(fmt::format("expected {:?} url to not be empty, got {}", key, s));
    size_t colon = s.find("://");
    // Without "://" the scheme is empty and fails the next test, so colon + 3 is only computed
    // from a real position. The comparison is case-sensitive.
    std::string scheme = colon == std::string::npos ? "" : s.substr(0, colon);
    if (scheme != "http" && scheme != "https")
      return Fail(fmt::format("expected {:?} to have a url with schema of: \"http,https\", got {}", key, s));
    std::string rest = s.substr(colon + 3);
    std::string host = rest.substr(0, rest.find_first_of("/?#"));
    if (host.find('@') != std::string::npos) host = host.substr(host.rfind('@') + 1);
    if (host.empty() || host.find_first_of(" \t") != std::string::npos)
      return Fail(fmt::format("expected {:?} to have a host, got {}", key, s));
    return ValidateResult{};
  };
}

// Does not stop at the first failure, so one value can collect several errors. An empty list
// passes every value.
SchemaValidateFunc All(std::vector<SchemaValidateFunc> validators) {
  return [validators = std::move(validators)](const Value& v, const std::string& key) {
    ValidateResult out;
    for (const auto& f : validators) {
      auto r = f(v, key);
      out.warnings.insert(out.warnings.end(), r.warnings.begin(), r.warnings.end());
      out.errors.insert(out.errors.end(), r.errors.begin(), r.errors.end());
    }
    return out;
  };
}

}  // namespace schema::validation
