// Durations as text: the standard syntax ("1h30m0s", "1.5s", "-2us"), and the
// lenient form of integer and unit-word terms ("7d", "2w", "1 day 3 hours").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"

namespace core {

// The standard syntax, with the standard error texts
// ("time: invalid duration \"x\"", ...).
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);
// The standard syntax, else the lenient terms; "unable to parse %s as duration".
Result<std::chrono::nanoseconds> ParseDurationWithDays(std::string_view s);
// Largest unit first, every smaller one written once a larger is present:
// "1h30m0s", "1.5ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace core
