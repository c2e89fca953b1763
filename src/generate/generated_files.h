// Tidying of the import and resource files of one export target.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace hcl {
class File;
}

namespace generate {

// Removes every import block whose "to" names no resource of the resources file.
core::Status removeOrphanedImports(const std::string& importsFile, const std::string& resourcesFile);
core::Status removeOrphanedImports(const std::string& importsFile, const hcl::File& resources);

// Sorts the resource blocks of a generated file by type and name, the header first.
std::string sortResources(std::string_view text);
// The same as views into `text` whose concatenation is the sorted text.
std::vector<std::string_view> sortedResourceParts(std::string_view text);

// The files Terraform generated, tidied on one parse of the resources file: `edit` applied
// to it, the orphaned imports removed, its blocks sorted; the resources file is written once.
core::Status tidyGeneratedFiles(const std::string& importsFile, const std::string& resourcesFile,
                                const std::function<core::Status(hcl::File&)>& edit);

// Creates `path` empty with mode 0600 when it does not exist, so files that may
// hold credentials never take a wider mode.
core::Status ensurePrivateFile(const std::string& path);

}  // namespace generate
