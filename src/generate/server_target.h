// Export of one Orvane server: its provider block, its resource types and
// clients, the enumeration and the post-processing of the generated file.
#pragma once

#include "generate/records.h"

namespace core {
class Context;
}
namespace hcl {
class Block;
}

namespace generate {

// The `provider "orvane"` block of a server target.
hcl::Block serverProviderBlock(const stack& s);

// Runs the server target for `s`; writes the provider block first when
// `withProviderBlock` is set.
GenerationResult generateOrvaneResources(const core::Context& ctx, Config& cfg, stack s, bool withProviderBlock);

}  // namespace generate
