#include "generate/blocks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace generate {

core::Result<std::string> readFileText(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Failf("open {}: {}", path.string(), std::strerror(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return core::Failf("read {}: {}", path.string(), std::strerror(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

core::Status writeFileText(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return core::Failf("open {}: {}", path.string(), std::strerror(errno));
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return core::Failf("write {}: {}", path.string(), std::strerror(e));
    }
    done += static_cast<std::size_t>(n);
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
