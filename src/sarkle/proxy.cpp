/*
 * Decodes and looks up parts of a buffered HTTP request and fills in its reply, on which SendError
 * builds plain-text failures. The request keeps its query escaped, so Query decodes keys and
 * values through Unescape at each lookup. Lookups answer an empty string on a miss, so a caller
 * cannot tell an absent value from an empty one.
 */
#include "sarkle/proxy.h"

#include <cstdio>

#include "core/text.h"

namespace sarkle {

std::string Unescape(std::string_view s, bool plus_is_blank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plus_is_blank) {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && core::HexDigit(s[i + 1]) >= 0 && core::HexDigit(s[i + 2]) >= 0) {
      // Two hex digits make one byte: "%41" gives 4 * 16 + 1 = 65, which is "A". The index then
      // skips both digits.
      out += static_cast<char>(core::HexDigit(s[i + 1]) * 16 + core::HexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string HTTPRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (core::EqualFold(k, name)) return v;
  return {};
}

std::string HTTPRequest::Query(std::string_view key) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    size_t eq = pair.find('=');
    // Keys are compared after decoding, so "a%62=1" answers for "ab".
    if (Unescape(pair.substr(0, eq), true) != key) continue;
    return eq == std::string_view::npos ? std::string() : Unescape(pair.substr(eq + 1), true);
  }
  return {};
}

std::string HTTPRequest::Param(std::string_view name) const {
  auto it = params.find(std::string(name));
  return it == params.end() ? std::string() : it->second;
}

void HTTPResponse::SetHeader(std::string_view name, std::string value) {
  // Dropping earlier headers of that name, whatever their case, leaves a single value, unlike
  // AddHeader.
  std::erase_if(headers, [&](const auto& h) { return core::EqualFold(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

void SendError(HTTPResponse& resp, std::string_view message, const core::Error& cause, int status) {
  resp.status = status;
  resp.SetHeader("Content-Type", "text/plain; charset=utf-8");
  resp.SetHeader("X-Content-Type-Options", "nosniff");
  resp.body.append(message);
  resp.body += '\n';
  std::fprintf(stderr, "%d - %.*s: %s\n", status, static_cast<int>(message.size()), message.data(), cause.what());
}

}  // namespace sarkle
