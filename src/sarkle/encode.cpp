// The JSON and YAML text of documents.
//
// YAML is written by hand: the output must be block style with four-space
// indentation and must never let a string read back as another type ("true",
// "123", "2024-01-01"), which a generic emitter does not promise.
#include <cctype>
#include <cmath>
#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/limits.h"
#include "core/text.h"
#include "sarkle/pull.h"

namespace sarkle {

namespace {

// Fails on values that neither format can carry faithfully, and on nesting
// deeper than the later recursive walks may go.
core::Status CheckValue(const Value& v, bool allow_non_finite, const core::DepthGuard& parent = {}) {
  core::DepthGuard guard(parent);
  if (v.is_structured() && !guard) return core::Fail(core::DepthError("value"));
  switch (v.type()) {
    case Value::value_t::number_float:
      if (!allow_non_finite && !std::isfinite(v.get<double>()))
        return core::Failf("unsupported value: {}", v.get<double>());
      return {};
    case Value::value_t::object:
      for (const auto& [k, child] : v.items())
        if (auto st = CheckValue(child, allow_non_finite, guard); !st) return st;
      return {};
    case Value::value_t::array:
      for (const auto& child : v)
        if (auto st = CheckValue(child, allow_non_finite, guard); !st) return st;
      return {};
    case Value::value_t::binary:
      return core::Fail(core::Error("unsupported value: binary"));
    default:
      return {};
  }
}

// A whole-numbered float within the exactly representable range is written
// as an integer (42.0 as 42).
bool IntegralFloat(double d) { return std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15; }

Value Normalised(const Value& v) {
  switch (v.type()) {
    case Value::value_t::number_float: {
      double d = v.get<double>();
      if (IntegralFloat(d)) return static_cast<std::int64_t>(d);
      return v;
    }
    case Value::value_t::object: {
      Value out = Value::object();
      for (const auto& [k, child] : v.items()) out[k] = Normalised(child);
      return out;
    }
    case Value::value_t::array: {
      Value out = Value::array();
      for (const auto& child : v) out.push_back(Normalised(child));
      return out;
    }
    default:
      return v;
  }
}

// Whether a string can be written as a plain scalar and read back as the same
// string. Conservative: anything doubtful is quoted.
bool PlainSafe(std::string_view s) {
  if (s.empty()) return false;
  unsigned char c0 = s.front();
  bool first_ok = std::isalpha(c0) || c0 == '_' || c0 == '/' || c0 >= 0x80;
  if (!first_ok) return false;
  if (s.back() == ' ' || s.back() == ':') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c < 0x20 || c == 0x7F) return false;
    switch (c) {
      case '#':
        if (i > 0 && s[i - 1] == ' ') return false;
        break;
      case ':':
        if (i + 1 < s.size() && s[i + 1] == ' ') return false;
        break;
      case '{': case '}': case '[': case ']': case ',': case '"': case '\'': case '\\':
        return false;
      default:
        break;
    }
    if (c >= 0x80) {
      std::uint32_t cp = 0;
      size_t n = core::DecodeUTF8(s, i, cp);
      // Line breaks and markers that YAML readers treat specially.
      if (n == 0 || cp == 0x85 || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF ||
          (cp >= 0x80 && cp < 0xA0))
        return false;
      i += n - 1;
    }
  }
  // Words that YAML readers resolve to booleans or null.
  static constexpr std::string_view kWords[] = {"true", "false", "yes", "no", "on", "off",
                                                "y", "n", "null"};
  std::string lower;
  for (char c : s) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto w : kWords)
    if (lower == w) return false;
  return true;
}

void DoubleQuoted(std::string_view s, std::string& out) {
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02X}", c);
      continue;
    }
    if (c >= 0x80) {
      std::uint32_t cp = 0;
      size_t n = core::DecodeUTF8(s, i, cp);
      if (cp == 0x85 || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || (cp >= 0x80 && cp < 0xA0)) {
        out += fmt::format("\\u{:04X}", static_cast<unsigned>(cp));
      } else {
        out.append(s.substr(i, n));
      }
      i += n - 1;
      continue;
    }
    out += static_cast<char>(c);
  }
  out += '"';
}

void YamlString(std::string_view s, std::string& out) {
  if (PlainSafe(s))
    out.append(s);
  else
    DoubleQuoted(s, out);
}

bool IsBlock(const Value& v) { return (v.is_object() || v.is_array()) && !v.empty(); }

void YamlScalar(const Value& v, std::string& out) {
  switch (v.type()) {
    case Value::value_t::null: out += "null"; break;
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Value::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case Value::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case Value::value_t::number_float: {
      double d = v.get<double>();
      if (std::isnan(d)) out += ".nan";
      else if (std::isinf(d)) out += d > 0 ? ".inf" : "-.inf";
      else if (IntegralFloat(d)) out += fmt::format("{:.0f}", d);
      else out += fmt::format("{}", d);
      break;
    }
    case Value::value_t::string: YamlString(v.get_ref<const std::string&>(), out); break;
    case Value::value_t::object: out += "{}"; break;
    case Value::value_t::array: out += "[]"; break;
    default: out += "null"; break;
  }
}

void Indent(std::string& out, int n) { out.append(static_cast<size_t>(n), ' '); }

// Writes a non-empty map or list whose first line's indentation is already
// written when inline_first is set.
void YamlBlock(const Value& v, int indent, bool inline_first, std::string& out) {
  bool first = true;
  if (v.is_object()) {
    for (const auto& [key, child] : v.items()) {
      if (!(first && inline_first)) Indent(out, indent);
      first = false;
      YamlString(key, out);
      out += ':';
      if (IsBlock(child)) {
        out += '\n';
        YamlBlock(child, indent + 4, false, out);
      } else {
        out += ' ';
        YamlScalar(child, out);
        out += '\n';
      }
    }
    return;
  }
  for (const auto& item : v) {
    if (!(first && inline_first)) Indent(out, indent);
    first = false;
    out += "- ";
    if (IsBlock(item)) {
      YamlBlock(item, indent + 2, true, out);
    } else {
      YamlScalar(item, out);
      out += '\n';
    }
  }
}

core::Status CheckStrings(const Value& v) {
  if (v.is_string()) {
    if (!core::ValidUTF8(v.get_ref<const std::string&>()))
      return core::Fail(core::Error("invalid UTF-8 in string value"));
  } else if (v.is_object()) {
    for (const auto& [k, child] : v.items()) {
      if (!core::ValidUTF8(k)) return core::Fail(core::Error("invalid UTF-8 in map key"));
      if (auto st = CheckStrings(child); !st) return st;
    }
  } else if (v.is_array()) {
    for (const auto& child : v)
      if (auto st = CheckStrings(child); !st) return st;
  }
  return {};
}

}  // namespace

core::Result<std::string> EncodeJSON(const Value& value) {
  if (auto st = CheckValue(value, false); !st) return core::Fail(st.error().Wrap("json"));
  std::string text;
  try {
    text = Normalised(value).dump(2);
  } catch (const nlohmann::json::exception& e) {
    return core::Failf("json: {}", e.what());
  }
  return core::EscapeJSONHTML(text);
}

core::Result<std::string> EncodeYAML(const Value& value) {
  if (auto st = CheckValue(value, true); !st) return core::Fail(st.error().Wrap("yaml"));
  if (auto st = CheckStrings(value); !st) return core::Fail(st.error().Wrap("yaml"));
  std::string out;
  if (IsBlock(value)) {
    YamlBlock(value, 0, false, out);
  } else {
    YamlScalar(value, out);
    out += '\n';
  }
  return out;
}

}  // namespace sarkle
