/*
 * Reads and writes whole text files and merges HCL blocks into them. writeBlocksFile parses the
 * old content through readFileText, appends the new blocks to that tree and hands the formatted
 * text to writeFileText, which is the one-part case of writeFileParts. Writing truncates the file
 * in place, so a parse error has to be returned before the file is opened for writing.
 */
#include "generate/blocks.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/files.h"

namespace generate {

core::Result<std::string> readFileText(const std::filesystem::path& path) {
  std::string out;
  if (auto st = core::ReadFileInto(path, out); !st) return core::Fail(st.error());
  return out;
}

core::Status writeFileText(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  return writeFileParts(path, std::span<const std::string_view>(&data, 1), mode);
}

core::Status writeFileParts(const std::filesystem::path& path, std::span<const std::string_view> parts, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return core::Failf("open {}: {}", path.string(), std::strerror(errno));
  std::vector<iovec> pending;
  for (std::size_t next = 0; next < parts.size() || !pending.empty();) {
    // writev accepts at most IOV_MAX entries, so a longer list goes out in batches that are topped
    // up after each write.
    while (pending.size() < IOV_MAX && next < parts.size()) {
      const std::string_view part = parts[next++];
      // Empty parts are left out; if nothing else remains, the loop ends without a writev call.
      if (!part.empty()) pending.push_back({const_cast<char*>(part.data()), part.size()});
    }
    if (pending.empty()) break;
    ssize_t n = ::writev(fd, pending.data(), static_cast<int>(pending.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return core::Failf("write {}: {}", path.string(), std::strerror(e));
    }
    // Drops what was written, keeping the rest of a part written in part.
    auto left = static_cast<std::size_t>(n);
    std::size_t done = 0;
    while (done < pending.size() && left >= pending[done].iov_len) left -= pending[done++].iov_len;
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(done));
    // With pending parts of 5, 3 and 4 bytes and 6 written, the first part is dropped, left is 1,
    // and the second part now starts one byte later with 2 bytes to go.
    if (left > 0) {
      pending.front().iov_base = static_cast<char*>(pending.front().iov_base) + left;
      pending.front().iov_len -= left;
    }
  }
  if (::close(fd) != 0) return core::Failf("close {}: {}", path.string(), std::strerror(errno));
  return core::Ok();
}

core::Status writeBlocksFile(const std::filesystem::path& path, bool replace,
                             std::vector<hcl::Block> blocks) {
  hcl::File file;
  if (!replace) {
    if (auto text = readFileText(path)) {
      hcl::ParseResult parsed = hcl::parse(std::move(*text), path.string());
      if (parsed.diagnostics.hasErrors()) return core::Fail(core::Error(parsed.diagnostics.lines()));
      file = std::move(parsed.file);
    }
  }
  for (hcl::Block& block : blocks) {
    if (!file.body().blocks().empty()) file.body().appendNewline();
    file.body().appendBlock(std::move(block));
  }
  return writeFileText(path, file.formatted(), 0666);
}

}  // namespace generate
