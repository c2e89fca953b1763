/*
 * Builds one complete labelled line, writes it to standard error in a single call, then flushes it
 * at once.
 */
#include "sarkle/preview/log.h"

#include <cstdio>
#include <string>

namespace sarkle::preview {

void Log(Level level, std::string_view message) {
  const char* label = level == Level::kInfo ? "INFO" : level == Level::kWarn ? "WARN" : "ERROR";
  std::string line = fmt::format("[{}] {}\n", label, message);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace sarkle::preview
