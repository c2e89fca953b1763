// HTTP header maps and the canonical header-name form.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace backend {

// Header name to its values in order. The map type does not canonicalise by
// itself: resource-call headers keep their names as received.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

// "content-type" -> "Content-Type"; a name with a character that is not a
// token character is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Headers of the string-map form used by health checks and data queries:
// "Authorization", "X-Id-Token" and "Cookie" (any case) and every key that
// starts with "http_" (the rest of the key being the header name).
HeaderMap GetHTTPHeadersFromStringMap(const std::map<std::string, std::string>& m);
// Removes at most one entry: the first whose canonical key equals the canonical
// form of name or of "http_" + name.
void DeleteHTTPHeaderInStringMap(std::map<std::string, std::string>& m, std::string_view name);

// First value under a canonical name, or "".
std::string FirstHeader(const HeaderMap& h, std::string_view name);

}  // namespace backend
