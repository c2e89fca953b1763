/*
 * Adds up block counts and turns errors into warnings by setting the non-critical marker that
 * IsNonCriticalError reads back.
 */
#include "generate/records.h"

#include <fmt/format.h>

#include "common/catalogue.h"

namespace generate {

int GenerationResult::Blocks() const {
  int total = 0;
  for (const auto& s : Successes) total += s.Blocks;
  return total;
}

bool IsNonCriticalError(const core::Error& err) { return err.non_critical(); }

std::string ResourceError::Error() const {
  // A null Resource gives an empty name.
  return fmt::format("resource {}: {}", Resource ? Resource->Name : std::string(), Err.message());
}

core::Error ResourceError::ToError() const {
  core::Error e(Error());
  e.SetCause(Err);
  e.SetNonCritical();
  return e;
}

core::Error NonCriticalGenerationFailure(core::Error err) {
  err.SetNonCritical();
  return err;
}

}  // namespace generate
