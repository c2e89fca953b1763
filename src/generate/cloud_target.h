// Export of one cloud portal organisation: its provider block, the stack list
// and the cloud resource types enumerated into the cloud files.
#pragma once

#include <vector>

#include "generate/records.h"

namespace core {
class Context;
}

namespace generate {

struct CloudTargetResult {
  GenerationResult result;
  // Stacks whose servers are exported next, each by the server target.
  std::vector<stack> stacks;
};

CloudTargetResult generateCloudResources(const core::Context& ctx, Config& cfg);

}  // namespace generate
