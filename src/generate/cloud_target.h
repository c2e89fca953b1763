// Export of one cloud portal organisation: its provider block, the stack list
// and the cloud resource types enumerated into the cloud files.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/error.h"
#include "generate/records.h"

namespace core {
class Context;
}
namespace orvcom {
class APIClient;
struct FormattedApiInstance;
}  // namespace orvcom

namespace generate {

struct CloudTargetResult {
  GenerationResult result;
  // Stacks whose servers are exported next, each by the server target.
  std::vector<stack> stacks;
};

CloudTargetResult generateCloudResources(const core::Context& ctx, Config& cfg);

// Waits of the per-stack preparation (tests shorten them).
struct StackPreparationTiming {
  std::chrono::milliseconds readinessLimit{120000};
  std::chrono::milliseconds pause{5000};
  std::chrono::milliseconds attemptLimit{10000};  // one GET
};
StackPreparationTiming& stackPreparationTiming();

// GETs the URL with the default client until it answers 200, each attempt
// under the request's context and a limit of its own; "timed out waiting for
// %s to be ready" past the limit.
core::Status waitForSuccessfulGET(const core::Context& ctx, const std::string& url, std::chrono::milliseconds limit);

// Removes what an earlier run left in the stack: the management service
// account named `name` and the "<slug>-sm-metrics-publish" access policy.
core::Status createManagementStackServiceAccount(const core::Context& ctx, const orvcom::APIClient& api,
                                                 const std::string& name, const orvcom::FormattedApiInstance& stack);

}  // namespace generate
