// The preview's levelled log on standard error.
#pragma once

#include <string_view>

#include <fmt/format.h>

namespace sarkle::preview {

enum class Level { kInfo, kWarn, kError };

// One line "[LEVEL] message".
void Log(Level level, std::string_view message);

template <typename... Args>
void Logf(Level level, fmt::format_string<Args...> f, Args&&... args) {
  Log(level, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace sarkle::preview
