#pragma once

#include <sys/types.h>

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "hcl/hcl.h"

namespace generate {

// Write `blocks` to the HCL file at `path`, one blank line between top-level blocks, in
// canonical formatting. Without `replace` they are appended to the blocks the file already
// holds (a file that cannot be read counts as empty; one that does not parse is an error and
// stays unchanged); with it the old content is discarded. The file is created with mode 0666
// (before the umask).
core::Status writeBlocksFile(const std::filesystem::path& path, bool replace,
                             std::vector<hcl::Block> blocks);

// The whole file's content, or the error of opening or reading it.
core::Result<std::string> readFileText(const std::filesystem::path& path);
// Create or truncate `path` with `mode` (before the umask) and write `data`.
core::Status writeFileText(const std::filesystem::path& path, std::string_view data, mode_t mode);
// The same with the parts of `data` one after the other.
core::Status writeFileParts(const std::filesystem::path& path, std::span<const std::string_view> parts, mode_t mode);

}  // namespace generate
