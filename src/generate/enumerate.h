// Enumeration of one export target into Terraform import blocks and the
// generation of the resource configuration from them.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>

#include "generate/block_names.h"
#include "generate/generated_files.h"
#include "generate/records.h"
#include "generate/selectors.h"

namespace core {
class Context;
}
namespace common {
struct Client;
}  // namespace common
namespace hcl {
class Block;
}

namespace generate {

// Most lister threads one export target runs at once.
inline constexpr std::size_t kMaxListerThreads = 16;

// The import block of one object.
hcl::Block importBlock(std::string_view type, const NamedID& imp, std::string_view targetName);

// The target's file name: `file` preceded by "<target>-" when the target has a name.
std::string targetFile(std::string_view targetName, std::string_view file);

// Selects, lists (one task per type on a bounded pool, the lister data shared),
// writes the import blocks, lets Terraform generate the configuration and
// tidies it. Needs cfg.OutputDir and cfg.Terraform.
GenerationResult generateImportBlocks(const core::Context& ctx, const std::shared_ptr<common::Client>& client,
                                      const std::any& listerData, const ResourceList& resources,
                                      const Config& cfg, const std::string& targetName);

}  // namespace generate
