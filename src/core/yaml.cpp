/*
 * Writes a JSON value as block-style YAML in one walk over the tree, appending to a single string.
 * Writer::document sends a non-empty mapping or sequence to block and the rest to line; block
 * calls itself for nested collections and passes a DepthGuard down, so a value nested too deeply
 * fails instead of exhausting the stack. Strings and keys go through Writer::text, which prefers a
 * literal block (not for keys), then plain text, and falls back to double quotes. The tests before
 * the plain form exist so that a reader gets the same string back, not a number, a boolean, a date
 * or a comment.
 */
#include "core/yaml.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <regex>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/limits.h"
#include "core/text.h"

namespace core {
namespace {

using Escapes = YAMLStyle::Escapes;

// Code points that neither a plain text nor a literal block can carry: control
// characters but tab and line feed, DEL, the C1 controls, U+2028, U+2029, U+FEFF.
bool mustEscape(std::uint32_t cp) {
  return (cp < 0x20 && cp != '\n' && cp != '\t') || (cp >= 0x7F && cp < 0xA0) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0xFEFF;
}

using ByteSet = std::array<bool, 256>;

constexpr ByteSet byteSet(std::string_view bytes) {
  ByteSet set{};
  // char may be signed, so without the cast a byte from 0x80 up would index before the array.
  for (char c : bytes) set[static_cast<unsigned char>(c)] = true;
  return set;
}

constexpr ByteSet kFlowOrQuote = byteSet("{}[],\"'\\");
constexpr ByteSet kTabOrNewline = byteSet("\t\n");

// Whether s holds any byte of `set`, with one look-up per byte.
bool holdsAnyOf(std::string_view s, const ByteSet& set) {
  return std::any_of(s.begin(), s.end(), [&](char c) { return set[static_cast<unsigned char>(c)]; });
}

bool holdsEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size();)
    if (mustEscape(NextCodePoint(s, i))) return true;
  return false;
}

// Texts that a YAML 1.1 or 1.2 reader would take for something other than a text.
bool resolvesToNonText(std::string_view s) {
  static constexpr std::array<std::string_view, 18> kWords = {
      "true", "false", "yes", "no", "on", "off", "y", "n", "null", "~",
      ".inf", "-.inf", "+.inf", ".nan", "<<", "=", "", "-"};
  // The longest words, such as "false" and "-.inf", have five bytes, so a longer text cannot match
  // and the buffer suffices.
  if (s.size() <= 5) {
    char lower[5];
    for (std::size_t i = 0; i < s.size(); ++i)
      lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
    // The empty text is in the list and returns here, so s.front() below has a byte to read.
    if (std::find(kWords.begin(), kWords.end(), std::string_view(lower, s.size())) != kWords.end()) return true;
  }
  // Numbers, dates and times all begin with a sign, a point or a digit.
  if (std::string_view("+-.0123456789").find(s.front()) == std::string_view::npos) return false;
  // Decimal, hexadecimal, octal, binary and sexagesimal numbers.
  static const std::regex number(
      R"([-+]?(\.[0-9]+|[0-9][0-9_]*(\.[0-9_]*)?)([eE][-+]?[0-9]+)?|[-+]?0x[0-9a-fA-F_]+|[-+]?0o?[0-7_]+|)"
      R"([-+]?0b[01_]+|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?)");
  // The whole text must match: 1:30, 1_000 and 0x1F count as numbers, 1.2.3 does not.
  if (std::regex_match(s.begin(), s.end(), number)) return true;
  // Dates and times: 2001-12-14...
  return s.size() >= 8 && std::all_of(s.begin(), s.begin() + 4, [](char c) { return c >= '0' && c <= '9'; }) &&
         s[4] == '-';
}

bool strictPlain(std::string_view s) {
  auto c0 = static_cast<unsigned char>(s.front());
  if (!std::isalpha(c0) && c0 != '_' && c0 != '/' && c0 < 0x80) return false;
  return !holdsAnyOf(s, kFlowOrQuote);
}

// Whether s written plain reads back as the same text.
bool plainReadsBack(std::string_view s, bool strict) {
  // The empty test comes first because the checks after it read s.front().
  if (s.empty() || (strict && !strictPlain(s)) || resolvesToNonText(s)) return false;
  if (s.starts_with("---") || s.starts_with("...")) return false;  // document markers
  // Goes further than YAML demands: "-a" would be a legal plain text but is quoted too.
  if (std::string_view("-?:,[]{}#&*!|>'\"%@` \t").find(s.front()) != std::string_view::npos) return false;
  // A reader would drop trailing blanks and take a trailing colon for the mark of a key.
  if (s.back() == ' ' || s.back() == ':' || s.back() == '\t') return false;
  // ": " would start a mapping value and " #" a comment; "a:b" and "a#b" pass this test.
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return false;
  if (holdsAnyOf(s, kTabOrNewline)) return false;
  return !holdsEscapes(s);
}

