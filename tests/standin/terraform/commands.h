// The commands the stand-in answers. Each returns the exit status it would
// end with before the per-command overrides (see Finish).
#pragma once

#include <string_view>

#include "invocation.h"

namespace standin {

using Command = int (*)(const Invocation&);

// The handler for a command name, or null.
Command FindCommand(std::string_view name);

}  // namespace standin
