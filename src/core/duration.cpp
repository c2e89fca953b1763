/*
 * Converts between text and signed 64-bit counts of nanoseconds. The strict parser adds up terms
 * of a number and a unit in unsigned arithmetic and applies the sign last. The lenient parser
 * tries the strict one first and reads unit words by regular expression only when that fails. The
 * formatter works on the magnitude and puts the sign in front at the end, using units that the
 * strict parser knows.
 */
#include "core/duration.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <regex>

#include <fmt/format.h>

namespace core {

namespace {
// A text as the duration messages quote it.
std::string Quoted(std::string_view s) { return fmt::format("{:?}", s); }
}  // namespace

namespace {

// Nanoseconds of the standard unit words.
std::optional<uint64_t> UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  // The micro sign U+00B5 and the Greek letter mu U+03BC look alike but differ in their bytes, so
  // both are accepted.
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000ULL;
  if (u == "m") return 60ULL * 1000000000ULL;
  if (u == "h") return 3600ULL * 1000000000ULL;
  return std::nullopt;
}

}  // namespace

core::Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  // Quotes orig and not s, which has lost its front part by the time most errors are found.
  auto invalid = [&]() { return core::Failf("time: invalid duration {}", Quoted(orig)); };
  uint64_t total = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit. The sign is already gone, so "-0" and "+0" pass
  // too.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  // 2^63 is one more than the largest int64_t and the magnitude of the smallest. Sums may reach it
  // here; the sign decides at the end whether it fits.
  const uint64_t limit = static_cast<uint64_t>(1) << 63;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Tested before multiplying, because v * 10 could wrap round and look small again. The flag
      // stays set while the remaining digits are consumed.
      if (v > (limit - 1) / 10) overflow = true;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > limit) overflow = true;
      ++i;
    }
    if (overflow) return invalid();
    // Digits are needed on at least one side of the point: "5.s" and ".5s" pass, ".s" does not.
    bool pre = i != 0;
    s.remove_prefix(i);
    // Fraction.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool over = false;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
        // Digits that no longer fit are skipped, not refused. f and scale stop growing together,
        // so their quotient stays right and only precision beyond some 18 digits is lost.
        if (!over) {
          if (f > (limit - 1) / 10) {
            over = true;
          } else {
            f = f * 10 + static_cast<uint64_t>(s[j] - '0');
            scale *= 10;
          }
        }
        ++j;
      }
      post = j != 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();
    // Unit.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !(s[k] >= '0' && s[k] <= '9')) ++k;
    if (k == 0) return core::Failf("time: missing unit in duration {}", Quoted(orig));
    // The unit runs up to the next digit or point, blanks included: in "1h 30m" it is "h ", which
    // is refused as unknown.
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    auto unit = UnitNanos(u);
    if (!unit) return core::Failf("time: unknown unit {} in duration {}", Quoted(u), Quoted(orig));
    if (v > (limit - 1) / *unit) return invalid();
    v *= *unit;
    if (f > 0) {
      // For "1.5h", v is already 3600000000000, f is 5 and scale is 10, which adds 1800000000000.
      // The cast drops parts of a nanosecond, so "1.5ns" gives 1.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(*unit) / scale));
      if (v > limit) return invalid();
    }
    total += v;
    if (total > limit) return invalid();
  }
  // 2^63 has no positive int64_t form to negate, so the smallest value is returned directly.
  if (neg) return std::chrono::nanoseconds(total == limit ? std::numeric_limits<int64_t>::min()
                                                          : -static_cast<int64_t>(total));
  if (total > limit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

core::Result<std::chrono::nanoseconds> ParseDurationWithDays(std::string_view s) {
  // The strict error is dropped: a text that fits neither form is reported in the lenient wording.
  // Signs and fractions are understood only in the strict form.
  if (auto std_form = ParseDuration(s)) return std_form;
  // Terms of an integer, optional blanks and a unit word; longer words first.
  static const std::regex term(
      R"(^\s*(\d+)\s*(nanoseconds|nanosecond|ns|microseconds|microsecond|us|µs|milliseconds|millisecond|ms|)"
      R"(seconds|second|secs|sec|s|minutes|minute|mins|min|m|hours|hour|h|days|day|d|weeks|week|w))",
      std::regex::icase);
  // A day is a fixed 24 hours and a week seven such days, with no regard to the calendar. The keys
  // are in lower case, which is why the matched word is lowered before the lookup.
  static const std::map<std::string, int64_t> units = {
      {"ns", 1},
      {"nanosecond", 1},
      {"nanoseconds", 1},
      {"us", 1000},
      {"\xC2\xB5s", 1000},
      {"microsecond", 1000},
      {"microseconds", 1000},
      {"ms", 1000000},
      {"millisecond", 1000000},
      {"milliseconds", 1000000},
      {"s", 1000000000},
      {"sec", 1000000000},
      {"secs", 1000000000},
      {"second", 1000000000},
      {"seconds", 1000000000},
      {"m", 60000000000},
      {"min", 60000000000},
      {"mins", 60000000000},
      {"minute", 60000000000},
      {"minutes", 60000000000},
      {"h", 3600000000000},
      {"hour", 3600000000000},
      {"hours", 3600000000000},
      {"d", 86400000000000},
      {"day", 86400000000000},
      {"days", 86400000000000},
      {"w", 604800000000000},
      {"week", 604800000000000},
      {"weeks", 604800000000000},
  };
  std::string text(s);
  std::string rest = text;
  int64_t total = 0;
  bool any = false;
  std::smatch m;
  while (std::regex_search(rest, m, term)) {
    std::string word = m[2].str();
    std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
    auto it = units.find(word);
    int64_t unit = it == units.end() ? 0 : it->second;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise be taken for this number's.
    errno = 0;
    long long n = std::strtoll(m[1].str().c_str(), nullptr, 10);
    // The test for a zero unit must stand before the division. Dividing the room left by the unit
    // finds an overflow without causing one.
    if (errno == ERANGE || unit == 0 || n > (std::numeric_limits<int64_t>::max() - total) / unit)
      return core::Failf("unable to parse {} as duration", text);
    total += n * unit;
    any = true;
    // m holds iterators into rest, so the suffix is copied out first, and m must not be read again
    // before the next search.
    rest = m.suffix().str();
  }
  // What the terms did not consume must be blank. "1 month" matches as "1 m" and is refused here
  // for the "onth" left over.
  bool only_blanks = std::all_of(rest.begin(), rest.end(), [](unsigned char c) { return std::isspace(c); });
  if (!any || !only_blanks) return core::Failf("unable to parse {} as duration", text);
  return std::chrono::nanoseconds(total);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating the smallest int64_t would overflow. Adding one first keeps the negation in range,
  // and the one is given back in unsigned arithmetic.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  auto frac = [](uint64_t v, uint64_t unit) {
    std::string s = std::to_string(v / unit);
    uint64_t rest = v % unit;
    if (rest != 0) {
      // Adding unit puts a 1 in front that keeps the leading zeros. For 1050 over 1000, rest is
      // 50, "1050" is cut to "050" and trimmed to "05", giving "1.05".
      std::string digits = std::to_string(unit + rest).substr(1);
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      s += "." + digits;
    }
    return s;
  };
  std::string out;
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    out = frac(u, 1000) + "\xC2\xB5s";
  } else if (u < 1000000000) {
    out = frac(u, 1000000) + "ms";
  } else {
    uint64_t secs = u / 1000000000, rest = u % 1000000000;
    uint64_t h = secs / 3600, m = (secs % 3600) / 60, s = secs % 60;
    // The fraction stays with the seconds: 5400.5 seconds give h 1, m 30 and "0.5s", written
    // "1h30m0.5s". Once hours are present, zero minutes are written as well.
    std::string sec = frac(s * 1000000000 + rest, 1000000000) + "s";
    if (h > 0)
      out = fmt::format("{}h{}m{}", h, m, sec);
    else if (m > 0)
      out = fmt::format("{}m{}", m, sec);
    else
      out = sec;
  }
  return neg ? "-" + out : out;
}

}  // namespace core
