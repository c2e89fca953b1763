// Tidying of the import and resource files of one export target.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace generate {

// Removes every import block whose "to" names no resource of the resources file.
core::Status removeOrphanedImports(const std::string& importsFile, const std::string& resourcesFile);

// Sorts the resource blocks of a generated file by type and name, the header first.
std::string sortResources(std::string_view text);
core::Status sortResourcesFile(const std::string& path);

// Creates `path` empty with mode 0600 when it does not exist, so files that may
// hold credentials never take a wider mode.
core::Status ensurePrivateFile(const std::string& path);

}  // namespace generate
