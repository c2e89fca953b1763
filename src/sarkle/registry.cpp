/*
 * Finds the handler responsible for a resource, and decides which handlers and resources a list of
 * targets selects. NewRegistry fills two views of the same handlers: a map by kind for lookup and
 * a list in provider order, which Sort and Detect follow. Target matching works in two steps,
 * first by kind and then by single resource, where GlobMatch compiles the pattern with ParseGlob
 * and runs it through MatchNodes. ParseResult::Err folds a parse's mixed errors and warnings into
 * one status.
 */
#include "sarkle/registry.h"

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/text.h"
#include "sarkle/pull.h"

namespace sarkle {

const core::Sentinel ErrNotFound{"not found"};
const core::Sentinel ErrHandlerNotFound{"handler not found"};
const core::Sentinel ErrUnrecognisedFormat{"unrecognized format"};

core::Error UnrecognisedFormatError(std::string_view file) {
  core::Error e = core::Error::Format("unrecognized format for {}", file);
  e.SetSentinel(ErrUnrecognisedFormat);
  return e;
}

std::string Warning::message() const { return Err.message(); }

bool IsWarning(const std::any& value) { return value.type() == typeid(Warning); }

std::string Provider::APIVersion() const { return Group() + "/" + Version(); }

std::string BaseHandler::APIVersion() const { return provider_ ? provider_->APIVersion() : std::string(); }

core::Result<std::string> BaseHandler::GetUID(const Resource& resource) const { return resource.Name(); }

Registry NewRegistry(std::vector<std::shared_ptr<Provider>> providers) {
  Registry r;
  for (const auto& p : providers) {
    for (auto& h : p->GetHandlers()) {
      // The map entry is copied before the next line moves the pointer away. If two handlers share
      // a kind, the later one wins in the map, while the list keeps both.
      r.Handlers[h->Kind()] = h;
      r.HandlerOrder.push_back(std::move(h));
    }
  }
  r.Providers = std::move(providers);
  return r;
}

core::Result<std::shared_ptr<Handler>> Registry::GetHandler(std::string_view kind) const {
  auto it = Handlers.find(std::string(kind));
  if (it == Handlers.end()) {
    core::Error e(ErrHandlerNotFound);
    return core::Fail(std::move(e).Wrap(fmt::format("couldn't find a handler for {}", kind)));
  }
  return it->second;
}

// The result follows handler order, with each handler sorting its own kind. Resources of a kind
// that no listed handler has do not appear in it.
Resources Registry::Sort(const Resources& resources) const {
  auto groups = resources.GroupByKind();
  Resources out;
  for (const auto& h : HandlerOrder) {
    auto it = groups.find(h->Kind());
    Resources group = it == groups.end() ? Resources() : it->second;
    out.Merge(h->Sort(group));
  }
  return out;
}

std::string Registry::Detect(const Value& value) const {
  if (!value.is_object()) return {};
  // The first handler to accept the value wins, so provider order matters when shapes overlap.
  for (const auto& h : HandlerOrder)
    if (h->Detect(value)) return h->Kind();
  return {};
}

// Succeeds with a null pointer when no provider can proxy, so callers must test the pointer as
// well as the result. A second such provider is an error.
core::Result<ProxyProvider*> Registry::GetProxyProvider() const {
  ProxyProvider* found = nullptr;
  for (const auto& p : Providers) {
    if (auto* pp = dynamic_cast<ProxyProvider*>(p.get())) {
      if (found != nullptr) return core::Failf("only one proxy provider currently supported");
      found = pp;
    }
  }
  return found;
}

namespace {

// A compiled glob pattern: a sequence of nodes.
struct GlobNode {
  enum Kind { kLiteral, kAny, kStar, kClass, kAlt };
  explicit GlobNode(Kind k) : kind(k) {}
  Kind kind;
  std::string literal;
  // kClass: ranges of code points, negated flag.
  std::vector<std::pair<char32_t, char32_t>> ranges;
  bool negated = false;
  // kAlt: alternatives, each a pattern.
  std::vector<std::vector<GlobNode>> alternatives;
};

using Glob = std::vector<GlobNode>;

// Parses until end or, inside braces, until "," or "}" at depth 0.
bool ParseGlob(std::string_view p, size_t& i, bool in_braces, Glob& out) {
  while (i < p.size()) {
    char c = p[i];
    // The delimiter is left unread, because the caller needs it to tell another alternative from
    // the end of the group.
    if (in_braces && (c == ',' || c == '}')) return true;
    if (c == '*') {
      ++i;
      out.push_back(GlobNode(GlobNode::kStar));
    } else if (c == '?') {
      ++i;
      out.push_back(GlobNode(GlobNode::kAny));
    } else if (c == '[') {
      ++i;
      GlobNode n(GlobNode::kClass);
      if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
        n.negated = true;
        ++i;
      }
      bool first = true;
      while (true) {
        if (i >= p.size()) return false;
        // A "]" directly after the opening, or after the negation sign, is an ordinary member:
        // "[]a]" matches "]" or "a".
        if (p[i] == ']' && !first) {
          ++i;
          break;
        }
        first = false;
        if (p[i] == '\\') {
          ++i;
          if (i >= p.size()) return false;
        }
        char32_t lo = core::NextCodePoint(p, i), hi = lo;
        // A "-" just before the closing bracket is literal, so "[a-]" matches "a" or "-", while
        // "[a-c]" becomes one range.
        if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
          ++i;
          if (p[i] == '\\') {
            ++i;
            if (i >= p.size()) return false;
          }
          hi = core::NextCodePoint(p, i);
          if (hi < lo) return false;
        }
        n.ranges.emplace_back(lo, hi);
      }
      out.push_back(std::move(n));
    } else if (c == '{') {
      ++i;
      GlobNode n(GlobNode::kAlt);
      while (true) {
        Glob alt;
        if (!ParseGlob(p, i, true, alt)) return false;
        if (i >= p.size()) return false;
        n.alternatives.push_back(std::move(alt));
        // Steps over "," or "}" and stops at the latter. "{a,}" yields two alternatives, the
        // second one empty.
        if (p[i++] == '}') break;
      }
      out.push_back(std::move(n));
    } else if (c == ']' || c == '}') {
      return false;
    } else {
      if (c == '\\') {
        ++i;
        if (i >= p.size()) return false;
      }
      size_t start = i;
      core::NextCodePoint(p, i);
      // Neighbouring characters share one literal node, so "abc" is compared in a single step.
      if (out.empty() || out.back().kind != GlobNode::kLiteral) out.push_back(GlobNode(GlobNode::kLiteral));
      out.back().literal.append(p.substr(start, i - start));
    }
  }
  // Running out of pattern is fine at the top level, but inside braces it means the group was
  // never closed.
  return !in_braces;
}

