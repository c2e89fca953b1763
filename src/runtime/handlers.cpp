/*
 * Defines the two sentinel errors and builds errors that carry the unimplemented one.
 */
#include "runtime/handlers.h"

namespace backend {

const core::Sentinel kUnimplemented{"unimplemented"};
const core::Sentinel kGRPCCanceled{"canceled"};

core::Error UnimplementedError(std::string message) {
  core::Error e(std::move(message));
  e.SetSentinel(kUnimplemented);
  return e;
}

}  // namespace backend
