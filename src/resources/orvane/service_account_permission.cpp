/*
 * Defines two ways to manage permissions on a service account: one resource for the whole set and
 * one for a single item. Both hand the work to shared permission helpers and supply only what is
 * particular to service accounts, namely how to find the account and how its id is written.
 */
#include <fmt/format.h>

#include "client/service_accounts/service_accounts_client.h"
#include "models/models.h"
#include "resources/orvane/internal.h"
#include "resources/orvane/permissions.h"

namespace orvane {
namespace {

using schema::Attr;
using schema::ResourceData;

// The existence test of a service account.
core::Status serviceAccountQuery(const core::Context& ctx, client::OrvaneHTTPAPI& api, const std::string& text) {
  // Only success or failure counts here; the account that comes back is not looked at. Text that
  // is not a number fails before any request.
  auto id = ParseID(text);
  if (!id) return std::unexpected(id.error());
  auto r = api.ServiceAccounts->RetrieveServiceAccount(*id, Ctx(ctx));
  if (!r) return core::Fail(r.error());
  return {};
}

// Finds the account the permissions belong to, confirms that the server has it and returns its
// bare number as text.
core::Result<std::string> resourceServiceAccountPermissionGet(const core::Context& ctx, ResourceData& d,
                                                              const std::any& meta) {
  auto oc = OAPIClientFromNewOrgResource(Meta(meta), d);
  std::string text = SplitServiceAccountID(d.GetString("service_account_id")).second;
  // On a create the id is still empty, so organisation and account come from the configuration.
  // Afterwards the id replaces both, which also covers an import, where service_account_id may not
  // be filled yet. Parsing waits until this choice is made, so an empty attribute does no harm.
  if (!d.Id().empty()) {
    oc = OAPIClientFromExistingOrgResource(Meta(meta), d.Id());
    text = oc.rest;
  }
  auto id = ParseID(text);
  if (!id) return std::unexpected(id.error());
  auto r = oc.api->ServiceAccounts->RetrieveServiceAccount(*id, Ctx(ctx));
  if (!r) return std::unexpected(r.error());
  // Without a payload the number that was asked for is used, so the result is never empty.
  const std::string out = std::to_string((*r)->Payload ? (*r)->Payload->ID : *id);
  (void)d.Set("service_account_id", out);
  return out;
}

}  // namespace

std::shared_ptr<common::Resource> resourceServiceAccountPermission() {
  auto helper = std::make_shared<resourcePermissionsHelper>();
  helper->resourceType = "serviceaccounts";
  helper->getResource = resourceServiceAccountPermissionGet;
  auto r = newPermissionsResource(
      helper,
      "Manages the permission items of an Orvane service account. Items omitted from the configuration are removed. "
      "Do not use it together with orvane_service_account_permission_item for the same service account.",
      {
          {"service_account_id",
           Attr({.Type = schema::TypeString,
                 .Required = true,
                 .ForceNew = true,
                 .Description = "The id of the service account.",
                 .DiffSuppressFunc =
                     [](const std::string&, const std::string& o, const std::string& n, const ResourceData&) {
                       // The getter stores the bare number, while the configuration may name the
                       // same account with its organisation. Comparing only the account part makes
                       // 42 equal to account 42 written with organisation 1; otherwise ForceNew
                       // would replace the resource on that difference in spelling.
                       return SplitServiceAccountID(o).second == SplitServiceAccountID(n).second;
                     }})},
      });
  return common::NewLegacySDKResource(
      common::CategoryOrvaneOSS, "orvane_service_account_permission",
      common::NewResourceID({common::OptionalIntIDField("orgID"), common::IntIDField("serviceAccountID")}), r);
}

// The query above is passed in as the check that the parent account exists.
std::shared_ptr<common::Resource> makeResourceServiceAccountPermissionItem() {
  return newPermissionItem(
      {.type = "orvane_service_account_permission_item",
       .parent = "service_account_id",
       .parentDescription = "The ID of the service account.",
       .description = "Manages a single permission item for a service account. Conflicts with the "
                      "\"orvane_service_account_permission\" resource which manages the entire set of permissions for "
                      "a service account.",
       .query = serviceAccountQuery,
       .roles = false,
       .orgScopedParent = true,
       .keepParent = true},
      common::CategoryOrvaneOSS, "serviceaccounts", "serviceAccountID");
}

}  // namespace orvane
