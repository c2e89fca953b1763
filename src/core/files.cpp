/*
 * Reads a file to its end with POSIX calls into a string the caller can reuse, taking the reported
 * size only as a first guess.
 */
#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/syserror.h"

namespace core {

Status ReadFileInto(const std::filesystem::path& path, std::string& buf) {
  buf.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because building the message may change errno.
    const int err = errno;
    return Fail(MarkErrno(Error::Format("open {}: {}", path.string(), std::strerror(err)), err));
  }
  struct stat info {};
  // A byte past the size, so that the read that meets the end needs no more room.
  const std::size_t want =
      ::fstat(fd, &info) == 0 && info.st_size > 0 ? static_cast<std::size_t>(info.st_size) + 1 : 4096;
  std::size_t size = 0;
  for (;;) {
    // The guess can be too small, as for a growing file or one that reports size 0, so a full
    // buffer doubles: 4096, then 8192. A 10-byte file gets 11 bytes and needs no second resize.
    if (size == buf.size()) buf.resize(std::max(want, 2 * buf.size()));
    const ssize_t n = ::read(fd, buf.data() + size, buf.size() - size);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      buf.clear();
      return Fail(MarkErrno(Error::Format("read {}: {}", path.string(), std::strerror(err)), err));
    }
    // Only a read of zero bytes marks the end; a short read just goes round again.
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Cuts off the room that was never filled.
  buf.resize(size);
  return Ok();
}

}  // namespace core
