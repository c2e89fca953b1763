/*
 * Converts Prometheus duration text to nanoseconds and back, and moves single fields between JSON
 * objects and typed members. Most readers look their key up through present, so a missing or null
 * field leaves the target as it was; ReadEnum is stricter about null. A value of the wrong kind
 * becomes an error that names the record and the key. The writers give Ordered values, which Dump
 * turns into text, and ReadDuration and WriteDuration tie the field coding to the duration
 * functions.
 */
#include "mlapi/mlapi.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "mlapi/coding.h"

namespace mlapi {

// ---- durations

namespace {

// The name has room for two letters and the ending NUL, which the conversions to std::string_view
// rely on.
struct Unit {
  char name[3];
  std::int64_t ms;
};
// The order matters twice: ParseDuration uses the index to force descending units, and
// FormatDuration treats the first two entries, years and weeks, specially.
constexpr std::array<Unit, 7> kUnits{{{"y", 365LL * 86400000},
                                       {"w", 7LL * 86400000},
                                       {"d", 86400000},
                                       {"h", 3600000},
                                       {"m", 60000},
                                       {"s", 1000},
                                       {"ms", 1}}};
constexpr std::int64_t kNanosPerMs = 1000000;

}  // namespace

// Adds up number and unit pairs with overflow checks. "1h30m" gives 3600000 ms and 30 * 60000 ms,
// together 5400000 ms or 5400000000000 ns. A sign, a blank or a number without a unit fails; the
// bare "0" is the one exception.
core::Result<std::int64_t> ParseDuration(std::string_view text) {
  auto bad = [&] { return core::Failf("not a valid duration string: {:?}", std::string(text)); };
  if (text.empty()) return bad();
  if (text == "0") return 0;
  std::int64_t total = 0;
  size_t at = 0;
  size_t last = 0;  // index past the previous unit: units go largest first, once each
  while (at < text.size()) {
    std::int64_t n = 0;
    size_t digits = 0;
    // The cast is needed because std::isdigit is undefined for negative char values, which bytes
    // above 0x7F can be.
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
      // Checked before the multiplication: n is at most 2^50 here, so n * 10 + 9 still fits in 64
      // bits.
      if (n > (std::int64_t{1} << 50)) return bad();
      n = n * 10 + (text[at++] - '0');
      ++digits;
    }
    if (digits == 0) return bad();
    // The search starts after the previous unit, so "30m1h" and "1h1h" find no match and fail.
    size_t u = last;
    for (; u < kUnits.size(); ++u) {
      std::string_view name = kUnits[u].name;
      // "m" must not take the "m" of "ms".
      if (text.substr(at, name.size()) == name && !(name == "m" && text.substr(at, 2) == "ms")) break;
    }
    if (u == kUnits.size()) return bad();
    at += std::string_view(kUnits[u].name).size();
    // Dividing the limit avoids overflow in the test itself. For years the quotient is 292, so
    // "292y" passes and "293y" fails.
    if (n > std::numeric_limits<std::int64_t>::max() / kNanosPerMs / kUnits[u].ms) return bad();
    std::int64_t add = n * kUnits[u].ms * kNanosPerMs;
    if (total > std::numeric_limits<std::int64_t>::max() - add) return bad();
    total += add;
    last = u + 1;
  }
  return total;
}

// Anything below a millisecond is cut off, so 999999 ns gives "0s". 90 minutes give "1h30m", 14
// days give "2w", and 8 days give "8d" because a week does not divide them.
std::string FormatDuration(std::int64_t nanos) {
  std::int64_t ms = nanos / kNanosPerMs;
  if (ms == 0) return "0s";
  std::string out;
  if (ms < 0) {
    out = "-";
    // Cannot overflow: the division by kNanosPerMs has already brought the value far below the
    // 64-bit limit.
    ms = -ms;
  }
  for (size_t i = 0; i < kUnits.size(); ++i) {
    const Unit& u = kUnits[i];
    // Years and weeks only when they divide the value exactly.
    if (i < 2 && ms % u.ms != 0) continue;
    if (ms >= u.ms) {
      out += fmt::format("{}{}", ms / u.ms, u.name);
      ms %= u.ms;
    }
  }
  return out;
}

// ---- field coding of the generated records

