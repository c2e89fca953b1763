/*
 * Turns the credentials text and the server URL into the parts the API client needs.
 * ParseServerURL cuts the URL from left to right, checking each part as it goes, and ends by
 * appending "api" to the path with JoinPath. Escapes are checked but stay encoded.
 */
#include "sarkle/orvane/config.h"

#include <cctype>

#include "core/text.h"

namespace sarkle::orvane {

namespace {

bool ValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Both digits must exist: in "%4" the index i + 2 equals the size, so it fails.
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
      return false;
    i += 2;
  }
  return true;
}

}  // namespace

OrvaneConfig NewOrvaneConfig(std::string url, std::string_view credentials) {
  OrvaneConfig cfg;
  cfg.URL = std::move(url);
  // Only the first colon splits, so "admin:a:b" gives the user "admin" and the token "a:b".
  if (auto colon = credentials.find(':'); colon != std::string_view::npos) {
    cfg.User = std::string(core::Trim(credentials.substr(0, colon), " \t"));
    cfg.Token = std::string(core::Trim(credentials.substr(colon + 1), " \t"));
  } else if (credentials != "anonymous") {
    // The comparison above sees the untrimmed text, so "anonymous" with a blank around it counts
    // as a token.
    cfg.Token = std::string(core::Trim(credentials, " \t"));
  }
  return cfg;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  std::string joined = std::string(a);
  if (!joined.empty() && !b.empty()) joined += '/';
  joined += b;
  // Returned before CleanPath, so two empty parts stay empty.
  if (joined.empty()) return {};
  return core::CleanPath(joined);
}

core::Result<ServerAddress> ParseServerURL(std::string_view url) {
  auto invalid = [] { return core::Fail(core::Error("invalid Orvane URL")); };
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return invalid();
  std::string_view rest = url;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);

  ServerAddress addr;
  // A scheme is a letter followed by letters, digits, "+", "-" or ".", then ":".
  size_t i = 0;
  while (i < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[i])) || rest[i] == '+' ||
                             rest[i] == '-' || rest[i] == '.'))
    ++i;
  if (i < rest.size() && rest[i] == ':') {
    if (i == 0) return invalid();
    if (!std::isalpha(static_cast<unsigned char>(rest[0]))) return invalid();
    for (size_t k = 0; k < i; ++k) addr.Scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(rest[k])));
    rest = rest.substr(i + 1);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // User information in the URL is dropped; the last "@" counts, so "u:p@x@host" leaves "host".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string_view host = authority, port;
    // Brackets keep the colons of an IPv6 address apart from the port: "[::1]:3000" gives the port
    // "3000".
    if (authority.starts_with("[")) {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) return invalid();
      host = authority.substr(0, close + 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return invalid();
        port = after.substr(1);
      }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    for (char c : port)
      if (!std::isdigit(static_cast<unsigned char>(c))) return invalid();
    if (!ValidEscapes(host)) return invalid();
    // Host keeps the port; the split above serves the checks alone.
    addr.Host = std::string(authority);
  }
  if (!ValidEscapes(rest)) return invalid();
  addr.BasePath = JoinPath(rest, "api");
  return addr;
}

}  // namespace sarkle::orvane
