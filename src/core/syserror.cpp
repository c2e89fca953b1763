/*
 * Attaches one of three shared sentinels to an error according to its errno value; a number
 * outside the switch leaves the error as it was.
 */
#include "core/syserror.h"

#include <cerrno>

namespace core {

const Sentinel kTimeout{"i/o timeout"};
const Sentinel kPermissionDenied{"permission denied"};
const Sentinel kConnectionRefused{"connection refused"};

Error& MarkErrno(Error& e, int err) {
  switch (err) {
    case ETIMEDOUT: return e.SetSentinel(kTimeout);
    case EACCES:
    case EPERM: return e.SetSentinel(kPermissionDenied);
    case ECONNREFUSED: return e.SetSentinel(kConnectionRefused);
    default: return e;
  }
}

}  // namespace core
