/*
 * Manages service accounts of a cloud stack and their tokens through the portal API, and builds
 * short-lived admin clients for a stack. The create, read and delete handlers first wait for the
 * stack to be ready, and both create handlers finish by calling the matching read, which fills
 * state from the portal's answer. Account identifiers travel as "slug:number", with a bare number
 * also accepted by most parsers here. Create therefore has to set the resource ID before it calls
 * read. The temporary client creates an account and a token, then hands the caller a clean-up
 * function that removes the account again.
 */
#include <charconv>

#include <fmt/format.h>

#include "client/orvane_http_api.h"
#include "client/service_accounts/service_accounts_client.h"
#include "client/transport_config.h"
#include "resources/cloud/internal.h"
#include "schema/validation.h"

namespace cloud {
namespace {

// Accepts a string only if all of it is a decimal integer that fits in 64 bits. Empty input and
// overflow make from_chars report an error, while "42abc" parses as 42 but leaves p before the
// end, so it is rejected too. A leading minus is accepted.
std::optional<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Deletes an account with the portal's own credentials rather than the stack's. The temporary
// client uses it both to roll back a half-finished set-up and as the fallback of its clean-up.
core::Status deleteThroughPortal(const core::Context& ctx, const orvcom::APIClient& api, const std::string& slug,
                                 int64_t id) {
  auto a = api.InstancesAPI.DeleteInstanceServiceAccount(ctx, slug, std::to_string(id))
               .XRequestId(ClientRequestID())
               .Execute();
  if (a.Err) return core::Fail(*a.Err);
  return {};
}

// (slug, number) of a service-account identifier, the one-part form with `stack_slug`.
core::Result<std::pair<std::string, int64_t>> accountOf(const ResourceData& d) {
  // The two-part form is tried first: "mystack:42" gives ("mystack", 42). A plain "42" fails the
  // split and takes its slug from the stack_slug attribute instead.
  auto parts = StackServiceAccountID().Split(d.Id());
  if (parts) return std::pair{std::get<std::string>((*parts)[0]), std::get<int64_t>((*parts)[1])};
  if (auto n = parseInt(d.Id())) return std::pair{d.GetString("stack_slug"), *n};
  // Reached only when the split has failed, so parts.error() is valid here and both reasons can be
  // reported together.
  return core::Failf("failed to parse ID ({}) as stackSlug:serviceAccountID: {} and failed to parse as "
                     "serviceAccountID: {:?} is not a decimal integer",
                     d.Id(), parts.error().message(), d.Id());
}

// Blocks until the stack is ready or the configured timeout runs out. Callers go on only when the
// returned diagnostics are empty and otherwise hand them straight back.
Diagnostics waitForStack(const core::Context& ctx, const std::string& slug, const orvcom::APIClient& api) {
  return waitForStackReadinessFromSlug(ctx, Pauses().stackReadinessTimeout, slug, api);
}

Diagnostics readStackServiceAccount(const core::Context& ctx, ResourceData& d, const orvcom::APIClient& api) {
  auto account = accountOf(d);
  if (!account) return schema::FromErr(account.error());
  const auto& [slug, id] = *account;
  if (auto w = waitForStack(ctx, slug, api); !w.empty()) return w;
  auto a = api.InstancesAPI.GetInstanceServiceAccount(ctx, slug, std::to_string(id)).Execute();
  // A 404 has to be tested before the general error check, because a vanished account is reported
  // through WarnMissing and not as a failed request.
  if (a.Err && a.Err->status() == 404) return common::WarnMissing("stack service account", d);
  if (a.Err) return schema::FromErr(*a.Err);
  // The body is optional even without an error, and the lines below dereference it.
  if (!a.Result) return schema::Errorf("GetInstanceServiceAccount: the portal answered without a body");
  (void)d.Set("stack_slug", slug);
  (void)d.Set("name", a.Result->Name ? Value(*a.Result->Name) : Value());
  (void)d.Set("role", a.Result->Role ? Value(*a.Result->Role) : Value());
  (void)d.Set("is_disabled", a.Result->IsDisabled ? Value(*a.Result->IsDisabled) : Value());
  // Rewrites the ID in the two-part form, so a resource that came in as "42" leaves as
  // "mystack:42". The delete handler depends on this, since it does not accept a bare number.
  d.SetId(fmt::format("{}:{}", slug, id));
  return {};
}

Diagnostics createStackServiceAccount(const core::Context& ctx, ResourceData& d, const orvcom::APIClient& api) {
  const std::string slug = d.GetString("stack_slug");
  if (auto w = waitForStack(ctx, slug, api); !w.empty()) return w;
  orvcom::PostInstanceServiceAccountsRequest body;
  body.IsDisabled = d.GetBool("is_disabled");
  body.Name = d.GetString("name");
  body.Role = d.GetString("role");
  auto a = Require(api.InstancesAPI.PostInstanceServiceAccounts(ctx, slug)
                       .XRequestId(ClientRequestID())
                       .PostInstanceServiceAccountsRequest(std::move(body))
                       .Execute(),
                   "PostInstanceServiceAccounts");
  if (!a) return schema::FromErr(a.error());
  // Without the number no ID can be built, and neither read nor delete could find the account
  // again.
  if (!a->Id) return schema::Errorf("PostInstanceServiceAccounts: the answer carries no id");
  // Must come before the read, which takes slug and number from this ID.
  d.SetId(fmt::format("{}:{}", slug, *a->Id));
  return readStackServiceAccount(ctx, d, api);
}

Diagnostics deleteStackServiceAccount(const core::Context& ctx, ResourceData& d, const orvcom::APIClient& api) {
  if (auto w = waitForStack(ctx, d.GetString("stack_slug"), api); !w.empty()) return w;
  // Slug and number for the request both come from the ID; stack_slug is used only for the
  // readiness wait above.
  auto parts = StackServiceAccountID().Split(d.Id());
  if (!parts) return schema::FromErr(parts.error());
  auto a = api.InstancesAPI
               .DeleteInstanceServiceAccount(ctx, std::get<std::string>((*parts)[0]),
                                             std::to_string(std::get<int64_t>((*parts)[1])))
               .XRequestId(ClientRequestID())
               .Execute();
  if (a.Err) return schema::FromErr(*a.Err);
  return {};
}

// ---- tokens ----

core::Result<int64_t> getStackServiceAccountID(const std::string& text) {
  // Keeps only the number, so "mystack:42" and "42" both give 42. The token handlers take the slug
  // from their own stack_slug attribute.
  auto parts = StackServiceAccountID().Split(text);
  if (parts) return std::get<int64_t>((*parts)[1]);
  if (auto n = parseInt(text)) return *n;
  return core::Failf("failed to parse ID ({}) as stackSlug:serviceAccountID: {} and failed to parse as "
                     "serviceAccountID: {:?} is not a decimal integer",
                     text, parts.error().message(), text);
}

// Hides a difference between two spellings of the same account, such as "mystack:42" in state and
// "42" in the configuration. Only the numbers are compared. Text that does not parse counts as 0,
// and 0 never matches, so two malformed values still show up as a change.
bool suppressServiceAccountID(const std::string&, const std::string& o, const std::string& n, const ResourceData&) {
  const int64_t a = getStackServiceAccountID(o).value_or(0), b = getStackServiceAccountID(n).value_or(0);
  return a == b && a != 0;
}

Diagnostics stackServiceAccountTokenRead(const core::Context& ctx, ResourceData& d, const orvcom::APIClient& api) {
  auto account = getStackServiceAccountID(d.GetString("service_account_id"));
  if (!account) return schema::FromErr(account.error());
  const std::string slug = d.GetString("stack_slug");
  if (auto w = waitForStack(ctx, slug, api); !w.empty()) return w;
  // Fetches the account's whole token list; the loop below picks out the wanted token by its
  // number.
  auto a = api.InstancesAPI.GetInstanceServiceAccountTokens(ctx, slug, std::to_string(*account)).Execute();
  if (a.Err) return schema::FromErr(*a.Err);
  // A token's ID is the bare number that create stored, without slug or account.
  auto id = parseInt(d.Id());
  if (!id) return schema::Errorf("{:?} is not a decimal integer", d.Id());
  for (const auto& t : a.Result) {
    // A token without an id counts as 0 and is passed over unless 0 is the number looked for.
    if (t.Id.value_or(0) != *id) continue;
    d.SetId(std::to_string(*id));
    if (auto st = d.Set("name", t.Name ? Value(*t.Name) : Value()); !st) return schema::FromErr(st.error());
    // A missing or zero expiration leaves the attribute as it was rather than storing a zero date.
    if (t.Expiration && !t.Expiration->IsZero())
      if (auto st = d.Set("expiration", t.Expiration->Text()); !st) return schema::FromErr(st.error());
    if (auto st = d.Set("has_expired", t.HasExpired ? Value(*t.HasExpired) : Value()); !st)
      return schema::FromErr(st.error());
    return {};
  }
  // The list was fetched without error but holds no such token, so it is treated as gone, not as a
  // failure.
  return common::WarnMissing("stack service account token", d);
}

Diagnostics stackServiceAccountTokenCreate(const core::Context& ctx, ResourceData& d, const orvcom::APIClient& api) {
  const std::string slug = d.GetString("stack_slug");
  if (auto w = waitForStack(ctx, slug, api); !w.empty()) return w;
  auto account = getStackServiceAccountID(d.GetString("service_account_id"));
  if (!account) return schema::FromErr(account.error());
  orvcom::PostInstanceServiceAccountTokensRequest body;
  body.Name = d.GetString("name");
  body.SecondsToLive = static_cast<int32_t>(d.GetInt("seconds_to_live"));
  auto a = Require(api.InstancesAPI.PostInstanceServiceAccountTokens(ctx, slug, std::to_string(*account))
                       .XRequestId(ClientRequestID())
                       .PostInstanceServiceAccountTokensRequest(std::move(body))
                       .Execute(),
                   "PostInstanceServiceAccountTokens");
  if (!a) return schema::FromErr(a.error());
  // Both values are needed: the id to find the token again, the key because it is the secret the
  // user asked for.
  if (!a->Id || !a->Key) return schema::Errorf("PostInstanceServiceAccountTokens: the answer carries no id or key");
  d.SetId(std::to_string(*a->Id));
  // This is the one place where the key enters state. The read that follows sets name, expiration
  // and has_expired but never the key.
  if (auto st = d.Set("key", *a->Key); !st) return schema::FromErr(st.error());
  return stackServiceAccountTokenRead(ctx, d, api);
}

Diagnostics stackServiceAccountTokenDelete(const core::Context& ctx, ResourceData& d, const orvcom::APIClient& api) {
  const std::string slug = d.GetString("stack_slug");
  if (auto w = waitForStack(ctx, slug, api); !w.empty()) return w;
  auto account = getStackServiceAccountID(d.GetString("service_account_id"));
  if (!account) return schema::FromErr(account.error());
  auto a = api.InstancesAPI.DeleteInstanceServiceAccountToken(ctx, slug, std::to_string(*account), d.Id())
               .XRequestId(ClientRequestID())
               .Execute();
  if (a.Err) return schema::FromErr(*a.Err);
  return {};
}

}  // namespace

// Creates an Admin service account on the stack plus a token for it, and returns a client using
// that token together with its clean-up. The caller has to run the clean-up, since the token
// expires but nothing else here removes the account after success.
core::Result<TemporaryStackClient> CreateTemporaryStackOrvaneClient(const core::Context& ctx,
                                                                   const orvcom::APIClient& api,
                                                                   const std::string& stackSlug,
                                                                   const std::string& namePrefix) {
  auto stack = Require(api.InstancesAPI.GetInstance(ctx, stackSlug).Execute(), "GetInstance");
  if (!stack) return std::unexpected(stack.error());
  // The address is checked before anything is created.
  auto url = common::ParsedURL::Parse(stack->Url);
  if (!url) return std::unexpected(url.error());
  // The clock reading in nanoseconds is appended to the prefix so that successive calls get
  // different names; the account and its token share the result.
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Pauses().now().time_since_epoch()).count();
  const std::string name = namePrefix + std::to_string(nanos);

