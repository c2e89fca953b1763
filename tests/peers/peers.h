// For tests judged by the pinned peers of tests/peers: when node or
// tests/peers/node_modules is missing, the test is skipped on a developer's
// machine and fails under CI (CI=true), where the peers are always installed.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace peers {

inline bool UnderCI() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

}  // namespace peers

// Ends the test for missing peers: a failure under CI, a skip elsewhere.
#define PEERS_MISSING(message)                               \
  do {                                                       \
    if (::peers::UnderCI()) {                                \
      FAIL() << (message) << " (required when CI=true)";     \
    } else {                                                 \
      GTEST_SKIP() << (message);                             \
    }                                                        \
  } while (0)
