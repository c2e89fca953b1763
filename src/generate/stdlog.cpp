/*
 * Puts the generation's log lines on standard error; the runner's printer also goes through
 * logLine, so both share one lock.
 */
#include "generate/stdlog.h"

#include <iostream>
#include <mutex>
#include <string>

#include "core/plainlog.h"
#include "core/sync.h"
#include "tfexec/terraform.h"

namespace generate {
namespace {

core::Mutex& logMutex() {
  static core::Mutex m;
  return m;
}

class StdLogPrintfer final : public tfexec::Printfer {
 public:
  void Printf(std::string_view line) override { logLine(line); }
};

}  // namespace

void logLine(std::string_view text) {
  std::string line = core::PlainLogLine(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  // The line is finished before locking, so one insertion under the lock keeps concurrent lines
  // from mixing.
  std::lock_guard lock(logMutex());
  std::cerr << line << std::flush;
}

std::shared_ptr<tfexec::Printfer> stdLogPrintfer() { return std::make_shared<StdLogPrintfer>(); }

}  // namespace generate
