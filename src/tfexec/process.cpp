/*
 * Runs a child process to its end in its own process group, collecting its output under size
 * limits and tying its life to a context. Two pipes carry output, a third reports a failed exec,
 * and an eventfd wakes the readers when the context ends. Standard output is read on the calling
 * thread and error output on a helper thread, so neither pipe can fill up and stall the child
 * while the other is drained. After the fork, the normal order is exec result, both readers,
 * reaping, and then the choice of which error to report.
 */
#include "tfexec/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <istream>
#include <mutex>
#include <stop_token>
#include <streambuf>
#include <thread>
#include <utility>

#include "core/context.h"
#include "core/limits.h"
#include "core/sync.h"
#include "tfexec/terraform.h"

extern char** environ;

namespace tfexec::detail {
namespace {

// Sole owner of a descriptor, with -1 for none. Moving leaves -1 in the source, so only one object
// closes it.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

core::Error sysError(std::string_view what) {
  return core::Error(fmt::format("{}: {}", what, std::strerror(errno)));
}

// Fits system texts into the middle of a message: "No such file or directory" starts with a small
// "n".
std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Searches this process's PATH, not the one in spec.env. A name containing a slash is used as
// given, and one that is not found comes back unchanged for execve to deal with.
std::string lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (true) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return name;
}

// Why a context-bound run ended early: the run's own failure text, else the
// context's; answers to both cancellation sentinels.
core::Error cmdErr(std::optional<core::Error> err, const core::Context& ctx) {
  core::Error ctxErr = ctx.Err().value_or(core::Error(core::kCanceled));
  core::Error e(err ? err->message() : ctxErr.message());
  e.SetSentinel(core::kCanceled).SetSentinel(core::kDeadlineExceeded);
  return e;
}

// Reads a pipe in large pieces, up to `limit` bytes; ends early when `wake` becomes readable
// (the context ended). Past the limit it reports the end and remembers the overflow.
class PipeBuf final : public std::streambuf {
 public:
  // Borrows both descriptors; they must stay open as long as the buffer is read.
  PipeBuf(int fd, int wake, std::uint64_t limit) : fd_(fd), wake_(wake), limit_(limit) {}

