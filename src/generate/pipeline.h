// The Terraform export: one call turns a Config into files in its output
// directory and returns what was generated with every error met.
#pragma once

#include "generate/records.h"

namespace core {
class Context;
}

namespace generate {

// The marker file that asks the provider to write sensitive fields in clear.
inline constexpr const char* kUnsensitiveMarkerFile = ".generate-make-all-fields-unsensitive";
// Set in the environment of every Terraform command of an export.
inline constexpr const char* kUnsensitiveEnv = "TF_GENERATE_UNSENSITIVE";

// Prepares the output directory (absolute, 0700; with Clobber its old content
// is removed), writes the provider requirement, sets up Terraform, runs the
// targets, redacts credentials and converts when asked. Every failure comes
// back in the result's errors; a warning carries the non-critical marker.
// Writes the absolute OutputDir and the runner back into `cfg`.
GenerationResult Generate(const core::Context& ctx, Config& cfg);

}  // namespace generate
