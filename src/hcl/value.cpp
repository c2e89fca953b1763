/*
 * Builds HCL values and turns them back into HCL text. Object keys are brought to normalisation
 * form C when the object is built, while string values keep their bytes until they are rendered.
 * Rendering walks the value recursively, appending to one output string and sending text through a
 * shared escaper. The result goes through the formatter only if it spans several lines.
 */
#include "hcl/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <utf8proc.h>

#include "core/text.h"
#include "hcl/hcl.h"

namespace hcl {

namespace {
// Returned by reference when a value holds no list or map, so they need static lifetime.
const Value::Elements kNoElements;
const Value::Members kNoMembers;

bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}
}  // namespace

Value Value::Unknown() {
  Value v;
  v.kind_ = Kind::Unknown;
  return v;
}
Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.bool_ = b;
  return v;
}
Value Value::Number(double d) {
  Value v;
  v.kind_ = Kind::Number;
  v.number_ = d;
  return v;
}
Value Value::Int(std::int64_t i) {
  Value v;
  v.kind_ = Kind::Number;
  v.form_ = Form::Int;
  // The signed value is kept as its unsigned bit pattern; -1 is stored as 2^64-1. Readers must
  // check form_ and cast back before use.
  v.integer_ = static_cast<std::uint64_t>(i);
  return v;
}
Value Value::Uint(std::uint64_t u) {
  Value v;
  v.kind_ = Kind::Number;
  v.form_ = Form::Uint;
  v.integer_ = u;
  return v;
}
Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  v.string_ = std::move(s);
  return v;
}
Value Value::Tuple(Elements elements) {
  Value v;
  v.kind_ = Kind::Tuple;
  v.elements_ = std::make_shared<const Elements>(std::move(elements));
  return v;
}
// Different spellings of a key can become equal once normalised. A key already in normal form wins
// whatever the order, because insert_or_assign overwrites and emplace does not. Between two keys
// that both change, the first one visited stays. All-ASCII maps skip the rebuild.
Value Value::Object(Members members) {
  if (!std::all_of(members.begin(), members.end(), [](const auto& m) { return isASCII(m.first); })) {
    Members normalized;
    for (auto& [k, m] : members) {
      std::string key = normalizeNFC(k);
      if (key == k) normalized.insert_or_assign(std::move(key), std::move(m));
      else normalized.emplace(std::move(key), std::move(m));
    }
    members = std::move(normalized);
  }
  Value v;
  v.kind_ = Kind::Object;
  v.members_ = std::make_shared<const Members>(std::move(members));
  return v;
}

// Integers beyond 2^53 in magnitude may be rounded here; numberText keeps their exact digits.
double Value::asNumber() const {
  switch (form_) {
    case Form::Int: return static_cast<double>(static_cast<std::int64_t>(integer_));
    case Form::Uint: return static_cast<double>(integer_);
    case Form::Double: break;
  }
  return number_;
}

std::string Value::numberText() const {
  // The longest 64-bit integers take 20 characters, sign included, so to_chars cannot run out of
  // room and its error code is not checked.
  char buf[24];
  switch (form_) {
    case Form::Int:
      return std::string(buf, std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(integer_)).ptr);
    case Form::Uint: return std::string(buf, std::to_chars(buf, buf + sizeof buf, integer_).ptr);
    case Form::Double: break;
  }
  return formatNumber(number_);
}

const Value::Elements& Value::elements() const { return elements_ ? *elements_ : kNoElements; }
const Value::Members& Value::members() const { return members_ ? *members_ : kNoMembers; }

bool Value::containsUnknown() const {
  switch (kind_) {
    case Kind::Unknown: return true;
    case Kind::Tuple:
      for (const auto& e : elements())
        if (e.containsUnknown()) return true;
      return false;
    case Kind::Object:
      for (const auto& [k, m] : members())
        if (m.containsUnknown()) return true;
      return false;
    default: return false;
  }
}

// Works on bytes without decoding: any byte from 0x80 up counts as a letter. Digits and hyphens
// are accepted after the first byte, so "a-1" passes and "-a" fails.
bool isIdentifier(std::string_view s) {
  if (s.empty()) return false;
  auto start = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
  };
  if (!start(static_cast<unsigned char>(s[0]))) return false;
  for (unsigned char c : s.substr(1))
    if (!start(c) && !(c >= '0' && c <= '9') && c != '-') return false;
  return true;
}

namespace {

// Appends the normalisation form C of `run`, valid UTF-8; the run as it stands when the
// library cannot be had.
void appendNFC(std::string& out, std::string_view run) {
  // utf8proc_map allocates the result with malloc, hence the free below, which is harmless on
  // null. The length is passed explicitly, so the run needs no terminator.
  utf8proc_uint8_t* composed = nullptr;
  const utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(run.data()), static_cast<utf8proc_ssize_t>(run.size()),
                   &composed, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n >= 0 && composed) out.append(reinterpret_cast<const char*>(composed), static_cast<std::size_t>(n));
  else out += run;
  std::free(composed);
}

}  // namespace

