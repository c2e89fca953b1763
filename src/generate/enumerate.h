// Enumeration of one export target into Terraform import blocks, generation
// of the resource configuration from them, and the tidying of both files.
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "generate/records.h"

namespace core {
class Context;
}
namespace common {
struct Client;
struct Resource;
}  // namespace common
namespace hcl {
class Block;
}

namespace generate {

using ResourceList = std::vector<std::shared_ptr<common::Resource>>;

// Most lister threads one export target runs at once.
inline constexpr std::size_t kMaxListerThreads = 16;

// Whole-text glob match: "*" any run of characters but "/", "?" one such
// character, "[...]" a class ("^" negates, "a-z" ranges), "\" escapes.
// A malformed pattern fails with "syntax error in pattern".
core::Result<bool> globMatch(std::string_view pattern, std::string_view text);

// Each character outside [a-zA-Z0-9_-] (one whole UTF-8 character) becomes "_".
std::string sanitizeBlockName(std::string_view id);

// The block name of an identifier under a target: the sanitised identifier for
// "cloud", otherwise the target name with "-" as "_", "_", the sanitised id.
std::string blockName(std::string_view targetName, std::string_view id);

// One import per distinct identifier, in byte order of the identifiers, with
// its block name. Names that collide after sanitising keep the plain name for
// the first identifier; later ones get "_2", "_3", ... skipping every name
// already taken by another block.
struct NamedID {
  std::string id;
  std::string name;
};
std::vector<NamedID> nameImports(std::vector<std::string> ids, std::string_view targetName);

// The definitions whose type name matches a selector's type pattern (all of
// them without selectors), in list order.
core::Result<ResourceList> filterResources(const ResourceList& resources,
                                           const std::vector<std::string>& selectors);
// Whether "<type>.<block name>" matches a whole selector (always without any).
core::Result<bool> filterResourceByName(std::string_view type, std::string_view name,
                                        const std::vector<std::string>& selectors);

// The import block of one object.
hcl::Block importBlock(std::string_view type, const NamedID& imp, std::string_view targetName);

// The target's file name: `file` preceded by "<target>-" when the target has a name.
std::string targetFile(std::string_view targetName, std::string_view file);

// Removes every import block whose "to" names no resource of the resources file.
core::Status removeOrphanedImports(const std::string& importsFile, const std::string& resourcesFile);

// Sorts the resource blocks of a generated file by type and name, the header first.
std::string sortResources(std::string_view text);
core::Status sortResourcesFile(const std::string& path);

// Selects, lists (one task per type on a bounded pool, the lister data shared),
// writes the import blocks, lets Terraform generate the configuration and
// tidies it. Needs cfg.OutputDir and cfg.Terraform.
GenerationResult generateImportBlocks(const core::Context& ctx, const std::shared_ptr<common::Client>& client,
                                      const std::any& listerData, const ResourceList& resources,
                                      const Config& cfg, const std::string& targetName);

// Creates `path` empty with mode 0600 when it does not exist, so files that may
// hold credentials never take a wider mode.
core::Status ensurePrivateFile(const std::string& path);

}  // namespace generate
