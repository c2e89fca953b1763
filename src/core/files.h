// Reading whole files.
#pragma once

#include <filesystem>
#include <string>

#include "core/error.h"

namespace core {

// Reads the whole file into `buf`, which keeps its room for the next file; empty on
// failure ("open <path>: <reason>", "read <path>: <reason>").
Status ReadFileInto(const std::filesystem::path& path, std::string& buf);

}  // namespace core
