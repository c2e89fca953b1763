// URL parsing for configured service addresses (RFC 3986 shapes, lenient like
// common HTTP tooling: a text without a scheme is a relative path).
#pragma once

#include <string>

#include "core/error.h"

namespace provider {

struct URL {
  std::string scheme;  // lower case
  std::string opaque;  // "host:port" style texts without "//" land here
  bool has_user = false;
  std::string user;
  std::string password;
  std::string host;  // with the port, if any
  std::string path;  // unescaped
  std::string raw_query;
  std::string fragment;

  // scheme://host, without user information or path.
  std::string Origin() const;
};

// Fails with `parse "<text>": <reason>`.
core::Result<URL> ParseURL(const std::string& text);

// Joins elem to a URL path by a single slash, resolving dot segments; a
// relative path stays relative ("" + "api" = "api", "/" + "api" = "/api").
core::Result<std::string> JoinURLPath(const std::string& path, const std::string& elem);

}  // namespace provider
