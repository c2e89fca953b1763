/*
 * Turns JSON text into typed record fields and back, and checks those fields against the API's
 * rules. Decoding runs from Parse, which bounds nesting before building a tree, to the Read
 * overloads, which fill one value each; encoding runs from the Write overloads to MarshalText.
 * Checks return nothing on success or a ValidationError, which callers can prefix with a path and
 * gather into a composite. Nesting is tracked in two separate thread-local variables, one behind
 * DecodeDepth and one behind Level, so both kinds of object have to live as scoped locals on one
 * thread.
 */
#include "client/record.h"

#include <bit>
#include <cmath>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "client/formats.h"
#include "client/runtime.h"
#include "core/decode_error.h"
#include "core/duration.h"
#include "http/http.h"
#include "core/limits.h"

namespace models {

namespace {

// Reads exactly n decimal digits at pos. It only ever clears ok and never sets it, so a caller can
// make several calls and test ok once. Text that ends too early clears ok instead of being read
// past its end.
int Digits(std::string_view s, size_t pos, size_t n, bool& ok) {
  int v = 0;
  if (pos + n > s.size()) {
    ok = false;
    return 0;
  }
  for (size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) {
      ok = false;
      return 0;
    }
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

// Works on fixed positions for the date, hour and minute, then moves pos over the optional
// seconds, fraction and zone. A text without a zone is taken as UTC. Thus
// "2024-03-01T10:30:00+02:00" gives offset 120 and the instant 08:30 UTC.
core::Result<DateTime> DateTime::Parse(std::string_view s) {
  auto bad = [&] { return core::Failf("parsing time {:?}: not an RFC 3339 date-time", s); };
  bool ok = true;
  int y = Digits(s, 0, 4, ok);
  // The size test has to come before s[4] and s[7] are read; the one for 16 characters below does
  // the same for s[10] and s[13].
  if (!ok || s.size() < 10 || s[4] != '-' || s[7] != '-') return bad();
  int mo = Digits(s, 5, 2, ok), d = Digits(s, 8, 2, ok);
  if (!ok || s.size() < 16) return bad();
  char sep = s[10];
  if (sep != 'T' && sep != 't' && sep != ' ') return bad();
  int hh = Digits(s, 11, 2, ok);
  if (!ok || s[13] != ':') return bad();
  int mm = Digits(s, 14, 2, ok);
  if (!ok) return bad();
  size_t pos = 16;
  int ss = 0;
  int64_t micros = 0;
  if (pos < s.size() && s[pos] == ':') {
    ss = Digits(s, pos + 1, 2, ok);
    if (!ok) return bad();
    pos += 3;
    if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
      ++pos;
      size_t start = pos;
      // Weight of the next fraction digit in microseconds: ".25" adds 2 * 100000 and 5 * 10000,
      // giving 250000. After six digits the weight is 0, so further digits are accepted but
      // dropped.
      int64_t scale = 100000;
      while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
        micros += (s[pos] - '0') * scale;
        scale /= 10;
        ++pos;
      }
      if (pos == start) return bad();
    }
  }
  int offset = 0;
  if (pos < s.size()) {
    char z = s[pos];
    if (z == 'Z' || z == 'z') {
      ++pos;
    } else if (z == '+' || z == '-') {
      int oh = Digits(s, pos + 1, 2, ok);
      if (!ok) return bad();
      size_t p = pos + 3;
      // The colon in the offset is optional: "+0200" and "+02:00" read alike.
      if (p < s.size() && s[p] == ':') ++p;
      int om = Digits(s, p, 2, ok);
      if (!ok || oh > 23 || om > 59) return bad();
      offset = (oh * 60 + om) * (z == '-' ? -1 : 1);
      pos = p + 2;
    } else {
      return bad();
    }
  }
  // Anything left after the zone, even a space, makes the whole text invalid.
  if (pos != s.size()) return bad();
  using namespace std::chrono;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // ok() rejects days the month does not have, such as 30 February. Second 60, a leap second, is
  // let through and rolls over into the next minute in the sum below.
  if (!ymd.ok() || hh > 23 || mm > 59 || ss > 60) return bad();
  auto local = sys_days(ymd) + hours(hh) + minutes(mm) + seconds(ss) + microseconds(micros);
  return DateTime(time_point_cast<microseconds>(local) - minutes(offset), offset);
}

// Shifts the instant back to the local time of its offset, then peels off days, hours, minutes,
// seconds and milliseconds in turn. Microseconds below a millisecond are cut, not rounded: 250999
// prints as ".250".
std::string DateTime::String() const {
  using namespace std::chrono;
  auto local = utc_ + minutes(offset_minutes_);
  // floor, not a truncating cast, keeps the rest of the day non-negative for times before 1970;
  // otherwise the day would be one too late and the clock fields negative.
  auto day_point = floor<days>(local);
  year_month_day ymd(day_point);
  auto rest = local - day_point;
  auto h = duration_cast<hours>(rest);
  rest -= h;
  auto m = duration_cast<minutes>(rest);
  rest -= m;
  auto sec = duration_cast<seconds>(rest);
  rest -= sec;
  auto ms = duration_cast<milliseconds>(rest);
  std::string zone = "Z";
  if (offset_minutes_ != 0) {
    // The sign is printed apart from the digits, so the division works on the absolute value: -90
    // becomes "-01:30".
    int o = std::abs(offset_minutes_);
    zone = fmt::format("{}{:02}:{:02}", offset_minutes_ < 0 ? '-' : '+', o / 60, o % 60);
  }
  int y = static_cast<int>(ymd.year());
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}", y, static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), h.count(), m.count(), sec.count(), ms.count(), zone);
}

