/*
 * Exports one cloud organisation and, on request, prepares its stacks for their own export.
 * generateCloudResources writes the provider file, lists the stacks, lets generateImportBlocks
 * create the cloud files, then plans and post-processes them. With CreateStackServiceAccount set,
 * leftovers of an earlier run are deleted before the resources are listed, and the management
 * blocks are written and applied stack by stack afterwards. The Terraform state is read last,
 * because preparedStacks needs keys and tokens that exist only after the apply. The steps pass
 * data on through files in the output directory, so their order matters.
 */
#include "generate/cloud_target.h"

#include <charconv>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "common/catalogue.h"
#include "core/context.h"
#include "generate/blocks.h"
#include "generate/catalogue.h"
#include "generate/enumerate.h"
#include "generate/generated_files.h"
#include "generate/postprocessing/postprocessing.h"
#include "generate/terraform_setup.h"
#include "hcl/hcl.h"
#include "hcl/value.h"
#include "orvcom/client.h"
#include "orvcom/paging.h"
#include "provider/clients.h"
#include "client/orvane_http_api.h"
#include "client/service_accounts/service_accounts_client.h"
#include "generate/stdlog.h"
#include "http/http.h"
#include "models/service_accounts.h"
#include "provider/config.h"
#include "resources/cloud/cloud.h"
#include "tfexec/terraform.h"
#include "tfexec/tfjson.h"

namespace fs = std::filesystem;