namespace coding {

namespace {

// Treats a missing key and a null value alike. On a JSON null, find gives end(), so a null record
// reads as one without fields.
const JSON* present(const JSON& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() || it->is_null() ? nullptr : &*it;
}

core::Status wrongKind(const JSON& v, std::string_view record, const char* key, std::string_view target) {
  return core::Fail(core::DecodeTypeError(fmt::format("{}.{}", record, key), v, target));
}

core::Status readText(const JSON& v, std::string_view record, const char* key, std::string& out) {
  if (!v.is_string()) return wrongKind(v, record, key, "a text");
  out = v.get<std::string>();
  return core::Ok();
}

// A null element or member of a list or mapping of texts reads as the empty text.
core::Status readElement(const JSON& v, std::string_view record, const char* key, std::string& out) {
  if (v.is_null()) return core::Ok();
  return readText(v, record, key, out);
}

}  // namespace

// Null passes as well as an object; the readers then find no key and the record keeps its
// defaults.
core::Status ObjectOrNull(const JSON& j, std::string_view record) {
  if (j.is_null() || j.is_object()) return core::Ok();
  return core::Fail(core::DecodeTypeError(record, j, "an object"));
}

core::Status Read(const JSON& j, std::string_view record, const char* key, std::string& out) {
  const JSON* v = present(j, key);
  return v ? readText(*v, record, key, out) : core::Ok();
}

core::Status Read(const JSON& j, std::string_view record, const char* key, double& out) {
  const JSON* v = present(j, key);
  if (!v) return core::Ok();
  if (!v->is_number()) return wrongKind(*v, record, key, "a number");
  out = v->get<double>();
  return core::Ok();
}

core::Status Read(const JSON& j, std::string_view record, const char* key, std::uint64_t& out) {
  const JSON* v = present(j, key);
  if (!v) return core::Ok();
  // A JSON integer can be held as signed even when it is not negative, so both forms are accepted.
  // -1 and 3.0 are refused.
  if (!v->is_number_unsigned() && !(v->is_number_integer() && v->get<std::int64_t>() >= 0))
    return wrongKind(*v, record, key, "an unsigned integer");
  out = v->get<std::uint64_t>();
  return core::Ok();
}

core::Status Read(const JSON& j, std::string_view record, const char* key, std::optional<std::string>& out) {
  const JSON* v = present(j, key);
  if (!v) return core::Ok();
  std::string s;
  if (auto st = readText(*v, record, key, s); !st) return st;
  out = std::move(s);
  return core::Ok();
}

core::Status Read(const JSON& j, std::string_view record, const char* key,
                  std::optional<std::vector<std::string>>& out) {
  const JSON* v = present(j, key);
  if (!v) return core::Ok();
  if (!v->is_array()) return wrongKind(*v, record, key, "a list of texts");
  // Filled aside and moved at the end, so a bad element leaves `out` untouched. An empty array
  // still sets the optional, to an empty list.
  std::vector<std::string> list(v->size());
  for (std::size_t i = 0; i < list.size(); ++i)
    if (auto st = readElement((*v)[i], record, key, list[i]); !st) return st;
  out = std::move(list);
  return core::Ok();
}

core::Status Read(const JSON& j, std::string_view record, const char* key,
                  std::optional<std::map<std::string, std::string>>& out) {
  const JSON* v = present(j, key);
  if (!v) return core::Ok();
  if (!v->is_object()) return wrongKind(*v, record, key, "a mapping of texts");
  std::map<std::string, std::string> m;
  for (auto it = v->begin(); it != v->end(); ++it) {
    std::string text;
    if (auto st = readElement(it.value(), record, key, text); !st) return st;
    m.insert_or_assign(it.key(), std::move(text));
  }
  out = std::move(m);
  return core::Ok();
}

core::Status Read(const JSON& j, std::string_view record, const char* key, orvcom::DateTime& out) {
  const JSON* v = present(j, key);
  if (!v) return core::Ok();
  if (!v->is_string()) return wrongKind(*v, record, key, "a text");
  auto t = orvcom::DateTime::Parse(v->get<std::string>());
  // The parse error is passed on as it is, without the record and key that wrongKind would add.
  if (!t) return core::Fail(t.error());
  out = *t;
  return core::Ok();
}

core::Status ReadObject(const JSON& j, std::string_view record, const char* key, JSON& out) {
  const JSON* v = present(j, key);
  if (!v) return core::Ok();
  if (!v->is_object()) return wrongKind(*v, record, key, "an object");
  out = *v;
  return core::Ok();
}

core::Status ReadDuration(const JSON& j, std::string_view record, const char* key, std::int64_t& out) {
  const JSON* v = present(j, key);
  if (!v) return core::Ok();
  if (!v->is_string()) return wrongKind(*v, record, key, "a text");
  auto d = ParseDuration(v->get<std::string>());
  if (!d) return core::Fail(d.error());
  out = *d;
  return core::Ok();
}

core::Status ReadEnum(const JSON& j, std::string_view record, const char* key, std::string& out,
                      const std::vector<std::string_view>& values, std::string_view message) {
  // Uses find instead of present, so a null reaches readText and fails as a wrong kind. Only a
  // missing key keeps the default.
  auto it = j.find(key);
  if (it == j.end()) return core::Ok();
  std::string s;
  if (auto st = readText(*it, record, key, s); !st) return st;
  // The comparison is exact, including case; the refused value is appended to `message`.
  if (std::find(values.begin(), values.end(), s) == values.end())
    return core::Fail(core::Error(fmt::format("{}{}", message, s)));
  out = std::move(s);
  return core::Ok();
}

Ordered Write(const std::string& v) { return Ordered(v); }
Ordered Write(std::uint64_t v) { return Ordered(v); }

core::Result<Ordered> WriteFloat(double v) {
  // JSON has no form for NaN or infinity, and nlohmann would write them as null without an error.
  if (!std::isfinite(v)) return core::Failf("cannot write {} as a JSON number", v);
  return Ordered(v);
}

// An unset optional becomes null, while a set but empty list becomes [].
Ordered Write(const std::optional<std::vector<std::string>>& v) { return v ? Ordered(*v) : Ordered(); }
Ordered Write(const std::optional<std::map<std::string, std::string>>& v) { return v ? Ordered(*v) : Ordered(); }
Ordered WriteObject(const JSON& v) { return Ordered(v); }

core::Result<Ordered> Write(const orvcom::DateTime& v) {
  auto s = v.Format();
  if (!s) return core::Fail(s.error());
  return Ordered(*s);
}

Ordered WriteDuration(std::int64_t nanos) { return Ordered(FormatDuration(nanos)); }

// Indent -1 gives one compact line. The default error handler would throw on invalid UTF-8.
std::string Dump(const Ordered& o) {
  // Text that is not UTF-8 goes out with U+FFFD in place of each bad byte.
  return o.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

}  // namespace coding

}  // namespace mlapi
