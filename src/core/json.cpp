/*
 * Turns strings and nlohmann::json trees into JSON text. One escaping loop serves both measuring
 * and writing: it feeds a sink that either counts bytes or stores them within bounds, so the two
 * agree for the same text and style. The value writer recurses through the tree and appends to a
 * single string, sending keys and strings through that loop and numbers through the chosen
 * notation. Nesting that goes too deep ends the recursion with an error.
 */
#include "core/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/limits.h"
#include "core/text.h"

namespace core {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly four hex digits, so cp must not exceed 0xFFFF. U+2028 is split into 2, 0, 2 and
// 8, from the highest four bits down.
char* writeUnicodeEscape(char* w, unsigned cp) {
  *w++ = '\\';
  *w++ = 'u';
  for (int shift = 12; shift >= 0; shift -= 4) *w++ = kHex[(cp >> shift) & 0xF];
  return w;
}

char* writePair(char* w, char escape) {
  *w++ = '\\';
  *w++ = escape;
  return w;
}

// Writes the escaped form of an ASCII byte that is not plain (at most six bytes).
char* writeASCII(char* w, unsigned char c, const JSONStringStyle& style) {
  switch (c) {
    case '"': return writePair(w, '"');
    case '\\': return writePair(w, '\\');
    case '\n': return writePair(w, 'n');
    case '\r': return writePair(w, 'r');
    case '\t': return writePair(w, 't');
    case '\b':
      if (style.short_backspace_formfeed) return writePair(w, 'b');
      break;
    case '\f':
      if (style.short_backspace_formfeed) return writePair(w, 'f');
      break;
    case '<': case '>': case '&':
      // These three are missing from the plain table, which serves every style, so they arrive
      // here even when the style wants them unchanged.
      if (!style.escape_html) {
        *w++ = static_cast<char>(c);
        return w;
      }
      break;
    default: break;
  }
  return writeUnicodeEscape(w, c);
}

// Writes the sequence at s[i] (a byte >= 0x80), at most six bytes; advances i past it.
char* writeNonASCII(char* w, std::string_view s, std::size_t& i, const JSONStringStyle& style) {
  std::uint32_t cp = 0;
  std::size_t n = DecodeUTF8(s, i, cp);
  if (n == 0) {
    const std::string_view replacement = style.invalid == JSONStringStyle::Invalid::kKeep      ? s.substr(i, 1)
                                         : style.invalid == JSONStringStyle::Invalid::kReplace ? "\xef\xbf\xbd"
                                                                                               : "\\ufffd";
    // Steps over one byte only, so decoding resumes at the very next one and each invalid byte
    // gets its own replacement.
    ++i;
    return std::copy(replacement.begin(), replacement.end(), w);
  }
  // Taken before i moves on, since the copy below still needs the start of the sequence.
  const char* at = s.data() + i;
  i += n;
  if ((cp == 0x2028 || cp == 0x2029) && style.escape_line_separators) return writeUnicodeEscape(w, cp);
  return std::copy(at, at + n, w);
}

void appendNumber(std::string& out, const nlohmann::json& v, JSONStyle::Numbers numbers) {
  char buf[64];
  if (numbers == JSONStyle::Numbers::kAllAsDouble) {
    // Integers go through double as well, so those beyond 2^53 may lose their last digits.
    out += JSONNumber(v.get<double>());
  } else if (v.is_number_unsigned()) {  // before is_number_integer, which holds for both
    auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>());
    out.append(buf, r.ptr);
  } else if (v.is_number_integer()) {
    auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
    out.append(buf, r.ptr);
  } else if (numbers == JSONStyle::Numbers::kIntegersExact) {
    out += JSONNumber(v.get<double>());
  } else {
    double d = v.get<double>();
    // to_chars would write "inf" or "nan" here, which JSON does not have.
    if (!std::isfinite(d)) {
      out += "null";
      return;
    }
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    out.append(buf, r.ptr);
  }
}

struct Writer {
  std::string& out;
  const JSONStyle& style;

