#include "generate/postprocessing/encode.h"

#include "core/json.h"
#include "core/sync.h"
#include "core/text.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>

#include <nlohmann/json.hpp>

#include "generate/postprocessing/postprocessing.h"

namespace postprocessing {
namespace detail {

void integralAsInteger(nlohmann::json& value) {
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::trunc(d) != d) return;
    if (d >= -0x1p63 && d < 0x1p63) value = static_cast<std::int64_t>(d);
    else if (d >= 0 && d < 0x1p64) value = static_cast<std::uint64_t>(d);
  } else if (value.is_structured()) {
    for (auto& e : value) integralAsInteger(e);
  }
}

core::Result<std::string> unquote(std::string_view text) {
  auto bad = [] { return core::Failf("invalid syntax"); };
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return bad();
  std::string out;
  std::string_view s = text.substr(1, text.size() - 2);
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The bytes up to the next escape, quote or newline are copied whole.
    std::size_t stop = i;
    while (stop < s.size() && s[stop] != '\\' && s[stop] != '"' && s[stop] != '\n') ++stop;
    out.append(s.data() + i, stop - i);
    i = stop;
    if (i == s.size()) break;
    char c = s[i];
    if (c == '"' || c == '\n') return bad();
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
  static core::Mutex mu;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::lock_guard lock(mu);
  std::fprintf(stderr, "%s %.*s\n", stamp, static_cast<int>(text.size()), text.data());
}

}  // namespace detail

core::Result<std::string> EncodeJSON(const nlohmann::json& value, std::string_view indent) {
  core::JSONStyle style;
  style.strings = detail::kJSONStrings;
  style.indent = indent;
  style.numbers = core::JSONStyle::Numbers::kIntegersExact;
  return core::WriteJSON(value, style);
}

std::string extractJSONEncode(std::string_view text) {
  constexpr std::string_view prefix = "jsonencode(";
  if (text.size() <= 10 || !text.starts_with(prefix)) return {};
  text.remove_prefix(prefix.size());
  if (text.ends_with(')')) text.remove_suffix(1);
  return core::JSONString(text, detail::kJSONStrings);
}

}  // namespace postprocessing