ValidationError ValidationError::Composite(std::vector<ValidationError> members) {
  ValidationError e;
  e.code = 422;
  e.message = "validation failure list";
  e.composite = true;
  e.members = std::move(members);
  return e;
}

// Recurses into members, so a nested composite adds its own heading and lines. A composite without
// members yields its bare message, with no colon.
std::string ValidationError::Error() const {
  if (!composite || members.empty()) return message;
  std::string out = message + ":";
  for (const auto& m : members) out += "\n" + m.Error();
  return out;
}

// Works on a copy. For a composite only the members change, at every depth; its own name and
// message stay. Prefixing from the inside out builds a path: "name" under "0" and then "items"
// becomes "items.0.name", in the message too.
ValidationError ValidationError::Prefixed(std::string_view prefix) const {
  ValidationError e = *this;
  if (composite) {
    for (auto& m : e.members) m = m.Prefixed(prefix);
    return e;
  }
  if (!name.empty()) {
    e.name = std::string(prefix) + "." + name;
    e.message = std::string(prefix) + "." + message;
  } else {
    e.name = std::string(prefix);
    // Without a name there is no path to extend, so the prefix is joined directly to the message,
    // with no dot or space between.
    e.message = std::string(prefix) + message;
  }
  return e;
}

namespace {
// Context key shared by WithOperationRequest, which sets it, and ReadOnly, which looks it up.
const std::string kOperationRequest = "models.operation-request";

ValidationError Single(int code, std::string_view name, std::string_view in, std::string value, std::string message) {
  ValidationError e;
  e.code = code;
  e.name = std::string(name);
  e.in = std::string(in);
  e.value = std::move(value);
  e.message = std::move(message);
  return e;
}

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. A two-byte
// "é" counts as one.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}
}  // namespace

core::Context WithOperationRequest(const core::Context& ctx) { return ctx.WithValue(kOperationRequest, true); }