bool nfcAvailable() {
  // A decomposed "é" that only the library composes.
  static const bool available = [] {
    std::string out;
    appendNFC(out, "e\xCC\x81");
    return out == "\xC3\xA9";
  }();
  return available;
}

std::string normalizeNFC(std::string_view s) {
  std::string out;
  if (isASCII(s)) {
    out = s;
    return out;
  }
  out.reserve(s.size());
  if (core::ValidUTF8(s)) {
    appendNFC(out, s);
    return out;
  }
  // Invalid input is split into valid runs, each normalised alone, with the offending bytes copied
  // unchanged between them. For "e\xCC\x81\xFFa" the run of three bytes becomes "é", 0xFF is
  // copied, then "a" follows. Each pass consumes at least one byte, so the loop ends.
  std::uint32_t cp = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t j = i;
    for (std::size_t n; j < s.size() && (n = core::DecodeUTF8(s, j, cp)) != 0;) j += n;
    if (j > i) appendNFC(out, s.substr(i, j - i));
    if (j < s.size()) out += s[j++];
    i = j;
  }
  return out;
}

namespace {
// With `quoted` false, for heredoc bodies, quotes, backslashes and control characters stay raw,
// but template openers are still escaped.
void escapeInto(std::string& out, std::string_view s, bool quoted) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\\':
        out += quoted ? "\\\\" : "\\";
        continue;
      case '"':
        out += quoted ? "\\\"" : "\"";
        continue;
      case '\n':
        out += quoted ? "\\n" : "\n";
        continue;
      case '\r':
        out += quoted ? "\\r" : "\r";
        continue;
      case '\t':
        out += quoted ? "\\t" : "\t";
        continue;
      case '$':
      case '%':
        // Doubling the sign keeps literal text from opening a template: "${a}" becomes "$${a}".
        // The brace is written on the next pass. A sign without a brace after it stays single.
        if (i + 1 < s.size() && s[i + 1] == '{') {
          out += static_cast<char>(c);
          out += static_cast<char>(c);
          continue;
        }
        break;
      default:
        if (quoted && (c < 0x20 || c == 0x7f)) {
          out += fmt::format("\\u{:04x}", c);
          continue;
        }
    }
    out += static_cast<char>(c);
  }
}

void render(std::string& out, const Value& v, const RenderOptions& o) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "null"; return;
    case Value::Kind::Unknown: out += "unknown"; return;
    case Value::Kind::Bool: out += v.asBool() ? "true" : "false"; return;
    case Value::Kind::Number: out += v.numberText(); return;
    case Value::Kind::String: {
      std::string normalized;
      const bool ascii = isASCII(v.asString());
      if (!ascii) normalized = normalizeNFC(v.asString());
      const std::string& s = ascii ? v.asString() : normalized;
      // A heredoc needs text that ends in a newline, so that the closing marker starts its own
      // line. Text with a line that is exactly EOT is quoted instead; the rfind at position 0
      // tests for that on the first line.
      if (o.heredocs && !s.empty() && s.back() == '\n' && s.find("\nEOT\n") == std::string::npos &&
          s.rfind("EOT\n", 0) != 0) {
        out += "<<EOT\n";
        escapeInto(out, s, false);
        out += "EOT";
        return;
      }
      out += '"';
      escapeInto(out, s, true);
      out += '"';
      return;
    }
    case Value::Kind::Tuple: {
      out += '[';
      bool first = true;
      for (const auto& e : v.elements()) {
        if (!first) out += ", ";
        first = false;
        render(out, e, o);
      }
      out += ']';
      return;
    }
    case Value::Kind::Object: {
      if (v.members().empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      for (const auto& [k, m] : v.members()) {
        // Stricter than isIdentifier: a key such as "a-b" is written in quotes.
        if (isIdentifier(k) && k.find('-') == std::string::npos) out += k;
        else out += quoteString(k);
        out += " = ";
        render(out, m, o);
        out += '\n';
      }
      out += '}';
      return;
    }
  }
}
}  // namespace

std::string quoteString(std::string_view s) {
  // Declared outside the branch because `s` may be pointed at it and is read until the end.
  std::string normalized;
  if (!isASCII(s)) {
    normalized = normalizeNFC(s);
    s = normalized;
  }
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  escapeInto(out, s, true);
  out += '"';
  return out;
}

// Writes the shortest digits that read back as the same double, without an exponent: 1e21 gives 1
// followed by 21 zeros. Negative zero becomes "0".
std::string formatNumber(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (r.ec != std::errc()) return fmt::format("{}", d);
  std::string s(buf, r.ptr);
  if (s == "-0") s = "0";
  return s;
}

std::string renderValue(const Value& v, const RenderOptions& options) {
  std::string raw;
  render(raw, v, options);
  // Quoted strings escape their newlines, so a raw one comes only from a non-empty object or a
  // heredoc. Scalars and flat tuples without heredocs are returned as rendered.
  if (raw.find('\n') == std::string::npos) return raw;
  std::string out = format(raw);
  return out;
}

}  // namespace hcl
