// Query and page helpers the fake instance's routes share.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace testing_instance
