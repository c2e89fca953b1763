#include "generate/postprocessing/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/files.h"

namespace postprocessing::detail {

core::Error sysError(std::string_view op, const std::filesystem::path& path, int err) {
  return core::Error::Format("{} {}: {}", op, path.string(), std::strerror(err));
}

core::Result<std::string> readFile(const std::filesystem::path& path) {
  std::string out;
  if (auto st = core::ReadFileInto(path, out); !st) return core::Fail(st.error());
  return out;
}

core::Status writeAll(int fd, std::string_view bytes, const std::filesystem::path& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(sysError("write", path, errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return core::Ok();
}

core::Status writeFile(const std::filesystem::path& path, std::string_view bytes, int flags, unsigned mode,
                       int* err) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, static_cast<mode_t>(mode));
  if (fd < 0) {
    if (err) *err = errno;
    return core::Fail(sysError("create", path, errno));
  }
  auto st = writeAll(fd, bytes, path);
  if (::close(fd) != 0 && st) return core::Fail(sysError("write", path, errno));
  return st;
}

}  // namespace postprocessing::detail
