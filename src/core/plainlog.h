// The plain log line of the process's standard log.
#pragma once

#include <string>
#include <string_view>

namespace core {

// "YYYY/MM/DD HH:MM:SS <text>" in local time, without a newline.
std::string PlainLogLine(std::string_view text);

}  // namespace core
