/*
 * Turns the objects of one target into import blocks and has Terraform generate their
 * configuration. Worker threads run listOne for each selected type and store the outcome by index;
 * after they have joined, a single thread sorts the outcomes, collects blocks and errors, and
 * writes the imports file. Terraform then plans against that file and writes the resources file,
 * which tidyGeneratedFiles cleans up together with the imports. A type that fails to list costs
 * only its own blocks, whereas a failure in the file steps replaces the whole result.
 */
#include "generate/enumerate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "core/text.h"
#include "common/catalogue.h"
#include "core/context.h"
#include "generate/blocks.h"
#include "generate/catalogue.h"
#include "generate/postprocessing/postprocessing.h"
#include "generate/stdlog.h"
#include "hcl/hcl.h"
#include "tfexec/terraform.h"

namespace fs = std::filesystem;

namespace generate {
namespace {

// One worker's outcome.
struct result {
  // Set by listOne on every path; the sort by name dereferences it.
  std::shared_ptr<common::Resource> resource;
  std::vector<hcl::Block> blocks;
  // When set, the blocks are ignored and the type counts as failed.
  std::optional<core::Error> err;
};

result listOne(const core::Context& ctx, const std::shared_ptr<common::Client>& client, const std::any& listerData,
               const std::shared_ptr<common::Resource>& r, const Config& cfg, const std::string& targetName) {
  result out{r, {}, std::nullopt};
  // A type without a lister is no error: it ends up as a success with zero blocks.
  if (!r->ListIDsFunc) {
    logf("skipping {} because it does not have a lister", r->Name);
    return out;
  }
  logf("generating {} resources", r->Name);
  // A lister that throws fails its own type, not the process.
  core::Result<std::vector<std::string>> ids = std::vector<std::string>{};
  try {
    ids = r->ListIDsFunc(ctx, client, listerData);
  } catch (const std::exception& e) {
    ids = core::Fail(core::Error(fmt::format("lister failed: {}", e.what())));
  }
  if (!ids) {
    out.err = ids.error();
    return out;
  }
  // Names are given to the full list before the filter runs, so a suffix does not depend on what
  // is included. For the target "cloud", "a.b" and "a/b" become "a_b" and "a_b_2", and the second
  // keeps its name even if the first is filtered out.
  for (const auto& imp : nameImports(std::move(*ids), targetName)) {
    auto wanted = filterResourceByName(r->Name, imp.name, cfg.IncludeResources);
    if (!wanted) {
      out.err = wanted.error();
      out.blocks.clear();
      return out;
    }
    if (*wanted) out.blocks.push_back(importBlock(r->Name, imp, targetName));
  }
  return out;
}

}  // namespace

hcl::Block importBlock(std::string_view type, const NamedID& imp, std::string_view targetName) {
  hcl::Block b("import");
  b.body().setAttributeTraversal("to", hcl::traversal(std::string(type), {imp.name}));
  b.body().setAttributeString("id", imp.id);
  // An unnamed target leaves the attribute out, so Terraform uses the default provider.
  if (!targetName.empty())
    b.body().setAttributeTraversal("provider", hcl::traversal("orvane", {std::string(targetName)}));
  return b;
}

std::string targetFile(std::string_view targetName, std::string_view file) {
  if (targetName.empty()) return std::string(file);
  return fmt::format("{}-{}", targetName, file);
}

GenerationResult generateImportBlocks(const core::Context& ctx, const std::shared_ptr<common::Client>& client,
                                      const std::any& listerData, const ResourceList& resources, const Config& cfg,
                                      const std::string& targetName) {
  GenerationResult res;
  auto selected = filterResources(resources, cfg.IncludeResources);
  if (!selected) {
    res.Errors.push_back(selected.error());
    return res;
  }

  // A bounded pool of workers takes the types in turn; each result goes to the
  // slot of its type, so the order of completion does not matter.
  std::vector<result> results(selected->size());
  // fetch_add gives each index to exactly one worker, so the slots of `results` are written
  // without a lock.
  std::atomic<std::size_t> next{0};
  {
    // Three types start 3 threads, forty start 16 and none start no thread.
    const std::size_t workers = std::min(selected->size(), kMaxListerThreads);
    // The jthreads join when this scope ends, so the results are complete before they are sorted.
    std::vector<std::jthread> pool;
    pool.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w)
      pool.emplace_back([&] {
        for (std::size_t i; (i = next.fetch_add(1)) < selected->size();) {
          results[i] = listOne(ctx, client, listerData, (*selected)[i], cfg, targetName);
          if ((*selected)[i]->ListIDsFunc) logf("finished generating blocks for {} resources", (*selected)[i]->Name);
        }
      });
  }

  // Sorting by type name gives the same file order whatever the order of selection.
  std::sort(results.begin(), results.end(),
            [](const result& a, const result& b) { return a.resource->Name < b.resource->Name; });
  std::vector<hcl::Block> blocks;
  for (auto& r : results) {
    if (r.err) {
      res.Errors.push_back(ResourceError{r.resource, *r.err}.ToError());
      continue;
    }
    res.Successes.push_back({r.resource, static_cast<int>(r.blocks.size())});
    for (auto& b : r.blocks) blocks.push_back(std::move(b));
  }
  // Without blocks no file is touched and Terraform is not run.
  if (blocks.empty()) return res;

  const std::string importsFile = (fs::path(cfg.OutputDir) / targetFile(targetName, "imports.tf")).string();
  const std::string resourcesFile = (fs::path(cfg.OutputDir) / targetFile(targetName, "resources.tf")).string();
  auto alone = [&](core::Error e) {
    GenerationResult failed;
    failed.Errors.push_back(std::move(e));
    return failed;
  };
  if (auto st = ensurePrivateFile(importsFile); !st) return alone(st.error());
  if (auto st = writeBlocksFile(importsFile, false, std::move(blocks)); !st) return alone(st.error());

  if (!cfg.Terraform) return alone(core::Error("failed to generate resources: no Terraform runner"));
  auto planned = cfg.Terraform->Plan(ctx, {tfexec::GenerateConfigOut(resourcesFile)});
  // Terraform may report an error and still have written the configuration. A message with
  // "Missing required argument" is passed over; any other error is fatal if the file is missing or
  // empty, and is otherwise added as a non-critical one.
  if (!planned && planned.error().message().find("Missing required argument") == std::string::npos) {
    std::error_code ec;
    auto size = fs::file_size(resourcesFile, ec);
    if (ec || size == 0) {
      core::Error e = planned.error().Wrap("failed to generate resources");
      e.SetCause(planned.error());
      return alone(std::move(e));
    }
    res.Errors.push_back(NonCriticalGenerationFailure(planned.error()));
  }
  // Terraform writes the generated file with its own mode; credentials may sit in it.
  std::error_code ec;
  fs::permissions(resourcesFile, fs::perms::owner_read | fs::perms::owner_write, ec);

  auto all = AllResources();
  if (auto st = tidyGeneratedFiles(importsFile, resourcesFile, postprocessing::ReplaceNullSensitiveStep(all)); !st)
    return alone(st.error());
  return res;
}

}  // namespace generate
