// Bounds on outside input shared by every module: answer sizes and the nesting
// depth of recursive walks over JSON or HCL that came from a server or a user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/error.h"

namespace core {

// Deepest nesting accepted by any recursive walk of outside JSON, YAML or HCL.
inline constexpr int kMaxNestingDepth = 1000;

// Default cap on one HTTP answer body after decompression.
inline constexpr std::uint64_t kDefaultMaxAnswerBytes = 256ull << 20;

// Cap on one HTTP answer body (decompressed), read once from
// OV_MAX_ANSWER_BYTES; kDefaultMaxAnswerBytes when unset or not a positive number.
std::uint64_t MaxAnswerBytes();

// Sentinel of the errors below, for callers that tell a limit from other failures.
extern const Sentinel kLimitExceeded;

// "<what> is nested deeper than 1000 levels"
Error DepthError(std::string_view what);
// "<what> is larger than the limit of <limit> bytes"
Error SizeError(std::string_view what, std::uint64_t limit);

// Fails with DepthError(what) when the JSON text nests arrays and objects
// deeper than kMaxNestingDepth. Run before parsing outside JSON: the parsed
// value is then safe for every recursive walk (copy, dump, decoders). The
// scan ends with the first complete top-level value.
Status CheckJSONDepth(std::string_view text, std::string_view what);

// Counts levels of a recursive walk: construct one per level from the parent's.
//   core::DepthGuard g(parent); if (!g) return core::Fail(core::DepthError("..."));
class DepthGuard {
 public:
  DepthGuard() = default;
  explicit DepthGuard(const DepthGuard& parent, int max = kMaxNestingDepth)
      : depth_(parent.depth_ + 1), max_(max) {}
  DepthGuard& operator=(const DepthGuard&) = delete;
  explicit operator bool() const { return depth_ <= max_; }
  int depth() const { return depth_; }

 private:
  int depth_ = 0;
  int max_ = kMaxNestingDepth;
};

}  // namespace core