  // Indentation of blanks only is written in one piece.
  const bool blanks = style.indent.find_first_not_of(' ') == std::string_view::npos;

  // Does nothing without an indent, so the same code in value() yields both the one-line and the
  // indented layout.
  void newline(int depth) {
    if (style.indent.empty()) return;
    out += '\n';
    if (blanks) {
      out.append(static_cast<std::size_t>(depth) * style.indent.size(), ' ');
      return;
    }
    for (int i = 0; i < depth; ++i) out += style.indent;
  }

  Status value(const nlohmann::json& v, const DepthGuard& parent) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
      case T::boolean: out += v.get<bool>() ? "true" : "false"; return {};
      case T::number_integer:
      case T::number_unsigned:
      case T::number_float: appendNumber(out, v, style.numbers); return {};
      case T::string: AppendJSONString(out, v.get_ref<const std::string&>(), style.strings); return {};
      case T::array:
      case T::object: break;
      default: out += "null"; return {};
    }
    // Made only for arrays and objects, so scalars add no level. Handing the guard on to each
    // member is how the depth travels down the recursion.
    DepthGuard guard(parent);
    if (!guard) return Fail(DepthError("JSON value"));
    const bool object = v.is_object();
    // Tested after the guard, so an empty container still counts as a level. It is closed at once,
    // without a line break inside.
    if (v.empty()) {
      out += object ? "{}" : "[]";
      return {};
    }
    out += object ? '{' : '[';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ',';
      first = false;
      newline(guard.depth());
      if (object) {
        AppendJSONString(out, it.key(), style.strings);
        out += style.indent.empty() ? ":" : ": ";
      }
      if (auto st = value(*it, guard); !st) return st;
    }
    // The closing bracket stands one level further out than the members.
    newline(guard.depth() - 1);
    out += object ? '}' : ']';
    return {};
  }
};

}  // namespace

namespace {

// Whether any of the eight bytes of `w` is not plain (below 0x20, from 0x80, '"', '\\', '<',
// '>' or '&'); exact for the word as a whole.
bool anyNotPlain(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  // Subtracting one from each byte sets the high bit of a zero byte, and ~x rules out bytes that
  // had it already. A borrow can mark a wrong byte only above a real match, so the answer for the
  // whole word stays right.
  auto zeroByte = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  // XOR with b repeated eight times turns exactly the bytes equal to b into zero.
  auto byte = [&](std::uint64_t x, unsigned char b) { return zeroByte(x ^ (kOnes * b)); };
  return ((w & kHigh) | ((w - kOnes * 0x20) & ~w & kHigh) | byte(w, '"') | byte(w, '\\') | byte(w, '<') |
          byte(w, '>') | byte(w, '&')) != 0;
}

}  // namespace