  const char* data() const { return gptr(); }
  // n must not exceed what in_avail() reports, or the read position would leave the buffer.
  void skip(std::size_t n) { gbump(static_cast<int>(n)); }
  bool overflowed() const { return overflowed_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (done_) return traits_type::eof();
    while (true) {
      pollfd fds[2]{{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int ready;
      {
        core::BlockTimer waiting;  // for the child's output
        ready = ::poll(fds, 2, -1);
      }
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Tested before reading, so cancellation wins over pending output. The eventfd is never read
      // here, so it stays readable and wakes both readers.
      if (fds[1].revents) break;
      ssize_t n = ::read(fd_, buf_.data(), buf_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      total_ += static_cast<std::uint64_t>(n);
      // The piece that crosses the limit is dropped whole: with a limit of 100 and pieces of 60
      // and 50, only the first 60 bytes are delivered.
      if (total_ > limit_) {
        overflowed_ = true;
        break;
      }
      setg(buf_.data(), buf_.data(), buf_.data() + n);
      return traits_type::to_int_type(*gptr());
    }
    // Makes the end permanent, so later calls do not poll the pipe again.
    done_ = true;
    setg(buf_.data(), buf_.data(), buf_.data());
    return traits_type::eof();
  }

 private:
  int fd_, wake_;
  std::uint64_t limit_, total_ = 0;
  bool done_ = false, overflowed_ = false;
  std::array<char, 1 << 16> buf_;
};

}  // namespace

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

core::Status RunProcess(const core::Context& ctx, const ProcessSpec& spec) {
  if (auto err = ctx.Err()) return core::Fail(*err);

  // execPipe tells whether exec worked: close-on-exec shuts it on success and the parent reads
  // nothing, while a failing child writes its errno into it.
  int outPipe[2], errPipe[2], execPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return core::Fail(sysError("pipe"));
  Fd outR(outPipe[0]), outW(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return core::Fail(sysError("pipe"));
  Fd errR(errPipe[0]), errW(errPipe[1]);
  if (::pipe2(execPipe, O_CLOEXEC) != 0) return core::Fail(sysError("pipe"));
  Fd execR(execPipe[0]), execW(execPipe[1]);
  Fd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (devNull.get() < 0) return core::Fail(sysError("open /dev/null"));
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return core::Fail(sysError("eventfd"));

  const std::string path = lookPath(spec.path);
  // Prepared before the fork, since allocating in the child could block on a lock that another
  // thread held. The pointers borrow from spec.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.path.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const char* dir = spec.dir.empty() ? nullptr : spec.dir.c_str();
  const pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) return core::Fail(sysError("fork/exec " + spec.path));
  if (pid == 0) {
    // Child: async-signal-safe calls only.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal only covers a parent that dies after prctl; a changed parent id shows that
    // it was already gone.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(devNull.get(), 0);
    ::dup2(outW.get(), 1);
    ::dup2(errW.get(), 2);
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    // Holds the first failure: if chdir fails, exec is not attempted and that errno is reported.
    int e = 0;
    if (dir && ::chdir(dir) != 0) e = errno;
    if (!e) {
      ::execve(path.c_str(), argv.data(), envp.data());
      e = errno;
    }
    [[maybe_unused]] auto n = ::write(execW.get(), &e, sizeof e);
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  // While the parent holds these write ends, its own reads would never see the end of the pipes.
  outW.reset();
  errW.reset();
  execW.reset();

  // Kills the group when the context ends, until the child has been reaped.
  core::Mutex mu;
  bool reaped = false;
  // Runs on the thread that requests the stop, or right here if that has already happened. It is
  // destroyed before mu and wake, which it uses.
  std::stop_callback onStop(ctx.StopToken(), [&] {
    std::lock_guard lock(mu);
    // A negative id addresses the whole group, so processes the child started there are killed
    // too.
    if (!reaped) ::kill(-pid, SIGKILL);
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
  });

  // Must run once per child, since a second waitpid would find nothing to wait for. Setting reaped
  // ends the group kills that test it.
  auto reap = [&]() -> int {
    int status = 0;
    {
      core::BlockTimer waiting;  // for the child's exit
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    std::lock_guard lock(mu);
    reaped = true;
    return status;
  };

  int execErrno = 0;
  ssize_t got;
  // Blocks until the exec has either succeeded or reported its errno.
  while ((got = ::read(execR.get(), &execErrno, sizeof execErrno)) < 0 && errno == EINTR) {
  }
  if (got == sizeof execErrno) {
    reap();
    core::Error startErr(fmt::format("fork/exec {}: {}", spec.path, lowerFirst(std::strerror(execErrno))));
    if (ctx.Done()) return core::Fail(cmdErr(startErr, ctx));
    return core::Fail(startErr);
  }
  if (ctx.Done()) {
    ::kill(-pid, SIGKILL);
    reap();
    return core::Fail(cmdErr(std::nullopt, ctx));
  }

  // A reader stops at the end of its pipe, at its limit or when the context ends.
  std::atomic<bool> errOverflow{false};
  bool outOverflow = false;
  auto killGroup = [&] {
    std::lock_guard lock(mu);
    if (!reaped) ::kill(-pid, SIGKILL);
  };
  std::string errBuf;
  std::jthread errReader([&] {
    PipeBuf in(errR.get(), wake.get(), spec.errLimit);
    for (int c; (c = in.sbumpc()) != PipeBuf::traits_type::eof();) {
      // sbumpc has taken one character and the rest of the piece is appended in one go: for
      // "hello", c is 'h' and avail is 4.
      const std::size_t avail = static_cast<std::size_t>(in.in_avail());
      errBuf += static_cast<char>(c);
      errBuf.append(in.data(), avail);
      in.skip(avail);
    }
    if (in.overflowed()) {
      errOverflow = true;
      // Without the kill, a child that writes on would block on a pipe nobody drains.
      killGroup();
    }
  });
  std::optional<core::Error> readErr;
  {
    PipeBuf buf(outR.get(), wake.get(), spec.outLimit);
    std::istream in(&buf);
    if (spec.read) {
      if (auto st = spec.read(in); !st) readErr = st.error();
    }
    // Also runs after spec.read, which may stop early; draining the rest keeps the child from
    // blocking on a full pipe.
    for (int c; (c = buf.sbumpc()) != PipeBuf::traits_type::eof();) {
      const std::size_t avail = static_cast<std::size_t>(buf.in_avail());
      if (spec.out && !spec.read) {
        *spec.out += static_cast<char>(c);
        spec.out->append(buf.data(), avail);
      }
      buf.skip(avail);
    }
    if (buf.overflowed()) {
      outOverflow = true;
      killGroup();
    }
  }
  {
    core::BlockTimer waiting;  // for the copy of the error output
    // errBuf may be used only after this, since the helper thread writes to it without a lock.
    errReader.join();
  }
  outR.reset();
  errR.reset();
  int status = reap();

  std::optional<core::Error> failure;
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    failure = core::Error(fmt::format("exit status {}", WEXITSTATUS(status)));
  else if (WIFSIGNALED(status))
    failure = core::Error(fmt::format("signal: {}", lowerFirst(::strsignal(WTERMSIG(status)))));

  // Comes first because a child killed on cancellation would otherwise be reported as a plain
  // signal failure.
  if (ctx.Done()) return core::Fail(cmdErr(failure, ctx));
  const std::string what = spec.what.empty() ? spec.path : spec.what;
  // Likewise ahead of failure: after an overflow the child's status may merely show the kill sent
  // from here.
  if (outOverflow) return core::Fail(core::SizeError(what + " output", spec.outLimit));
  if (errOverflow) return core::Fail(core::SizeError(what + " error output", spec.errLimit));
  // Filled for a failing child too, but not after a cancellation or an overflow.
  if (spec.err) *spec.err = errBuf;
  if (failure) {
    // Reads like "exit status 1", then a newline and the collected error output.
    core::Error e(failure->message() + "\n" + errBuf);
    e.SetSentinel(ErrChildFailed).SetCause(*failure);
    return core::Fail(std::move(e));
  }
  // Reported only when the child itself succeeded, since a failing child often explains why its
  // output could not be read.
  if (readErr) return core::Fail(*readErr);
  return core::Ok();
}

}  // namespace tfexec::detail
