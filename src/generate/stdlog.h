// The generation's own log: plain lines of the process's standard log (local
// date and time, a blank, the text) on standard error.
#pragma once

#include <memory>
#include <string_view>

#include <fmt/format.h>

namespace tfexec {
class Printfer;
}

namespace generate {

void logLine(std::string_view text);

template <typename... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

// A runner log that writes to the standard log.
std::shared_ptr<tfexec::Printfer> stdLogPrintfer();

}  // namespace generate