namespace {

// Into memory up to `end`; what does not fit is left out and marks the sink. Escapes
// are counted the same way, into scratch.
struct BoundedSink {
  char* w;
  char* end;
  // Stays set once raised. Smaller pieces may still be stored after one that did not fit, so the
  // memory can then hold a text with gaps and must not be used.
  bool overflow = false;
  void word(const char* p) {
    if (end - w < 8) {
      overflow = true;
      return;
    }
    std::memcpy(w, p, 8);
    w += 8;
  }
  void byte(char c) {
    if (w == end) {
      overflow = true;
      return;
    }
    *w++ = c;
  }
  // The length of an escape is known only once it is written, so it goes to scratch first and is
  // copied only when it fits. Writing straight to w could run past end.
  template <typename Write>
  void escape(Write write) {
    char scratch[8];  // the longest escape takes six
    const char* e = write(scratch);
    const auto n = e - scratch;
    if (end - w < n) {
      overflow = true;
      return;
    }
    std::memcpy(w, scratch, static_cast<std::size_t>(n));
    w += n;
  }
};

// Mirrors the bounded sink and runs the same writers, so the count cannot drift from what is
// really written.
struct CountingSink {
  std::size_t n = 0;
  void word(const char*) { n += 8; }
  void byte(char) { ++n; }
  template <typename Write>
  void escape(Write write) {
    char scratch[8];  // the longest escape takes six
    n += static_cast<std::size_t>(write(scratch) - scratch);
  }
};

template <typename Sink>
void escapeBody(Sink& sink, std::string_view s, const JSONStringStyle& style) {
  for (std::size_t i = 0; i < s.size();) {
    // Plain bytes go eight at a time.
    if (std::uint64_t word; i + 8 <= s.size() && (std::memcpy(&word, s.data() + i, 8), !anyNotPlain(word))) {
      sink.word(s.data() + i);
      i += 8;
      continue;
    }
    // Reached when fewer than eight bytes are left or the word holds a byte that is not plain.
    // After this one step the word test is tried again from the new position.
    const auto c = static_cast<unsigned char>(s[i]);
    if (kJSONPlain[c]) {
      sink.byte(static_cast<char>(c));
      ++i;
    } else if (c < 0x80) {
      sink.escape([&](char* w) { return writeASCII(w, c, style); });
      ++i;
    } else {
      // The writer itself moves i past the sequence, so a sink must call it exactly once even if
      // it stores nothing; otherwise the loop would not advance.
      sink.escape([&](char* w) { return writeNonASCII(w, s, i, style); });
    }
  }
}

}  // namespace

char* WriteJSONStringBodyWithin(char* out, char* end, std::string_view s, const JSONStringStyle& style) {
  BoundedSink sink{out, end};
  escapeBody(sink, s, style);
  // An empty s yields out itself, so null stands for overflow as long as out is not null.
  return sink.overflow ? nullptr : sink.w;
}

// A buffer of exactly this size is enough for WriteJSONStringBodyWithin with the same text and
// style.
std::size_t JSONStringBodySize(std::string_view s, const JSONStringStyle& style) {
  CountingSink sink;
  escapeBody(sink, s, style);
  return sink.n;
}

void AppendJSONStringBody(std::string& out, std::string_view s, const JSONStringStyle& style) {
  // No byte takes more than six out ("\u00hh"; U+2028 and U+2029 take six for three).
  const std::size_t start = out.size();
  // With six bytes of room per input byte the writer cannot return null, so the subtraction holds.
  // The returned length counts from base and so includes the old text: with 5 bytes present, a
  // line feed and "a" get room up to 17 and end at 8.
  out.resize_and_overwrite(start + 6 * s.size(), [&](char* base, std::size_t size) {
    return static_cast<std::size_t>(WriteJSONStringBodyWithin(base + start, base + size, s, style) - base);
  });
}

void AppendJSONString(std::string& out, std::string_view s, const JSONStringStyle& style) {
  out += '"';
  AppendJSONStringBody(out, s, style);
  out += '"';
}

std::string JSONString(std::string_view s, const JSONStringStyle& style) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendJSONString(out, s, style);
  return out;
}

std::string JSONNumber(double d) {
  if (!std::isfinite(d)) return "null";
  char buf[64];
  double a = std::fabs(d);
  // Zero is kept out so that it prints as "0" without an exponent. The bounds also keep the fixed
  // form within buf, where 1e300 would need 301 digits.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // "1e-07" -> "1e-7"
    std::size_t n = s.size();
    // Scientific form pads the exponent to two digits. Only negative ones can show the padding, as
    // positive ones start at 21; "1e-10" has a 1 in that place and stays as it is.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    return s;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

Status AppendJSON(std::string& out, const nlohmann::json& value, const JSONStyle& style) {
  Writer w{out, style};
  return w.value(value, DepthGuard());
}

Result<std::string> WriteJSON(const nlohmann::json& value, const JSONStyle& style) {
  std::string out;
  // The partial text is dropped here, unlike in AppendJSON, where it stays in the caller's string.
  if (auto st = AppendJSON(out, value, style); !st) return Fail(st.error());
  return out;
}

}  // namespace core