bool MatchNodes(const Glob& g, size_t k, std::string_view s, size_t i, const Glob* rest, size_t rest_k);

// Matches g[k..] followed by rest[rest_k..] against s[i..].
bool MatchNodes(const Glob& g, size_t k, std::string_view s, size_t i, const Glob* rest, size_t rest_k) {
  if (k == g.size()) {
    if (rest == nullptr) return i == s.size();
    return MatchNodes(*rest, rest_k, s, i, nullptr, 0);
  }
  const GlobNode& n = g[k];
  switch (n.kind) {
    case GlobNode::kLiteral:
      // Near the end the substring comes out shorter than the literal and so compares unequal; no
      // separate length test is needed.
      if (s.substr(i, n.literal.size()) != n.literal) return false;
      return MatchNodes(g, k + 1, s, i + n.literal.size(), rest, rest_k);
    case GlobNode::kAny:
      if (i >= s.size()) return false;
      core::NextCodePoint(s, i);
      return MatchNodes(g, k + 1, s, i, rest, rest_k);
    case GlobNode::kClass: {
      if (i >= s.size()) return false;
      char32_t c = core::NextCodePoint(s, i);
      bool in = false;
      for (auto [lo, hi] : n.ranges)
        if (c >= lo && c <= hi) in = true;
      // Rejects a miss in a plain class and a hit in a negated one: "[!a]" on "a" has both flags
      // true.
      if (in == n.negated) return false;
      return MatchNodes(g, k + 1, s, i, rest, rest_k);
    }
    case GlobNode::kStar:
      // Tries the shortest run first, starting with none, and grows it by one code point. "a*c" on
      // "abbc" tries positions 1 and 2 in vain and succeeds at 3. No character is special, so a
      // star also crosses "/" and ".".
      for (size_t j = i;; ) {
        if (MatchNodes(g, k + 1, s, j, rest, rest_k)) return true;
        if (j >= s.size()) return false;
        core::NextCodePoint(s, j);
      }
    case GlobNode::kAlt: {
      // Each alternative followed by the remainder of this pattern.
      Glob tail(g.begin() + static_cast<std::ptrdiff_t>(k) + 1, g.end());
      // "{a,b}c" on "bc" tries "ac", which fails, then "bc", which matches. Joining the tail to
      // each alternative lets a later mismatch fall back to the next one.
      for (const Glob& alt : n.alternatives) {
        Glob joined = alt;
        joined.insert(joined.end(), tail.begin(), tail.end());
        if (MatchNodes(joined, 0, s, i, rest, rest_k)) return true;
      }
      return false;
    }
  }
  return false;
}

}  // namespace