  orvcom::PostInstanceServiceAccountsRequest accountBody;
  accountBody.Name = name;
  accountBody.Role = "Admin";
  auto account = Require(api.InstancesAPI.PostInstanceServiceAccounts(ctx, stackSlug)
                             .XRequestId(ClientRequestID())
                             .PostInstanceServiceAccountsRequest(std::move(accountBody))
                             .Execute(),
                         "PostInstanceServiceAccounts");
  if (!account) return std::unexpected(account.error());
  if (!account->Id) return core::Failf("PostInstanceServiceAccounts: the answer carries no id");
  const int64_t accountID = *account->Id;

  orvcom::PostInstanceServiceAccountTokensRequest tokenBody;
  tokenBody.Name = name;
  // The key is good for one minute, so the client suits a short burst of work only.
  tokenBody.SecondsToLive = 60;
  auto token = Require(api.InstancesAPI.PostInstanceServiceAccountTokens(ctx, stackSlug, std::to_string(accountID))
                           .XRequestId(ClientRequestID())
                           .PostInstanceServiceAccountTokensRequest(std::move(tokenBody))
                           .Execute(),
                       "PostInstanceServiceAccountTokens");
  // Turns a missing key into an ordinary error, so that both kinds of token failure go through the
  // one rollback below.
  if (token && !token->Key) token = core::Failf("PostInstanceServiceAccountTokens: the answer carries no key");
  // The account already exists at this point and must be removed before leaving. The result of
  // that deletion is dropped so the caller sees the error that caused it.
  if (!token) {
    (void)deleteThroughPortal(ctx, api, stackSlug, accountID);
    return std::unexpected(token.error());
  }

