// Settings of the server provider: the credentials text of an export request
// and the server URL as the API client needs them.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "sarkle/pull.h"

namespace sarkle::orvane {

// The settings for a server URL and a credentials text: "user:password"
// (split at the first ":", each part trimmed of blanks) is basic
// authentication, exactly "anonymous" is none, anything else (trimmed) an API
// token.
OrvaneConfig NewOrvaneConfig(std::string url, std::string_view credentials);

// Where the API client sends its requests (the client puts a "/" in front
// of a base path without one).
struct ServerAddress {
  std::string Scheme;    // lower case
  std::string Host;      // host, with ":port" when the URL has one
  std::string BasePath;  // the URL's path joined with "api"
};

// Parses the server URL; "invalid Orvane URL" when it does not parse.
core::Result<ServerAddress> ParseServerURL(std::string_view url);

// Slash-separated path joining: empty segments, "." and ".." resolved, no
// trailing slash ("" + "api" is "api", "/" + "api" is "/api").
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace sarkle::orvane
