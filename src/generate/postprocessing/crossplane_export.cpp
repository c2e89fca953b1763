/*
 * Connects planning and conversion: it requires a Terraform runner, obtains the planned state,
 * then passes that plan and the output directory to ConvertToCrossplane, which empties the
 * directory.
 */
#include "core/context.h"
#include "generate/postprocessing/postprocessing.h"
#include "generate/records.h"
#include "generate/terraform_setup.h"

namespace postprocessing {

core::Status convertToCrossplane(const core::Context& ctx, const generate::Config& cfg) {
  if (!cfg.Terraform) return core::Failf("no Terraform runner for the output directory {}", cfg.OutputDir);
  auto plan = generate::getPlannedState(ctx, cfg);
  if (!plan) return core::Fail(plan.error());
  return ConvertToCrossplane(cfg.OutputDir, *plan);
}

}  // namespace postprocessing
