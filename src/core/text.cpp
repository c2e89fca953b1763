/*
 * Escapes, decodes, compares, trims and quotes UTF-8 text, and cleans slash-separated paths.
 * DecodeUTF8 is the base of the code point walks: its callers get 0 for invalid bytes and decide
 * themselves whether to fail, to step over one byte or to give that byte a value of its own.
 * Nothing is kept between calls. The trimming functions return a view into their argument, so the
 * text must outlive the result.
 */
#include "core/text.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <cctype>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "core/casefold_table.h"

namespace core {

std::string EscapeJSONHTML(std::string_view json_text, bool line_separators) {
  // 0xE2 is the first byte of both U+2028 and U+2029, so the search stops at it and the default
  // case looks at the next two bytes.
  std::string_view special = line_separators ? std::string_view("<>&\xE2") : std::string_view("<>&");
  std::string out;
  out.reserve(json_text.size());
  // Start of the bytes not yet copied; they go out in one piece at the next special byte or at the
  // end.
  std::size_t run = 0;
  for (std::size_t i = json_text.find_first_of(special); i != std::string_view::npos;
       i = json_text.find_first_of(special, i)) {
    out.append(json_text.data() + run, i - run);
    switch (json_text[i]) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (json_text.substr(i, 3) == "\xE2\x80\xA8" || json_text.substr(i, 3) == "\xE2\x80\xA9") {
          out += json_text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          // Another character that begins with 0xE2, such as the euro sign E2 82 AC: only the
          // first byte is copied here, the other two follow with the next run.
          out += json_text[i];
        }
    }
    run = ++i;
  }
  out.append(json_text.data() + run, json_text.size() - run);
  return out;
}

std::size_t DecodeUTF8(std::string_view s, std::size_t i, std::uint32_t& cp) {
  auto c = static_cast<unsigned char>(s[i]);
  // The high bits of the first byte give the length; a continuation byte or one from 0xF8 up gives
  // 0.
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  if (n == 1) {
    cp = c;
    return 1;
  }
  // The mask keeps the payload bits of the first byte: 0x1F, 0x0F or 0x07 for two, three or four
  // bytes. E2 82 AC gives 2, then 0x82, then 0x20AC.
  std::uint32_t v = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc >> 6) != 0x2) return 0;
    v = (v << 6) | (cc & 0x3F);
  }
  // Smallest code point that needs n bytes. C0 80 decodes to 0, which is below 0x80, and is
  // refused as overlong.
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kMin[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  cp = v;
  return n;
}

std::uint32_t NextCodePoint(std::string_view s, std::size_t& i) {
  std::uint32_t cp = static_cast<unsigned char>(s[i]);
  // DecodeUTF8 writes cp only on success, so after a failure cp still holds the raw byte.
  std::size_t n = cp < 0x80 ? 1 : DecodeUTF8(s, i, cp);
  i += n ? n : 1;
  return cp;
}

bool ValidUTF8(std::string_view s) {
  std::uint32_t cp = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = DecodeUTF8(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

namespace {

// Unicode simple case folding.
std::uint32_t Fold(std::uint32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  const auto* end = std::end(casefold::kPairs);
  // The binary search needs kPairs sorted by `from`; a code point without an entry folds to
  // itself.
  const auto* it = std::lower_bound(std::begin(casefold::kPairs), end, c,
                                    [](const casefold::Pair& p, std::uint32_t v) { return p.from < v; });
  return it != end && it->from == c ? it->to : c;
}

// The folded code point at s[i], advancing i; an invalid byte stands for
// itself above the code point range so that it matches only the same byte.
std::uint32_t NextFolded(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c >= 'A' && c <= 'Z' ? c + 32u : c;
  }
  std::uint32_t cp = 0;
  std::size_t n = DecodeUTF8(s, i, cp);
  if (n == 0) {
    ++i;
    // Byte 0xFF becomes 0x1100FF, which cannot equal the real code point U+00FF.
    return 0x110000u + c;
  }
  i += n;
  return Fold(cp);
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size())
    if (NextFolded(a, i) != NextFolded(b, j)) return false;
  // Byte lengths are not compared beforehand, because two letters that fold alike can differ in
  // UTF-8 length. Both texts must be used up together.
  return i == a.size() && j == b.size();
}

std::string_view Trim(std::string_view s, std::string_view set) {
  std::size_t b = s.find_first_not_of(set);
  // An empty text or one made up of bytes from the set ends here; substr would throw on npos.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(set) - b + 1);
}

bool IsUnicodeSpace(std::uint32_t cp) {
  switch (cp) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  // begin starts behind end, so a text without a non-space character yields the empty view.
  // Otherwise begin stays at the first such character and end moves on behind the latest.
  std::size_t begin = s.size(), end = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp = 0;
    std::size_t n = DecodeUTF8(s, i, cp);
    const bool space = n > 0 && IsUnicodeSpace(cp);
    if (n == 0) n = 1;
    if (!space) {
      begin = std::min(begin, i);
      end = i + n;
    }
    i += n;
  }
  return begin < end ? s.substr(begin, end - begin) : std::string_view();
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp = 0;
    std::size_t n = DecodeUTF8(s, i, cp);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out += fmt::format("\\x{:02x}", cp);
        } else if (cp >= 0x80 && cp < 0xA0) {
          out += fmt::format("\\u{:04x}", cp);
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> segs;
  std::string_view rest = path;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." removes the segment before it unless that is a kept "..". So "a/../../b" becomes
      // "../b", while "/../b" becomes "/b".
      if (!segs.empty() && segs.back() != "..") {
        segs.pop_back();
      } else if (!rooted) {
        segs.push_back(seg);
      }
      continue;
    }
    segs.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (i) out += '/';
    out += segs[i];
  }
  // Reached by a relative path that cancels itself out, such as "a/..".
  if (out.empty()) out = ".";
  return out;
}

void AppendUTF8(std::string& out, std::uint32_t cp) {
  // Each range takes the shortest form: U+00E9 becomes 0xC0 | 3 and 0x80 | 0x29, that is C3 A9.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  // The loop variable is unsigned because std::isalnum is undefined for negative values other than
  // EOF.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string TypeName(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : type.name();
  // The demangler allocates its result with malloc, so it is freed here once copied; free accepts
  // the null pointer of a failed call.
  std::free(name);
  return out;
}

}  // namespace core
