/*
 * Matches text against glob patterns and uses this to select resource types and single objects.
 * match walks pattern and text by code point, matchClass reads one bracket class, and checkPattern
 * scans the rest of the pattern when matching stops early. filterResources compares only the part
 * of a selector before its first dot with type names, while filterResourceByName compares the
 * whole selector with "type.name". In both, an empty selector list selects everything.
 */
#include "generate/selectors.h"

#include <fmt/format.h>

#include "common/catalogue.h"
#include "core/text.h"

namespace generate {
namespace {

const core::Error kBadPattern("syntax error in pattern");

// Matches a class "[...]" beginning at p[pi] (just after "[") against c;
// pi ends after "]".
core::Result<bool> matchClass(std::string_view p, std::size_t& pi, char32_t c) {
  bool negated = false;
  if (pi < p.size() && p[pi] == '^') {
    negated = true;
    ++pi;
  }
  bool matched = false;
  bool first = true;
  for (;;) {
    if (pi >= p.size()) return core::Fail(kBadPattern);
    // A "]" in first place does not close the class; readChar then rejects it, so "[]" is a syntax
    // error.
    if (p[pi] == ']' && !first) {
      ++pi;
      break;
    }
    first = false;
    auto readChar = [&]() -> core::Result<char32_t> {
      // A literal "-" or "]" inside a class has to be escaped with a backslash.
      if (pi >= p.size() || p[pi] == '-' || p[pi] == ']') return core::Fail(kBadPattern);
      if (p[pi] == '\\') {
        ++pi;
        if (pi >= p.size()) return core::Fail(kBadPattern);
      }
      return core::NextCodePoint(p, pi);
    };
    auto lo = readChar();
    if (!lo) return core::Fail(lo.error());
    // A single character is a range of itself; "[a-c]" gives a and c as bounds. Reversed bounds
    // are no error but match nothing.
    char32_t hi = *lo;
    if (pi < p.size() && p[pi] == '-') {
      ++pi;
      auto h = readChar();
      if (!h) return core::Fail(h.error());
      hi = *h;
    }
    // Reading goes on after a hit, so that pi ends behind the "]" and later syntax errors are
    // still found.
    if (*lo <= c && c <= hi) matched = true;
  }
  return matched != negated;
}

// Checks the rest of a pattern for syntax errors (so a malformed pattern fails
// whatever the text).
core::Status checkPattern(std::string_view p, std::size_t pi) {
  while (pi < p.size()) {
    if (p[pi] == '\\') {
      if (++pi >= p.size()) return core::Fail(kBadPattern);
      core::NextCodePoint(p, pi);
    } else if (p[pi] == '[') {
      ++pi;
      // The character passed is arbitrary: only the syntax check and the new position matter.
      if (auto r = matchClass(p, pi, 0); !r) return core::Fail(r.error());
    } else {
      core::NextCodePoint(p, pi);
    }
  }
  return core::Ok();
}

// No match, unless the rest of the pattern is malformed.
core::Result<bool> noMatch(std::string_view p, std::size_t pi) {
  if (auto st = checkPattern(p, pi); !st) return core::Fail(st.error());
  return false;
}

core::Result<bool> match(std::string_view p, std::size_t pi, std::string_view s, std::size_t si) {
  while (pi < p.size()) {
    char pc = p[pi];
    if (pc == '*') {
      while (pi < p.size() && p[pi] == '*') ++pi;
      if (auto st = checkPattern(p, pi); !st) return core::Fail(st.error());
      // Tries the rest of the pattern at each possible end of the star, beginning with the empty
      // run. For "*b" on "ab", k = 0 fails and k = 1 matches. The "/" test comes after the
      // attempt, so the star may end right before a slash but not pass it.
      for (std::size_t k = si;; ) {
        auto r = match(p, pi, s, k);
        if (!r) return r;
        if (*r) return true;
        if (k >= s.size() || s[k] == '/') return false;
        core::NextCodePoint(s, k);
      }
    }
    if (pc == '?') {
      ++pi;
      if (si >= s.size() || s[si] == '/') return noMatch(p, pi);
      core::NextCodePoint(s, si);
      continue;
    }
    if (pc == '[') {
      ++pi;
      if (si >= s.size() || s[si] == '/') {
        // No character is left to test, but the class must still be parsed to check it and to find
        // where the rest begins.
        std::size_t probe = pi;
        if (auto r = matchClass(p, probe, 0); !r) return r;
        return noMatch(p, probe);
      }
      char32_t c = core::NextCodePoint(s, si);
      auto r = matchClass(p, pi, c);
      if (!r) return r;
      if (!*r) return noMatch(p, pi);
      continue;
    }
    if (pc == '\\') {
      if (++pi >= p.size()) return core::Fail(kBadPattern);
    }
    char32_t want = core::NextCodePoint(p, pi);
    if (si >= s.size()) return noMatch(p, pi);
    if (core::NextCodePoint(s, si) != want) return noMatch(p, pi);
  }
  // The pattern is used up, so leftover text means no match.
  return si == s.size();
}

}  // namespace

core::Result<bool> globMatch(std::string_view pattern, std::string_view text) { return match(pattern, 0, text, 0); }

core::Result<ResourceList> filterResources(const ResourceList& resources, const std::vector<std::string>& selectors) {
  if (selectors.empty()) return resources;
  std::vector<std::string> typePatterns;
  for (const auto& s : selectors) {
    auto dot = s.find('.');
    if (dot == std::string::npos)
      return core::Failf("included resource {} is not in the format <type>.<name>", core::Quote(s));
    typePatterns.push_back(s.substr(0, dot));
  }
  ResourceList out;
  for (const auto& r : resources) {
    for (const auto& p : typePatterns) {
      auto m = globMatch(p, r->Name);
      if (!m) return core::Fail(m.error());
      if (*m) {
        out.push_back(r);
        // Stops at the first matching pattern, so overlapping selectors do not add a resource
        // twice.
        break;
      }
    }
  }
  return out;
}

core::Result<bool> filterResourceByName(std::string_view type, std::string_view name,
                                        const std::vector<std::string>& selectors) {
  if (selectors.empty()) return true;
  // The star crosses dots but not slashes, so "t.*" matches "t.a.b" but not "t.a/b".
  const std::string address = fmt::format("{}.{}", type, name);
  for (const auto& s : selectors) {
    auto m = globMatch(s, address);
    if (!m) return m;
    if (*m) return true;
  }
  return false;
}

}  // namespace generate
