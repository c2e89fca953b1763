/*
 * Brings header names into canonical form and uses that form to select, remove and look up
 * headers.
 */
#include "runtime/header.h"

namespace backend {
namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  // One non-token character, such as a space, leaves the whole name as it came, so this check runs
  // before any letter changes.
  for (unsigned char c : name)
    if (!IsTokenChar(c)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Only a letter at the start or after '-' is raised: "x-ID-token" gives "X-Id-Token".
    upper = c == '-';
  }
  return out;
}

HeaderMap GetHTTPHeadersFromStringMap(const std::map<std::string, std::string>& m) {
  HeaderMap out;
  for (auto& [k, v] : m) {
    std::string canon = CanonicalHeaderKey(k);
    if (canon == "Authorization" || canon == "X-Id-Token" || canon == "Cookie") {
      out[canon] = {v};
    } else if (k.rfind("http_", 0) == 0) {
      // The prefix is matched case-sensitively on the raw key: "http_x-foo" gives "X-Foo". Keys
      // that end up with the same name overwrite each other in map order.
      out[CanonicalHeaderKey(std::string_view(k).substr(5))] = {v};
    }
  }
  return out;
}

void DeleteHTTPHeaderInStringMap(std::map<std::string, std::string>& m, std::string_view name) {
  std::string want = CanonicalHeaderKey(name);
  // '_' does not start a new word, so "x-foo" gives "Http_x-Foo" here, the same form a stored
  // "http_X-Foo" takes.
  std::string want_prefixed = CanonicalHeaderKey("http_" + std::string(name));
  for (auto it = m.begin(); it != m.end(); ++it) {
    std::string canon = CanonicalHeaderKey(it->first);
    if (canon == want || canon == want_prefixed) {
      m.erase(it);
      return;
    }
  }
}

std::string FirstHeader(const HeaderMap& h, std::string_view name) {
  // Only the argument is canonicalised, so an entry stored under another spelling is not found.
  auto it = h.find(CanonicalHeaderKey(name));
  if (it == h.end() || it->second.empty()) return "";
  return it->second.front();
}

}  // namespace backend