namespace generate {
namespace {

// Wraps an error that ends the whole target. The result holds nothing else, so successes and
// lesser errors gathered before it are not reported.
CloudTargetResult alone(core::Error e) {
  CloudTargetResult r;
  r.result.Errors.push_back(std::move(e));
  return r;
}

// Refers to the provider block with the alias "cloud" that generateCloudResources writes; the two
// have to change together.
hcl::Traversal cloudProvider() { return hcl::traversal("orvane", {"cloud"}); }

// The six management blocks of one stack.
std::vector<hcl::Block> managementBlocks(const orvcom::FormattedApiInstance& s, const std::string& name) {
  const std::string& slug = s.Slug;
  // Labels use underscores and object names use hyphens: the slug "acme" gives the label
  // "acme_sm_metrics_publish" and the policy name "acme-sm-metrics-publish". The apply targets in
  // generateCloudResources repeat the label, and the search for leftovers repeats the name.
  const std::string publish = slug + "_sm_metrics_publish";
  std::vector<hcl::Block> blocks;
  // Adds a resource block and returns its body. The reference is meant for use before the next
  // block is added, since growth of the vector may move the block; hence the separate scopes
  // below.
  auto resource = [&](const char* type, const std::string& label) -> hcl::Body& {
    blocks.emplace_back("resource", std::vector<std::string>{type, label});
    hcl::Body& b = blocks.back().body();
    b.setAttributeTraversal("provider", cloudProvider());
    return b;
  };
  {
    hcl::Body& b = resource("orvane_cloud_stack_service_account", slug);
    b.setAttributeString("stack_slug", slug);
    b.setAttributeString("name", name);
    b.setAttributeString("role", "Admin");
  }
  {
    hcl::Body& b = resource("orvane_cloud_stack_service_account_token", slug);
    b.setAttributeString("stack_slug", slug);
    // A reference instead of a literal makes Terraform create the account before its token.
    b.setAttributeTraversal("service_account_id", hcl::traversal("orvane_cloud_stack_service_account", {slug, "id"}));
    b.setAttributeString("name", name);
  }
  {
    hcl::Body& b = resource("orvane_cloud_access_policy", publish);
    b.setAttributeString("region", s.RegionSlug);
    b.setAttributeString("name", slug + "-sm-metrics-publish");
    b.setAttributeValue("scopes",
                        hcl::Value::Tuple({hcl::Value::String("metrics:write"), hcl::Value::String("stacks:read")}));
    hcl::Block& realm = b.appendNewBlock("realm", {});
    realm.body().setAttributeString("type", "stack");
    // The stack itself is not declared by these blocks, so the configuration needs an
    // orvane_cloud_stack resource labelled with the slug for this reference to resolve.
    realm.body().setAttributeTraversal("identifier", hcl::traversal("orvane_cloud_stack", {slug, "id"}));
  }
  {
    hcl::Body& b = resource("orvane_cloud_access_policy_token", publish);
    b.setAttributeString("region", s.RegionSlug);
    b.setAttributeTraversal("access_policy_id", hcl::traversal("orvane_cloud_access_policy", {publish, "policy_id"}));
    b.setAttributeString("name", slug + "-sm-metrics-publish");
  }
  {
    hcl::Body& b = resource("orvane_synthetic_monitoring_installation", slug);
    b.setAttributeTraversal("stack_id", hcl::traversal("orvane_cloud_stack", {slug, "id"}));
    b.setAttributeTraversal("metrics_publisher_key", hcl::traversal("orvane_cloud_access_policy_token", {publish, "token"}));
  }
  {
    blocks.emplace_back("provider", std::vector<std::string>{"orvane"});
    hcl::Body& b = blocks.back().body();
    // The alias keeps the providers of several stacks apart in one directory. The remaining
    // settings are references, so their values come from the resources above and are not written
    // into this file.
    b.setAttributeString("alias", "stack-" + slug);
    b.setAttributeTraversal("url", hcl::traversal("orvane_cloud_stack", {slug, "url"}));
    b.setAttributeTraversal("auth", hcl::traversal("orvane_cloud_stack_service_account_token", {slug, "key"}));
    b.setAttributeTraversal("sm_access_token",
                            hcl::traversal("orvane_synthetic_monitoring_installation", {slug, "sm_access_token"}));
    b.setAttributeTraversal("sm_url",
                            hcl::traversal("orvane_synthetic_monitoring_installation", {slug, "stack_sm_api_url"}));
  }
  return blocks;
}

// Checks the JSON type before reading, so a missing, null or non-text attribute becomes an error
// that names the resource address and the attribute instead of an exception.
core::Result<std::string> stateText(const tfexec::StateResource& r, const char* attribute) {
  const auto& v = r.AttributeValues;
  if (!v.is_object() || !v.contains(attribute) || !v[attribute].is_string())
    return core::Failf("state of {}: {} is missing or not a text", r.Address, attribute);
  return v[attribute].get<std::string>();
}

// Step 10: the prepared stacks from the state, by slug.
core::Result<std::vector<stack>> preparedStacks(const tfexec::State& state,
                                                const std::vector<orvcom::FormattedApiInstance>& listed) {
  // Both maps point into `listed`, which therefore must stay unchanged while they are in use.
  std::map<std::string, const orvcom::FormattedApiInstance*> bySlug;
  std::map<int64_t, const orvcom::FormattedApiInstance*> byID;
  for (const auto& s : listed) {
    bySlug[s.Slug] = &s;
    byID[static_cast<int64_t>(s.Id)] = &s;
  }
  // The token and the installation of a stack are separate resources and may come in either order,
  // so each fills its own fields of the entry under the same slug. A stack with just one of them
  // still gets an entry. The map also returns the stacks sorted by slug.
  std::map<std::string, stack> out;
  if (state.Values)
    for (const auto& r : state.Values->RootModule.Resources) {
      if (r.Type == "orvane_cloud_stack_service_account_token") {
        auto slug = stateText(r, "stack_slug");
        if (!slug) return std::unexpected(slug.error());
        auto key = stateText(r, "key");
        if (!key) return std::unexpected(key.error());
        stack& s = out[*slug];
        s.slug = *slug;
        s.isCloud = true;
        // The token resource carries no URL that is read here, so the URL comes from the portal's
        // list; a slug missing from that list leaves it unset.
        if (auto it = bySlug.find(*slug); it != bySlug.end()) s.url = it->second->Url;
        s.managementKey = *key;
      } else if (r.Type == "orvane_synthetic_monitoring_installation") {
        auto id = stateText(r, "stack_id");
        if (!id) return std::unexpected(id.error());
        auto token = stateText(r, "sm_access_token");
        if (!token) return std::unexpected(token.error());
        auto url = stateText(r, "stack_sm_api_url");
        if (!url) return std::unexpected(url.error());
        // The stack_id text serves as the slug unless it is a whole number that belongs to a
        // listed stack. If the stack "acme" has the ID 1234, then "1234" becomes "acme"; "12ab"
        // stops parsing at the "a" and is kept as it stands.
        std::string slug = *id;
        int64_t number = 0;
        auto [p, ec] = std::from_chars(id->data(), id->data() + id->size(), number);
        if (ec == std::errc() && p == id->data() + id->size())
          if (auto it = byID.find(number); it != byID.end()) slug = it->second->Slug;
        stack& s = out[slug];
        s.slug = slug;
        s.smToken = *token;
        s.smURL = *url;
      }
    }
  std::vector<stack> stacks;
  for (auto& [slug, s] : out) stacks.push_back(std::move(s));
  return stacks;
}

}  // namespace

// Returns one shared, mutable instance, so a changed value applies to later waits throughout the
// process.
StackPreparationTiming& stackPreparationTiming() {
  static StackPreparationTiming t;
  return t;
}

core::Status waitForSuccessfulGET(const core::Context& ctx, const std::string& url, std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  const StackPreparationTiming& t = stackPreparationTiming();
  // The limit is checked only before an attempt. With the default timing, a GET that starts just
  // under 120 s may take 10 s and be followed by a 5 s pause, so the timeout can be reported after
  // nearly 135 s.
  while (std::chrono::steady_clock::now() - start <= limit) {
    transport::Request req;
    req.url = url;
    auto resp = transport::DefaultClient()->RoundTrip(ctx.WithTimeout(t.attemptLimit), req);
    // Any other status and any transport error count as not ready yet and lead to another attempt.
    if (resp && resp->status == 200) return {};
    // This asks the caller's context and not the one of the attempt, so an attempt that runs out
    // of time is retried while a cancelled export stops at once.
    if (ctx.Done()) return core::Fail(*ctx.Err());
    if (!ctx.SleepFor(t.pause)) return core::Fail(*ctx.Err());
  }
  return core::Failf("timed out waiting for {} to be ready", url);
}

core::Status createManagementStackServiceAccount(const core::Context& ctx, const orvcom::APIClient& api,
                                                 const std::string& name, const orvcom::FormattedApiInstance& s) {
  const std::string& slug = s.Slug;
  logf("Waiting until {} is ready...\n", slug);
  // The stack has to answer before a temporary account is created in it, because the calls below
  // go to the stack's own server.
  if (auto st = waitForSuccessfulGET(ctx, s.Url, stackPreparationTiming().readinessLimit); !st) return st;
  auto tmp = cloud::CreateTemporaryStackOrvaneClient(ctx, api, slug, "temp-sa-");
  if (!tmp) return core::Fail(tmp.error().Wrapf("failed to create temporary client for stack {:?}", slug));
  // Once the account exists it goes on every way out; the first error wins.
  auto cleanupAfter = [&](core::Status st) -> core::Status {
    auto cleaned = tmp->cleanup();
    if (!st) return st;
    if (!cleaned) return core::Fail(cleaned.error().Wrapf("failed to cleanup temporary client for stack {:?}", slug));
    return {};
  };
  auto search = tmp->client->ServiceAccounts->SearchOrgServiceAccountsWithPaging(
      client::service_accounts::NewSearchOrgServiceAccountsWithPagingParams().WithContext(ctx));
  if (!search)
    return cleanupAfter(core::Fail(search.error().Wrapf("failed to search service accounts for stack {:?}", slug)));
  const auto& payload = (*search)->Payload;
  if (payload && payload->ServiceAccounts)
    for (const auto& sa : *payload->ServiceAccounts) {
      // The name has to match exactly; null entries are passed over.
      if (!sa || sa->Name != name) continue;
      logf("found existing management service account ({}) in stack {:?}\n", name, slug);
      auto del = tmp->client->ServiceAccounts->DeleteServiceAccountWithParams(
          client::service_accounts::NewDeleteServiceAccountParams().WithServiceAccountID(sa->ID).WithContext(ctx));
      if (!del)
        return cleanupAfter(core::Fail(del.error().Wrapf(
            "failed to delete existing management service account ({}) in stack {:?}", name, slug)));
      break;
    }
  // The temporary account is removed before the policy search, which uses the portal client only.
  // From here on a plain return is enough.
  if (auto st = cleanupAfter({}); !st) return st;

  const int64_t orgID = static_cast<int64_t>(s.OrgId);
  auto policies = api.AccesspoliciesAPI.GetAccessPolicies(ctx).Region(s.RegionSlug).OrgId(orgID).Execute();
  if (policies.Err) return core::Fail(*policies.Err);
  // Has to equal the policy name that managementBlocks writes, otherwise the policy of an earlier
  // run is not found.
  const std::string publish = slug + "-sm-metrics-publish";
  if (policies.Result)
    for (const auto& p : policies.Result->GetItems()) {
      if (p.GetName() != publish) continue;
      logf("found existing SM installation ({}) in stack {:?}\n", publish, slug);
      auto del = api.AccesspoliciesAPI.DeleteAccessPolicy(ctx, p.GetId())
                     .Region(s.RegionSlug)
                     .XRequestId("tf-gen")
                     .OrgId(orgID)
                     .Execute();
      if (del.Err)
        return core::Fail(del.Err->Wrapf("failed to delete existing SM installation ({}) in stack {:?}", publish, slug));
      break;
    }
  return {};
}

// Needs cfg.Cloud to be set, and cfg.Terraform once there is something to generate. Failures of
// single resource types stay in the result beside the successes, while a failure of a later step
// replaces the result through alone.
CloudTargetResult generateCloudResources(const core::Context& ctx, Config& cfg) {
  const CloudConfig& cloud = *cfg.Cloud;
  const fs::path dir(cfg.OutputDir);

  // The portal's provider block.
  {
    hcl::Block b("provider", {"orvane"});
    b.body().setAttributeString("alias", "cloud");
    b.body().setAttributeString("cloud_access_policy_token", cloud.AccessPolicyToken);
    const fs::path providerFile = dir / "cloud-provider.tf";
    // The file will hold the access policy token, so it is created with owner-only access first.
    // The mode 0666 that writeBlocksFile passes has no effect on a file that already exists.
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
  const orvcom::APIClient& portal = *(*client)->OrvaneCloudAPI;
  // Runs before the resources are enumerated, so that objects deleted here do not turn up in
  // import blocks. The first stack that fails ends the export.
  if (cloud.CreateStackServiceAccount)
    for (const auto& s : *listed)
      if (auto st = createManagementStackServiceAccount(ctx, portal, cloud.StackServiceAccountName, s); !st)
        return alone(st.error());

  const Catalogue& catalogue = Resources();
  // Without a factory the listers receive an empty std::any.
  std::any listerData = catalogue.NewCloudListerData ? catalogue.NewCloudListerData(cloud.Org) : std::any{};
  CloudTargetResult out;
  out.result = generateImportBlocks(ctx, *client, listerData, catalogue.Cloud, cfg, "cloud");
  // Without any block there is no resources file to plan or rewrite. The errors collected so far
  // are still returned, and no stack is prepared.
  if (out.result.Blocks() == 0) return out;

  // The plan is made from the generated configuration before the steps below rewrite it, and it
  // supplies the data for replacing references.
  auto plan = getPlannedState(ctx, cfg);
  if (!plan) return alone(plan.error());
  const fs::path resourcesFile = dir / targetFile("cloud", "resources.tf");
  const postprocessing::Step steps[] = {
      postprocessing::StripDefaultsStep({}),
      postprocessing::WrapJSONFieldsStep(),
      postprocessing::ReplaceReferencesStep(*plan),
  };
  if (auto st = postprocessing::postprocessFile(resourcesFile, steps); !st) return alone(st.error());
  // Without management accounts there are no keys for the stacks, so the list of stacks to export
  // next stays empty.
  if (!cloud.CreateStackServiceAccount) return out;

  for (const auto& s : *listed) {
    const fs::path file = dir / fmt::format("stack-{}-provider.tf", s.Slug);
    if (auto st = writeBlocksFile(file, false, managementBlocks(s, cloud.StackServiceAccountName)); !st)
      return alone(st.error().Wrapf("failed to write management service account blocks for stack {:?}", s.Slug));
    const std::string publish = s.Slug + "_sm_metrics_publish";
    // The targets keep the apply to this stack's five management resources and whatever they
    // depend on, such as the stack they refer to. Other generated resources are not applied along
    // with them. The provider block needs no target because it is not a resource.
    auto st = cfg.Terraform->Apply(ctx, {tfexec::Target("orvane_cloud_stack_service_account." + s.Slug),
                                         tfexec::Target("orvane_cloud_stack_service_account_token." + s.Slug),
                                         tfexec::Target("orvane_synthetic_monitoring_installation." + s.Slug),
                                         tfexec::Target("orvane_cloud_access_policy." + publish),
                                         tfexec::Target("orvane_cloud_access_policy_token." + publish)});
    if (!st) return alone(st.error().Wrapf("failed to apply management service account blocks for stack {:?}", s.Slug));
  }
  // One read after the last apply covers all stacks.
  auto state = getState(ctx, cfg);
  if (!state) return alone(state.error());
  auto stacks = preparedStacks(*state, *listed);
  if (!stacks) return alone(stacks.error());
  out.stacks = std::move(*stacks);
  return out;
}

}  // namespace generate
