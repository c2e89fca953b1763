/*
 * Parses, prints and orders version numbers such as "v1.5.0-beta.2+build7". Parse cuts the text
 * from the right: metadata first, then the pre-release, then the dotted numbers, which it pads to
 * three. Ordering compares the numbers and falls back to the pre-release when they tie, while
 * equality also looks at the metadata.
 */
#include "tfexec/semver.h"

#include <charconv>
#include <cstdlib>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tfexec {
namespace {

bool validIdentifiers(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) return false;
  return s.front() != '.' && s.back() != '.' && s.find("..") == std::string_view::npos;
}

bool isNumeric(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Walks both lists of dot-separated identifiers in step until a pair differs or a list ends.
// Numeric identifiers compare by value and rank below the others, so beta.2 < beta.10 < beta.x.
std::strong_ordering comparePrerelease(std::string_view a, std::string_view b) {
  if (a == b) return std::strong_ordering::equal;
  if (a.empty()) return std::strong_ordering::greater;  // a release ranks above its pre-releases
  if (b.empty()) return std::strong_ordering::less;
  while (true) {
    size_t ia = a.find('.'), ib = b.find('.');
    std::string_view pa = a.substr(0, ia), pb = b.substr(0, ib);
    bool na = isNumeric(pa), nb = isNumeric(pb);
    std::strong_ordering c = std::strong_ordering::equal;
    if (na && nb) {
      // Leading zeros go but one digit stays, so "000" becomes "0". The longer number is then the
      // larger, and equal lengths compare as text: 9 < 10 by length. Without a conversion, long
      // identifiers cannot overflow.
      std::string_view ta = pa.substr(std::min(pa.find_first_not_of('0'), pa.size() - 1));
      std::string_view tb = pb.substr(std::min(pb.find_first_not_of('0'), pb.size() - 1));
      c = ta.size() <=> tb.size();
      if (c == 0) c = ta <=> tb;
    } else if (na != nb) {
      c = na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = pa <=> pb;
    }
    if (c != 0) return c;
    // With equal identifiers so far, the list that ends first ranks lower: beta < beta.1.
    if (ia == std::string_view::npos || ib == std::string_view::npos) {
      if (ia == ib) return std::strong_ordering::equal;
      return ia == std::string_view::npos ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    a.remove_prefix(ia + 1);
    b.remove_prefix(ib + 1);
  }
}

}  // namespace

core::Result<SemVer> SemVer::Parse(std::string_view text) {
  std::string_view s = text;
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  SemVer v;
  // The default constructor puts in three zeros; left there, they would stand before the parsed
  // numbers.
  v.segments_.clear();
  // Metadata is cut before the dash is looked for, since it may hold dashes itself: in 1.2.3+a-b
  // the "-b" is no pre-release.
  size_t plus = s.find('+');
  if (plus != std::string_view::npos) {
    v.metadata_ = std::string(s.substr(plus + 1));
    s = s.substr(0, plus);
    if (!validIdentifiers(v.metadata_)) return core::Failf("malformed version: {}", text);
  }
  size_t dash = s.find('-');
  if (dash != std::string_view::npos) {
    v.prerelease_ = std::string(s.substr(dash + 1));
    s = s.substr(0, dash);
    if (!validIdentifiers(v.prerelease_)) return core::Failf("malformed version: {}", text);
  }
  while (true) {
    size_t dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    unsigned long long n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // from_chars stops at the first non-digit and reports overflow, so "1x", the empty part in
    // "1..2" and a number too large for the type are refused.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size())
      return core::Failf("malformed version: {}", text);
    v.segments_.push_back(n);
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  while (v.segments_.size() < 3) v.segments_.push_back(0);
  return v;
}

SemVer SemVer::Must(std::string_view text) {
  auto v = Parse(text);
  if (!v) std::abort();
  return *v;
}

// Without the pre-release, 1.5.0-rc1 counts as 1.5.0 in a range check.
SemVer SemVer::Core() const {
  SemVer v;
  v.segments_ = segments_;
  return v;
}

std::string SemVer::String() const {
  std::string out = fmt::format("{}", fmt::join(segments_, "."));
  if (!prerelease_.empty()) out += "-" + prerelease_;
  if (!metadata_.empty()) out += "+" + metadata_;
  return out;
}

std::strong_ordering SemVer::operator<=>(const SemVer& other) const {
  size_t n = std::max(segments_.size(), other.segments_.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned long long a = i < segments_.size() ? segments_[i] : 0;
    unsigned long long b = i < other.segments_.size() ? other.segments_[i] : 0;
    if (a != b) return a <=> b;
  }
  return comparePrerelease(prerelease_, other.prerelease_);
}

bool SemVer::operator==(const SemVer& other) const {
  // Stricter than the ordering: 1.0.0+a and 1.0.0+b tie under <=> but are not ==.
  return (*this <=> other) == 0 && metadata_ == other.metadata_;
}

}  // namespace tfexec
