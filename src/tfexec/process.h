// Running one child process under a context (internal to tfexec).
#pragma once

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
};

// Runs the child in its own process group (killed with SIGKILL if the
// starting thread dies) and waits until it exited and both pipes are drained.
// When ctx ends, the whole group is killed. Errors:
// - ctx ended before the start: the context's own error;
// - ctx ended during start or run: the failure's text (or the context's), answering
//   to both core::kCanceled and core::kDeadlineExceeded;
// - the child could not be started: "fork/exec <path>: <reason>";
// - non-zero exit: "exit status N\n<stderr>", a killed child "signal: <name>\n<stderr>",
//   both marked ErrChildFailed with the exit text as cause.
core::Status RunProcess(const core::Context& ctx, const ProcessSpec& spec);

// The environment of this process as "NAME=value" entries.
std::vector<std::string> ProcessEnvironment();

}  // namespace tfexec::detail
