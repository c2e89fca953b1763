// The records of the synthetic-monitoring service, with their JSON and binary
// forms, the check kinds and classes, and the validation rules.
#pragma once

#include <string>
#include <utility>

#include "core/error.h"
#include "smpb/check_type.h"
#include "smpb/records.h"
#include "smpb/validate.h"

namespace synthetic_monitoring {

// "dns", "http", ...; "CheckType(<n>)" for a value outside the kinds.
std::string String(CheckType v);
bool IsACheckType(CheckType v);
// The class of a kind; "unhandled check class" outside the kinds.
core::Result<CheckClass> Class(CheckType v);

// The IP protocol to use ("ip4", "ip6" or empty) and whether the other version may stand in.
std::pair<std::string, bool> ToIpProtocol(IpVersion v);

// Acceptable exactly when the method has a name; otherwise "invalid HTTP method value".
core::Status Validate(HttpMethod v);

}  // namespace synthetic_monitoring
