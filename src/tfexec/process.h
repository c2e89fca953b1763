// Running one child process under a context (internal to tfexec).
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "core/error.h"

namespace core {
class Context;
}

namespace tfexec::detail {

struct ProcessSpec {
  std::string path;               // a path, or a name looked up in PATH
  std::vector<std::string> args;  // without the program name
  std::vector<std::string> env;   // "NAME=value" entries
  std::string dir;                // empty: the current directory
  std::string* out = nullptr;     // standard output; null discards it
  std::string* err = nullptr;     // standard error; null discards it
  // Reads standard output as it arrives, in place of `out`; what it leaves unread is
  // discarded. Its error is the run's error when the child itself succeeded.
  std::function<core::Status(std::istream&)> read{};
  std::string what{};             // names the command in size errors
  std::uint64_t outLimit = kMaxErrorOutputBytes;  // bytes of standard output read at most
  std::uint64_t errLimit = kMaxErrorOutputBytes;  // bytes of standard error captured at most

  static constexpr std::uint64_t kMaxErrorOutputBytes = 16ull << 20;
};

// Runs the child in its own process group (killed with SIGKILL if the
// starting thread dies) and waits until it exited and both pipes are drained.
// When ctx ends, the whole group is killed. Errors:
// - ctx ended before the start: the context's own error;
// - ctx ended during start or run: the failure's text (or the context's), answering
//   to both core::kCanceled and core::kDeadlineExceeded;
// - the child could not be started: "fork/exec <path>: <reason>";
// - output past outLimit or errLimit: the child is killed, core::SizeError naming `what`;
// - non-zero exit: "exit status N\n<stderr>", a killed child "signal: <name>\n<stderr>",
//   both marked ErrChildFailed with the exit text as cause;
// - otherwise the error of `read`, if any.
core::Status RunProcess(const core::Context& ctx, const ProcessSpec& spec);

// The environment of this process as "NAME=value" entries.
std::vector<std::string> ProcessEnvironment();

}  // namespace tfexec::detail
