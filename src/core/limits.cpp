/*
 * Supplies a byte limit that the environment can set, a scan that refuses JSON text nested too
 * deep, and the errors for both. These share one sentinel, so callers can recognize a limit
 * without reading the message.
 */
#include "core/limits.h"

#include <charconv>
#include <cstdlib>
#include <string>

namespace core {

const Sentinel kLimitExceeded{"limit exceeded"};

std::uint64_t MaxAnswerBytes() {
  // Computed at the first call and kept, so later changes to the environment have no effect.
  static const std::uint64_t value = [] {
    const char* v = std::getenv("OV_MAX_ANSWER_BYTES");
    if (!v || !*v) return kDefaultMaxAnswerBytes;
    std::uint64_t n = 0;
    std::string_view s(v);
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The whole text must be a positive number that fits: "10MB", "0" and an overflowing value all
    // fall back to the default.
    if (ec != std::errc() || p != s.data() + s.size() || n == 0) return kDefaultMaxAnswerBytes;
    return n;
  }();
  return value;
}

Error DepthError(std::string_view what) {
  Error e = Error::Format("{} is nested deeper than {} levels", what, kMaxNestingDepth);
  e.SetSentinel(kLimitExceeded);
  return e;
}

// Counts brackets outside strings without checking the syntax, so "[}" counts as closed.
Status CheckJSONDepth(std::string_view text, std::string_view what) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Skips the escaped character, so that \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > kMaxNestingDepth) return Fail(DepthError(what));
        break;
      case ']':
      case '}':
        // The outermost bracket has closed, so whatever follows the first array or object is not
        // scanned.
        if (--depth <= 0) return Ok();
        break;
      default:
        break;
    }
  }
  return Ok();
}

Error SizeError(std::string_view what, std::uint64_t limit) {
  Error e = Error::Format("{} is larger than the limit of {} bytes", what, limit);
  e.SetSentinel(kLimitExceeded);
  return e;
}

}  // namespace core
