#include "generate/postprocessing/yaml.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <regex>

#include <nlohmann/json.hpp>

#include "generate/postprocessing/encode.h"

namespace postprocessing::yaml {
namespace {

bool isLetter(unsigned char c) { return std::isalpha(c) || c >= 0x80; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Compares two digit runs by value, then by length (fewer leading zeros first).
int compareRuns(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view r) {
    std::size_t z = r.find_first_not_of('0');
    return z == std::string_view::npos ? std::string_view{} : r.substr(z);
  };
  std::string_view sa = strip(a), sb = strip(b);
  if (sa.size() != sb.size()) return sa.size() < sb.size() ? -1 : 1;
  if (int c = sa.compare(sb)) return c < 0 ? -1 : 1;
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

std::string_view digitRun(std::string_view s, std::size_t from) {
  std::size_t end = from;
  while (end < s.size() && isDigit(static_cast<unsigned char>(s[end]))) ++end;
  return s.substr(from, end - from);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool special(unsigned char c, std::string_view s, std::size_t i) {
  if (c < 0x20 && c != '\n' && c != '\t') return true;
  if (c == 0x7F || c == '\r') return true;
  // U+0085, U+2028, U+2029, U+FEFF
  if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return true;
  if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9))
    return true;
  if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBB &&
      static_cast<unsigned char>(s[i + 2]) == 0xBF)
    return true;
  return false;
}

bool hasSpecial(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i)
    if (special(static_cast<unsigned char>(s[i]), s, i)) return true;
  return false;
}

// Texts that a YAML reader would take for something other than a text.
bool resolvesToNonText(std::string_view s) {
  static constexpr std::array<std::string_view, 18> words = {
      "true", "false", "yes", "no", "on", "off", "y", "n", "null", "~",
      ".inf", "-.inf", "+.inf", ".nan", "<<", "=", "", "-"};
  std::string l = lower(s);
  if (std::find(words.begin(), words.end(), l) != words.end()) return true;
  // Numbers of YAML 1.1 and 1.2: decimal, hexadecimal, octal, binary and sexagesimal forms.
  static const std::regex number(
      R"([-+]?(\.[0-9]+|[0-9][0-9_]*(\.[0-9_]*)?)([eE][-+]?[0-9]+)?|[-+]?0x[0-9a-fA-F_]+|[-+]?0o?[0-7_]+|)"
      R"([-+]?0b[01_]+|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?)");
  if (std::regex_match(s.begin(), s.end(), number)) return true;
  // Dates and times: 2001-12-14...
  if (s.size() >= 8 && digitRun(s, 0).size() == 4 && s[4] == '-') return true;
  return false;
}

bool needsQuotes(std::string_view s) {
  if (s.empty() || resolvesToNonText(s)) return true;
  if (s.starts_with("---") || s.starts_with("...")) return true;  // document markers
  if (std::string_view("-?:,[]{}#&*!|>'\"%@` \t").find(s.front()) != std::string_view::npos) return true;
  if (s.back() == ' ' || s.back() == ':' || s.back() == '\t') return true;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return true;
  if (s.find('\t') != std::string_view::npos || s.find('\n') != std::string_view::npos) return true;
  return hasSpecial(s);
}

std::string doubleQuoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    if (special(c, s, i)) {
      static constexpr char hex[] = "0123456789ABCDEF";
      if (c < 0x80) {
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 0xF];
      } else if (c == 0xC2) {
        out += "\\N";
        i += 1;
      } else if (c == 0xE2) {
        out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\L" : "\\P";
        i += 2;
      } else {
        out += "\\uFEFF";
        i += 2;
      }
      continue;
    }
    out += static_cast<char>(c);
  }
  return out + "\"";
}

// A literal block serves multi-line texts that hold nothing a block scalar cannot carry.
bool literalFits(std::string_view s) {
  if (s.find('\n') == std::string_view::npos || hasSpecial(s)) return false;
  if (s.front() == ' ' || s.front() == '\n' || s.front() == '\t') return false;
  return true;
}