struct NamedEscape {
  std::uint32_t cp;
  std::string_view text;
};
constexpr NamedEscape kEveryStyle[] = {{'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\t', "\\t"}, {'\r', "\\r"}};
constexpr NamedEscape kNamedOnly[] = {{0x85, "\\N"}, {0x2028, "\\L"}, {0x2029, "\\P"}};
constexpr NamedEscape kUnicodeOnly[] = {{0, "\\0"}};

template <std::size_t N>
bool appendNamed(std::string& out, std::uint32_t cp, const NamedEscape (&table)[N]) {
  auto it = std::find_if(std::begin(table), std::end(table), [cp](const NamedEscape& e) { return e.cp == cp; });
  if (it == std::end(table)) return false;
  out += it->text;
  return true;
}

void appendEscape(std::string& out, std::uint32_t cp, Escapes escapes) {
  if (appendNamed(out, cp, kEveryStyle)) return;
  if (escapes == Escapes::kNamed ? appendNamed(out, cp, kNamedOnly) : appendNamed(out, cp, kUnicodeOnly)) return;
  if (cp < (escapes == Escapes::kNamed ? 0x100u : 0x80u)) fmt::format_to(std::back_inserter(out), "\\x{:02X}", cp);
  else fmt::format_to(std::back_inserter(out), "\\u{:04X}", cp);
}

void appendQuoted(std::string& out, std::string_view s, Escapes escapes) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // Printable ASCII other than the quote and the backslash needs no decoding.
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += s[i++];
      continue;
    }
    std::size_t start = i;
    std::uint32_t cp = NextCodePoint(s, i);
    // What is left below 0x80 is a control character, DEL, a quote or a backslash, and all of
    // these need an escape. Other characters keep their original bytes.
    if (cp < 0x80 || mustEscape(cp)) appendEscape(out, cp, escapes);
    else out.append(s.substr(start, i - start));
  }
  out += '"';
}

// A literal block serves multi-line texts that hold nothing a block scalar cannot carry.
bool literalFits(std::string_view s) {
  if (s.find('\n') == std::string_view::npos || holdsEscapes(s)) return false;
  // The header written by appendLiteral names no indentation, so a reader takes it from the first
  // line; a blank at the start of the text would be counted as part of it.
  return s.front() != ' ' && s.front() != '\n' && s.front() != '\t';
}

