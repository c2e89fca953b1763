/*
 * Carries one export through a fixed sequence that stops at the first step that fails: output
 * directory, marker file, provider requirement, Terraform setup, targets, redaction, conversion.
 * The directory path and the Terraform runner are stored back into the configuration, where later
 * steps find them. Failures inside a target are collected next to its successes instead of ending
 * the run. The order matters, because Terraform needs the provider file, and the planned state
 * must be read before the Crossplane conversion empties the directory.
 */
#include "generate/pipeline.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/text.h"
#include "core/context.h"
#include "generate/blocks.h"
#include "generate/cloud_target.h"
#include "generate/enumerate.h"
#include "generate/postprocessing/postprocessing.h"
#include "generate/server_target.h"
#include "generate/stdlog.h"
#include "generate/tfjson.h"
#include "generate/terraform_setup.h"
#include "tfexec/install.h"
#include "hcl/hcl.h"
#include "hcl/value.h"

namespace fs = std::filesystem;

namespace generate {
namespace {

// A line starting with "#" is a comment in HCL, so the files holding this text still parse.
constexpr std::string_view kNothingFound = "# No resources were found\n";
constexpr std::string_view kNoNFCWarning =
    "Unicode normalisation is not available (utf8proc could not be loaded): strings are written to the "
    "configuration as they stand, not in normalisation form C";

// Where a missing Terraform is downloaded from, read once from the environment:
// OV_TERRAFORM_RELEASES_URL (default the public archive), OV_TERRAFORM_RELEASES_KEYRING
// (a gpg keyring that must have signed SHA256SUMS; required for any other URL) and
// OV_TERRAFORM_RELEASES_CA_FILE (extra trusted CA certificates for that download).
const tfexec::InstallSettings& releaseSettings() {
  static const tfexec::InstallSettings settings = [] {
    tfexec::InstallSettings s;
    auto env = [](const char* name) -> std::string {
      const char* v = std::getenv(name);
      return v ? v : "";
    };
    // An unset variable and an empty one are treated alike, and both keep the default base URL.
    if (std::string url = env("OV_TERRAFORM_RELEASES_URL"); !url.empty()) s.BaseURL = url;
    s.Keyring = env("OV_TERRAFORM_RELEASES_KEYRING");
    s.CAFile = env("OV_TERRAFORM_RELEASES_CA_FILE");
    return s;
  }();
  return settings;
}

// Ends a run with a single error. Successes gathered before that point are not part of the
// returned result.
GenerationResult alone(core::Error e) {
  GenerationResult r;
  r.Errors.push_back(std::move(e));
  return r;
}

// The new error reads as `text` and carries the original as its cause, so the first failure stays
// reachable.
core::Error wrapKeep(const core::Error& cause, std::string text) {
  core::Error e = cause.WithMessage(std::move(text));
  e.SetCause(cause);
  return e;
}

// Removes everything inside `dir` (the directory itself stays, with its mode),
// or the file at `dir` when it is not a directory.
core::Status clearPath(const fs::path& dir) {
  std::error_code ec;
  // The status is taken without following links: a symbolic link to a directory is itself removed,
  // and the directory it points to keeps its content.
  auto st = fs::symlink_status(dir, ec);
  if (ec) return core::Fail(core::Error(ec.message()));
  if (!fs::is_directory(st)) {
    fs::remove(dir, ec);
    if (ec) return core::Fail(core::Error(ec.message()));
    return core::Ok();
  }
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    fs::remove_all(it->path(), ec);
    if (ec) break;
  }
  if (ec) return core::Fail(core::Error(ec.message()));
  return core::Ok();
}

// Creates the output directory with its parents; the directory itself is 0700.
core::Status makeOutputDir(const fs::path& dir) {
  std::error_code ec;
  // The missing parents get the default mode. The last component is left to mkdir, which creates
  // it with 0700 from the start.
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (ec) return core::Fail(core::Error(ec.message()));
  // EEXIST is accepted because clearPath leaves an emptied directory in place. The lstat that
  // follows then refuses a file or a symbolic link of that name.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return core::Fail(core::Error(fmt::format("mkdir {}: {}", dir.string(), std::strerror(errno))));
  struct stat sb {};
  if (::lstat(dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode))
    return core::Fail(core::Error(fmt::format("mkdir {}: not a directory", dir.string())));
  // Needed for a directory that was already there, since mkdir does not change the mode of an
  // existing one.
  if (::chmod(dir.c_str(), 0700) != 0)
    return core::Fail(core::Error(fmt::format("chmod {}: {}", dir.string(), std::strerror(errno))));
  return core::Ok();
}

hcl::Block providerRequirement(std::string version) {
  // Drops one leading "v", so "v1.2.3" is written as the version constraint "1.2.3".
  if (version.starts_with('v')) version.erase(0, 1);
  hcl::Block terraform("terraform");
  hcl::Block& required = terraform.body().appendNewBlock("required_providers", {});
  required.body().setAttributeValue(
      "orvane", hcl::Value::Object({{"source", hcl::Value::String("orvane/orvane")},
                                    {"version", hcl::Value::String(std::move(version))}}));
  return terraform;
}

// Deletes the marker on every way out of run(). An empty path means that there is nothing to
// delete, and a failed removal is ignored because a destructor has no way to report it. The marker
// may already be gone, as the Crossplane conversion clears the directory.
struct MarkerGuard {
  fs::path path;
  ~MarkerGuard() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove(path, ec);
  }
};

