#include "core/random.h"

#include <cstdint>
#include <cstdlib>
#include <new>

namespace core {
namespace {

// Taken with malloc, not operator new: the heap profiler's operator new draws from it.
struct Owner {
  std::mt19937_64* rng = nullptr;
  ~Owner() {
    if (rng == nullptr) return;
    rng->~mersenne_twister_engine();
    std::free(rng);
  }
};

thread_local Owner t_owner;

}  // namespace

std::mt19937_64& ThreadRandom() {
  if (t_owner.rng == nullptr) {
    void* room = std::malloc(sizeof(std::mt19937_64));
    if (room == nullptr) throw std::bad_alloc();
    std::random_device device;
    t_owner.rng = new (room) std::mt19937_64(device() ^ (std::uint64_t{device()} << 32));
  }
  return *t_owner.rng;
}

}  // namespace core
