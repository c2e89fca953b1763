/*
 * Maps the public dashboard of an Orvane dashboard onto a managed resource with create, read,
 * update, delete and import. The identifier kept in the state has the form
 * org:dashboardUID:publicUID and links the operations: create and update build it from the
 * server's answer, and read, update and delete take it apart again to address the object. Create
 * and update both end in a read, so the state holds what the server reports rather than what was
 * sent. The function at the end ties the operations to the attribute schema.
 */
#include <string>
#include <utility>

#include "client/dashboard_public/dashboard_public_client.h"
#include "models/dashboard_public.h"
#include "resources/orvane/internal.h"

namespace orvane {
namespace {

using schema::Attr;
using schema::Diagnostics;
using schema::ResourceData;

// The rest of an identifier: dashboard UID, then the public dashboard's UID
// (empty when the rest has no ":").
std::pair<std::string, std::string> splitRest(const std::string& rest) {
  // Cuts at the first colon only: "abc:def" gives "abc" and "def", while "a:b:c" gives "a" and
  // "b:c".
  const auto colon = rest.find(':');
  if (colon == std::string::npos) return {rest, ""};
  return {rest.substr(0, colon), rest.substr(colon + 1)};
}

// Org 1, dashboard "abc" and public dashboard "xyz" give "1:abc:xyz". The order must stay in step
// with splitRest, which takes the dashboard UID before the public one, and with the field list in
// resourcePublicDashboard.
std::string publicDashboardID(int64_t org, const models::PublicDashboard& p) {
  return std::to_string(org) + ":" + p.DashboardUID + ":" + p.UID;
}

// Builds the request body shared by create and update. The UID of the underlying dashboard is not
// part of it: create passes that as a call argument, update as a request parameter.
std::shared_ptr<models::PublicDashboardDTO> makePublicDashboard(const ResourceData& d) {
  auto body = std::make_shared<models::PublicDashboardDTO>();
  body->UID = d.GetString("uid");
  body->AccessToken = d.GetString("access_token");
  body->TimeSelectionEnabled = d.GetBool("time_selection_enabled");
  body->IsEnabled = d.GetBool("is_enabled");
  body->AnnotationsEnabled = d.GetBool("annotations_enabled");
  body->Share = d.GetString("share");
  return body;
}

const models::PublicDashboard& payloadOf(const std::shared_ptr<models::PublicDashboard>& p) {
  // Static, so that the reference handed out for a null payload stays valid after the return. A
  // non-null payload is returned by reference too, so the caller must keep its response alive
  // while it uses the result.
  static const models::PublicDashboard empty;
  return p ? *p : empty;
}

Diagnostics ReadPublicDashboard(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromExistingOrgResource(Meta(meta), d.Id());
  // The lookup needs only the dashboard UID; the public UID in the identifier is ignored here and
  // taken anew from the answer. A rest of just "abc" is therefore enough to read by, and the
  // identifier is completed further down.
  const std::string dashboardUID = splitRest(oc.rest).first;
  auto resp = oc.api->DashboardPublic->GetPublicDashboard(dashboardUID, Ctx(ctx));
  // Must come before the response is dereferenced below, which is valid only for a successful
  // answer.
  if (auto [diags, stop] = common::CheckReadError("dashboard", d, ErrOf(resp)); stop) return diags;
  const models::PublicDashboard& p = payloadOf((*resp)->Payload);
  (void)d.Set("org_id", std::to_string(oc.orgID));
  (void)d.Set("uid", p.UID);
  (void)d.Set("dashboard_uid", p.DashboardUID);
  (void)d.Set("access_token", p.AccessToken);
  (void)d.Set("time_selection_enabled", p.TimeSelectionEnabled);
  (void)d.Set("is_enabled", p.IsEnabled);
  (void)d.Set("annotations_enabled", p.AnnotationsEnabled);
  (void)d.Set("share", p.Share);
  // Rebuilt from the answer, so the identifier follows the UIDs that the server reports.
  d.SetId(publicDashboardID(oc.orgID, p));
  return {};
}

// The identifier from a create or update answer, then a read.
template <typename Answer>
Diagnostics identifyAndRead(const core::Context& ctx, ResourceData& d, const std::any& meta, int64_t org,
                            const core::Result<Answer>& resp) {
  // On failure d is left unchanged: a failed create records no identifier and a failed update
  // keeps the old one.
  if (!resp) return Diag(resp.error());
  // Has to precede the read, which gets both the org and the dashboard UID from d.Id().
  d.SetId(publicDashboardID(org, payloadOf((*resp)->Payload)));
  return ReadPublicDashboard(ctx, d, meta);
}

Diagnostics CreatePublicDashboard(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  // No identifier exists yet, so the client and the org are derived from the resource data instead
  // of from d.Id().
  auto oc = OAPIClientFromNewOrgResource(Meta(meta), d);
  auto resp = oc.api->DashboardPublic->CreatePublicDashboard(d.GetString("dashboard_uid"), makePublicDashboard(d),
                                                              Ctx(ctx));
  return identifyAndRead(ctx, d, meta, oc.orgID, resp);
}

Diagnostics UpdatePublicDashboard(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromExistingOrgResource(Meta(meta), d.Id());
  // The object is addressed by the UIDs in the stored identifier, not by the attributes in d,
  // which only supply the body.
  auto [dashboardUID, uid] = splitRest(oc.rest);
  auto params = client::dashboard_public::NewUpdatePublicDashboardParams()
                    .WithDashboardUID(dashboardUID)
                    .WithUID(uid)
                    .WithBody(makePublicDashboard(d))
                    .WithContext(ctx);
  auto resp = oc.api->DashboardPublic->UpdatePublicDashboard(params);
  return identifyAndRead(ctx, d, meta, oc.orgID, resp);
}

Diagnostics DeletePublicDashboard(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromExistingOrgResource(Meta(meta), d.Id());
  auto [dashboardUID, uid] = splitRest(oc.rest);
  // The public dashboard's UID goes first here, the reverse of the order in the identifier. Both
  // arguments are strings, so the compiler would not notice a swap.
  auto resp = oc.api->DashboardPublic->DeletePublicDashboard(uid, dashboardUID, Ctx(ctx));
  if (!resp) return Diag(resp.error());
  return {};
}

}  // namespace

std::shared_ptr<common::Resource> resourcePublicDashboard() {
  auto r = std::make_shared<schema::Resource>();
  r->Description =
      "Manages Orvane public dashboards.\n\n"
      "**Note:** This resource is available only with Orvane 10.2+.\n\n"
      "* [Official documentation](https://docs.orvane.example/dashboards/share-dashboards-panels/public-dashboards/)\n"
      "* [HTTP API](https://docs.orvane.example/developers/http_api/dashboard_public/)\n";
  r->Schema = {
      {"org_id", orgIDAttribute()},
      {"uid", Attr({.Type = schema::TypeString,
                    .Optional = true,
                    .Computed = true,
                    .Description = "The unique identifier of a public dashboard. It's automatically generated if "
                                   "not provided when creating a public dashboard. "})},
      {"dashboard_uid", Attr({.Type = schema::TypeString,
                              .Required = true,
                              .Description = "The unique identifier of the original dashboard."})},
      {"access_token", Attr({.Type = schema::TypeString,
                             .Optional = true,
                             .Computed = true,
                             .Description = "A public unique identifier of a public dashboard. This is used to "
                                            "construct its URL. It's automatically generated if not provided when "
                                            "creating a public dashboard. "})},
      {"time_selection_enabled", Attr({.Type = schema::TypeBool,
                                       .Optional = true,
                                       .Description = "Set to `true` to enable the time picker in the public "
                                                      "dashboard. The default value is `false`."})},
      {"is_enabled", Attr({.Type = schema::TypeBool,
                           .Optional = true,
                           .Description = "Set to `true` to enable the public dashboard. The default value is "
                                          "`false`."})},
      {"annotations_enabled", Attr({.Type = schema::TypeBool,
                                    .Optional = true,
                                    .Description = "Set to `true` to show annotations. The default value is "
                                                   "`false`."})},
      {"share", Attr({.Type = schema::TypeString,
                      .Optional = true,
                      .Description = "Set the share mode. The default value is `public`."})},
  };
  r->CreateContext = CreatePublicDashboard;
  r->ReadContext = ReadPublicDashboard;
  r->UpdateContext = UpdatePublicDashboard;
  r->DeleteContext = DeletePublicDashboard;
  // Import takes the given identifier as it is; the read that follows fills in the attributes.
  r->Importer = schema::ImportStatePassthroughContext();
  // The fields are listed in the order in which publicDashboardID joins them.
  return common::NewLegacySDKResource(
      common::CategoryOrvaneOSS, "orvane_dashboard_public",
      common::NewResourceID({common::OptionalIntIDField("orgID"), common::StringIDField("dashboardUID"),
                             common::StringIDField("publicDashboardUID")}),
      r);
}

}  // namespace orvane
