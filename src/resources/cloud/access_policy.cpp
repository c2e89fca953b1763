/*
 * Manages cloud access policies and their tokens through the portal API, as two resource types
 * with create, read, update and delete operations. Create and update send a body built from the
 * resource data and end in the matching read, so state follows what the portal then reports, apart
 * from the token value, which create stores itself. The identifier ties the steps together: it
 * holds the region first and the portal's id second, and read, update and delete take both from
 * it. Policies also have a lister that yields identifiers of the same form. The builders at the
 * end join schemas, operations and importers.
 */
#include <fmt/format.h>

#include "resources/cloud/internal.h"
#include "schema/validation.h"

namespace cloud {
namespace {

// No difference when the configuration leaves display_name empty and state holds the name.
bool suppressDisplayName(const std::string&, const std::string& oldValue, const std::string& newValue,
                         const ResourceData& d) {
  // Beyond equal texts, only an empty new value whose old value is the resource's name is
  // suppressed. With name "ci", going from "ci" to "" is no difference, while going from "CI bot"
  // to "" is one, and the update then sends "ci". Policies and tokens share this rule.
  return oldValue == newValue || (newValue.empty() && oldValue == d.GetString("name"));
}

// Counterpart of suppressDisplayName: an empty display_name is sent as the name, and once the
// portal reports that name back, the suppression keeps it from showing as a change. The two must
// follow the same default.
std::string displayNameForSending(const ResourceData& d) {
  std::string v = d.GetString("display_name");
  return v.empty() ? d.GetString("name") : v;
}

// Wraps the error of an identifier that cannot be split. The operations return it before they call
// the portal, so a malformed id sends no request.
Diagnostics splitFailure(const core::Error& e) {
  Diagnostics d;
  d.AddError(e.message());
  return d;
}

}  // namespace

Diagnostics validateCloudAccessPolicyScope(const Value& v, const schema::Path& p) {
  const std::string& s = v.AsString();
  // Only the number of colons counts: "metrics:read" has one and passes, "metrics" has none and
  // "a:b:c" has two, so both are rejected with an error placed on the attribute path.
  if (std::count(s.begin(), s.end(), ':') == 1) return {};
  Diagnostics d;
  d.AddAttributeError(p, fmt::format("invalid scope: {}. Should be in the `service:permission` format", s), "");
  return d;
}

// Turns realm blocks into request records in the order given. Create and update share it, so both
// send the same shape; no realms give an empty vector, and a realm with an empty label_policy list
// gets empty LabelPolicies.
std::vector<orvcom::PostAccessPoliciesRequestRealmsInner> expandCloudAccessPolicyRealm(const Value::List& realms) {
  std::vector<orvcom::PostAccessPoliciesRequestRealmsInner> out;
  for (const Value& r : realms) {
    orvcom::PostAccessPoliciesRequestRealmsInner realm;
    // Declared inside the loop so that each realm starts with no labels; the move below hands the
    // filled vector to that realm alone.
    std::vector<orvcom::PostAccessPoliciesRequestRealmsInnerLabelPoliciesInner> labels;
    for (const Value& lp : r["label_policy"].AsList()) {
      orvcom::PostAccessPoliciesRequestRealmsInnerLabelPoliciesInner l;
      l.Selector = lp["selector"].AsString();
      labels.push_back(std::move(l));
    }
    realm.Identifier = r["identifier"].AsString();
    realm.Type = r["type"].AsString();
    realm.LabelPolicies = std::move(labels);
    out.push_back(std::move(realm));
  }
  return out;
}

// Asks the portal once per region, because the policy request names a region. A failure in one
// region drops the ids gathered so far and fails the whole listing, so the caller gets a complete
// list or an error, not a partial one.
core::Result<std::vector<std::string>> listAccessPolicies(const core::Context& ctx, const orvcom::APIClient& api,
                                                          ListerData& data) {
  auto regions = Require(api.StackRegionsAPI.GetStackRegions(ctx).Execute(), "GetStackRegions");
  if (!regions) return std::unexpected(regions.error().Wrap("failed to list regions"));
  // The lister data fetches the organisation's id at most once and shares it with the other
  // listers of the export. Its error is passed on without the wrapping used for the two calls made
  // here.
  auto orgID = data.OrgID(ctx, api);
  if (!orgID) return std::unexpected(orgID.error());
  std::vector<std::string> ids;
  for (const auto& region : regions->GetItems()) {
    // The slug sits in an optional part of the region record, hence the test before it is
    // dereferenced. It serves both as the request's region and as the first part of the ids.
    const std::string slug = region.FormattedApiStackRegionAnyOf ? region.FormattedApiStackRegionAnyOf->Slug : "";
    auto policies = Require(api.AccesspoliciesAPI.GetAccessPolicies(ctx).Region(slug).OrgId(*orgID).Execute(),
                            "GetAccessPolicies");
    if (!policies)
      return std::unexpected(policies.error().Wrapf("failed to list access policies in region {}", slug));
    // Region first, policy id second: the order in which the read, update and delete functions
    // index the split parts.
    for (const auto& p : policies->GetItems()) ids.push_back(MakeID(AccessPolicyID(), {slug, p.GetId()}));
  }
  return ids;
}

namespace {

// Refreshes state from the portal. Create and update also end here, so d must already carry a full
// identifier when this is called.
Diagnostics readCloudAccessPolicy(const core::Context& ctx, ResourceData& d, const orvcom::APIClient& api) {
  auto parts = SplitTexts(AccessPolicyID(), d.Id());
  if (!parts) return splitFailure(parts.error());
  // Refers into parts, which has to stay alive and unchanged until the end of the function. The
  // indexes rely on AccessPolicyID splitting into two texts.
  const std::string& region = (*parts)[0];
  auto a = api.AccesspoliciesAPI.GetAccessPolicy(ctx, (*parts)[1]).Region(region).Execute();
  // CheckReadError decides whether the read ends here; if so, its diagnostics are the result. It
  // has to run before the test for a missing body, or a failed call could be reported as an empty
  // answer.
  if (auto [diags, stop] = common::CheckReadError("access policy", d, a.Err); stop) return diags;
  if (!a.Result) return schema::Errorf("GetAccessPolicy: the portal answered without a body");
  const orvcom::AuthAccessPolicy& p = *a.Result;
  (void)d.Set("region", region);
  (void)d.Set("policy_id", p.GetId());
  (void)d.Set("name", p.GetName());
  (void)d.Set("display_name", p.GetDisplayName());
  (void)d.Set("scopes", Value(common::StringSliceToList(p.GetScopes())));
  // The reverse of expandCloudAccessPolicyRealm. The map keys must match the nested schemas in
  // resourceAccessPolicy.
  Value::List realms;
  for (const auto& r : p.GetRealms()) {
    Value::List labels;
    for (const auto& lp : r.GetLabelPolicies()) labels.push_back(Value(Value::Map{{"selector", lp.GetSelector()}}));
    realms.push_back(Value(Value::Map{
        {"type", r.GetType()}, {"identifier", r.GetIdentifier()}, {"label_policy", Value(std::move(labels))}}));
  }
  (void)d.Set("realm", Value(std::move(realms)));
  // The dates are optional in the answer; an absent one leaves its attribute as it was instead of
  // storing an invented time.
  if (p.CreatedAt) (void)d.Set("created_at", RFC3339(*p.CreatedAt));
  if (p.UpdatedAt) (void)d.Set("updated_at", RFC3339(*p.UpdatedAt));
  // Rebuilt from the id in the answer, with the region kept from the old identifier.
  d.SetId(MakeID(AccessPolicyID(), {region, p.GetId()}));
  return {};
}

Diagnostics createCloudAccessPolicy(const core::Context& ctx, ResourceData& d, const orvcom::APIClient& api) {
  // There is no identifier yet, so this is the one policy operation that takes the region from the
  // attribute.
  const std::string region = d.GetString("region");
  orvcom::PostAccessPoliciesRequest body;
  body.Name = d.GetString("name");
  body.DisplayName = displayNameForSending(d);
  body.Scopes = common::SetToStringSlice(d.Get("scopes"));
  body.Realms = expandCloudAccessPolicyRealm(d.GetList("realm"));
  // Require turns a success without a body into an error. That matters here because the new
  // policy's id can only come from the answer.
  auto a = Require(api.AccesspoliciesAPI.PostAccessPolicies(ctx)
                       .Region(region)
                       .XRequestId(ClientRequestID())
                       .PostAccessPoliciesRequest(std::move(body))
                       .Execute(),
                   "PostAccessPolicies");
  if (!a) return apiError(a.error());
  // Must precede the read, which splits d.Id() to find the policy.
  d.SetId(MakeID(AccessPolicyID(), {region, a->GetId()}));
  return readCloudAccessPolicy(ctx, d, api);
}

// Sends display name, scopes and realms in full, whether or not they changed. Name and region are
// not in the body: the schema marks them ForceNew, so changing them replaces the policy instead of
// reaching this function.
Diagnostics updateCloudAccessPolicy(const core::Context& ctx, ResourceData& d, const orvcom::APIClient& api) {
  auto parts = SplitTexts(AccessPolicyID(), d.Id());
  if (!parts) return splitFailure(parts.error());
  orvcom::PostAccessPolicyRequest body;
  body.DisplayName = displayNameForSending(d);
  body.Scopes = common::SetToStringSlice(d.Get("scopes"));
  body.Realms = expandCloudAccessPolicyRealm(d.GetList("realm"));
  auto a = api.AccesspoliciesAPI.PostAccessPolicy(ctx, (*parts)[1])
               .Region((*parts)[0])
               .XRequestId(ClientRequestID())
               .PostAccessPolicyRequest(std::move(body))
               .Execute();
  // Unlike create, nothing is taken from the answer, so only the error is tested; the read that
  // follows fetches the record again.
  if (a.Err) return apiError(a.Err);
  return readCloudAccessPolicy(ctx, d, api);
}

// Works from the identifier alone; the other attributes are not consulted, and no read follows.
Diagnostics deleteCloudAccessPolicy(const core::Context& ctx, ResourceData& d, const orvcom::APIClient& api) {
  auto parts = SplitTexts(AccessPolicyID(), d.Id());
  if (!parts) return splitFailure(parts.error());
  auto a = api.AccesspoliciesAPI.DeleteAccessPolicy(ctx, (*parts)[1])
               .Region((*parts)[0])
               .XRequestId(ClientRequestID())
               .Execute();
  return apiError(a.Err);
}

// ---- tokens ----

Diagnostics readCloudAccessPolicyToken(const core::Context& ctx, ResourceData& d, const orvcom::APIClient& api) {
  // Same course as the policy read, with the token's own identifier format. It does not set the
  // token attribute: the value is stored only at creation, so a refresh leaves it alone and an
  // import does not fill it in.
  auto parts = SplitTexts(AccessPolicyTokenID(), d.Id());
  if (!parts) return splitFailure(parts.error());
  const std::string& region = (*parts)[0];
  auto a = api.TokensAPI.GetToken(ctx, (*parts)[1]).Region(region).Execute();
  if (auto [diags, stop] = common::CheckReadError("policy token", d, a.Err); stop) return diags;
  if (!a.Result) return schema::Errorf("GetToken: the portal answered without a body");
  const orvcom::AuthToken& t = *a.Result;
  (void)d.Set("access_policy_id", t.GetAccessPolicyId());
  (void)d.Set("region", region);
  (void)d.Set("name", t.GetName());
  (void)d.Set("display_name", t.GetDisplayName());
  // Each date is written only when the answer has it, so a token without an expiry date leaves
  // expires_at untouched.
  if (t.CreatedAt) (void)d.Set("created_at", RFC3339(*t.CreatedAt));
  if (t.ExpiresAt) (void)d.Set("expires_at", RFC3339(*t.ExpiresAt));
  if (t.UpdatedAt) (void)d.Set("updated_at", RFC3339(*t.UpdatedAt));
  d.SetId(MakeID(AccessPolicyTokenID(), {region, t.GetId()}));
  return {};
}

Diagnostics createCloudAccessPolicyToken(const core::Context& ctx, ResourceData& d, const orvcom::APIClient& api) {
  const std::string region = d.GetString("region");
  orvcom::PostTokensRequest body;
  body.AccessPolicyId = d.GetString("access_policy_id");
  body.Name = d.GetString("name");
  body.DisplayName = d.GetString("display_name");
  // The expiry is parsed before the request is sent, so a text that does not parse ends the
  // operation with no token created. Without an expiry, the field stays as the request type
  // initialises it.
  if (auto [v, ok] = d.GetOk("expires_at"); ok) {
    auto t = orvcom::DateTime::Parse(v.AsString());
    if (!t) return schema::Errorf("{}", t.error().message());
    body.ExpiresAt = *t;
  }
  auto a = Require(api.TokensAPI.PostTokens(ctx)
                       .Region(region)
                       .XRequestId(ClientRequestID())
                       .PostTokensRequest(std::move(body))
                       .Execute(),
                   "PostTokens");
  if (!a) return apiError(a.error());
  // Set before the read for the same reason as with policies: the read finds the token by this
  // identifier.
  d.SetId(MakeID(AccessPolicyTokenID(), {region, a->GetId()}));
  // This answer is the only source from which the token value is stored. A failure to store it is
  // therefore returned, whereas the read functions discard the results of their Set calls.
  if (auto st = d.Set("token", a->GetToken()); !st) return schema::FromErr(st.error());
  return readCloudAccessPolicyToken(ctx, d, api);
}

Diagnostics updateCloudAccessPolicyToken(const core::Context& ctx, ResourceData& d, const orvcom::APIClient& api) {
  auto parts = SplitTexts(AccessPolicyTokenID(), d.Id());
  if (!parts) return splitFailure(parts.error());
  // Carries the display name alone, since the other attributes a user can set on a token are
  // ForceNew and lead to a new token.
  orvcom::PostTokenRequest body;
  body.DisplayName = displayNameForSending(d);
  auto a = api.TokensAPI.PostToken(ctx, (*parts)[1])
               .Region((*parts)[0])
               .XRequestId(ClientRequestID())
               .PostTokenRequest(std::move(body))
               .Execute();
  if (a.Err) return apiError(a.Err);
  return readCloudAccessPolicyToken(ctx, d, api);
}

// Deletes by region and token id from the identifier; the policy the token belongs to plays no
// part in the request.
Diagnostics deleteCloudAccessPolicyToken(const core::Context& ctx, ResourceData& d, const orvcom::APIClient& api) {
  auto parts = SplitTexts(AccessPolicyTokenID(), d.Id());
  if (!parts) return splitFailure(parts.error());
  auto a = api.TokensAPI.DeleteToken(ctx, (*parts)[1]).Region((*parts)[0]).XRequestId(ClientRequestID()).Execute();
  return apiError(a.Err);
}

}  // namespace

// Built from the inside out: labelPolicy is the element of a realm's label_policy set, and realm
// is the element of the policy's realm set. The attribute names are repeated as plain texts in the
// create, read, update and expand functions, so a renamed attribute must be changed there too.
std::shared_ptr<common::Resource> resourceAccessPolicy() {
  auto labelPolicy = std::make_shared<schema::Resource>();
  labelPolicy->Schema = {
      {"selector", Attr({.Type = schema::TypeString,
                         .Required = true,
                         .Description = "The label selector to match in metrics or logs query. Should be in PromQL or "
                                        "SylvoQL format."})},
  };
  auto realm = std::make_shared<schema::Resource>();
  realm->Schema = {
      {"type", Attr({.Type = schema::TypeString,
                     .Required = true,
                     .Description = "Whether a policy applies to a Cloud org or a specific stack. Should be one of "
                                    "`org` or `stack`.",
                     .ValidateFunc = schema::validation::StringInSlice({"org", "stack"})})},
      {"identifier", Attr({.Type = schema::TypeString,
                           .Required = true,
                           .Description = "The identifier of the org or stack. For orgs, this is the slug, for "
                                          "stacks, this is the stack ID."})},
      {"label_policy", Attr({.Type = schema::TypeSet, .Optional = true, .Elem = labelPolicy})},
  };
  auto r = std::make_shared<schema::Resource>();
  r->Description =
      "Manages access policies of the cloud portal. Required access policy scopes: accesspolicies:read, "
      "accesspolicies:write, accesspolicies:delete.";
  // The scope validator sits on the set's element, so each scope is checked by itself.
  // display_name is optional but not computed, so without suppressDisplayName the default name
  // held in state would show as a change.
  r->Schema = {
      {"region", Attr({.Type = schema::TypeString,
                       .Required = true,
                       .ForceNew = true,
                       .Description = "Region where the API is deployed. Generally where the stack is deployed."})},
      {"name", Attr({.Type = schema::TypeString,
                     .Required = true,
                     .ForceNew = true,
                     .Description = "Name of the access policy."})},
      {"display_name", Attr({.Type = schema::TypeString,
                             .Optional = true,
                             .Description = "Display name of the access policy. Defaults to the name.",
                             .DiffSuppressFunc = suppressDisplayName})},
      {"scopes", Attr({.Type = schema::TypeSet,
                       .Required = true,
                       .Description = "Scopes of the access policy.",
                       .Elem = Attr({.Type = schema::TypeString,
                                     .ValidateDiagFunc = validateCloudAccessPolicyScope})})},
      {"realm", Attr({.Type = schema::TypeSet, .Required = true, .Elem = realm})},
      {"policy_id", Attr({.Type = schema::TypeString, .Computed = true,
                          .Description = "ID of the access policy."})},
      {"created_at", Attr({.Type = schema::TypeString, .Computed = true,
                           .Description = "Creation date of the access policy."})},
      {"updated_at", Attr({.Type = schema::TypeString, .Computed = true,
                           .Description = "Last update date of the access policy."})},
  };
  // withClient adapts functions that take a portal client to the operation signature the schema
  // expects.
  r->CreateContext = withClient(createCloudAccessPolicy);
  r->ReadContext = withClient(readCloudAccessPolicy);
  r->UpdateContext = withClient(updateCloudAccessPolicy);
  r->DeleteContext = withClient(deleteCloudAccessPolicy);
  // The text given to an import becomes the identifier as it stands, so it needs the same region
  // and policy id form that MakeID writes; the read then fills in the attributes.
  r->Importer = schema::ImportStatePassthroughContext();
  return common::NewLegacySDKResource(common::CategoryCloud, "orvane_cloud_access_policy", SharedID(AccessPolicyID()),
                                      r)
      ->WithLister(cloudListerFunction(listAccessPolicies));
}

// Flat schema without nested blocks. The token value is computed and marked sensitive, as it comes
// from the portal's answer and not from the configuration.
std::shared_ptr<common::Resource> resourceAccessPolicyToken() {
  auto r = std::make_shared<schema::Resource>();
  r->Description =
      "Manages tokens of access policies of the cloud portal. Required access policy scopes: accesspolicies:read, "
      "accesspolicies:write, accesspolicies:delete.";
  // ForceNew on all settable attributes but display_name keeps the schema in step with
  // updateCloudAccessPolicyToken. Dropping it from one of them would also need a matching field in
  // the update request.
  r->Schema = {
      {"access_policy_id", Attr({.Type = schema::TypeString, .Required = true, .ForceNew = true,
                                 .Description = "ID of the access policy for which to create a token."})},
      {"region", Attr({.Type = schema::TypeString, .Required = true, .ForceNew = true,
                       .Description = "Region of the access policy."})},
      {"name", Attr({.Type = schema::TypeString, .Required = true, .ForceNew = true,
                     .Description = "Name of the access policy token."})},
      {"display_name", Attr({.Type = schema::TypeString, .Optional = true,
                             .Description = "Display name of the access policy token. Defaults to the name.",
                             .DiffSuppressFunc = suppressDisplayName})},
      {"expires_at", Attr({.Type = schema::TypeString, .Optional = true, .ForceNew = true,
                           .Description = "Expiration date of the access policy token. Does not expire by default.",
                           .ValidateFunc = schema::validation::IsRFC3339Time()})},
      {"token", Attr({.Type = schema::TypeString, .Computed = true, .Sensitive = true})},
      {"created_at", Attr({.Type = schema::TypeString, .Computed = true,
                           .Description = "Creation date of the access policy token."})},
      {"updated_at", Attr({.Type = schema::TypeString, .Computed = true,
                           .Description = "Last update date of the access policy token."})},
  };
  r->CreateContext = withClient(createCloudAccessPolicyToken);
  r->ReadContext = withClient(readCloudAccessPolicyToken);
  r->UpdateContext = withClient(updateCloudAccessPolicyToken);
  r->DeleteContext = withClient(deleteCloudAccessPolicyToken);
  r->Importer = schema::ImportStatePassthroughContext();
  // No lister is attached here, unlike for policies.
  return common::NewLegacySDKResource(common::CategoryCloud, "orvane_cloud_access_policy_token",
                                      SharedID(AccessPolicyTokenID()), r);
}

}  // namespace cloud
