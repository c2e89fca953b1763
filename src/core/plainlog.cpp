/*
 * Builds a log line by putting the current local time, to the second, in front of the caller's
 * text.
 */
#include "core/plainlog.h"

#include <ctime>

namespace core {

std::string PlainLogLine(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::string line(stamp, n);
  line += ' ';
  line += text;
  return line;
}

}  // namespace core
