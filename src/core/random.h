// The calling thread's random number generator, seeded from the system's randomness when the
// thread first asks. It lives on the heap: as a thread-local object its 2.5 KB would be set up
// in every thread the process starts, most of which never draw a number.
#pragma once

#include <random>

namespace core {

std::mt19937_64& ThreadRandom();

}  // namespace core
