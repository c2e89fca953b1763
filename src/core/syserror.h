// Marks of failures that every layer reports alike, whatever its text: a
// time-out, a refused permission, a refused connection.
#pragma once

#include "core/error.h"

namespace core {

extern const Sentinel kTimeout;            // "i/o timeout"
extern const Sentinel kPermissionDenied;   // "permission denied"
extern const Sentinel kConnectionRefused;  // "connection refused"

// Marks e after the system error number err: ETIMEDOUT, EACCES or EPERM, ECONNREFUSED.
Error& MarkErrno(Error& e, int err);
inline Error MarkErrno(Error&& e, int err) { return std::move(MarkErrno(e, err)); }

}  // namespace core
