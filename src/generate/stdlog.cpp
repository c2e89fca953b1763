#include "generate/stdlog.h"

#include <ctime>
#include <iostream>
#include <mutex>
#include <string>

#include "tfexec/terraform.h"

namespace generate {
namespace {

std::mutex& logMutex() {
  static std::mutex m;
  return m;
}

class StdLogPrintfer final : public tfexec::Printfer {
 public:
  void Printf(std::string_view line) override { logLine(line); }
};

}  // namespace

void logLine(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::string line = std::string(stamp) + " " + std::string(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(logMutex());
  std::cerr << line << std::flush;
}

std::shared_ptr<tfexec::Printfer> stdLogPrintfer() { return std::make_shared<StdLogPrintfer>(); }

}  // namespace generate
