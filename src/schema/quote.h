// Text quoting as the system's "%q" messages print it.
#pragma once

#include "core/text.h"

namespace schema {

using core::Quote;

}  // namespace schema
