// Profiler labels of the calling thread; the CPU profile's samples carry them.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace backend::profiling {

using Labels = std::vector<std::pair<std::string, std::string>>;

// The calling thread's labels.
Labels ThreadLabels();
void SetThreadLabels(Labels labels);

}  // namespace backend::profiling