GenerationResult run(const core::Context& ctx, Config& cfg) {
  // 1. absolute output directory
  if (cfg.OutputDir.empty() || !cfg.OutputDir.starts_with('/')) {
    std::error_code ec;
    fs::path abs = fs::absolute(cfg.OutputDir.empty() ? fs::path(".") : fs::path(cfg.OutputDir), ec);
    if (ec)
      return alone(core::Error(fmt::format("failed to get absolute path for {}: {}", cfg.OutputDir, ec.message())));
    // With the working directory /home/u, "out/./a/" becomes "/home/u/out/a/" and then loses its
    // last slash, while an empty setting becomes "/home/u". A path that is already absolute skips
    // this block and is used as given.
    std::string cleaned = abs.lexically_normal().string();
    if (cleaned.size() > 1 && cleaned.ends_with('/')) cleaned.pop_back();
    cfg.OutputDir = cleaned;
  }
  const fs::path dir(cfg.OutputDir);

  // 2. existing output
  std::error_code ec;
  if (fs::exists(fs::symlink_status(dir, ec))) {
    // Without Clobber the run ends here, before anything in the existing directory has been
    // touched.
    if (!cfg.Clobber)
      return alone(core::Error(fmt::format(
          "output dir {} already exists. Use the clobber option to delete it", core::Quote(cfg.OutputDir))));
    logf("Deleting all files in {}", cfg.OutputDir);
    if (auto st = clearPath(dir); !st)
      return alone(core::Error(fmt::format("failed to delete {}: {}", cfg.OutputDir, st.error().message())));
  }

  // 3. the directory
  logf("Generating resources to {}", cfg.OutputDir);
  if (auto st = makeOutputDir(dir); !st)
    return alone(
        core::Error(fmt::format("failed to create output directory {}: {}", cfg.OutputDir, st.error().message())));

  // 4. and 5. the signals that make the provider write sensitive fields in
  // clear: the variable in every Terraform child's environment, the marker
  // file for as long as the export runs.
  TerraformSetupOptions setup;
  setup.Install = releaseSettings();
  setup.Env[kUnsensitiveEnv] = "true";
  setup.Log = stdLogPrintfer();
  MarkerGuard marker;
  {
    const fs::path markerPath = dir / kUnsensitiveMarkerFile;
    if (auto st = writeFileText(markerPath, "unsensitive!", 0600); !st)
      return alone(wrapKeep(st.error(), "failed to write marker file: " + st.error().message()));
    // Set only once the file is written, so the guard has nothing to remove when the write failed.
    marker.path = markerPath;
  }

  // 6. provider requirement
  const fs::path providerFile = dir / "provider.tf";
  // Creating the file first means that the provider block is written into a file that already has
  // mode 0600.
  if (auto st = ensurePrivateFile(providerFile.string()); !st) return alone(st.error());
  {
    std::vector<hcl::Block> blocks;
    blocks.push_back(providerRequirement(cfg.ProviderVersion));
    if (auto st = writeBlocksFile(providerFile, false, std::move(blocks)); !st) return alone(st.error());
  }

  // 7. Terraform
  auto tf = setupTerraform(ctx, cfg, setup);
  if (!tf) return alone(wrapKeep(tf.error(), "failed to run terraform init: " + tf.error().message()));
  // The conversions and targets receive `cfg` alone, so the runner has to be stored before any of
  // them is called.
  cfg.Terraform = *tf;

  GenerationResult result;
  // 8. cloud target
  if (cfg.Cloud) {
    logf("Generating cloud resources");
    CloudTargetResult cloud = generateCloudResources(ctx, cfg);
    result = std::move(cloud.result);
    // Each stack the cloud target returned is exported in turn, and a slug "prod" gives the name
    // "stack-prod". Results are appended, so the errors of one stack do not keep the next from
    // running.
    for (stack& s : cloud.stacks) {
      s.name = "stack-" + s.slug;
      GenerationResult server = generateOrvaneResources(ctx, cfg, std::move(s), false);
      result.Successes.insert(result.Successes.end(), server.Successes.begin(), server.Successes.end());
      result.Errors.insert(result.Errors.end(), server.Errors.begin(), server.Errors.end());
    }
  }
  // 9. server target
  if (cfg.Orvane) {
    const OrvaneConfig& o = *cfg.Orvane;
    stack s;
    s.isCloud = o.IsOrvaneCloudStack;
    s.url = o.URL;
    s.managementKey = o.Auth;
    s.smURL = o.SMURL;
    s.smToken = o.SMAccessToken;
    s.rotavoURL = o.RotavoURL;
    s.rotavoToken = o.RotavoAccessToken;
    logf("Generating Orvane resources");
    GenerationResult server = generateOrvaneResources(ctx, cfg, s, true);
    // After a cloud export the server's entries are added to what is there. Without one `result`
    // is still empty, and the server's result is taken over whole.
    if (cfg.Cloud) {
      result.Successes.insert(result.Successes.end(), server.Successes.begin(), server.Successes.end());
      result.Errors.insert(result.Errors.end(), server.Errors.begin(), server.Errors.end());
    } else {
      result = std::move(server);
    }
  }

  // 10. redaction. The Crossplane conversion replaces every configuration file, but an
  // export that found nothing is not converted and answers its provider block as it is.
  if (!cfg.OutputCredentials && (cfg.Format != OutputFormatCrossplane || result.Blocks() == 0)) {
    if (auto st = postprocessing::RedactCredentials(dir); !st)
      return alone(wrapKeep(st.error(), "failed to redact credentials: " + st.error().message()));
  }

  // 11. empty export
  if (result.Blocks() == 0) {
    for (const char* name : {"resources.tf", "imports.tf"})
      if (auto st = writeFileText(dir / name, kNothingFound, 0600); !st) return alone(st.error());
    return result;
  }

  // 12. conversion
  if (cfg.Format == OutputFormatCrossplane) {
    // The plan is obtained while the Terraform files are still in place, because
    // ConvertToCrossplane deletes every entry of the directory.
    auto plan = getPlannedState(ctx, cfg);
    if (!plan) return alone(plan.error());
    if (auto st = postprocessing::ConvertToCrossplane(dir, *plan); !st) return alone(st.error());
  } else if (cfg.Format == OutputFormatJSON) {
    if (auto st = convertToTFJSON(dir); !st) return alone(st.error());
  }
  return result;
}

}  // namespace

GenerationResult Generate(const core::Context& ctx, Config& cfg) {
  GenerationResult result = run(ctx, cfg);
  // Written configuration whose strings could not be normalised says so, beside its other warnings.
  const bool written = std::all_of(result.Errors.begin(), result.Errors.end(), IsNonCriticalError);
  // `written` is also true when there are no errors at all, so an otherwise clean export can gain
  // this warning. One critical error is enough to suppress it.
  if (written && !hcl::nfcAvailable()) {
    core::Error warning{std::string(kNoNFCWarning)};
    logf("[WARN] {}", warning.message());
    result.Errors.push_back(NonCriticalGenerationFailure(std::move(warning)));
  }
  return result;
}

}  // namespace generate
