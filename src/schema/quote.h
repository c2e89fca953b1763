// Text quoting as the system's "%q" messages print it: double quotes, with
// backslash escapes for quotes, backslashes, control and invalid bytes.
#pragma once

#include <string>
#include <string_view>

namespace schema {

std::string Quote(std::string_view s);

}  // namespace schema