namespace validate {

Validation Required(std::string_view name, std::string_view in, bool missing) {
  if (!missing) return std::nullopt;
  return Single(602, name, in, "", fmt::format("{} in {} is required", name, in));
}

Validation FormatOf(std::string_view name, std::string_view in, std::string_view format, std::string_view value,
                    const client::Formats& formats) {
  // Code 601 covers two cases: a format name the registry does not know, reported under that
  // format's name, and a value that does not fit a known format, reported under the field's name.
  if (!formats.ContainsName(format)) return Single(601, format, "", "", fmt::format("{} is an invalid type name", format));
  if (formats.Validates(format, value)) return std::nullopt;
  return Single(601, name, in, std::string(value),
                fmt::format("{} in {} must be of type {}: {:?}", name, in, format, value));
}

std::vector<std::string> EnumList(std::string_view json_array) {
  // The texts are fixed in the program; one that does not parse is a build fault.
  auto j = nlohmann::json::parse(json_array);
  std::vector<std::string> out;
  // Elements that are not strings are kept as their JSON text, so [1,"a"] gives "1" and "a", to be
  // compared with a value's text form.
  for (const auto& e : j) out.push_back(e.is_string() ? e.get<std::string>() : e.dump());
  return out;
}

Validation Enum(std::string_view name, std::string_view in, std::string_view value,
                const std::vector<std::string>& allowed) {
  for (const auto& a : allowed)
    if (a == value) return std::nullopt;
  return Single(606, name, in, std::string(value),
                fmt::format("{} in {} should be one of [{}]", name, in, fmt::join(allowed, " ")));
}

Validation MinLength(std::string_view name, std::string_view in, std::string_view value, int64_t min) {
  // The count is made signed so that a negative limit compares as a negative number rather than as
  // a huge unsigned one.
  if (static_cast<int64_t>(RuneCount(value)) >= min) return std::nullopt;
  return Single(604, name, in, std::string(value), fmt::format("{} in {} should be at least {} chars long", name, in, min));
}

Validation MaxLength(std::string_view name, std::string_view in, std::string_view value, int64_t max) {
  if (static_cast<int64_t>(RuneCount(value)) <= max) return std::nullopt;
  return Single(603, name, in, std::string(value), fmt::format("{} in {} should be at most {} chars long", name, in, max));
}

// Fails only when the context carries the request mark and the field is set; an unmarked context,
// as when checking an answer, passes.
Validation ReadOnly(const core::Context& ctx, std::string_view name, std::string_view in, bool empty) {
  const bool* marked = ctx.ValueAs<bool>(kOperationRequest);
  if (!marked || !*marked || empty) return std::nullopt;
  return Single(619, name, in, "", fmt::format("{} in {} is readOnly", name, in));
}

struct Pattern::Compiled {
  std::regex re;
};

// text_ is declared before re_ in the class, so it is already filled when the expression is
// compiled from it; swapping the two members would break this. An invalid pattern throws
// std::regex_error. Copies of a Pattern share one compiled expression.
Pattern::Pattern(std::string pattern)
    : text_(std::move(pattern)), re_(std::make_shared<const Compiled>(Compiled{std::regex(text_, std::regex::ECMAScript)})) {}

Validation Pattern::Check(std::string_view name, std::string_view in, std::string_view value) const {
  // A search, not a full match: "b+" accepts "abc" unless the pattern anchors itself with ^ and $.
  if (std::regex_search(value.begin(), value.end(), re_->re)) return std::nullopt;
  return Single(605, name, in, std::string(value), fmt::format("{} in {} should match '{}'", name, in, text_));
}

}  // namespace validate

