/*
 * Splits URL text into its parts and joins URL paths. ParseURL works by peeling: it cuts off the
 * fragment, then the scheme, the query and the authority, and what remains is the path. That order
 * matters, because each cut keeps the delimiters inside that part from being misread by the next
 * step. Percent escapes are decoded only after the split, and parse errors quote the URL through
 * RedactedText.
 */
#include "provider/url.h"

#include <cctype>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"

namespace provider {
namespace {

// Decodes in a single pass: "%2F" becomes 2 * 16 + 15 = 47, a slash, and "%2541" becomes "%41",
// not "A". A "+" stays a plus.
core::Result<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // The length test comes first so the two digit reads stay inside the text; "%4" at the end
    // fails here.
    if (i + 2 >= s.size() || core::HexDigit(s[i + 1]) < 0 || core::HexDigit(s[i + 2]) < 0) {
      std::string_view bad = s.substr(i, 3);
      return core::Failf("invalid URL escape {:?}", std::string(bad));
    }
    out += static_cast<char>(core::HexDigit(s[i + 1]) * 16 + core::HexDigit(s[i + 2]));
    i += 2;
  }
  return out;
}

// The URL text for an error message: a password in the user information is masked.
std::string RedactedText(std::string_view text) {
  std::size_t start = text.find("//");
  start = start == std::string_view::npos ? 0 : start + 2;
  // If no delimiter follows, the count is very large and substr stops at the end of the text.
  std::string_view authority = text.substr(start, text.find_first_of("/?#", start) - start);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  return fmt::format("{}xxxxx{}", text.substr(0, start + colon + 1), text.substr(start + at));
}

}  // namespace

// The host includes the port if one was given but not the user information, so credentials stay
// out of the origin.
std::string URL::Origin() const { return scheme + "://" + host; }

core::Result<URL> ParseURL(const std::string& text) {
  auto fail = [&](std::string_view reason) {
    return core::Failf("parse {:?}: {}", RedactedText(text), reason);
  };
  // Read as unsigned so that bytes from 0x80 up, as in UTF-8 text, do not turn negative and count
  // as control characters.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return fail("invalid control character in URL");
  }
  URL u;
  std::string rest = text;
  if (std::size_t hash = rest.find('#'); hash != std::string::npos) {
    auto frag = Unescape(std::string_view(rest).substr(hash + 1));
    if (!frag) return fail(frag.error().message());
    u.fragment = *frag;
    rest.resize(hash);
  }
  // Scheme: a letter, then letters, digits, "+", "-" or ".", up to ":".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      u.scheme = rest.substr(0, i);
      for (char& ch : u.scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (std::size_t q = rest.find('?'); q != std::string::npos) {
    u.raw_query = rest.substr(q + 1);
    rest.resize(q);
  }
  // A scheme not followed by a slash, as in "mailto:a@b", has no host or path; the rest goes to
  // opaque whole.
  if (!u.scheme.empty() && (rest.empty() || rest[0] != '/')) {
    u.opaque = rest;
    return u;
  }
  if (u.scheme.empty() && !rest.empty()) {
    // A first segment with a colon would read as a scheme.
    std::size_t colon = rest.find(':');
    std::size_t slash = rest.find('/');
    if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) {
      return fail("first path segment in URL cannot contain colon");
    }
  }
  if (rest.rfind("//", 0) == 0 && (!u.scheme.empty() || rest.rfind("///", 0) != 0)) {
    std::string authority = rest.substr(2);
    std::size_t slash = authority.find('/');
    rest = slash == std::string::npos ? std::string() : authority.substr(slash);
    if (slash != std::string::npos) authority.resize(slash);
    if (std::size_t at = authority.rfind('@'); at != std::string::npos) {
      std::string info = authority.substr(0, at);
      authority = authority.substr(at + 1);
      u.has_user = true;
      std::size_t c = info.find(':');
      auto user = Unescape(std::string_view(info).substr(0, c));
      if (!user) return fail(user.error().message());
      u.user = *user;
      if (c != std::string::npos) {
        auto pass = Unescape(std::string_view(info).substr(c + 1));
        // The decoder's own message would quote characters of the password, so a fixed text is
        // used here.
        if (!pass) return fail("invalid URL escape in the password");
        u.password = *pass;
      }
    }
    std::string port;
    // An IPv6 address has colons of its own, so the port is looked for only after the bracket:
    // "[::1]:3000" gives "3000".
    if (!authority.empty() && authority[0] == '[') {
      std::size_t close = authority.find(']');
      if (close == std::string::npos) return fail("missing ']' in host");
      std::string after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return fail(fmt::format("invalid port {:?} after host", after));
        port = after.substr(1);
      }
    } else if (std::size_t c = authority.rfind(':'); c != std::string::npos) {
      port = authority.substr(c + 1);
    }
    // Checks for digits only; an empty port, as in "h:", passes and the colon stays in the host.
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) {
        return fail(fmt::format("invalid port {:?} after host", ":" + port));
      }
    }
    u.host = authority;
  }
  // Decoded last, so "%3F" in a path ends up as a plain "?" there and does not start a query.
  auto path = Unescape(rest);
  if (!path) return fail(path.error().message());
  u.path = *path;
  return u;
}

// The path is rooted for cleaning, and the added slash is taken off again if path was relative. A
// trailing slash on elem is kept in the result, which matters to callers that append to it.
core::Result<std::string> JoinURLPath(const std::string& path, const std::string& elem) {
  bool relative = path.empty() || path[0] != '/';
  std::string joined = core::CleanPath("/" + path + "/" + elem);
  if (relative) joined = joined.substr(1);
  if (!elem.empty() && elem.back() == '/' && (joined.empty() || joined.back() != '/')) joined += '/';
  return joined;
}

}  // namespace provider
