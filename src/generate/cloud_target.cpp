#include "generate/cloud_target.h"

#include <filesystem>

#include "common/catalogue.h"
#include "core/context.h"
#include "generate/blocks.h"
#include "generate/catalogue.h"
#include "generate/enumerate.h"
#include "generate/generated_files.h"
#include "generate/postprocessing/postprocessing.h"
#include "generate/terraform_setup.h"
#include "hcl/hcl.h"
#include "orvcom/client.h"
#include "orvcom/paging.h"
#include "provider/clients.h"
#include "provider/config.h"
#include "tfexec/tfjson.h"

namespace fs = std::filesystem;

namespace generate {
namespace {

CloudTargetResult alone(core::Error e) {
  CloudTargetResult r;
  r.result.Errors.push_back(std::move(e));
  return r;
}

}  // namespace

CloudTargetResult generateCloudResources(const core::Context& ctx, Config& cfg) {
  const CloudConfig& cloud = *cfg.Cloud;
  // Preparing stacks for their own exports needs the cloud resource types.
  if (cloud.CreateStackServiceAccount)
    return alone(core::Error("creating stack service accounts is not available yet"));
  const fs::path dir(cfg.OutputDir);

  // The portal's provider block.
  {
    hcl::Block b("provider", {"orvane"});
    b.body().setAttributeString("alias", "cloud");
    b.body().setAttributeString("cloud_access_policy_token", cloud.AccessPolicyToken);
    const fs::path providerFile = dir / "cloud-provider.tf";
    if (auto st = ensurePrivateFile(providerFile.string()); !st) return alone(st.error());
    std::vector<hcl::Block> blocks;
    blocks.push_back(std::move(b));
    if (auto st = writeBlocksFile(providerFile, false, std::move(blocks)); !st) return alone(st.error());
  }

  // The portal client.
  provider::ProviderConfig pc;
  pc.CloudAccessPolicyToken = cloud.AccessPolicyToken;
  if (auto st = provider::SetDefaults(pc); !st) return alone(st.error());
  auto client = provider::CreateClients(pc);
  if (!client) return alone(client.error());

  // The stacks, every page, unfiltered.
  auto listed = orvcom::AllInstances(ctx, *(*client)->OrvaneCloudAPI);
  if (!listed) return alone(listed.error());

  const Catalogue& catalogue = Resources();
  std::any listerData = catalogue.NewCloudListerData ? catalogue.NewCloudListerData(cloud.Org) : std::any{};
  CloudTargetResult out;
  out.result = generateImportBlocks(ctx, *client, listerData, catalogue.Cloud, cfg, "cloud");
  if (out.result.Blocks() == 0) return out;

  auto plan = getPlannedState(ctx, cfg);
  if (!plan) return alone(plan.error());
  const fs::path resourcesFile = dir / targetFile("cloud", "resources.tf");
  const postprocessing::Step steps[] = {
      postprocessing::StripDefaultsStep({}),
      postprocessing::WrapJSONFieldsStep(),
      postprocessing::ReplaceReferencesStep(*plan),
  };
  if (auto st = postprocessing::postprocessFile(resourcesFile, steps); !st) return alone(st.error());
  return out;
}

}  // namespace generate