namespace codec {

namespace {
int DecodeBase64Char(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

core::Status TypeError(const JSON& j, std::string_view what, std::string_view want) {
  return core::Fail(core::DecodeTypeError(what, j, want));
}

// j has to be an object, since key() throws on iterators of other non-null values. The second pass
// follows the sorted key order, so when "ORGID" and "orgid" are both present and "orgId" is asked
// for, "ORGID" is found.
JSON::const_iterator Find(const JSON& j, std::string_view key) {
  auto it = j.find(key);
  if (it != j.end()) return it;
  for (it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() == key.size() &&
        std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return it;
  }
  return j.end();
}

namespace {
// Levels now open on this thread, shared by record decoding and by MapNumbers.
thread_local int decode_depth = 0;
}  // namespace

// Counts even when the limit is already passed; the destructor always takes one off, so the count
// stays balanced on early returns. The caller has to test the object to learn of an excess.
DecodeDepth::DecodeDepth() { ++decode_depth; }
DecodeDepth::~DecodeDepth() { --decode_depth; }
DecodeDepth::operator bool() const { return decode_depth <= core::kMaxNestingDepth; }

core::Status DepthExceeded(std::string_view what) {
  return core::Fail(core::DepthError(what.empty() ? std::string_view("record") : what));
}

core::Result<JSON> Parse(std::string_view text) {
  // Checked on the raw text, so input nested too deeply fails before a tree is built from it.
  if (auto st = core::CheckJSONDepth(text, "JSON value"); !st) return core::Fail(st.error());
  try {
    return JSON::parse(text);
  } catch (const JSON::exception& e) {
    return core::Fail(core::Error(e.what()));
  }
}

namespace {
// A copy of j as Out, with every number passed through number(j) first. With `deep`
// set, arrays and objects count as decode levels: past the limit the copy stops there
// and *deep is set.
template <typename Out, typename F>
Out MapNumbers(const JSON& j, const F& number, bool* deep = nullptr) {
  // Only numbers go through the callback; containers are rebuilt element by element, and texts,
  // booleans and null are converted as they are. Without deep there is no limit, which is how
  // Write calls it.
  switch (j.type()) {
    case JSON::value_t::number_integer:
    case JSON::value_t::number_unsigned:
    case JSON::value_t::number_float: return number(j);
    case JSON::value_t::array: {
      DecodeDepth depth;
      if (deep && !depth) {
        *deep = true;
        return Out();
      }
      // Starting from an explicit array keeps an empty one as [] instead of null; the object
      // branch does likewise.
      Out out = Out::array();
      for (const auto& e : j) {
        out.push_back(MapNumbers<Out>(e, number, deep));
        // Stops at once on every level on the way out; the partial copy is for the caller to
        // discard.
        if (deep && *deep) break;
      }
      return out;
    }
    case JSON::value_t::object: {
      DecodeDepth depth;
      if (deep && !depth) {
        *deep = true;
        return Out();
      }
      Out out = Out::object();
      for (auto it = j.begin(); it != j.end(); ++it) {
        out[it.key()] = MapNumbers<Out>(it.value(), number, deep);
        if (deep && *deep) break;
      }
      return out;
    }
    default: return Out(j);
  }
}

JSON AsDecoded(const JSON& n) { return n; }
}  // namespace

core::Result<std::string> MarshalText(const OJSON& j) {
  try {
    return client::EscapedJSONText(j);
  } catch (const std::exception& e) {
    return core::Fail(core::Error(e.what()));
  }
}

// Null is no error and leaves v as it was, a rule shared by the scalar, date-time, bytes and
// duration forms. A caller that needs a fresh value has to pass one.
core::Status Read(const JSON& j, std::string& v, std::string_view what) {
  if (j.is_null()) return {};
  if (!j.is_string()) return TypeError(j, what, "a text");
  v = j.get<std::string>();
  return {};
}

core::Status Read(const JSON& j, bool& v, std::string_view what) {
  if (j.is_null()) return {};
  if (!j.is_boolean()) return TypeError(j, what, "a boolean");
  v = j.get<bool>();
  return {};
}

core::Status Read(const JSON& j, double& v, std::string_view what) {
  if (j.is_null()) return {};
  if (!j.is_number()) return TypeError(j, what, "a number");
  v = j.get<double>();
  return {};
}

core::Status Read(const JSON& j, float& v, std::string_view what) {
  if (j.is_null()) return {};
  if (!j.is_number()) return TypeError(j, what, "a number");
  v = j.get<float>();
  return {};
}

core::Status Read(const JSON& j, DateTime& v, std::string_view what) {
  if (j.is_null()) return {};
  if (!j.is_string()) return TypeError(j, what, "a date-time text");
  const auto& text = j.get_ref<const std::string&>();
  if (text.empty()) {
    v = DateTime::UnixEpoch();
    return {};
  }
  auto t = DateTime::Parse(text);
  if (!t) return core::Fail(t.error().Wrapf("{}", what));
  v = *t;
  return {};
}

// Null is stored here, unlike in the scalar forms, because it is a free-form value of its own. The
// numbers are copied unchanged; the walk serves to enforce the depth limit, and v is touched only
// if it succeeds.
core::Status Read(const JSON& j, JSON& v, std::string_view what) {
  bool deep = false;
  JSON out = MapNumbers<JSON>(j, AsDecoded, &deep);
  if (deep) return DepthExceeded(what);
  v = std::move(out);
  return {};
}

core::Status Read(const JSON& j, Bytes& v, std::string_view what) {
  if (j.is_null()) return {};
  if (!j.is_string()) return TypeError(j, what, "a base64 text");
  const auto& s = j.get_ref<const std::string&>();
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] != '='; ++i) {
    int c = DecodeBase64Char(s[i]);
    if (c < 0) return core::Failf("{}: illegal base64 data at input byte {}", what, i);
    acc = (acc << 6) | static_cast<uint32_t>(c);
    bits += 6;
    // Six bits arrive per character and a byte leaves once eight are held. For "TWFu", 19 and 22
    // give 12 bits, 1238; shifted right by 4 that is 77, "M", and 4 bits stay. Older bits shift
    // out of the top of acc harmlessly, as the mask keeps only the wanted byte.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // After the first "=" nothing but "=" may follow. The number of them is not checked, so "TQ" and
  // "TQ==" both give "M".
  for (; i < s.size(); ++i)
    if (s[i] != '=') return core::Failf("{}: illegal base64 data at input byte {}", what, i);
  v.data = std::move(out);
  return {};
}

namespace {
// The integer type of the range: "a 32-bit integer", "an unsigned 8-bit integer".
std::string IntegerType(int64_t min, uint64_t max) {
  // The width comes from the upper bound: 255 with min 0 is 8 bits, while 2147483647 has 31 bits
  // and the sign makes 32.
  const int width = static_cast<int>(std::bit_width(max));
  if (min == 0) return fmt::format("an unsigned {}-bit integer", width);
  const int bits = width + 1;  // and the sign
  return fmt::format("{} {}-bit integer", bits == 8 ? "an" : "a", bits);
}
}  // namespace

// Sets both s and u on success, and the caller takes the one that matches its type's signedness. A
// number decoded as floating point, such as 3.0, fails even though it is whole.
core::Status ReadInteger(const JSON& j, int64_t min, uint64_t max, int64_t& s, uint64_t& u, std::string_view what) {
  // Has to be tested first, because is_number_integer() is also true for unsigned values, and
  // those above the int64_t range would be misread there.
  if (j.is_number_unsigned()) {
    u = j.get<uint64_t>();
    if (u > max) return TypeError(j, what, IntegerType(min, max));
    s = static_cast<int64_t>(u);
    return {};
  }
  if (j.is_number_integer()) {
    s = j.get<int64_t>();
    // The s > 0 test keeps a negative value from turning into a huge unsigned one and failing the
    // upper bound.
    if (s < min || (s > 0 && static_cast<uint64_t>(s) > max)) return TypeError(j, what, IntegerType(min, max));
    u = static_cast<uint64_t>(s);
    return {};
  }
  return TypeError(j, what, IntegerType(min, max));
}

OJSON Write(const DateTime& v) { return v.String(); }
// Free-form integers are held as decoded, so they come back exact; integral
// doubles are written as integers ("12", not "12.0"), as long as an integer
// type holds them.
OJSON Write(const JSON& v) {
  return MapNumbers<OJSON>(v, [](const JSON& n) -> OJSON {
    if (!n.is_number_float()) return OJSON(n);
    double d = n.get<double>();
    // Negative zero stays a double, since an integer would lose its sign.
    if (std::isfinite(d) && d == std::trunc(d) && !(d == 0 && std::signbit(d))) {
      // The upper bounds are exclusive because 2^63 and 2^64 are exact doubles that no longer fit
      // the integer types. So 12.0 becomes 12, 2^63 goes out as unsigned, and 1e20 stays a double.
      if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) return static_cast<int64_t>(d);
      if (d > 0 && d < 18446744073709551616.0) return static_cast<uint64_t>(d);
    }
    return d;
  });
}
OJSON Write(const Bytes& v) { return transport::Base64Encode(v.data); }

std::string Text(double v) { return fmt::format("{}", v); }

core::Status Read(const JSON& j, std::chrono::nanoseconds& v, std::string_view what) {
  if (j.is_null()) return {};
  if (!j.is_string()) return TypeError(j, what, "a duration text");
  auto d = core::ParseDurationWithDays(j.get_ref<const std::string&>());
  if (!d) return core::Fail(d.error());
  v = *d;
  return {};
}
OJSON Write(std::chrono::nanoseconds v) { return core::FormatDuration(v); }
std::string Text(std::chrono::nanoseconds v) { return core::FormatDuration(v); }

// Returns a view into the caller's bytes, which have to outlive it. NUL bytes between other bytes
// stay, and input of nothing but NUL gives an empty view.
std::string_view TrimNUL(std::string_view data) {
  while (!data.empty() && data.front() == '\0') data.remove_prefix(1);
  while (!data.empty() && data.back() == '\0') data.remove_suffix(1);
  return data;
}

namespace {
// The guard of the innermost Level alive on this thread, or null when there is none.
thread_local const core::DepthGuard* current_level = nullptr;
const core::DepthGuard kTop;
}  // namespace

// Each guard is built from the enclosing one, or from kTop for the outermost. saved_ has to be
// declared before guard_, which reads it. Since current_level then points into this object, levels
// have to end in the reverse order of their creation.
Level::Level() : saved_(current_level), guard_(saved_ ? *saved_ : kTop) { current_level = &guard_; }
Level::~Level() { current_level = saved_; }

}  // namespace codec
}  // namespace models
