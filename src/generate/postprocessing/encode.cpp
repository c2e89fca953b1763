#include "generate/postprocessing/encode.h"

#include "core/text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>

#include <nlohmann/json.hpp>

#include "generate/postprocessing/postprocessing.h"

namespace postprocessing {
namespace detail {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned cp) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
}

std::string toChars(double d, std::chars_format fmt) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, fmt);
  return std::string(buf, end);
}

// The decimal exponent of d's shortest scientific form.
int decimalExponent(const std::string& scientific) {
  auto e = scientific.find('e');
  return std::stoi(scientific.substr(e + 1));
}

void encode(std::string& out, const nlohmann::json& v, std::string_view indent, int depth) {
  auto newline = [&](int d) {
    out += '\n';
    for (int i = 0; i < d; ++i) out += indent;
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      out += jsonNumber(v.get<double>());
      return;
    case nlohmann::json::value_t::string:
      appendJSONString(out, v.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::binary:
      out += "null";
      return;
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (!indent.empty()) newline(depth + 1);
        encode(out, e, indent, depth + 1);
      }
      if (!indent.empty()) newline(depth);
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {  // nlohmann::json keeps keys in byte order
        if (!first) out += ',';
        first = false;
        if (!indent.empty()) newline(depth + 1);
        appendJSONString(out, k);
        out += indent.empty() ? ":" : ": ";
        encode(out, e, indent, depth + 1);
      }
      if (!indent.empty()) newline(depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

void appendJSONString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '<': case '>': case '&': appendUnicodeEscape(out, c); continue;
      default: break;
    }
    if (c < 0x20) {
      appendUnicodeEscape(out, c);
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      appendUnicodeEscape(out, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

std::string jsonString(std::string_view s) {
  std::string out;
  appendJSONString(out, s);
  return out;
}

std::string jsonNumber(double d) {
  if (!std::isfinite(d)) return "null";
  double a = std::fabs(d);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string s = toChars(d, std::chars_format::scientific);
    // "1e-07" -> "1e-7"
    std::size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    return s;
  }
  return toChars(d, std::chars_format::fixed);
}

std::string yamlNumber(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  std::string sci = toChars(d, std::chars_format::scientific);
  int exp = decimalExponent(sci);
  if (exp < -4 || exp >= 6) return sci;
  return toChars(d, std::chars_format::fixed);
}

void numbersToDouble(nlohmann::json& value) {
  if (value.is_number_integer() || value.is_number_unsigned()) {
    value = value.get<double>();
  } else if (value.is_structured()) {
    for (auto& e : value) numbersToDouble(e);
  }
}

core::Result<std::string> unquote(std::string_view text) {
  auto bad = [] { return core::Failf("invalid syntax"); };
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return bad();
  std::string out;
  std::string_view s = text.substr(1, text.size() - 2);
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"' || c == '\n') return bad();
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= s.size()) return bad();
    char e = s[i];
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'x': case 'u': case 'U': {
        int len = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (i + len >= s.size()) return bad();
        unsigned v = 0;
        for (int k = 1; k <= len; ++k) {
          int h = core::HexDigit(s[i + k]);
          if (h < 0) return bad();
          v = v * 16 + static_cast<unsigned>(h);
        }
        i += len;
        if (e == 'x') {
          out += static_cast<char>(v);
        } else {
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return bad();
          core::AppendUTF8(out, v);
        }
        break;
      }
      default: {
        if (e < '0' || e > '7' || i + 2 >= s.size()) return bad();
        unsigned v = 0;
        for (int k = 0; k < 3; ++k) {
          char o = s[i + k];
          if (o < '0' || o > '7') return bad();
          v = v * 8 + static_cast<unsigned>(o - '0');
        }
        if (v > 255) return bad();
        out += static_cast<char>(v);
        i += 2;
      }
    }
  }
  return out;
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

void logLine(std::string_view text) {
  static std::mutex mu;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::lock_guard lock(mu);
  std::fprintf(stderr, "%s %.*s\n", stamp, static_cast<int>(text.size()), text.data());
}

}  // namespace detail

std::string EncodeJSON(const nlohmann::json& value, std::string_view indent) {
  std::string out;
  detail::encode(out, value, indent, 0);
  return out;
}

std::string extractJSONEncode(std::string_view text) {
  constexpr std::string_view prefix = "jsonencode(";
  if (text.size() <= 10 || !text.starts_with(prefix)) return {};
  text.remove_prefix(prefix.size());
  if (text.ends_with(')')) text.remove_suffix(1);
  return detail::jsonString(text);
}

}  // namespace postprocessing