void appendLiteral(std::string& out, std::string_view s, int indent) {
  std::size_t trailing = 0;
  while (trailing < s.size() && s[s.size() - 1 - trailing] == '\n') ++trailing;
  // The header tells the reader what to do with final line feeds: "|-" for none, "|" for exactly
  // one, "|+" to keep several.
  out += trailing == 0 ? "|-" : trailing == 1 ? "|" : "|+";
  // One final line feed is left out because Writer::line ends the line itself. For "a\nb\n\n" the
  // body is "a\nb\n", whose last, empty line plus that ending restores both line feeds.
  std::string_view body = s.substr(0, s.size() - (trailing > 0 ? 1 : 0));
  for (std::size_t pos = 0;;) {
    std::size_t nl = body.find('\n', pos);
    std::string_view line = body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    out += '\n';
    // Empty lines get no indentation, which avoids trailing blanks in the output.
    if (!line.empty()) {
      out.append(static_cast<std::size_t>(indent), ' ');
      out += line;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

// Whole-numbered floats within the exactly representable range.
bool integralFloat(double d) { return std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15; }

std::string toChars(double d, std::chars_format format) {
  // 64 bytes are enough because YAMLNumber asks for the fixed form only with exponents from -4 to
  // 5.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, format);
  return std::string(buf, end);
}

template <class Json>
class Writer {
 public:
  explicit Writer(const YAMLStyle& style) : style_(style) {}

  Result<std::string> document(const Json& v) {
    Status st = isBlock(v) ? block(v, 0, false, DepthGuard{}) : line(v, style_.indent, DepthGuard{});
    if (!st) return Fail(std::move(st).error());
    // Moves the buffer out, so a Writer serves one document.
    return std::move(out_);
  }

 private:
  static bool isBlock(const Json& v) { return v.is_structured() && !v.empty(); }

  // A non-empty mapping or sequence; with inlineFirst its first line continues a "- ".
  Status block(const Json& v, int indent, bool inlineFirst, const DepthGuard& parent) {
    DepthGuard guard(parent);
    if (!guard) return Fail(DepthError("value"));
    bool first = true;
    auto lead = [&] {
      // The first line of a collection inside a sequence item already stands behind "- ". The item
      // {a: 1, b: 2} gives "- a: 1" and then "  b: 2".
      if (!(first && inlineFirst)) out_.append(static_cast<std::size_t>(indent), ' ');
      first = false;
    };
    if (v.is_object()) {
      for (const auto& [key, child] : v.items()) {
        lead();
        // The indent of 0 is unused, since a key is never written as a literal block.
        if (auto st = text(key, 0, true); !st) return st;
        out_ += ':';
        if (isBlock(child)) {
          out_ += '\n';
          // YAML lets a sequence under a key start in the key's own column, because its "- "
          // counts as indentation.
          bool sameColumn = child.is_array() && !style_.indent_sequences;
          if (auto st = block(child, sameColumn ? indent : indent + style_.indent, false, guard); !st) return st;
        } else {
          out_ += ' ';
          if (auto st = line(child, indent + style_.indent, guard); !st) return st;
        }
      }
      return {};
    }
    for (const auto& item : v) {
      lead();
      out_ += "- ";
      // 2 is the width of "- ", whatever the style's indent, so nested lines align with the item's
      // first one.
      Status st = isBlock(item) ? block(item, indent + 2, true, guard) : line(item, indent + 2, guard);
      if (!st) return st;
    }
    return {};
  }

  // A scalar or an empty collection and the end of its line; a literal block's
  // lines stand at `indent`.
  Status line(const Json& v, int indent, const DepthGuard& parent) {
    using T = typename Json::value_t;
    switch (v.type()) {
      case T::boolean: out_ += v.template get<bool>() ? "true" : "false"; break;
      case T::number_integer:
      case T::number_unsigned:
      case T::number_float: number(v); break;
      case T::string:
        if (auto st = text(v.template get_ref<const std::string&>(), indent, false); !st) return st;
        break;
      case T::object:
      case T::array:
        // An empty collection does not pass through block, so its level is counted here.
        if (!DepthGuard(parent)) return Fail(DepthError("value"));
        out_ += v.is_object() ? "{}" : "[]";
        break;
      case T::binary: return Fail(Error("unsupported value: binary"));
      default: out_ += "null"; break;
    }
    out_ += '\n';
    return {};
  }

  Status text(const std::string& s, int indent, bool key) {
    // Checked before a form is chosen: the code below walks the text with NextCodePoint, which
    // would take an invalid byte for a code point.
    if (!ValidUTF8(s)) return Fail(Error(key ? "invalid UTF-8 in map key" : "invalid UTF-8 in string value"));
    if (!key && style_.literal_blocks && literalFits(s)) appendLiteral(out_, s, indent);
    else if (plainReadsBack(s, style_.strict_plain)) out_ += s;
    else appendQuoted(out_, s, style_.escapes);
    return {};
  }

  void number(const Json& v) {
    // Integers are converted to double as well in this mode, so 1000000 comes out as 1e+06.
    if (style_.numbers == YAMLStyle::Numbers::kDoubleShortest) {
      out_ += YAMLNumber(v.template get<double>());
    } else if (v.is_number_unsigned()) {
      out_ += std::to_string(v.template get<std::uint64_t>());
    } else if (v.is_number_integer()) {
      out_ += std::to_string(v.template get<std::int64_t>());
    } else {
      // Whole floats below 9.0e15 in magnitude lose their point, so 3.0 becomes 3; other finite
      // ones get the shortest digits that read back as the same double.
      double d = v.template get<double>();
      if (!std::isfinite(d)) out_ += YAMLNumber(d);
      else if (integralFloat(d)) fmt::format_to(std::back_inserter(out_), "{:.0f}", d);
      else fmt::format_to(std::back_inserter(out_), "{}", d);
    }
  }

  // Held by reference: the style must outlive the writer.
  const YAMLStyle& style_;
  std::string out_;
};

}  // namespace

std::string YAMLNumber(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  std::string sci = toChars(d, std::chars_format::scientific);
  int exp = std::stoi(sci.substr(sci.find('e') + 1));
  // 123456 has exponent 5 and stays fixed, 0.0001 has -4 and does too; 0.00001 becomes 1e-05.
  if (exp < -4 || exp >= 6) return sci;
  return toChars(d, std::chars_format::fixed);
}

Result<std::string> WriteYAML(const nlohmann::json& value, const YAMLStyle& style) {
  return Writer<nlohmann::json>(style).document(value);
}

// ordered_json yields its keys in insertion order, the plain json above in sorted order, and the
// output follows.
Result<std::string> WriteYAML(const nlohmann::ordered_json& value, const YAMLStyle& style) {
  return Writer<nlohmann::ordered_json>(style).document(value);
}

}  // namespace core