void emitLiteral(std::string& out, std::string_view s, int indent) {
  std::size_t trailing = 0;
  while (trailing < s.size() && s[s.size() - 1 - trailing] == '\n') ++trailing;
  out += trailing == 0 ? "|-" : trailing == 1 ? "|" : "|+";
  std::string_view body = s.substr(0, s.size() - (trailing > 0 ? 1 : 0));
  std::size_t pos = 0;
  while (pos <= body.size()) {
    std::size_t nl = body.find('\n', pos);
    std::string_view line = body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    out += '\n';
    if (!line.empty()) {
      out.append(static_cast<std::size_t>(indent), ' ');
      out += line;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

void emitText(std::string& out, const std::string& s, int indent) {
  if (literalFits(s)) {
    emitLiteral(out, s, indent);
  } else if (needsQuotes(s)) {
    out += doubleQuoted(s);
  } else {
    out += s;
  }
}

bool isScalar(const Node& n) {
  if (auto* m = std::get_if<Mapping>(&n.value)) return m->empty();
  if (auto* q = std::get_if<Sequence>(&n.value)) return q->empty();
  return true;
}

// A scalar (or empty collection) after "key: " or "- "; `indent` is where block-scalar lines go.
void emitScalar(std::string& out, const Node& n, int indent) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) out += "null";
        else if constexpr (std::is_same_v<T, bool>) out += v ? "true" : "false";
        else if constexpr (std::is_same_v<T, double>) out += detail::yamlNumber(v);
        else if constexpr (std::is_same_v<T, std::string>) emitText(out, v, indent);
        else if constexpr (std::is_same_v<T, Sequence>) out += "[]";
        else out += "{}";
      },
      n.value);
}

void emitKey(std::string& out, const std::string& key) {
  out += needsQuotes(key) ? doubleQuoted(key) : key;
  out += ':';
}

void emitMapping(std::string& out, const Mapping& m, int indent, bool firstInline);
void emitSequence(std::string& out, const Sequence& q, int indent, bool firstInline);

// `firstInline`: the first line continues a "- " already written.
void emitNode(std::string& out, const Node& n, int indent, bool firstInline) {
  if (auto* m = std::get_if<Mapping>(&n.value)) emitMapping(out, *m, indent, firstInline);
  else emitSequence(out, std::get<Sequence>(n.value), indent, firstInline);
}

void emitMapping(std::string& out, const Mapping& m, int indent, bool firstInline) {
  bool first = true;
  for (const auto& [key, value] : m) {
    if (!(first && firstInline)) out.append(static_cast<std::size_t>(indent), ' ');
    first = false;
    emitKey(out, key);
    if (isScalar(value)) {
      out += ' ';
      emitScalar(out, value, indent + 2);
      out += '\n';
    } else {
      out += '\n';
      // Sequences stand at the key's own indentation.
      emitNode(out, value, std::holds_alternative<Sequence>(value.value) ? indent : indent + 2, false);
    }
  }
}

void emitSequence(std::string& out, const Sequence& q, int indent, bool firstInline) {
  bool first = true;
  for (const auto& item : q) {
    if (!(first && firstInline)) out.append(static_cast<std::size_t>(indent), ' ');
    first = false;
    out += "- ";
    if (isScalar(item)) {
      emitScalar(out, item, indent + 2);
      out += '\n';
    } else {
      emitNode(out, item, indent + 2, true);
    }
  }
}

}  // namespace

Node Text(std::string s) { return Node{std::move(s)}; }
Node Map(Mapping m) { return Node{std::move(m)}; }

bool naturalLess(std::string_view a, std::string_view b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[i]);
    if (ca == cb) continue;
    bool la = isLetter(ca), lb = isLetter(cb);
    if (la && lb) return ca < cb;
    if (la || lb) return la;
    std::size_t start = i;
    while (start > 0 && isDigit(static_cast<unsigned char>(a[start - 1]))) --start;
    std::string_view ra = digitRun(a, start), rb = digitRun(b, start);
    if (ra.size() > i - start && rb.size() > i - start) {
      if (int c = compareRuns(ra, rb)) return c < 0;
    }
    return ca < cb;
  }
  return a.size() < b.size();
}

Node FromJSON(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::boolean:
      return Node{value.get<bool>()};
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return Node{value.get<double>()};
    case nlohmann::json::value_t::string:
      return Node{value.get<std::string>()};
    case nlohmann::json::value_t::array: {
      Sequence q;
      for (const auto& e : value) q.push_back(FromJSON(e));
      return Node{std::move(q)};
    }
    case nlohmann::json::value_t::object: {
      Mapping m;
      for (const auto& [k, e] : value.items()) m.emplace_back(k, FromJSON(e));
      std::stable_sort(m.begin(), m.end(),
                       [](const auto& x, const auto& y) { return naturalLess(x.first, y.first); });
      return Node{std::move(m)};
    }
    default:
      return Node{nullptr};
  }
}

std::string Emit(const Node& root) {
  std::string out;
  if (isScalar(root)) {
    emitScalar(out, root, 0);
    out += '\n';
  } else {
    emitNode(out, root, 0, false);
  }
  return out;
}

}  // namespace postprocessing::yaml
