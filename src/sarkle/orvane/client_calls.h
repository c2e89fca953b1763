// Small pieces of every server API call over the generated client.
#pragma once

#include "core/context.h"
#include "core/error.h"

namespace sarkle::orvane {

// A parameters record carrying the call's context.
template <typename Params>
Params WithContext(const core::Context& ctx) {
  Params params;
  params.SetContext(ctx);
  return params;
}

// The answer's error, or success; the answer itself is not read.
template <typename Answer>
core::Status Done(const Answer& answer) {
  if (!answer) return core::Fail(answer.error());
  return core::Ok();
}

}  // namespace sarkle::orvane
