// Semantic versions: numeric segments (at least three, missing ones count as
// 0), an optional pre-release after "-" and optional metadata after "+"; a
// leading "v" is accepted.
#pragma once

#include <compare>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tfexec {

class SemVer {
 public:
  SemVer() : segments_(3, 0) {}

  static core::Result<SemVer> Parse(std::string_view text);
  // For constants known to be valid; aborts on a malformed text.
  static SemVer Must(std::string_view text);

  const std::vector<unsigned long long>& Segments() const { return segments_; }
  const std::string& Prerelease() const { return prerelease_; }
  const std::string& Metadata() const { return metadata_; }

  // The numeric segments only.
  SemVer Core() const;
  // Segments joined by ".", then "-pre" and "+meta" when present.
  std::string String() const;

  // Precedence order; metadata plays no part.
  std::strong_ordering operator<=>(const SemVer& other) const;
  // Exact equality, metadata included.
  bool operator==(const SemVer& other) const;

 private:
  std::vector<unsigned long long> segments_;
  std::string prerelease_;
  std::string metadata_;
};

}  // namespace tfexec
