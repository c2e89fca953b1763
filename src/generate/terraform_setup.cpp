/*
 * Prepares a Terraform runner for an output directory and reads state and plan through it.
 * setupTerraform settles the version first, then looks for an executable and installs one if none
 * was found, and hands the runner out only once init has succeeded. getState and getPlannedState
 * take such a runner. A failing step ends its function at once with an error that names the step.
 */
#include "generate/terraform_setup.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "core/context.h"
#include "generate/records.h"

namespace fs = std::filesystem;

namespace generate {
namespace {

void logf(const TerraformSetupOptions& opts, const std::string& line) {
  if (opts.Log) opts.Log->Printf(line);
}

}  // namespace

core::Result<std::shared_ptr<tfexec::Terraform>> setupTerraform(const core::Context& ctx,
                                                                const std::string& outputDir,
                                                                const std::string& installDir,
                                                                const std::optional<std::string>& version,
                                                                const std::string& pluginDir,
                                                                const TerraformSetupOptions& opts) {
  std::string wanted;
  // An empty version string counts as absent and also gets the default.
  if (version && !version->empty()) {
    wanted = *version;
  } else {
    logf(opts, fmt::format("No Terraform version specified, defaulting to version {}", kDefaultTerraformVersion));
    wanted = kDefaultTerraformVersion;
  }
  auto v = tfexec::SemVer::Parse(wanted);
  if (!v) return core::Failf("error installing Terraform: {}", v.error().message());

  std::string execPath;
  if (!installDir.empty()) {
    // A failed search is no error by itself: execPath stays empty and the install below takes
    // over. Only when ctx has ended does the search's error end the setup.
    if (auto found = tfexec::FindExact(ctx, *v, {installDir})) {
      execPath = *found;
      logf(opts, fmt::format("Terraform {} already installed at {}", v->String(), execPath));
    } else if (ctx.Done()) {
      return core::Failf("error installing Terraform: {}", found.error().message());
    }
  }
  if (execPath.empty()) {
    logf(opts, fmt::format("Installing Terraform {}", v->String()));
    auto installed = tfexec::Install(ctx, *v, installDir, opts.Install);
    if (!installed) return core::Failf("error installing Terraform: {}", installed.error().message());
    execPath = *installed;
  }

  auto tf = tfexec::Terraform::New(outputDir, execPath, opts.Env);
  if (!tf) return core::Failf("error running NewTerraform: {}", tf.error().message());

  core::Status init = pluginDir.empty()
                          ? (*tf)->Init(ctx, {tfexec::Upgrade(true)})
                          : (*tf)->Init(ctx, {tfexec::Upgrade(true), tfexec::PluginDir(pluginDir)});
  if (!init) return core::Fail(init.error().Wrap("error running Init"));
  return *tf;
}

core::Result<tfexec::State> getState(const core::Context& ctx, tfexec::Terraform& tf) {
  auto state = tf.Show(ctx);
  if (!state) return core::Fail(state.error().Wrap("failed to read terraform state"));
  return state;
}

core::Result<tfexec::Plan> getPlannedState(const core::Context& ctx, tfexec::Terraform& tf,
                                           const tfexec::AttributeSet* attributes) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  // mkdtemp replaces the six X characters in this buffer, so after the call tmpl holds the name of
  // the new directory.
  std::string tmpl = (base / "terraform-generateXXXXXX").string();
  if (ec || !::mkdtemp(tmpl.data()))
    return core::Failf("failed to create temporary working directory: {}", ec ? ec.message() : std::strerror(errno));
  // Declared before the plan runs, so every return below removes the directory, plan file
  // included. The error_code overload keeps the destructor from throwing when removal fails.
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code e;
      fs::remove_all(dir, e);
    }
  } cleanup{tmpl};

  const std::string planFile = (cleanup.dir / "plan.tfplan").string();
  if (auto planned = tf.Plan(ctx, {tfexec::Out(planFile)}); !planned)
    return core::Fail(planned.error().Wrap("failed to read terraform plan"));
  // The result is built before cleanup is destroyed, so the plan file still exists while it is
  // shown.
  return tf.ShowPlanFile(ctx, planFile, attributes);
}

}  // namespace generate
