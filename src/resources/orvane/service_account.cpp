/*
 * Manages Orvane service accounts and their tokens, and looks an account up by name for the data
 * source. An account's resource id joins its organisation and its number, and the read, update and
 * delete calls take both back out of that id; a token's id is a bare number, with the organisation
 * and account taken from service_account_id. Create, update and the lookup by name all finish in
 * the matching read, so the stored attributes come from the server's answer rather than from the
 * form that was sent. An id must therefore be set before its read runs. Creates of accounts share
 * one lock and one retry limit across the process.
 */
#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <set>

#include "client/service_accounts/service_accounts_client.h"
#include "core/sync.h"
#include "core/text.h"
#include "models/models.h"
#include "resources/orvane/internal.h"
#include "schema/retry.h"
#include "schema/validation.h"

namespace orvane {

namespace {

// Milliseconds, so 10000 is ten seconds. It is atomic because it may be changed while a create on
// another thread loads it.
std::atomic<int64_t> createRetryLimitMs{10000};

}  // namespace

// Each create loads the limit once, as its retry loop starts, so a new value counts for later
// loops and not for one already running.
void SetServiceAccountCreateRetryLimit(std::chrono::milliseconds limit) { createRetryLimitMs = limit.count(); }

namespace {

using schema::Attr;
using schema::Diagnostics;
using schema::ResourceData;
using schema::Value;

// Service accounts are created one at a time within the process.
core::Mutex serviceAccountCreationLock;

// One page of the organisation's service accounts (only the page is asked).
core::Result<std::shared_ptr<models::SearchOrgServiceAccountsResult>> searchPage(const core::Context& ctx,
                                                                                 client::OrvaneHTTPAPI& api,
                                                                                 int64_t page) {
  auto resp = api.ServiceAccounts->SearchOrgServiceAccountsWithPaging(
      client::service_accounts::NewSearchOrgServiceAccountsWithPagingParams().WithPage(page).WithContext(ctx));
  if (!resp) return std::unexpected(resp.error());
  // A missing payload becomes an empty result and a missing list an empty list, so both callers
  // can dereference ServiceAccounts without a check and see a plain empty page.
  auto body = (*resp)->Payload ? (*resp)->Payload : std::make_shared<models::SearchOrgServiceAccountsResult>();
  if (!body->ServiceAccounts) body->ServiceAccounts.emplace();
  return body;
}

// Collects the resource ids of an organisation's accounts page by page. An error on one page drops
// the ids gathered so far and is returned alone.
core::Result<std::vector<std::string>> listServiceAccounts(const core::Context& ctx,
                                                           const std::shared_ptr<client::OrvaneHTTPAPI>& api,
                                                           int64_t org) {
  std::vector<std::string> ids;
  std::set<int64_t> seen;
  auto st = EveryPage([&](int64_t page) -> core::Result<bool> {
    auto body = searchPage(ctx, *api, page);
    if (!body) return std::unexpected(body.error());
    bool added = false;
    for (const auto& sa : *(*body)->ServiceAccounts) {
      // The insert fails for a number already seen, so an account that shows up on two pages is
      // listed once. Null entries are passed over.
      if (sa && seen.insert(sa->ID).second) {
        ids.push_back(MakeOrgResourceID(org, sa->ID));
        added = true;
      }
    }
    // True only while this page brought something new and fewer ids are held than the server
    // counts. With a total of 5 and pages of 2, the answers are true at 2, true at 4 and false at
    // 5. The test on added stops the walk when a page repeats old entries although the total was
    // never reached.
    return added && static_cast<int64_t>(ids.size()) < (*body)->TotalCount;
  });
  if (!st) return std::unexpected(st.error());
  return ids;
}

// Walks the pages from 0 until an entry has exactly this name, and returns the first such entry. A
// success never holds a null pointer, because null entries are skipped before the comparison, so
// callers may use the account directly.
core::Result<std::shared_ptr<models::ServiceAccountDTO>> findServiceAccountByName(const core::Context& ctx,
                                                                                  client::OrvaneHTTPAPI& api,
                                                                                  const std::string& name) {
  std::set<int64_t> seen;
  for (int64_t page = 0;; ++page) {
    auto body = searchPage(ctx, api, page);
    if (!body) return std::unexpected(body.error());
    bool added = false;
    for (const auto& sa : *(*body)->ServiceAccounts) {
      if (!sa) continue;
      if (sa->Name == name) return sa;
      added |= seen.insert(sa->ID).second;
    }
    // An empty page ends the search, and so does one that repeats what came
    // before (pages 0 and 1 may be the same first page).
    if ((*body)->ServiceAccounts->empty() || (!added && page > 1)) {
      return core::Failf("service account {} not found", core::Quote(name));
    }
  }
}

// Fetches the account by the number inside the resource id and copies it into the state. Create,
// update and the data source call it last, so the id in d must already be valid when it starts.
Diagnostics ReadServiceAccount(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromExistingOrgResource(Meta(meta), d.Id());
  auto id = ParseID(oc.rest);
  if (!id) return Diag(id.error());
  auto resp = oc.api->ServiceAccounts->RetrieveServiceAccount(*id, Ctx(ctx));
  // The stop check has to come before the next line, which dereferences resp and may do so only
  // when the call succeeded.
  if (auto [diags, stop] = common::CheckReadError("service account", d, ErrOf(resp)); stop) return diags;
  const models::ServiceAccountDTO sa = (*resp)->Payload ? *(*resp)->Payload : models::ServiceAccountDTO{};
  // The id is built again from the organisation and number that the server reports, so whatever
  // form it had before, for instance after an import, it leaves here in the form of
  // MakeOrgResourceID.
  d.SetId(MakeOrgResourceID(sa.OrgID, sa.ID));
  (void)d.Set("org_id", std::to_string(sa.OrgID));
  (void)d.Set("name", sa.Name);
  (void)d.Set("role", sa.Role);
  (void)d.Set("is_disabled", sa.IsDisabled);
  return {};
}

Diagnostics CreateServiceAccount(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  // The lock is held until the function returns, through the retries and the closing read, so a
  // second create waits for all of that.
  std::lock_guard lock(serviceAccountCreationLock);
  auto oc = OAPIClientFromNewOrgResource(Meta(meta), d);
  // With no retries in the client itself, a 500 comes straight back to the loop below, which looks
  // for the account by name before it posts again. A resend inside the client would skip that
  // lookup and could make a second account.
  oc.api->WithRetries(0, std::chrono::milliseconds(0), {});
  auto form = std::make_shared<models::CreateServiceAccountForm>();
  form->Name = d.GetString("name");
  form->Role = d.GetString("role");
  form->IsDisabled = d.GetBool("is_disabled");
  // Filled inside the loop, either from the create answer or from the lookup by name, and read
  // after the loop has ended.
  std::shared_ptr<models::ServiceAccountDTO> created;
  auto st = schema::RetryContext(
      ctx, std::chrono::milliseconds(createRetryLimitMs.load()), [&]() -> std::optional<schema::RetryError> {
        auto resp = oc.api->ServiceAccounts->CreateServiceAccount(
            client::service_accounts::NewCreateServiceAccountParams().WithBody(form).WithContext(ctx));
        if (resp) {
          created = (*resp)->Payload;
          return std::nullopt;
        }
        // Only a 500 leaves it open whether the account exists. Another error, such as a 400, ends
        // the loop at once.
        if (!IsStatus(resp.error(), 500)) return schema::NonRetryableError(resp.error());
        // The server may have made the account before failing.
        if (auto found = findServiceAccountByName(ctx, *oc.api, form->Name)) {
          created = *found;
          return std::nullopt;
        }
        // Reached when the lookup finds nothing or fails itself. The error handed on is the one
        // from the create, so that is what the user sees if time runs out.
        return schema::RetryableError(resp.error());
      });
  if (!st) return Diag(st.error());
  // A create can succeed without a payload, which leaves the pointer null, so this test must stay
  // ahead of the use of created->ID.
  if (!created) return schema::Errorf("the server answered no service account");
  d.SetId(MakeOrgResourceID(oc.orgID, created->ID));
  return ReadServiceAccount(ctx, d, meta);
}

// Sends name, role and disabled state together, whichever of them changed, then reads the account
// back.
Diagnostics UpdateServiceAccount(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromExistingOrgResource(Meta(meta), d.Id());
  auto id = ParseID(oc.rest);
  if (!id) return Diag(id.error());
  auto form = std::make_shared<models::UpdateServiceAccountForm>();
  form->Name = d.GetString("name");
  form->Role = d.GetString("role");
  form->IsDisabled = d.GetBool("is_disabled");
  // isDisabled is set, so false is sent too and an account can be enabled again.
  auto resp = oc.api->ServiceAccounts->UpdateServiceAccount(
      client::service_accounts::NewUpdateServiceAccountParams().WithServiceAccountID(*id).WithBody(form).WithContext(
          ctx));
  if (!resp) return Diag(resp.error());
  return ReadServiceAccount(ctx, d, meta);
}

Diagnostics DeleteServiceAccount(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromExistingOrgResource(Meta(meta), d.Id());
  auto id = ParseID(oc.rest);
  if (!id) return Diag(id.error());
  auto resp = oc.api->ServiceAccounts->DeleteServiceAccount(*id, Ctx(ctx));
  // The error, if there is one, goes through the same check as in a read. Only the diagnostics are
  // kept, since no later step depends on the stop flag.
  return common::CheckReadError("service account", d, ErrOf(resp)).first;
}

// Builds a new object on each call, so the resource can attach its create, read, update and delete
// functions without changing the schema given to the data source.
std::shared_ptr<schema::Resource> serviceAccountSchema() {
  auto r = std::make_shared<schema::Resource>();
  r->Description = "Manages Orvane service accounts.";
  r->Schema = {
      {"org_id", orgIDAttribute()},
      {"name", Attr({.Type = schema::TypeString, .Required = true, .Description = "The name of the service account."})},
      {"role", Attr({.Type = schema::TypeString,
                     .Required = true,
                     .Description = "The basic role of the service account in the organization.",
                     .ValidateFunc = schema::validation::StringInSlice({"Viewer", "Editor", "Admin", "None"})})},
      {"is_disabled", Attr({.Type = schema::TypeBool,
                            .Optional = true,
                            .Default = Value(false),
                            .Description = "The disabled status for the service account."})},
  };
  return r;
}

// ---- tokens ----

struct TokenClient {
  // A clone already set to the account's organisation, so token calls need only the account number
  // beside it.
  std::shared_ptr<client::OrvaneHTTPAPI> api;
  int64_t serviceAccount = 0;
};

// Splits service_account_id into organisation and account number; for account 42 in organisation 1
// the client is set to 1 and serviceAccount is 42. An account part that is not a number gives an
// error before any request is sent.
core::Result<TokenClient> tokenClient(const ResourceData& d, const std::any& meta) {
  auto [org, rest] = SplitOrgResourceID(d.GetString("service_account_id"));
  const auto& m = Meta(meta);
  if (!m.OrvaneAPI) return core::Failf("client not configured for Orvane API");
  // The organisation is set on a clone, because the client in meta is shared with other resources
  // and must keep its own.
  auto api = m.OrvaneAPI->Clone();
  api->WithOrgID(org);
  auto id = ParseID(rest);
  if (!id) return std::unexpected(id.error());
  return TokenClient{api, *id};
}

// Lists the account's tokens and picks the one whose number equals the resource id. It leaves
// "key" alone, so the value stored at creation stays in the state.
Diagnostics serviceAccountTokenRead(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto tc = tokenClient(d, meta);
  if (!tc) return Diag(tc.error());
  auto resp = tc->api->ServiceAccounts->ListTokens(tc->serviceAccount, Ctx(ctx));
  if (!resp) return Diag(resp.error());
  auto id = ParseID(d.Id());
  if (!id) return Diag(id.error());
  for (const auto& t : (*resp)->Payload) {
    if (!t || t->ID != *id) continue;
    d.SetId(std::to_string(t->ID));
    if (auto st = d.Set("name", t->Name); !st) return Diag(st.error());
    // A token without an expiry has a zero time, which is not written out as if it were a date.
    if (!t->Expiration.IsZero()) {
      if (auto st = d.Set("expiration", t->Expiration.String()); !st) return Diag(st.error());
    }
    if (auto st = d.Set("has_expired", t->HasExpired); !st) return Diag(st.error());
    return {};
  }
  // Reached when the list was fetched but no entry carries the id.
  return common::WarnMissing("service account token", d);
}

Diagnostics serviceAccountTokenCreate(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto tc = tokenClient(d, meta);
  if (!tc) return Diag(tc.error());
  auto cmd = std::make_shared<models::AddServiceAccountTokenCommand>();
  cmd->Name = d.GetString("name");
  cmd->SecondsToLive = d.GetInt("seconds_to_live");
  auto resp = tc->api->ServiceAccounts->CreateToken(client::service_accounts::NewCreateTokenParams()
                                                        .WithServiceAccountID(tc->serviceAccount)
                                                        .WithBody(cmd)
                                                        .WithContext(ctx));
  if (!resp) return Diag(resp.error());
  const models::NewAPIKeyResult key = (*resp)->Payload ? *(*resp)->Payload : models::NewAPIKeyResult{};
  // The id must be set before the closing read, which searches the token list for it.
  d.SetId(std::to_string(key.ID));
  // The key is taken from the create answer, the one place in this code where it is received; the
  // read that follows does not set it.
  if (auto st = d.Set("key", key.Key); !st) return Diag(st.error());
  return serviceAccountTokenRead(ctx, d, meta);
}

Diagnostics serviceAccountTokenDelete(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto tc = tokenClient(d, meta);
  if (!tc) return Diag(tc.error());
  // 64-bit like every other id, so that every token can be revoked.
  auto id = ParseID(d.Id());
  if (!id) return Diag(id.error());
  // The token number comes first and the account number second. Both are integers, so swapping
  // them would still compile.
  auto resp = tc->api->ServiceAccounts->DeleteToken(*id, tc->serviceAccount, Ctx(ctx));
  if (!resp) return Diag(resp.error());
  return {};
}

// The search by name serves only to find the number. Once that is in the id, the ordinary read
// fetches the account and fills the remaining attributes.
Diagnostics datasourceServiceAccountRead(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromNewOrgResource(Meta(meta), d);
  auto sa = findServiceAccountByName(ctx, *oc.api, d.GetString("name"));
  if (!sa) return Diag(sa.error());
  d.SetId(MakeOrgResourceID(oc.orgID, (*sa)->ID));
  return ReadServiceAccount(ctx, d, meta);
}

}  // namespace

std::shared_ptr<common::Resource> resourceServiceAccount() {
  auto r = serviceAccountSchema();
  r->CreateContext = CreateServiceAccount;
  r->ReadContext = ReadServiceAccount;
  r->UpdateContext = UpdateServiceAccount;
  r->DeleteContext = DeleteServiceAccount;
  // An import stores the given id as it stands, and ReadServiceAccount then takes it apart and
  // normalises it.
  r->Importer = schema::ImportStatePassthroughContext();
  return common::NewLegacySDKResource(
             common::CategoryOrvaneOSS, "orvane_service_account",
             common::NewResourceID({common::OptionalIntIDField("orgID"), common::IntIDField("id")}), r)
      ->WithLister(listerFunction(listerFunctionOrgResource(listServiceAccounts)));
}

std::shared_ptr<common::Resource> resourceServiceAccountToken() {
  auto r = std::make_shared<schema::Resource>();
  r->Description = "Manages the tokens of an Orvane service account.";
  r->Schema = {
      {"name", Attr({.Type = schema::TypeString,
                     .Required = true,
                     .ForceNew = true,
                     .Description = "The name of the service account token."})},
      {"service_account_id", Attr({.Type = schema::TypeString,
                                   .Required = true,
                                   .ForceNew = true,
                                   .Description = "The ID of the service account to which the token belongs."})},
      {"seconds_to_live", Attr({.Type = schema::TypeInt,
                                .Optional = true,
                                .ForceNew = true,
                                .Description = "The key expiration in seconds. It is optional. If it is a positive "
                                               "number an expiration date for the key is set. If it is null, zero or "
                                               "is omitted completely (unless `api_key_max_seconds_to_live` "
                                               "configuration option is set) the key will never expire."})},
      {"key", Attr({.Type = schema::TypeString,
                    .Computed = true,
                    .Sensitive = true,
                    .Description = "The key of the service account token."})},
      {"expiration", Attr({.Type = schema::TypeString,
                           .Computed = true,
                           .Description = "The expiration date of the service account token."})},
      {"has_expired",
       Attr({.Type = schema::TypeBool, .Computed = true, .Description = "The status of the service account token."})},
  };
  // There is no update function, and none is needed while every attribute a user can set is
  // ForceNew: a change replaces the token. A new settable attribute without ForceNew would need
  // one.
  r->CreateContext = serviceAccountTokenCreate;
  r->ReadContext = serviceAccountTokenRead;
  r->DeleteContext = serviceAccountTokenDelete;
  // The id description is null, unlike that of the account resource, as a token's id is a single
  // number without an organisation.
  return common::NewLegacySDKResource(common::CategoryOrvaneOSS, "orvane_service_account_token", nullptr, r);
}

// Starts from the account schema and gives org_id and name separately, since these two are the
// inputs of the lookup.
std::shared_ptr<common::DataSource> datasourceServiceAccount() {
  return clonedDataSource(
      common::CategoryOrvaneOSS, "orvane_service_account", "Reads an Orvane service account by name.",
      serviceAccountSchema(),
      {{"org_id", orgIDAttribute()},
       {"name",
        Attr({.Type = schema::TypeString, .Required = true, .Description = "The name of the Service Account."})}},
      datasourceServiceAccountRead);
}

}  // namespace orvane
