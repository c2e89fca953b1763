#pragma once

#include <filesystem>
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

}  // namespace generate