  auto cfg = std::make_shared<client::TransportConfig>();
  cfg->Host = url->host;
  cfg->Schemes = {url->scheme};
  cfg->BasePath = "api";
  cfg->APIKey = *token->Key;
  cfg->NumRetries = 5;
  cfg->RetryTimeout = std::chrono::seconds(10);
  TemporaryStackClient out;
  out.client = client::NewHTTPClientWithConfig(nullptr, cfg);
  // The clean-up may outlive the caller's portal client: it keeps one of its
  // own over the same configuration.
  out.cleanup = [ctx, portal = orvcom::NewAPIClient(api.GetConfig()), stackSlug, accountID,
                 c = out.client]() -> core::Status {
    // The account is first deleted with its own token. If that fails, for example because the
    // minute is over, the portal is asked to do it, and the first error is returned even when the
    // portal succeeds.
    auto r = c->ServiceAccounts->DeleteServiceAccountWithParams(
        client::service_accounts::NewDeleteServiceAccountParams().WithServiceAccountID(accountID).WithContext(ctx));
    if (r) return {};
    (void)deleteThroughPortal(ctx, *portal, stackSlug, accountID);
    return core::Fail(r.error());
  };
  return out;
}

std::shared_ptr<common::Resource> resourceStackServiceAccount() {
  auto r = std::make_shared<schema::Resource>();
  r->Description =
      "Manages service accounts of a stack through the cloud portal's API; can bootstrap a management service "
      "account for a new stack. Required access policy scopes: stacks:read, stack-service-accounts:write.";
  // Every attribute forces a new resource, which is why only create, read and delete handlers are
  // registered below.
  r->Schema = {
      {"stack_slug", Attr({.Type = schema::TypeString, .Required = true, .ForceNew = true})},
      {"name", Attr({.Type = schema::TypeString, .Required = true, .ForceNew = true,
                     .Description = "The name of the service account."})},
      {"role", Attr({.Type = schema::TypeString, .Required = true, .ForceNew = true,
                     .Description = "The basic role of the service account in the organization.",
                     .ValidateFunc = schema::validation::StringInSlice({"Viewer", "Editor", "Admin", "None"})})},
      {"is_disabled", Attr({.Type = schema::TypeBool, .Optional = true, .ForceNew = true, .Default = Value(false),
                            .Description = "The disabled status for the service account."})},
  };
  r->CreateContext = withClient(createStackServiceAccount);
  r->ReadContext = withClient(readStackServiceAccount);
  r->DeleteContext = withClient(deleteStackServiceAccount);
  // Import stores the given ID unchanged and leaves it to read to split it and fill in the
  // attributes.
  r->Importer = schema::ImportStatePassthroughContext();
  return common::NewLegacySDKResource(common::CategoryCloud, "orvane_cloud_stack_service_account",
                                      SharedID(StackServiceAccountID()), r);
}

