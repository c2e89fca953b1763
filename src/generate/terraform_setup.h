// Terraform for one export: find or install the executable, make the runner
// for the output directory and initialise it; read its state and its plan.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "tfexec/install.h"
#include "tfexec/terraform.h"
#include "tfexec/tfjson.h"

namespace core {
class Context;
}

namespace generate {

struct TerraformSetupOptions {
  tfexec::Env Env;                   // added to every Terraform child of the export
  tfexec::InstallSettings Install;   // where and how a missing Terraform is downloaded
  std::shared_ptr<tfexec::Printfer> Log;  // "No Terraform version specified, ..." and the like; may be null
};

// Finds (in PATH, then installDir; only when installDir is set) or installs
// the version (kDefaultTerraformVersion when absent), makes a runner for
// outputDir and runs init with upgrade (and the plugin directory when set).
// Everything ends when ctx ends.
core::Result<std::shared_ptr<tfexec::Terraform>> setupTerraform(
    const core::Context& ctx, const std::string& outputDir, const std::string& installDir,
    const std::optional<std::string>& version, const std::string& pluginDir,
    const TerraformSetupOptions& opts);

// The same from a generation Config (OutputDir and TerraformInstallConfig).
template <typename GenerationConfig>
core::Result<std::shared_ptr<tfexec::Terraform>> setupTerraform(const core::Context& ctx,
                                                                const GenerationConfig& cfg,
                                                                const TerraformSetupOptions& opts) {
  const auto& tf = cfg.TerraformInstallConfig;
  return setupTerraform(ctx, cfg.OutputDir, tf.InstallDir, tf.Version, tf.PluginDir, opts);
}

// "failed to read terraform state: %w"
core::Result<tfexec::State> getState(const core::Context& ctx, tfexec::Terraform& tf);
// Plans into a private temporary directory (removed on return) and shows the plan; with
// `attributes`, the planned resources keep only those attributes.
core::Result<tfexec::Plan> getPlannedState(const core::Context& ctx, tfexec::Terraform& tf,
                                           const tfexec::AttributeSet* attributes = nullptr);

// The same with the runner of a generation Config (its Terraform member).
template <typename GenerationConfig>
  requires requires(const GenerationConfig& c) { *c.Terraform; }
core::Result<tfexec::State> getState(const core::Context& ctx, const GenerationConfig& cfg) {
  return getState(ctx, *cfg.Terraform);
}
template <typename GenerationConfig>
  requires requires(const GenerationConfig& c) { *c.Terraform; }
core::Result<tfexec::Plan> getPlannedState(const core::Context& ctx, const GenerationConfig& cfg,
                                           const tfexec::AttributeSet* attributes = nullptr) {
  return getPlannedState(ctx, *cfg.Terraform, attributes);
}

}  // namespace generate
