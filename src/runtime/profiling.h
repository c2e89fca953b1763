// The profiling server (127.0.0.1) and the runtime's heap, block and mutex
// records behind its cumulative and delta profiles.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/pprof.h"

namespace backend::profiling {

constexpr int64_t kHeapSampleRate = 524288;  // bytes per sample, on average
constexpr int kMaxStack = 32;

struct HeapRecord {
  int64_t alloc_bytes = 0, free_bytes = 0, alloc_objects = 0, free_objects = 0;
  std::vector<uintptr_t> stack;
};
struct BlockRecord {
  int64_t count = 0, cycles = 0;  // cycles are nanoseconds
  std::vector<uintptr_t> stack;
};

// Heap sampling of operator new/delete, while on.
void SetHeapSampling(bool on);
std::vector<HeapRecord> HeapRecords();
// 0 turns a record kind off; block: waits of about one per rate ns (1: every
// wait), mutex: one contention in rate. The records come from core's locks and
// timed waits (core/sync.h).
void SetBlockProfileRate(int64_t rate);
void SetMutexProfileFraction(int64_t rate);
std::vector<BlockRecord> BlockRecords();
std::vector<BlockRecord> MutexRecords();

// Counters last reported, per stack and tag.
class DeltaMap {
 public:
  struct Count {
    int64_t v1 = 0, v2 = 0;
  };
  Count& Lookup(const std::vector<uintptr_t>& stack, uintptr_t tag);

 private:
  struct Key {
    std::vector<uintptr_t> stack;
    uintptr_t tag;
    bool operator==(const Key&) const = default;
  };
  struct Hash {
    size_t operator()(const Key& k) const;
  };
  std::unordered_map<Key, Count, Hash> m_;
};

// Writes the gzip pprof heap profile of records as deltas against m.
void WriteHeapProfile(const std::function<void(std::string_view)>& out, const std::vector<HeapRecord>& records,
                      int64_t rate, DeltaMap& m, std::vector<pprof::MemMap>& mem,
                      std::shared_ptr<pprof::Symbolizer> sym);
void WriteCountCycleProfile(const std::function<void(std::string_view)>& out, std::vector<BlockRecord> records,
                            DeltaMap& m, std::vector<pprof::MemMap>& mem, std::shared_ptr<pprof::Symbolizer> sym);

struct Settings {
  bool enabled = false;
  std::string port;
  int64_t block_rate = 0, mutex_rate = 0;
};
Settings SettingsFromEnv(const std::string& plugin_id);

// With profiling enabled, sets the rates and starts the server on 127.0.0.1.
void SetupProfiler(const std::string& plugin_id);

}  // namespace backend::profiling