std::shared_ptr<common::Resource> resourceStackServiceAccountToken() {
  auto r = std::make_shared<schema::Resource>();
  r->Description =
      "Manages tokens of stack service accounts through the cloud portal's API; can bootstrap a management token "
      "for a new stack. Required access policy scopes: stack-service-accounts:write.";
  // Each attribute a user can set forces replacement, so there is no update handler. The three
  // computed ones are filled from the portal's answers.
  r->Schema = {
      {"stack_slug", Attr({.Type = schema::TypeString, .Required = true, .ForceNew = true})},
      {"name", Attr({.Type = schema::TypeString, .Required = true, .ForceNew = true})},
      {"service_account_id", Attr({.Type = schema::TypeString, .Required = true, .ForceNew = true,
                                   .DiffSuppressFunc = suppressServiceAccountID})},
      {"seconds_to_live", Attr({.Type = schema::TypeInt, .Optional = true, .ForceNew = true})},
      {"key", Attr({.Type = schema::TypeString, .Computed = true, .Sensitive = true})},
      {"expiration", Attr({.Type = schema::TypeString, .Computed = true})},
      {"has_expired", Attr({.Type = schema::TypeBool, .Computed = true})},
  };
  r->CreateContext = withClient(stackServiceAccountTokenCreate);
  r->ReadContext = withClient(stackServiceAccountTokenRead);
  r->DeleteContext = withClient(stackServiceAccountTokenDelete);
  return common::NewLegacySDKResource(common::CategoryCloud, "orvane_cloud_stack_service_account_token", nullptr, r);
}

}  // namespace cloud
