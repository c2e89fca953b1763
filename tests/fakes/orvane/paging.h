// Query and page helpers the fake instance's routes share.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "fakes/orvane/fake_orvane.h"

namespace testing_instance {

inline int64_t QueryInt(const fakes::RecordedRequest& r, const std::string& key, int64_t def) {
  auto v = r.QueryValues(key);
  return v.empty() ? def : std::stoll(v[0]);
}

// The page of items the server answers (from page 1; 0 is the first too): at
// most `cap` (and at most `limit`).
template <typename T>
std::vector<T> Page(const std::vector<T>& all, int64_t page, int64_t limit, size_t cap) {
  size_t size = std::min<size_t>(cap, limit > 0 ? static_cast<size_t>(limit) : cap);
  size_t from = static_cast<size_t>(std::max<int64_t>(page, 1) - 1) * size;
  std::vector<T> out;
  for (size_t i = from; i < all.size() && i < from + size; ++i) out.push_back(all[i]);
  return out;
}

// A path segment with its %XX escapes decoded.
inline std::string UnescapeSegment(std::string_view seg) {
  std::string out;
  for (size_t i = 0; i < seg.size(); ++i) {
    if (seg[i] == '%' && i + 2 < seg.size() && core::HexDigit(seg[i + 1]) >= 0 && core::HexDigit(seg[i + 2]) >= 0) {
      out += static_cast<char>(core::HexDigit(seg[i + 1]) * 16 + core::HexDigit(seg[i + 2]));
      i += 2;
    } else {
      out += seg[i];
    }
  }
  return out;
}

}  // namespace testing_instance
