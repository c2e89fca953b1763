#pragma once

// File helpers of the post-processing steps.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace postprocessing::detail {

// "<op> <path>: <system error text>"
core::Error sysError(std::string_view op, const std::filesystem::path& path, int err);

core::Result<std::string> readFile(const std::filesystem::path& path);

// Writes all of `bytes` to the open descriptor `fd` (of `path`, for the error text).
core::Status writeAll(int fd, std::string_view bytes, const std::filesystem::path& path);

// Opens `path` write-only with `flags` added (O_CREAT | O_TRUNC, O_CREAT | O_EXCL, ...) and
// `mode` for a new file, writes `bytes` and closes it. With O_EXCL an existing file fails
// with errno EEXIST kept in `*err` when `err` is given.
core::Status writeFile(const std::filesystem::path& path, std::string_view bytes, int flags, unsigned mode,
                       int* err = nullptr);

}  // namespace postprocessing::detail
