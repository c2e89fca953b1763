#include "core/random.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

namespace {

TEST(ThreadRandom, OneGeneratorPerThreadEachWithItsOwnSeed) {
  std::mt19937_64* mine = &core::ThreadRandom();
  EXPECT_EQ(mine, &core::ThreadRandom());
  const std::uint64_t here = core::ThreadRandom()();

  std::mt19937_64* theirs = nullptr;
  std::uint64_t there = 0;
  std::thread([&] {
    theirs = &core::ThreadRandom();
    there = (*theirs)();
  }).join();
  EXPECT_NE(theirs, mine);
  // Generators seeded alike would draw the same first number.
  EXPECT_NE(here, there);
  // Each call continues the thread's sequence rather than starting one.
  std::mt19937_64 copy = *mine;
  EXPECT_EQ(copy(), core::ThreadRandom()());
}

}  // namespace
