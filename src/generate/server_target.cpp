/*
 * Exports one server to Terraform files: an optional provider block, the import blocks, and a
 * resources file that is then post-processed. Client settings are completed and clients created
 * before anything is listed, and the planned state is fetched only if at least one block came out.
 * A failing set-up, plan or post-processing step ends the export with that error as the whole
 * result. Errors recorded by generateImportBlocks are returned along with its successes.
 */
#include "generate/server_target.h"

#include <filesystem>

#include "common/catalogue.h"
#include "core/context.h"
#include "generate/blocks.h"
#include "generate/catalogue.h"
#include "generate/enumerate.h"
#include "generate/postprocessing/postprocessing.h"
#include "generate/terraform_setup.h"
#include "hcl/hcl.h"
#include "provider/clients.h"
#include "provider/config.h"
#include "tfexec/tfjson.h"

namespace fs = std::filesystem;

namespace generate {
namespace {

// Wraps one error as a complete result. Used after the import blocks are generated, it also drops
// the successes and warnings gathered so far.
GenerationResult alone(core::Error e) {
  GenerationResult r;
  r.Errors.push_back(std::move(e));
  return r;
}

}  // namespace

hcl::Block serverProviderBlock(const stack& s) {
  hcl::Block b("provider", {"orvane"});
  auto& body = b.body();
  body.setAttributeString("url", s.url);
  body.setAttributeString("auth", s.managementKey);
  // A token or URL on its own writes neither attribute; generateOrvaneResources applies the same
  // pairing when it picks types and client settings.
  if (!s.smToken.empty() && !s.smURL.empty()) {
    body.setAttributeString("sm_url", s.smURL);
    body.setAttributeString("sm_access_token", s.smToken);
  }
  if (!s.rotavoToken.empty() && !s.rotavoURL.empty()) {
    body.setAttributeString("rotavo_url", s.rotavoURL);
    body.setAttributeString("rotavo_access_token", s.rotavoToken);
  }
  if (!s.name.empty()) body.setAttributeString("alias", s.name);
  return b;
}

GenerationResult generateOrvaneResources(const core::Context& ctx, Config& cfg, stack s, bool withProviderBlock) {
  const fs::path dir(cfg.OutputDir);
  if (withProviderBlock) {
    const std::string providerFile = (dir / targetFile(s.name, "provider.tf")).string();
    std::vector<hcl::Block> blocks;
    blocks.push_back(serverProviderBlock(s));
    // Runs before the write because the block carries the auth value and any access tokens.
    if (auto st = ensurePrivateFile(providerFile); !st) return alone(st.error());
    if (auto st = writeBlocksFile(providerFile, false, std::move(blocks)); !st) return alone(st.error());
  }

  // A key with a colon, such as "user:password", is treated as reaching several organisations; a
  // token or "anonymous" counts as one. The choice affects the lister data, the org_id handling
  // and the reference step.
  const bool singleOrg = s.managementKey.find(':') == std::string::npos;
  const Catalogue& catalogue = Resources();
  std::any listerData = catalogue.NewServerListerData ? catalogue.NewServerListerData(singleOrg) : std::any{};

  const bool withSM = !s.smToken.empty() && !s.smURL.empty();
  const bool withRotavo = !s.rotavoToken.empty() && !s.rotavoURL.empty();
  // A copy, so the additions below leave the shared catalogue untouched.
  ResourceList types = catalogue.Server;
  if (withSM) types.insert(types.end(), catalogue.SyntheticMonitoring.begin(), catalogue.SyntheticMonitoring.end());
  if (withRotavo) types.insert(types.end(), catalogue.Rotavo.begin(), catalogue.Rotavo.end());

  provider::ProviderConfig pc;
  pc.URL = s.url;
  pc.Auth = s.managementKey;
  if (withSM) {
    pc.SMURL = s.smURL;
    pc.SMAccessToken = s.smToken;
  }
  if (withRotavo) {
    pc.RotavoURL = s.rotavoURL;
    pc.RotavoAccessToken = s.rotavoToken;
  }
  // Defaults are applied after the explicit settings are in place and before the clients read
  // them.
  if (auto st = provider::SetDefaults(pc); !st) return alone(st.error());
  auto client = provider::CreateClients(pc);
  if (!client) return alone(client.error());

  if (s.isCloud) {
    types.insert(types.end(), catalogue.SLO.begin(), catalogue.SLO.end());
    types.insert(types.end(), catalogue.MachineLearning.begin(), catalogue.MachineLearning.end());
  }

  GenerationResult result = generateImportBlocks(ctx, *client, listerData, types, cfg, s.name);
  // Nothing to plan or post-process, but errors from listing still reach the caller.
  if (result.Blocks() == 0) return result;

  // The same list has to go to ReferencedAttributes and to the reference step: an attribute
  // dropped from the plan would look like null to a rule that reads it.
  const std::vector<std::string> extraRules{"*.org_id=orvane_organization.id"};
  // Only what the reference rules read is kept of the planned values.
  const tfexec::AttributeSet referenced = postprocessing::ReferencedAttributes(extraRules);
  auto plan = getPlannedState(ctx, cfg, &referenced);
  if (!plan) return alone(plan.error());

  const fs::path resourcesFile = dir / targetFile(s.name, "resources.tf");
  postprocessing::ExtraFields extra;
  // With several organisations the inner quotes belong to the value, which is three characters
  // long.
  extra.emplace("org_id", singleOrg ? postprocessing::ExtraFieldValue(true)
                                    : postprocessing::ExtraFieldValue(std::string("\"1\"")));
  // One parse of the resources file for every step, one write at the end.
  const postprocessing::Step steps[] = {
      postprocessing::StripDefaultsStep(extra),
      postprocessing::AbstractDashboardsStep(resourcesFile),
      postprocessing::WrapJSONFieldsStep(),
      postprocessing::ReplaceReferencesStep(
          *plan, extraRules, singleOrg ? postprocessing::Organisations::kOne : postprocessing::Organisations::kSeveral),
  };
  // The reference step borrows from the plan and extraRules, which are both locals declared before
  // the steps and so still alive here.
  if (auto st = postprocessing::postprocessFile(resourcesFile, steps); !st) return alone(st.error());
  return result;
}

}  // namespace generate
