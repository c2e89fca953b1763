/*
 * Checks the depth guard on raw JSON text, which counts only brackets open at the same time
 * outside strings. A failure carries the limit sentinel and names the input by the label it was
 * given.
 */
#include "core/limits.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Even levels are arrays and odd ones objects, closed in reverse order: Nested(3) gives
// [{"k":[1]}].
std::string Nested(int levels, std::string_view inner = "") {
  std::string s;
  for (int i = 0; i < levels; ++i) s += i % 2 ? "{\"k\":" : "[";
  s += inner.empty() ? "1" : inner;
  for (int i = levels - 1; i >= 0; --i) s += i % 2 ? "}" : "]";
  return s;
}

TEST(CheckJSONDepth, CountsArraysAndObjectsOutsideStrings) {
  const int max = core::kMaxNestingDepth;
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"at the limit", Nested(max), true},
      {"one past it", Nested(max + 1), false},
      {"very deep", Nested(100000), false},
      {"brackets inside strings", "[\"" + std::string(5000, '[') + "\"]", true},
      {"escaped quote keeps the string open", "[\"\\\"" + std::string(5000, '{') + "\"]", true},
      {"siblings do not add up", std::string("[") + [] {
         // There are 3000 opening brackets here, but each closes before the next, so the depth
         // stays at 2.
         std::string s;
         for (int i = 0; i < 3000; ++i) s += "[],";
         return s;
       }() + "1]", true},
      {"text after the first value is not read", "{}" + std::string(5000, '['), true},
      {"scalar", "\"text\"", true},
  };
  for (const auto& c : cases) {
    auto st = core::CheckJSONDepth(c.text, "JSON answer");
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    if (!st) {
      EXPECT_TRUE(st.error().Is(core::kLimitExceeded)) << c.name;
      EXPECT_EQ(st.error().message(), "JSON answer is nested deeper than 1000 levels") << c.name;
    }
  }
}

}  // namespace
