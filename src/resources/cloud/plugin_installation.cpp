/*
 * Installs plugins in stacks, reads and removes them, and lists the installations across stacks.
 * An installation is identified by stack slug and plugin slug, in that order; creation builds this
 * ID, and reading and deletion split it again. withClient wraps the three callbacks so that they
 * run only with a cloud client at hand. There is no update callback: the three attributes are
 * marked ForceNew, so a changed version means a deletion and a new installation.
 */
#include "resources/cloud/internal.h"

namespace cloud {
namespace {

// Works from the ID alone and fills in the three attributes, which is what lets the passthrough
// importer start from nothing but an ID.
Diagnostics resourcePluginInstallationRead(const core::Context& ctx, ResourceData& d, const orvcom::APIClient& api) {
  auto parts = SplitTexts(PluginInstallationID(), d.Id());
  if (!parts) return schema::Errorf("{}", parts.error().message());
  auto a = api.InstancesAPI.GetInstancePlugin(ctx, (*parts)[0], (*parts)[1]).Execute();
  // The stop flag decides whether to leave, not the diagnostics, so the function can also end here
  // when the list is empty.
  if (auto [diags, stop] = common::CheckReadError("plugin", d, a.Err); stop) return diags;
  if (!a.Result) return schema::Errorf("GetInstancePlugin: the portal answered without a body");
  (void)d.Set("stack_slug", a.Result->InstanceSlug);
  (void)d.Set("slug", a.Result->PluginSlug);
  (void)d.Set("version", a.Result->Version);
  // Rebuilt from the parts that were split above, not from the answer, so the ID keeps its
  // spelling.
  d.SetId(MakeID(PluginInstallationID(), *parts));
  return {};
}

Diagnostics resourcePluginInstallationCreate(const core::Context& ctx, ResourceData& d, const orvcom::APIClient& api) {
  const std::string stack = d.GetString("stack_slug");
  orvcom::PostInstancePluginsRequest body;
  body.Plugin = d.GetString("slug");
  body.Version = d.GetString("version");
  auto a = api.InstancesAPI.PostInstancePlugins(ctx, stack)
               .XRequestId(ClientRequestID())
               .PostInstancePluginsRequest(std::move(body))
               .Execute();
  // The ID is set only after this test, so a refused request leaves the resource without one. The
  // attributes keep their configured values, because nothing is read back here.
  if (a.Err) return apiError(a.Err);
  d.SetId(MakeID(PluginInstallationID(), {stack, d.GetString("slug")}));
  return {};
}

Diagnostics resourcePluginInstallationDelete(const core::Context& ctx, ResourceData& d, const orvcom::APIClient& api) {
  auto parts = SplitTexts(PluginInstallationID(), d.Id());
  if (!parts) return schema::Errorf("{}", parts.error().message());
  auto a = api.InstancesAPI.DeleteInstancePlugin(ctx, (*parts)[0], (*parts)[1]).XRequestId(ClientRequestID()).Execute();
  // apiError gives empty diagnostics when there is no error, so success and failure share this
  // return.
  return apiError(a.Err);
}

// Takes the stacks from the cache in ListerData and then asks for the plugins of one stack after
// another. Three stacks with two plugins each take three GetInstancePlugins calls and give six
// IDs. The first failure discards the IDs gathered so far.
core::Result<std::vector<std::string>> listStackPlugins(const core::Context& ctx, const orvcom::APIClient& api,
                                                        ListerData& data) {
  auto stacks = data.Stacks(ctx, api);
  if (!stacks) return std::unexpected(stacks.error());
  std::vector<std::string> ids;
  for (const auto& s : *stacks) {
    auto plugins = Require(api.InstancesAPI.GetInstancePlugins(ctx, s.Slug).Execute(), "GetInstancePlugins");
    if (!plugins) return std::unexpected(plugins.error());
    for (const auto& p : plugins->GetItems()) ids.push_back(MakeID(PluginInstallationID(), {s.Slug, p.PluginSlug}));
  }
  return ids;
}

}  // namespace

std::shared_ptr<common::Resource> resourcePluginInstallation() {
  auto r = std::make_shared<schema::Resource>();
  r->Description =
      "Manages plugins installed in stacks. Required access policy scopes: stack-plugins:read, stack-plugins:write, "
      "stack-plugins:delete.";
  r->Schema = {
      {"stack_slug", Attr({.Type = schema::TypeString, .Required = true, .ForceNew = true,
                           .Description = "The stack id to which the plugin should be installed."})},
      {"slug", Attr({.Type = schema::TypeString, .Required = true, .ForceNew = true,
                     .Description = "Slug of the plugin to be installed."})},
      {"version", Attr({.Type = schema::TypeString, .Required = true, .ForceNew = true,
                        .Description = "Version of the plugin to be installed."})},
  };
  r->CreateContext = withClient(resourcePluginInstallationCreate);
  r->ReadContext = withClient(resourcePluginInstallationRead);
  r->DeleteContext = withClient(resourcePluginInstallationDelete);
  // Passes the given ID on unchanged; resourcePluginInstallationRead then supplies the attributes.
  r->Importer = schema::ImportStatePassthroughContext();
  return common::NewLegacySDKResource(common::CategoryCloud, "orvane_cloud_plugin_installation",
                                      SharedID(PluginInstallationID()), r)
      ->WithLister(cloudListerFunction(listStackPlugins));
}

}  // namespace cloud