// Answers no value for a malformed pattern, as distinct from false for a text that does not match.
std::optional<bool> GlobMatch(std::string_view pattern, std::string_view text) {
  Glob g;
  size_t i = 0;
  if (!ParseGlob(pattern, i, false, g) || i != pattern.size()) return std::nullopt;
  return MatchNodes(g, 0, text, 0, nullptr, 0);
}

// The part before "/" or "." must equal the kind exactly and is not read as a pattern; a bare
// target is compared without case. An empty list selects everything.
bool HandlerMatchesTarget(std::string_view kind, const std::vector<std::string>& targets) {
  if (targets.empty()) return true;
  for (std::string_view t : targets) {
    if (auto slash = t.find('/'); slash != std::string_view::npos && t.substr(0, slash) == kind)
      return true;
    if (auto dot = t.find('.'); dot != std::string_view::npos && t.substr(0, dot) == kind) return true;
    if (core::EqualFold(t, kind)) return true;
  }
  return false;
}

bool HandlerMatchesTarget(const Handler& handler, const std::vector<std::string>& targets) {
  return HandlerMatchesTarget(handler.Kind(), targets);
}

bool ResourceMatchesTarget(std::string_view kind, std::string_view uid,
                           const std::vector<std::string>& targets) {
  if (targets.empty()) return true;
  std::string slash_name = std::string(kind) + "/" + std::string(uid);
  std::string dot_name = std::string(kind) + "." + std::string(uid);
  for (std::string_view t : targets) {
    // A target without a separator names a whole kind and is not treated as a glob.
    if (t.find('.') == std::string_view::npos && t.find('/') == std::string_view::npos) {
      if (core::EqualFold(t, kind)) return true;
      continue;
    }
    // Trying both spellings lets "Kind/ab*" and "Kind.ab*" select the same object. A malformed
    // pattern selects nothing.
    if (GlobMatch(t, slash_name).value_or(false) || GlobMatch(t, dot_name).value_or(false)) return true;
  }
  return false;
}

}  // namespace sarkle

namespace sarkle {

core::Status ParseResult::Err() const {
  MultiError all;
  for (const std::any& e : Errors) {
    // Warnings count as errors here. The casts need the exact stored type, so a value of another
    // type is passed over.
    if (const auto* w = std::any_cast<Warning>(&e)) all.Append(w->Err);
    if (const auto* err = std::any_cast<core::Error>(&e)) all.Append(*err);
  }
  // A lone error is returned as it is, without the "1 error occurred" heading.
  if (all.Errors().size() == 1) return core::Fail(all.Errors().front());
  return all.ToStatus();
}

}  // namespace sarkle
