// The CPU profile: a 100 Hz profiling timer whose signal records the running
// thread's stack and labels.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "core/error.h"
#include "runtime/pprof.h"

namespace backend::profiling {

constexpr int kCPUHz = 100;
constexpr int64_t kCPUPeriod = 1000000000 / kCPUHz;  // ns of CPU time per sample
constexpr int kMaxCPUStack = 64;
constexpr std::chrono::seconds kDefaultCPUSeconds{30};
constexpr std::chrono::seconds kMaxCPUSeconds{600};

// Samples the process for `duration`, or until `stop` answers true or StopCPUProfiles
// is called (both are seen within 100 ms), then writes the gzip pprof CPU profile to
// out. Fails without writing while another CPU profile is being taken.
core::Status WriteCPUProfile(const std::function<void(std::string_view)>& out, std::chrono::nanoseconds duration,
                             const std::function<bool()>& stop, std::shared_ptr<pprof::Symbolizer> sym);

// The profile's length from a query string's "seconds": 30 unless it is a positive
// decimal number, and at most kMaxCPUSeconds.
std::chrono::seconds CPUProfileSeconds(std::string_view query);

// Ends the CPU profiles being taken now, and every later one at once (the plugin shuts down).
void StopCPUProfiles();

}  // namespace backend::profiling
