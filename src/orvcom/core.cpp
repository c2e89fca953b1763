/*
 * Carries an API operation from its specification to an HTTP answer and converts the values on the
 * way. executeOperation asks the Configuration for the base URL, fills the path, lets
 * prepareRequest assemble body, URL and headers, and sends through callAPI; turning the answer
 * into values is a separate step by the decode functions, whose failures failDecoding records. The
 * detail readers report a wrong kind without its place, and AtKey adds record and key afterwards.
 * DateTime holds UTC seconds, nanoseconds and an offset in minutes, which its text forms apply
 * again.
 */
#include "orvcom/core.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <regex>

#include <fmt/format.h>

#include "core/decode_error.h"
#include "core/json.h"
#include "core/limits.h"
#include "core/text.h"
#include "runtime/log.h"

namespace orvcom {
namespace {

constexpr std::string_view kUserAgent = "orvcom/1.0.0/cpp";

// The characters that RFC 3986 leaves unescaped anywhere. Bytes from 0x80 up are not among them,
// so UTF-8 text is escaped byte by byte.
bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Form style: a blank becomes "+", so a real plus sign has to be escaped. "a b+c" gives "a+b%2Bc".
std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, or the loop would not end.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// Keeps empty pieces: "a&&b" gives three, and empty input gives one empty piece. The views point
// into `s`, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    size_t end = s.find(sep, start);
    out.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// Days from 1970-01-01 to a Gregorian date. Years are counted from March, which puts the leap day
// last. For 1970-01-01 the year becomes 1969, era 4 and year 369 of the era; day 306 of that year
// gives 584388 + 135080 - 719468 = 0.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Rounds down for negative years, which January and February of year 0 produce: -1 must fall
  // into era -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days before the month in a year that starts in March, plus the day: April has month number 1,
  // and (153 + 2) / 5 = 31, the length of March.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

// ---- date-times

core::Result<DateTime> DateTime::Parse(std::string_view t) {
  auto bad = [&] { return core::Failf("parsing time {:?} as RFC 3339", std::string(t)); };
  // Reads exactly `n` digits and fails on signs, blanks or the end of the text. At most four
  // digits are asked for, so `out` cannot overflow.
  auto num = [&](size_t at, size_t n, int& out) {
    if (at + n > t.size()) return false;
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      out = out * 10 + (t[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, s;
  // 19 characters of date and time plus at least a "Z" make 20. The length is tested first, which
  // keeps the fixed indexes below in range.
  if (t.size() < 20 || !num(0, 4, y) || t[4] != '-' || !num(5, 2, mo) || t[7] != '-' || !num(8, 2, d) ||
      (t[10] != 'T' && t[10] != 't') || !num(11, 2, h) || t[13] != ':' || !num(14, 2, mi) || t[16] != ':' ||
      !num(17, 2, s))
    return bad();
  // February is given 29 days here; the leap year test further down refuses the 29th in other
  // years, so 2000-02-29 passes and 1900-02-29 fails.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || h > 23 || mi > 59 || s > 59) return bad();
  if (mo == 2 && d == 29 && !((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return bad();
  size_t i = 19;
  int64_t nanos = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    size_t start = i;
    int digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      // Digits after the ninth are read but ignored, so the fraction is cut, not rounded.
      if (digits < 9) {
        nanos = nanos * 10 + (t[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (i == start) return bad();
    // Scales a short fraction to nanoseconds: ".25" is read as 25 and multiplied by ten seven
    // times, giving 250000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  DateTime dt;
  if (i < t.size() && (t[i] == 'Z' || t[i] == 'z') && i + 1 == t.size()) {
    dt.offset_minutes = 0;
  } else if (i + 6 == t.size() && (t[i] == '+' || t[i] == '-') && t[i + 3] == ':') {
    int oh, om;
    if (!num(i + 1, 2, oh) || !num(i + 4, 2, om) || oh > 23 || om > 59) return bad();
    // The sign covers hours and minutes together: "-05:30" gives -330, and "-00:30" gives -30.
    dt.offset_minutes = (t[i] == '-' ? -1 : 1) * (oh * 60 + om);
  } else {
    return bad();
  }
  // The fields are local time, so the offset is subtracted to reach UTC: 01:00:00+01:00 on
  // 1970-01-01 gives 3600 - 3600 = 0.
  dt.seconds = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - dt.offset_minutes * 60;
  dt.nanos = static_cast<std::int32_t>(nanos);
  return dt;
}

namespace {
struct Civil {
  int64_t y;
  unsigned m, d, h, mi, s;
  int64_t nanos;
};
// The inverse of the arithmetic in Parse: shifts the UTC seconds by the offset, then splits them
// into local calendar fields.
Civil civil(const DateTime& dt) {
  constexpr int64_t kDay = 86400;
  const int64_t local = dt.seconds + int64_t{dt.offset_minutes} * 60;
  // Rounds down, because C++ division rounds toward zero. Local second -1 gives day -1 with 86399
  // seconds left, which is 1969-12-31 23:59:59.
  const int64_t days = local / kDay - (local % kDay < 0);
  const int64_t rest = local - days * kDay;
  // Days since 1970-01-01 to the proleptic Gregorian calendar.
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days passed so far in the era, so that dividing by 365 gives the right year
  // from 0 to 399.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  // Month number 0 is March, so 0 to 9 become March to December, and 10 and 11 become January and
  // February.
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close a year that began in March, so the calendar year is one higher for
  // them.
  return {yoe + era * 400 + (m <= 2), m, d, static_cast<unsigned>(rest / 3600), static_cast<unsigned>(rest / 60 % 60),
          static_cast<unsigned>(rest % 60), dt.nanos};
}
// 330 gives "+05:30". The sign is taken from the whole offset, because -30 / 60 is 0 and would
// lose it in "-00:30".
std::string offsetText(int off) {
  if (off == 0) return "Z";
  return fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', std::abs(off) / 60, std::abs(off) % 60);
}

// The date, sep and the time of day, then the fraction without trailing zeros when not zero.
std::string dateAndTime(const Civil& c, char sep) {
  std::string out = fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", c.y, c.m, c.d, sep, c.h, c.mi, c.s);
  if (c.nanos) {
    // Padding to nine digits keeps leading zeros: 5 ns gives ".000000005". Since the value is not
    // zero, the trimming loop stops before the text is empty.
    std::string frac = fmt::format("{:09}", c.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out;
}
}  // namespace

core::Result<std::string> DateTime::Format() const {
  Civil c = civil(*this);
  // RFC 3339 has four digits for the year. The year tested is the local one, after the offset is
  // applied.
  if (c.y < 0 || c.y > 9999) return core::Failf("cannot write the date-time: year {} is outside 0 to 9999", c.y);
  return RFC3339();
}

// Does not check the year, unlike Format.
std::string DateTime::RFC3339() const { return dateAndTime(civil(*this), 'T') + offsetText(offset_minutes); }

// Gives the offset twice, as in "2024-01-02 03:04:05 +0530 +0530"; for offset zero the second one
// reads "UTC".
std::string DateTime::Text() const {
  const int off = offset_minutes;
  const std::string numeric = fmt::format("{}{:02}{:02}", off < 0 ? '-' : '+', std::abs(off) / 60, std::abs(off) % 60);
  return dateAndTime(civil(*this), ' ') + " " + numeric + " " + (off == 0 ? "UTC" : numeric);
}

// Leaves the fraction out without rounding. parameterToString uses this form for date-times.
std::string DateTime::FormatSeconds() const {
  Civil c = civil(*this);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.y, c.m, c.d, c.h, c.mi, c.s) +
         offsetText(offset_minutes);
}

// ---- field coding

namespace detail {

namespace {
// Marks an error that does not yet say which field it is about. AtKey looks for this mark.
const core::Sentinel kUnplaced{"a type error without its record"};
}  // namespace

core::Error TypeError(JSON::value_t kind, std::string_view target) {
  // Its place is left for AtKey.
  core::Error e(core::DecodeTypeText(core::JSONKindOf(JSON(kind)), target));
  // Without the mark AtKey would pass the error on with no record or key in it.
  e.SetSentinel(kUnplaced);
  return e;
}

// Success and unmarked errors go through unchanged, so a number overflow or a bad date-time keeps
// its own text. The new error carries no mark, so an outer AtKey leaves it alone and the innermost
// place is the one reported.
core::Status AtKey(core::Status st, std::string_view record, std::string_view key) {
  if (st || !st.error().Is(kUnplaced)) return st;
  return core::Fail(core::Error(fmt::format("{}.{}: {}", record, key, st.error().message())));
}

// The kind is checked before anything is assigned, so a failed read leaves `out` as it was.
template <JSONValue J>
core::Status Read(const J& j, std::string& out) {
  if (!j.is_string()) return core::Fail(TypeError(j.type(), "a text"));
  out = j.template get<std::string>();
  return core::Ok();
}
template <JSONValue J>
core::Status Read(const J& j, bool& out) {
  if (!j.is_boolean()) return core::Fail(TypeError(j.type(), "a boolean"));
  out = j.template get<bool>();
  return core::Ok();
}
// Integers are accepted too and converted to double.
template <JSONValue J>
core::Status Read(const J& j, double& out) {
  if (!j.is_number()) return core::Fail(TypeError(j.type(), "a number"));
  out = j.template get<double>();
  return core::Ok();
}
// Shared by the 32-bit and 64-bit readers. A number with a fraction part in its text, such as 1.0,
// is stored as a float and refused, while 3000000000 is an integer but overflows 32 bits.
template <typename I, typename J>
core::Status readInt(const J& j, I& out) {
  if (j.is_number_integer()) {
    // Unsigned values are handled apart: read as int64, one above the signed limit would turn
    // negative and slip past the range test.
    if (j.is_number_unsigned()) {
      auto u = j.template get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
        return core::Failf("number {} overflows a {}-bit integer", u, sizeof(I) * 8);
      out = static_cast<I>(u);
      return core::Ok();
    }
    auto v = j.template get<std::int64_t>();
    if (v < std::numeric_limits<I>::min() || v > std::numeric_limits<I>::max())
      return core::Failf("number {} overflows a {}-bit integer", v, sizeof(I) * 8);
    out = static_cast<I>(v);
    return core::Ok();
  }
  return core::Fail(TypeError(j.type(), "an integer"));
}
template <JSONValue J>
core::Status Read(const J& j, std::int32_t& out) {
  return readInt(j, out);
}
template <JSONValue J>
core::Status Read(const J& j, std::int64_t& out) {
  return readInt(j, out);
}
template <JSONValue J>
core::Status Read(const J& j, DateTime& out) {
  if (!j.is_string()) return core::Fail(TypeError(j.type(), "a date-time"));
  auto dt = DateTime::Parse(j.template get_ref<const std::string&>());
  if (!dt) return core::Fail(dt.error());
  out = *dt;
  return core::Ok();
}
// Takes a value of any kind, null included, and converts it to JSON whichever input form it came
// in.
template <JSONValue J>
core::Status Read(const J& j, JSON& out) {
  out = JSON(j);
  return core::Ok();
}

// The readers of both input forms.
#define ORVCOM_READERS(J)                                      \
  template core::Status Read<J>(const J&, std::string&);     \
  template core::Status Read<J>(const J&, bool&);            \
  template core::Status Read<J>(const J&, double&);          \
  template core::Status Read<J>(const J&, std::int32_t&);    \
  template core::Status Read<J>(const J&, std::int64_t&);    \
  template core::Status Read<J>(const J&, DateTime&);        \
  template core::Status Read<J>(const J&, JSON&);
// The templates are defined in this source file, so other files can link only to the forms
// instantiated here. A new reader needs its own line in the macro.
ORVCOM_READERS(JSON)
ORVCOM_READERS(OrderedJSON)
#undef ORVCOM_READERS

core::Result<JSON> Write(const std::string& v, Writing) { return JSON(v); }
core::Result<JSON> Write(bool v, Writing) { return JSON(v); }
// Only the JSON form refuses NaN and infinity.
core::Result<JSON> Write(double v, Writing w) {
  if (w == Writing::kJSON && !std::isfinite(v)) return core::Failf("cannot write {} as a JSON number", formatFloat(v));
  return JSON(v);
}
core::Result<JSON> Write(std::int32_t v, Writing) { return JSON(v); }
core::Result<JSON> Write(std::int64_t v, Writing) { return JSON(v); }
// The map form uses RFC3339, which takes years of any size; otherwise Format fails outside 0 to
// 9999.
core::Result<JSON> Write(const DateTime& v, Writing w) {
  if (w == Writing::kMap) return JSON(v.RFC3339());
  auto s = v.Format();
  if (!s) return core::Fail(s.error());
  return JSON(*s);
}
core::Result<JSON> Write(const JSON& v, Writing) { return v; }

// An exact key wins over one that differs in case; among several of the latter the first in
// iteration order is taken. The pointer goes into `object` and lasts only as long as that value is
// unchanged. Expects an object or null, since elements of an array have no key.
const JSON* Find(const JSON& object, std::string_view key) {
  auto it = object.find(std::string(key));
  if (it != object.end()) return &*it;
  for (auto i = object.begin(); i != object.end(); ++i)
    if (core::EqualFold(i.key(), key)) return &i.value();
  return nullptr;
}

template <JSONValue J>
core::Result<J> ParseAs(std::string_view text, std::string_view what) {
  // Nesting is checked on the text, before a value is built from it.
  if (auto st = core::CheckJSONDepth(text, what); !st) return core::Fail(st.error());
  // The last argument turns exceptions off; bad input then yields a discarded value, which is
  // tested next.
  J j = J::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return core::Failf("invalid JSON in {}", what);
  return j;
}
template core::Result<JSON> ParseAs<JSON>(std::string_view, std::string_view);
template core::Result<OrderedJSON> ParseAs<OrderedJSON>(std::string_view, std::string_view);

core::Result<JSON> Parse(std::string_view text, std::string_view what) { return ParseAs<JSON>(text, what); }
core::Result<OrderedJSON> ParseOrdered(std::string_view text, std::string_view what) {
  return ParseAs<OrderedJSON>(text, what);
}

namespace {
bool ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}
// Changes A to Z only and does not depend on the locale; other bytes stay as they are.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
}  // namespace

// A key's position in the list is the number that Find returns, so reordering the list changes the
// result for callers.
KeyIndex::KeyIndex(std::initializer_list<std::string_view> keys) : keys_(keys) {
  for (size_t i = 0; i < keys_.size(); ++i) {
    exact_.emplace(std::string(keys_[i]), static_cast<int>(i));
    folded_.emplace(asciiLower(keys_[i]), static_cast<int>(i));
  }
}

// Returns the key's index, or -1 when unknown, and whether the spelling matched exactly. The flag
// lets a caller tell "id" from "ID" when an object holds both.
std::pair<int, bool> KeyIndex::Find(std::string_view key) const {
  if (auto it = exact_.find(key); it != exact_.end()) return {it->second, true};
  // Own keys are ASCII, so an ASCII key matches one in ASCII lower case; other
  // keys may still fold onto one (the Kelvin sign onto "k").
  if (ascii(key)) {
    auto it = folded_.find(asciiLower(key));
    return {it == folded_.end() ? -1 : it->second, false};
  }
  for (size_t i = 0; i < keys_.size(); ++i)
    if (core::EqualFold(keys_[i], key)) return {static_cast<int>(i), false};
  return {-1, false};
}

// setBody uses this text for values sent as JSON.
core::Result<std::string> Dump(const JSON& value) {
  core::JSONStyle style;
  style.numbers = core::JSONStyle::Numbers::kIntegersExact;
  return core::WriteJSON(value, style);
}

}  // namespace detail

// ---- configuration

std::shared_ptr<Configuration> NewConfiguration() {
  auto cfg = std::make_shared<Configuration>();
  cfg->UserAgent = std::string(kUserAgent);
  // The URL is relative, so scheme and host must come from the Configuration; without them
  // prepareRequest fails.
  cfg->Servers.push_back({"/api", "Main API server", {}});
  return cfg;
}

// Replaces each "{name}" of the server's template with the given value or the default. A null
// `variables` means defaults throughout, and names the server does not declare are ignored. Values
// are inserted without escaping.
core::Result<std::string> ServerConfigurations::URL(int index, const std::map<std::string, std::string>* variables) const {
  if (index < 0 || static_cast<size_t>(index) >= size())
    return core::Failf("index {} out of range {}", index, static_cast<long>(size()) - 1);
  const ServerConfiguration& server = (*this)[index];
  std::string url = server.URL;
  for (const auto& [name, variable] : server.Variables) {
    std::string value = variable.DefaultValue;
    if (variables) {
      if (auto it = variables->find(name); it != variables->end()) {
        // An empty list of allowed values means that any value is accepted; otherwise the match is
        // exact.
        if (!variable.EnumValues.empty() &&
            std::find(variable.EnumValues.begin(), variable.EnumValues.end(), it->second) == variable.EnumValues.end())
          return core::Failf("the variable {} in the server URL has invalid value {}. Must be [{}]", name, it->second,
                             fmt::join(variable.EnumValues, " "));
        value = it->second;
      }
    }
    url = replaceAll(url, "{" + name + "}", value);
  }
  return url;
}

namespace {
std::string typeName(const std::any& a) { return core::TypeName(a.type()); }
}  // namespace

// Chooses server list, index and variables separately. An operation with servers of its own uses
// those instead of the common list. For index and variables, a context entry for the operation
// comes before the general one, and the fallback is index 0 with default values. Without a context
// the first server is used with its defaults.
core::Result<std::string> Configuration::ServerURLWithContext(const core::Context* ctx, std::string_view operation) const {
  const ServerConfigurations* servers = &Servers;
  if (auto it = OperationServers.find(std::string(operation)); it != OperationServers.end()) servers = &it->second;
  if (!ctx) return servers->URL(0, nullptr);
  int index = 0;
  bool found = false;
  if (const std::any* v = ctx->Value(std::string(ContextOperationServerIndices))) {
    // The pointer form of any_cast gives null on another type instead of throwing, which allows a
    // proper error. The stored type must match exactly.
    auto m = std::any_cast<std::map<std::string, int>>(v);
    if (!m) return core::Failf("Invalid type {} should be map[string]int", typeName(*v));
    if (auto it = m->find(std::string(operation)); it != m->end()) {
      index = it->second;
      found = true;
    }
  }
  // A flag is needed because 0 is a valid index and cannot stand for "not set".
  if (!found) {
    if (const std::any* v = ctx->Value(std::string(ContextServerIndex))) {
      auto i = std::any_cast<int>(v);
      if (!i) return core::Failf("Invalid type {} should be int", typeName(*v));
      index = *i;
    }
  }
  // Points into the map held by the context, without a copy.
  const std::map<std::string, std::string>* variables = nullptr;
  if (const std::any* v = ctx->Value(std::string(ContextOperationServerVariables))) {
    auto m = std::any_cast<std::map<std::string, std::map<std::string, std::string>>>(v);
    if (!m)
      return core::Failf(
          "ctx value of ContextOperationServerVariables has invalid type {} should be map[string]map[string]string",
          typeName(*v));
    if (auto it = m->find(std::string(operation)); it != m->end()) variables = &it->second;
  }
  if (!variables) {
    if (const std::any* v = ctx->Value(std::string(ContextServerVariables))) {
      auto m = std::any_cast<std::map<std::string, std::string>>(v);
      if (!m)
        return core::Failf("ctx value of ContextServerVariables has invalid type {} should be map[string]string",
                           typeName(*v));
      variables = m;
    }
  }
  return servers->URL(index, variables);
}

// ---- errors

core::Error GenericOpenAPIError::AsError() const {
  core::Error e(error);
  // Status 0 means there was no answer, so no HTTP details are attached.
  if (status) e.SetHTTP(status, body);
  return e;
}

std::string StatusLine(int status) {
  const std::string_view reason = transport::StatusText(status);
  // A code without a known reason gives, for 599, "599 status code 599"; a known one gives "404
  // Not Found".
  if (reason.empty()) return fmt::format("{} status code {}", status, status);
  return fmt::format("{} {}", status, reason);
}

std::string formatErrorMessage(std::string_view status, const std::any&) {
  // No error model of the portal has a title or a detail.
  return std::string(core::Trim(std::string(status) + " "));
}

// ---- parameters

void parameterAddToQuery(QueryParams& query, std::string_view key, std::string value, std::string_view collection) {
  // A linear search keeps the parameters in the order they were first added.
  auto it = std::find_if(query.begin(), query.end(), [&](const auto& p) { return p.first == key; });
  if (it == query.end()) {
    query.emplace_back(std::string(key), std::vector<std::string>{std::move(value)});
    return;
  }
  // A "csv" parameter is joined into one value: "a" and then "b" give "a,b". When the first value
  // is empty nothing is joined, and the new value becomes an entry of its own.
  if (collection == "csv" && !it->second.empty() && !it->second.front().empty()) {
    it->second = {it->second.front() + "," + value};
    return;
  }
  it->second.push_back(std::move(value));
}

// Replaces an existing value instead of adding a second one. Names are compared with their case,
// so callers have to spell them alike.
void parameterSetHeader(HeaderParams& headers, std::string_view key, std::string value) {
  for (auto& [k, v] : headers)
    if (k == key) {
      v = std::move(value);
      return;
    }
  headers.emplace_back(std::string(key), std::move(value));
}

std::string parameterToString(const std::string& v) { return v; }
std::string parameterToString(bool v) { return v ? "true" : "false"; }
std::string parameterToString(std::int32_t v) { return std::to_string(v); }
std::string parameterToString(std::int64_t v) { return std::to_string(v); }
std::string parameterToString(double v) { return formatFloat(v); }

namespace {
// Writes the fewest digits that read back as the same number, in fixed form for exponents from -4
// to 5 and in scientific form otherwise: 123456 stays "123456", 1234567 becomes "1.234567e+06" and
// 0.00001 becomes "1e-05".
template <typename F>
std::string shortestFloat(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  // The scientific text is made first because its exponent decides the form.
  const int exp = v == 0 ? 0 : std::stoi(sci.substr(sci.find('e') + 1));
  if (exp < -4 || exp >= 6) return sci;
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}
}  // namespace

std::string formatFloat(double v) { return shortestFloat(v); }
// Separate from the double form so that 0.1f gives "0.1"; widened to double it would show the
// digits of its rounding error.
std::string formatFloat(float v) { return shortestFloat(v); }
std::string parameterToString(const DateTime& v) { return v.FormatSeconds(); }

// Text comes out without quotes, unlike with dump. Booleans, integers, lists and objects keep
// their JSON text.
std::string jsonValueText(const JSON& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "<nil>";
  if (v.is_number_float()) return formatFloat(v.get<double>());
  return v.dump();
}

// A slash is escaped, so "a/b" becomes "a%2Fb" and stays one segment. A blank becomes "%20",
// because "+" stands for itself in a path.
std::string escapePathSegment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

namespace {
// Sorted by key; brackets in keys restored for queries, not for forms.
std::string encodeValues(const QueryParams& query, bool brackets) {
  // The map sorts by key and merges repeated keys; values of one key keep their order.
  std::map<std::string, std::vector<std::string>> sorted;
  for (const auto& [k, vs] : query) {
    auto& into = sorted[k];
    into.insert(into.end(), vs.begin(), vs.end());
  }
  std::string out;
  for (const auto& [k, vs] : sorted) {
    std::string key = queryEscape(k);
    // Works on the key before the value is added, so brackets inside values stay escaped.
    if (brackets) key = replaceAll(replaceAll(key, "%5B", "["), "%5D", "]");
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      out += key + "=" + queryEscape(v);
    }
  }
  return out;
}

// The last element of a file name ("a/b.txt" -> "b.txt").
std::string baseName(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  const auto slash = name.rfind('/');
  // A lone "/" is returned as it is. Otherwise trailing slashes are already gone, so the part
  // after the last slash is not empty.
  return std::string(slash == std::string_view::npos || name.size() == 1 ? name : name.substr(slash + 1));
}
}  // namespace

std::string encodeQuery(const QueryParams& query) { return encodeValues(query, true); }

// JSON wins wherever it stands in the list, in any case; otherwise the first type is taken.
std::string selectHeaderContentType(const std::vector<std::string>& types) {
  if (types.empty()) return "";
  for (const auto& t : types)
    if (core::EqualFold(t, "application/json")) return "application/json";
  return types.front();
}

std::string selectHeaderAccept(const std::vector<std::string>& types) {
  if (types.empty()) return "";
  for (const auto& t : types)
    if (core::EqualFold(t, "application/json")) return "application/json";
  // Unlike the content type, which must be a single one, Accept may offer the whole list.
  return fmt::format("{}", fmt::join(types, ","));
}

// ---- the client

APIClientCore::APIClientCore(std::shared_ptr<Configuration> cfg) : cfg_(std::move(cfg)) {
  // The default client is stored in the shared Configuration, so other holders of it see it as
  // well.
  if (!cfg_->HTTPClient) cfg_->HTTPClient = transport::DefaultClient();
}

// Builds the request in a fixed order: body, forms, URL, query, headers. The forms depend on the
// content type settled by the body step, and a body and a form together are an error. `headers` is
// a copy, so changes here do not reach the caller.
core::Result<transport::Request> APIClientCore::prepareRequest(
    const core::Context& ctx, std::string path, std::string_view method, Body body, HeaderParams headers,
    const QueryParams& query, const FormParams& formParams,
    const std::vector<FormFile>& formFiles) const {
  // The pointer goes into `headers` and is invalid once a header is added, so it is used at once
  // and not kept.
  auto header = [&](std::string_view name) -> std::string* {
    for (auto& [k, v] : headers)
      if (k == name) return &v;
    return nullptr;
  };
  auto setHeader = [&](std::string_view name, std::string value) {
    if (std::string* v = header(name)) *v = std::move(value);
    else headers.emplace_back(std::string(name), std::move(value));
  };
  // The body by its content type.
  std::optional<std::string> bodyBuf;
  std::string contentType = header("Content-Type") ? *header("Content-Type") : "";
  if (!std::holds_alternative<std::monostate>(body)) {
    // A content type given by the caller decides the encoding; a detected one is also written to
    // the headers, so that both agree.
    if (contentType.empty()) {
      contentType = detectContentType(body);
      setHeader("Content-Type", contentType);
    }
    auto b = setBody(body, contentType);
    if (!b) return core::Fail(b.error());
    bodyBuf = std::move(*b);
  }
  // Forms.
  if (!formFiles.empty() || (contentType.starts_with("multipart/form-data") && !formParams.empty())) {
    if (bodyBuf) return core::Failf("Cannot specify postBody and multipart form at the same time.");
    MultipartWriter w;
    for (const auto& [name, values] : formParams)
      for (const auto& v : values) {
        // The "@" marks a file field and is not part of the name that is sent; the value is then a
        // path to read.
        if (name.starts_with("@")) {
          if (auto st = addFile(w, std::string_view(name).substr(1), v); !st) return core::Fail(st.error());
        } else {
          w.WriteField(name, v);
        }
      }
    // A file without bytes or without a name is skipped.
    for (const auto& f : formFiles)
      if (!f.bytes.empty() && !f.fileName.empty()) w.WriteFile(f.fieldName, baseName(f.fileName), f.bytes);
    // Must come before Body is read, or the form would lack its closing delimiter.
    w.Close();
    bodyBuf = w.Body();
    // The header has to carry the boundary just used, so it replaces a multipart type given by the
    // caller. The new type also keeps the form step below from running.
    contentType = w.FormDataContentType();
    setHeader("Content-Type", contentType);
    setHeader("Content-Length", std::to_string(bodyBuf->size()));
  }
  if (contentType.starts_with("application/x-www-form-urlencoded") && !formParams.empty()) {
    if (bodyBuf) return core::Failf("Cannot specify postBody and x-www-form-urlencoded form at the same time.");
    // Brackets in keys stay escaped here, unlike in a query.
    bodyBuf = encodeValues(formParams, false);
    setHeader("Content-Length", std::to_string(bodyBuf->size()));
  }
  // Scheme and host come from the configuration; the path is sent as built.
  std::string scheme = cfg_->Scheme, host = cfg_->Host, rest = path;
  // Scheme and host from the configuration win over those in the URL. The host runs from behind
  // "://" to the next slash and may include a port; without a slash the path becomes "/".
  if (auto p = path.find("://"); p != std::string::npos) {
    if (scheme.empty()) scheme = path.substr(0, p);
    auto slash = path.find('/', p + 3);
    if (host.empty()) host = path.substr(p + 3, slash == std::string::npos ? std::string::npos : slash - p - 3);
    rest = slash == std::string::npos ? "/" : path.substr(slash);
  }
  // A relative base URL ends here when the configuration does not supply the missing parts.
  if (scheme.empty() || host.empty()) return core::Failf("unsupported protocol scheme {:?}", scheme);
  QueryParams all;
  if (auto q = rest.find('?'); q != std::string::npos) {
    // A query in the base URL is kept ahead of the parameters.
    std::string existing = rest.substr(q + 1);
    rest.resize(q);
    for (std::string_view pair : split(existing, '&'))
      if (!pair.empty()) {
        auto eq = pair.find('=');
        // A piece without "=" becomes a key with an empty value, so "flag" is sent as "flag=".
        parameterAddToQuery(all, pair.substr(0, eq), std::string(eq == std::string_view::npos ? "" : pair.substr(eq + 1)));
      }
  }
  // encodeQuery sorts by key later, so being added second matters only for values under the same
  // key.
  for (const auto& [k, vs] : query)
    for (const auto& v : vs) parameterAddToQuery(all, k, v);
  transport::Request req;
  req.method = std::string(method);
  req.url = scheme + "://" + host + rest;
  if (std::string q = encodeQuery(all); !q.empty()) req.url += "?" + q;
  req.body = std::move(bodyBuf);
  for (auto& [k, v] : headers) req.headers.Add(k, std::move(v));
  req.headers.Add("User-Agent", cfg_->UserAgent);
  if (const auto* token = ctx.ValueAs<std::string>(std::string(ContextAccessToken)))
    req.headers.Add("Authorization", "Bearer " + *token);
  // Configured names are brought to canonical case first; the names in `headers` are used as they
  // were given.
  for (const auto& [k, v] : cfg_->DefaultHeader) req.headers.Add(transport::CanonicalHeaderKey(k), v);
  return req;
}

namespace {

// A request in its wire form; the value of "Authorization" is left out.
std::string dumpRequest(const transport::Request& req) {
  // The request line holds just path and query, so the URL is cut at the first slash after the
  // host, and the host goes into its own line.
  std::string target = req.url, host;
  if (auto p = target.find("://"); p != std::string::npos) {
    auto slash = target.find('/', p + 3);
    host = target.substr(p + 3, slash == std::string::npos ? std::string::npos : slash - p - 3);
    target = slash == std::string::npos ? "/" : target.substr(slash);
  }
  std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", req.method, target, host);
  for (const auto& [k, v] : req.headers.All())
    if (!core::EqualFold(k, "Authorization")) out += fmt::format("{}: {}\r\n", k, v);
  // Shows the body's length when the headers do not already state it; the request itself is not
  // changed.
  if (req.body && !req.headers.Has("Content-Length")) out += fmt::format("Content-Length: {}\r\n", req.body->size());
  return out + "\r\n" + req.body.value_or("");
}

std::string dumpResponse(const transport::Response& resp) {
  std::string out = fmt::format("HTTP/1.1 {}\r\n", StatusLine(resp.status));
  for (const auto& [k, v] : resp.headers.All()) out += fmt::format("{}: {}\r\n", k, v);
  return out + "\r\n" + resp.body;
}

}  // namespace

// The dumps are built only when Debug is on. A failure to send is returned as it is; an error
// status is not a failure here and is judged by executeOperation.
core::Result<transport::Response> APIClientCore::callAPI(const core::Context& ctx, transport::Request& req) const {
  if (cfg_->Debug) backend::PlainLog(fmt::format("\n{}\n", dumpRequest(req)));
  auto resp = cfg_->HTTPClient->RoundTrip(ctx, req);
  if (cfg_->Debug && resp) backend::PlainLog(fmt::format("\n{}\n", dumpResponse(*resp)));
  return resp;
}

namespace {
template <typename J>
core::Result<std::optional<J>> decodeAs(std::string_view body, std::string_view contentType, const XMLShape* shape) {
  // An empty body is a success without a value, whatever the content type says, so this test comes
  // before the type is looked at.
  if (body.empty()) return std::optional<J>{};
  // XML is tested first, so a content type that matches both is read as XML.
  if (IsXMLContentType(contentType)) {
    auto j = DecodeXML(body, shape);
    if (!j) return core::Fail(j.error());
    return std::optional<J>(J(std::move(*j)));
  }
  if (!IsJSONContentType(contentType)) return core::Failf("undefined response type");
  auto j = detail::ParseAs<J>(body, "portal answer");
  if (!j) return core::Fail(j.error());
  return std::optional<J>(std::move(*j));
}
}  // namespace

core::Result<std::optional<JSON>> decodeBody(std::string_view body, std::string_view contentType,
                                             const XMLShape* shape) {
  return decodeAs<JSON>(body, contentType, shape);
}

core::Result<std::optional<OrderedJSON>> decodeOrdered(std::string_view body, std::string_view contentType,
                                                      const XMLShape* shape) {
  return decodeAs<OrderedJSON>(body, contentType, shape);
}

// An empty answer leaves the target as it was. The content type plays no part.
core::Status decode(std::string& target, std::string_view bytes, std::string_view) {
  if (!bytes.empty()) target = std::string(bytes);
  return core::Ok();
}

core::Status decode(std::optional<ScratchFile>& target, std::string_view bytes, std::string_view) {
  // No file is created for an empty answer, and the target is not touched.
  if (bytes.empty()) return core::Ok();
  auto f = writeScratchFile(bytes);
  if (!f) return core::Fail(f.error());
  target = std::move(*f);
  return core::Ok();
}

// Turns a decoding failure into the operation's error while keeping status and body of the answer.
// `sent.http` may be null, which gives status 0 and an empty body.
void failDecoding(SentOperation& sent, const core::Error& e) {
  auto rec = std::make_shared<GenericOpenAPIError>();
  rec->body = sent.http ? sent.http->body : "";
  rec->error = e.message();
  rec->status = sent.http ? sent.http->status : 0;
  sent.err = rec->AsError();
  sent.record = std::move(rec);
}

SentOperation executeOperation(const APIClientCore& client, const core::Context& ctx, const OperationSpec& spec,
                               OperationArgs args) {
  SentOperation out;
  // Sets err and record from the same data. AsError has to be called before the pointer is moved
  // away.
  auto record = [&](std::string message, int status, std::string body, std::any model = {}) {
    auto rec = std::make_shared<GenericOpenAPIError>();
    rec->error = std::move(message);
    rec->status = status;
    rec->body = std::move(body);
    rec->model = std::move(model);
    out.err = rec->AsError();
    out.record = std::move(rec);
  };
  // 2. base URL
  auto base = client.GetConfig()->ServerURLWithContext(&ctx, spec.id);
  if (!base) {
    // Nothing has been sent yet, hence status 0 and no body.
    record(base.error().message(), 0, "");
    return out;
  }
  // 3. path
  std::string path = *base + std::string(spec.path);
  // Escaping also turns braces into "%7B" and "%7D", so a value cannot be taken for a later
  // placeholder.
  for (const auto& [name, value] : args.pathValues)
    path = replaceAll(path, "{" + std::string(name) + "}", escapePathSegment(value));
  // 5. required values
  for (const auto& [name, present] : args.required)
    if (!present) {
      out.err = core::Error(std::string(name) + " is required and must be specified");
      return out;
    }
  // 7.-9. headers
  HeaderParams headers;
  if (std::string ct = selectHeaderContentType(spec.hasBody ? std::vector<std::string>{"application/json"}
                                                            : std::vector<std::string>{});
      !ct.empty())
    parameterSetHeader(headers, "Content-Type", ct);
  if (std::string accept = selectHeaderAccept({"application/json"}); !accept.empty())
    parameterSetHeader(headers, "Accept", accept);
  // Set last, so the caller's headers replace the defaults above when the names are equal.
  for (auto& [k, v] : args.headers) parameterSetHeader(headers, k, std::move(v));
  // 10. body
  Body body;
  if (args.body) {
    // The body arrives already encoded; a failure from that step is reported here, before any
    // request is made.
    if (!*args.body) {
      out.err = args.body->error();
      return out;
    }
    // The added line break also keeps the body from being empty, which setBody would refuse.
    body = BodyBytes{**args.body + "\n"};
  }
  // 11. request
  auto req = client.prepareRequest(ctx, std::move(path), spec.method, std::move(body), std::move(headers), args.query);
  if (!req) {
    out.err = req.error();
    return out;
  }
  // 12.-13. send and read
  auto resp = client.callAPI(ctx, *req);
  if (!resp) {
    out.err = resp.error();
    return out;
  }
  // Stored before the status is judged, so the answer is available to the caller even when err is
  // set.
  out.http = std::make_shared<transport::Response>(std::move(*resp));
  // 14. error status
  const int status = out.http->status;
  // Redirects that reach this point count as errors too.
  if (status >= 300) {
    std::string line = StatusLine(status);
    // An error model is decoded only for the statuses the specification lists, and only when it
    // has a decoder; otherwise the status line is the message.
    if (std::find(spec.errorStatuses.begin(), spec.errorStatuses.end(), status) != spec.errorStatuses.end() &&
        spec.decodeErrorModel) {
      auto model = spec.decodeErrorModel(status, out.http->body, out.http->headers.Get("Content-Type"));
      // When the model itself cannot be read, the decoding error becomes the message, with the
      // original status and body kept beside it.
      if (!model) record(model.error().message(), status, out.http->body);
      else record(formatErrorMessage(line, *model), status, out.http->body, std::move(*model));
    } else {
      record(line, status, out.http->body);
    }
  }
  // On success the body is still undecoded in out.http, and err has not been set here.
  return out;
}

}  // namespace orvcom
