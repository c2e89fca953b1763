// Access-control areas through a root client built as the provider builds it.
#include <gtest/gtest.h>

#include "area_case.h"
#include "client/access_control/access_control_client.h"
#include "client/access_control_provisioning/access_control_provisioning_client.h"
#include "client/admin_ldap/admin_ldap_client.h"
#include "client/api_keys/api_keys_client.h"
#include "client/formats.h"
#include "client/ldap_debug/ldap_debug_client.h"
#include "client/saml/saml_client.h"
#include "client/service_accounts/service_accounts_client.h"
#include "client/signing_keys/signing_keys_client.h"
#include "client/sso_settings/sso_settings_client.h"

namespace {

using area_test::Is;
using area_test::Only;
using area_test::Text;
using Q = area_test::Query;
using fakes::Reply;

// Drives the access-control side of the HTTP client against a fake server and checks both what is
// sent and what comes back. Each test loads a set of prepared answers by name. All but the
// signing-key test then pass area_test::Run a table whose rows give the call, the expected method,
// path, query, body and text, and optionally an error status, an error check and a reply. The
// signing-key test works on the decoded model instead. The fixture adds nothing to ProviderArea,
// which supplies server, api and Load; it gives the tests their suite name.
struct AccessArea : area_test::ProviderArea {};

// A status can be a typed error for one operation and undocumented for another. CreateToken turns
// 409 into CreateTokenConflict, while a 404 from the search or from DeleteServiceAccount yields
// the generic text ending in "(status 404): {}". Those rows pass a null check because there is no
// type to test for. The generic text shows {} even when the reply held {"message":"x"}, so it
// cannot be used to see what the server said.
TEST_F(AccessArea, ServiceAccounts) {
  using namespace client::service_accounts;
  // Rows without a reply of their own depend on the answers loaded here, so this has to run before
  // the table. The first search row, for instance, expects the account with id 3 named sa, which
  // nothing else in this test supplies.
  Load("service_accounts");
  // Only the name is set, so this form has to go out as {"name":"x"}. An isDisabled that was never
  // set must stay out of the body, since sending false would ask the server to enable the account.
  auto form = std::make_shared<models::UpdateServiceAccountForm>();
  form->Name = "x";
  // The copy is taken after the name is set, so both forms carry "x". It is a separate object, so
  // setting a field on it leaves the name-only form as it was.
  auto enable = std::make_shared<models::UpdateServiceAccountForm>(*form);
  // A false that was set on purpose has to be sent: the expected body is
  // {"isDisabled":false,"name":"x"}. A serializer that dropped false as if it were unset would
  // make enabling an account impossible.
  enable->IsDisabled = false;
  // The expected body is {"name":"new"}, so fields left unset in this command are dropped, not
  // written as null. The role-assignment command in the next test behaves differently and writes
  // its unset lists as null.
  auto create = std::make_shared<models::CreateServiceAccountForm>();
  create->Name = "new";
  // The lambda of the 409 row captures this pointer by value, so the command lives as long as the
  // table does. The row checks the body sent, {"name":"t"}, as well as the conflict that comes
  // back.
  auto token = std::make_shared<models::AddServiceAccountTokenCommand>();
  token->Name = "t";
  // Result texts name the operation's own path, without the /api prefix that the request path has.
  // The constant stops before the status because the two forms differ there: a documented answer
  // continues with "[401]" and the response name, an undocumented one with a space and the
  // operation name.
  const std::string search = "[GET /serviceaccounts/search]";
  // Rows that end in success or in a decoding failure give 0 as the error status. The malformed
  // body is such a case: the answer was a 200, yet the check demands that the error is not coded
  // as 200, so a parse failure is not mistaken for an API error. An empty body does not fail to
  // parse: it gives an empty model on 200 and a typed error with a null message on 500. Argument
  // order matters in DeleteToken(5, 12), which must reach /12/tokens/5.
  area_test::Run(server, *api, {
      {"search with Disabled and Perpage",
       [](auto& a) { return Text(a.ServiceAccounts->SearchOrgServiceAccountsWithPaging(
                         NewSearchOrgServiceAccountsWithPagingParams().WithDisabled(true).WithPerpage(50).WithQuery(""))); },
       "GET", "/api/serviceaccounts/search", Q{{"Disabled", "true"}, {"perpage", "50"}}, std::nullopt,
       search + R"([200] searchOrgServiceAccountsWithPagingOk {"page":1,"perPage":50,"serviceAccounts":[{"id":3,"name":"sa","role":"Viewer"}],"totalCount":1})"},
      {"search, 401", [](auto& a) { return Text(a.ServiceAccounts->SearchOrgServiceAccountsWithPaging()); },
       "GET", "/api/serviceaccounts/search", {}, std::nullopt,
       search + R"([401] searchOrgServiceAccountsWithPagingUnauthorized {"message":"invalid API key"})", 401,
       Is<SearchOrgServiceAccountsWithPagingUnauthorized>, Reply::JSON(401, R"({"message":"invalid API key"})")},
      {"search, 404 is undocumented", [](auto& a) { return Text(a.ServiceAccounts->SearchOrgServiceAccountsWithPaging()); },
       "GET", "/api/serviceaccounts/search", {}, std::nullopt,
       search + " searchOrgServiceAccountsWithPaging (status 404): {}", 404, nullptr, Reply::JSON(404, R"({"message":"x"})")},
      {"search, 500 with an empty body", [](auto& a) { return Text(a.ServiceAccounts->SearchOrgServiceAccountsWithPaging()); },
       "GET", "/api/serviceaccounts/search", {}, std::nullopt,
       search + R"([500] searchOrgServiceAccountsWithPagingInternalServerError {"message":null})", 500,
       Is<SearchOrgServiceAccountsWithPagingInternalServerError>, Reply::JSON(500, "")},
      {"search, empty body", [](auto& a) { return Text(a.ServiceAccounts->SearchOrgServiceAccountsWithPaging()); },
       "GET", "/api/serviceaccounts/search", {}, std::nullopt,
       search + R"([200] searchOrgServiceAccountsWithPagingOk {"serviceAccounts":null})", 0, nullptr, Reply::JSON(200, "")},
      {"search, malformed body", [](auto& a) { return Text(a.ServiceAccounts->SearchOrgServiceAccountsWithPaging()); },
       "GET", "/api/serviceaccounts/search", {}, std::nullopt,
       "[json.exception.parse_error.101] parse error at line 1, column 3: "
       "syntax error while parsing object key - invalid literal; last read: '{no'; expected string literal", 0,
       [](const core::Error& e) { return !client::IsCode(e, 200); }, Reply::JSON(200, "{nope")},
      {"create answers 201",
       [create](auto& a) { return Text(a.ServiceAccounts->CreateServiceAccount(NewCreateServiceAccountParams().WithBody(create))); },
       "POST", "/api/serviceaccounts", {}, std::string(R"({"name":"new"})"),
       R"([POST /serviceaccounts][201] createServiceAccountCreated {"id":4,"name":"new"})"},
      {"update with a name only leaves isDisabled out",
       [form](auto& a) { return Text(a.ServiceAccounts->UpdateServiceAccount(
                             NewUpdateServiceAccountParams().WithServiceAccountID(3).WithBody(form))); },
       "PATCH", "/api/serviceaccounts/3", {}, std::string(R"({"name":"x"})"),
       R"([PATCH /serviceaccounts/{serviceAccountId}][200] updateServiceAccountOk {"id":3,"message":"Service account updated","name":"x"})"},
      {"update that enables sends isDisabled false",
       [enable](auto& a) { return Text(a.ServiceAccounts->UpdateServiceAccount(
                               NewUpdateServiceAccountParams().WithServiceAccountID(3).WithBody(enable))); },
       "PATCH", "/api/serviceaccounts/3", {}, std::string(R"({"isDisabled":false,"name":"x"})"),
       R"([PATCH /serviceaccounts/{serviceAccountId}][200] updateServiceAccountOk {"id":3,"message":"Service account updated","name":"x"})"},
      {"token list keeps a null entry", [](auto& a) { return Text(a.ServiceAccounts->ListTokens(12)); },
       "GET", "/api/serviceaccounts/12/tokens", {}, std::nullopt,
       R"([GET /serviceaccounts/{serviceAccountId}/tokens][200] listTokensOk [{"created":"0001-01-01T00:00:00.000Z","expiration":"0001-01-01T00:00:00.000Z","id":5,"lastUsedAt":"0001-01-01T00:00:00.000Z","name":"t"},null])"},
      {"delete token: token id first", [](auto& a) { return Text(a.ServiceAccounts->DeleteToken(5, 12)); },
       "DELETE", "/api/serviceaccounts/12/tokens/5", {}, std::nullopt,
       R"([DELETE /serviceaccounts/{serviceAccountId}/tokens/{tokenId}][200] deleteTokenOk {"message":"Service account token deleted"})"},
      {"create token, 409",
       [token](auto& a) { return Text(a.ServiceAccounts->CreateToken(NewCreateTokenParams().WithServiceAccountID(12).WithBody(token))); },
       "POST", "/api/serviceaccounts/12/tokens", {}, std::string(R"({"name":"t"})"),
       R"([POST /serviceaccounts/{serviceAccountId}/tokens][409] createTokenConflict {"message":"exists"})", 409,
       Is<CreateTokenConflict>, Reply::JSON(409, R"({"message":"exists"})")},
      {"delete account, 404 is undocumented", [](auto& a) { return Text(a.ServiceAccounts->DeleteServiceAccount(42)); },
       "DELETE", "/api/serviceaccounts/42", {}, std::nullopt,
       "[DELETE /serviceaccounts/{serviceAccountId}] deleteServiceAccount (status 404): {}", 404, nullptr, Reply::JSON(404, "")},
      {"delete account: no documented default, so the defaults keep the id",
       [](auto& a) { return Text(a.ServiceAccounts->DeleteServiceAccountWithParams(
                         NewDeleteServiceAccountParams().WithServiceAccountID(42).WithDefaults())); },
       "DELETE", "/api/serviceaccounts/42", {}, std::nullopt,
       R"([DELETE /serviceaccounts/{serviceAccountId}][200] deleteServiceAccountOk {"message":"Service account deleted"})", 0, nullptr,
       Reply::JSON(200, R"({"message":"Service account deleted"})")},
  });
}

// Success is tied to the documented status, not to the 2xx range. CreateRole succeeds on 201 but
// reports an API error on 200, and SetRoleAssignments does the same on 204, though neither status
// signals failure in HTTP.
TEST_F(AccessArea, AccessControl) {
  using namespace client::access_control;
  // The rows for resource permissions, role assignments and users' roles take their success
  // answers from this set. The remaining rows mostly bring their own reply to reach a status or a
  // body shape that the loaded answers do not give.
  Load("access_control");
  // Nothing is filled in here, so the three lists are absent and are written as null:
  // {"service_accounts":null,"teams":null,"users":null}. The keys themselves stay in the body.
  auto absent = std::make_shared<models::SetRoleAssignmentsCommand>();
  // The counterpart of the command above, with lists that are present but hold nothing. The two
  // must stay distinguishable on the wire, null against [].
  auto empty = std::make_shared<models::SetRoleAssignmentsCommand>();
  // emplace() with no arguments makes the optional list present and empty. Without it the field
  // would stay absent and be sent as null, and the row expecting "service_accounts":[] would fail.
  empty->ServiceAccounts.emplace();
  empty->Teams.emplace();
  empty->Users.emplace();
  // Left empty on purpose and shared by the users' and teams' searches, which both expect
  // {"teamIds":null,"userIds":null}. Since two rows send the same object, a call that changed it
  // would upset the other row.
  auto query = std::make_shared<models::RolesSearchQuery>();
  // Empty answers differ by result type. CreateRole with an empty 201 body gives a role whose
  // dates read 0001-01-01, while ListTeamsRoles with an empty 200 body gives null. In the users'
  // roles, the second entry of user 7 prints as a blank role, but the list of user 8 stays null.
  // On the sending side, a null role means no body at all, WithGlobal(false) still puts
  // global=false in the query, and a team id that was never set goes into the path as 0.
  area_test::Run(server, *api, {
      {"resource permissions: id first, then the resource",
       [](auto& a) { return Text(a.AccessControl->GetResourcePermissions("abc", "dashboards")); },
       "GET", "/api/access-control/dashboards/abc", {}, std::nullopt,
       R"([GET /access-control/{resource}/{resourceID}][200] getResourcePermissionsOk [{"actions":["dashboards:read"],"id":1,"isManaged":true,"permission":"View","teamId":2}])"},
      {"resource permissions, 400 is undocumented",
       [](auto& a) { return Text(a.AccessControl->GetResourcePermissions("abc", "dashboards")); },
       "GET", "/api/access-control/dashboards/abc", {}, std::nullopt,
       "[GET /access-control/{resource}/{resourceID}] getResourcePermissions (status 400): {}", 400, nullptr,
       Reply::JSON(400, "{}")},
      {"set assignments with absent lists", [absent](auto& a) { return Text(a.AccessControl->SetRoleAssignments("r1", absent)); },
       "PUT", "/api/access-control/roles/r1/assignments", {},
       std::string(R"({"service_accounts":null,"teams":null,"users":null})"),
       R"([PUT /access-control/roles/{roleUID}/assignments][200] setRoleAssignmentsOk {"role_uid":"r1","service_accounts":null,"teams":null,"users":[7]})"},
      {"set assignments with empty lists", [empty](auto& a) { return Text(a.AccessControl->SetRoleAssignments("r1", empty)); },
       "PUT", "/api/access-control/roles/r1/assignments", {}, std::string(R"({"service_accounts":[],"teams":[],"users":[]})"),
       R"([PUT /access-control/roles/{roleUID}/assignments][200] setRoleAssignmentsOk {"role_uid":"r1","service_accounts":null,"teams":null,"users":[7]})"},
      {"set assignments, 204 is undocumented", [empty](auto& a) { return Text(a.AccessControl->SetRoleAssignments("r1", empty)); },
       "PUT", "/api/access-control/roles/r1/assignments", {}, std::string(R"({"service_accounts":[],"teams":[],"users":[]})"),
       "[PUT /access-control/roles/{roleUID}/assignments] setRoleAssignments (status 204): {}", 204, nullptr,
       Reply::JSON(204, "")},
      {"create role answered 200 is an API error", [](auto& a) { return Text(a.AccessControl->CreateRole(nullptr)); },
       "POST", "/api/access-control/roles", {}, std::nullopt,
       "[POST /access-control/roles] createRole (status 200): {}", 200, nullptr, Reply::JSON(200, R"({"uid":"r"})")},
      {"create role answered 201 with an empty body", [](auto& a) { return Text(a.AccessControl->CreateRole(nullptr)); },
       "POST", "/api/access-control/roles", {}, std::nullopt,
       R"([POST /access-control/roles][201] createRoleCreated {"created":"0001-01-01T00:00:00.000Z","permissions":null,"updated":"0001-01-01T00:00:00.000Z"})",
       0, nullptr, Reply::JSON(201, "")},
      {"users' roles: null list, null element",
       [query](auto& a) { return Text(a.AccessControl->ListUsersRoles(query)); },
       "POST", "/api/access-control/users/roles/search", {}, std::string(R"({"teamIds":null,"userIds":null})"),
       R"([POST /access-control/users/roles/search][200] listUsersRolesOk {"7":[{"created":"0001-01-01T00:00:00.000Z","name":"custom","permissions":null,"uid":"r1","updated":"0001-01-01T00:00:00.000Z"},{"created":"0001-01-01T00:00:00.000Z","permissions":null,"updated":"0001-01-01T00:00:00.000Z"}],"8":null})"},
      {"teams' roles with an empty body is absent", [query](auto& a) { return Text(a.AccessControl->ListTeamsRoles(query)); },
       "POST", "/api/access-control/teams/roles/search", {}, std::string(R"({"teamIds":null,"userIds":null})"),
       "[POST /access-control/teams/roles/search][200] listTeamsRolesOk null", 0, nullptr, Reply::JSON(200, "")},
      {"status is a bare number", [](auto& a) { return Text(a.AccessControl->GetAccessControlStatus()); },
       "GET", "/api/access-control/status", {}, std::nullopt, "[GET /access-control/status][200] getAccessControlStatusOk 1",
       0, nullptr, Reply::JSON(200, "1")},
      {"delete role with global false",
       [](auto& a) { return Text(a.AccessControl->DeleteRole(NewDeleteRoleParams().WithRoleUID("r1").WithGlobal(false))); },
       "DELETE", "/api/access-control/roles/r1", Q{{"global", "false"}}, std::nullopt,
       R"([DELETE /access-control/roles/{roleUID}][403] deleteRoleForbidden {"message":"no"})", 403, Is<DeleteRoleForbidden>,
       Reply::JSON(403, R"({"message":"no"})")},
      {"team permission with team 0 and an empty permission",
       [](auto& a) { return Text(a.AccessControl->SetResourcePermissionsForTeam(NewSetResourcePermissionsForTeamParams()
                                     .WithResource("dashboards").WithResourceID("abc")
                                     .WithBody(std::make_shared<models::SetPermissionCommand>()))); },
       "POST", "/api/access-control/dashboards/abc/teams/0", {}, std::string("{}"),
       R"([POST /access-control/{resource}/{resourceID}/teams/{teamID}][200] setResourcePermissionsForTeamOk {"message":"Permission updated"})"},
  });
}

// Settings are free-form, so their values must come through with their JSON types intact: in the
// first row allowSignUp stays a boolean and teamIds stays an array of numbers. Update and remove
// succeed with 204, and their text ends in {} because there is no content to print.
TEST_F(AccessArea, SSOSettings) {
  using namespace client::sso_settings;
  // The get, update and remove rows that expect success bring no reply, so they need these answers
  // in place first.
  Load("sso_settings");
  // One body serves both update rows. Each expects the same bytes,
  // {"provider":"github","settings":{}}, whether the answer is the 204 or the undocumented 404.
  auto body = std::make_shared<models::UpdateProviderSettingsParamsBody>();
  body->Provider = "github";
  // object() creates an empty JSON object, which is what makes the body say "settings":{}. A
  // default-constructed JSON value would be null instead.
  body->Settings = models::JSON::object();
  // The key is passed apart from the body and goes into the path, so "github" appears twice in an
  // update: once as the last path segment and once as the provider field. The list row shows that
  // an empty 200 body counts as an absent list, printed as null and not as [].
  area_test::Run(server, *api, {
      {"get keeps the free-form settings", [](auto& a) { return Text(a.SsoSettings->GetProviderSettings("github")); },
       "GET", "/api/v1/sso-settings/github", {}, std::nullopt,
       R"([GET /v1/sso-settings/{key}][200] getProviderSettingsOk {"id":"s1","provider":"github","settings":{"allowSignUp":true,"clientId":"abc","teamIds":[1,2]}})"},
      {"update writes an empty settings object", [body](auto& a) { return Text(a.SsoSettings->UpdateProviderSettings("github", body)); },
       "PUT", "/api/v1/sso-settings/github", {}, std::string(R"({"provider":"github","settings":{}})"),
       "[PUT /v1/sso-settings/{key}][204] updateProviderSettingsNoContent {}"},
      {"update, 404 is undocumented", [body](auto& a) { return Text(a.SsoSettings->UpdateProviderSettings("github", body)); },
       "PUT", "/api/v1/sso-settings/github", {}, std::string(R"({"provider":"github","settings":{}})"),
       "[PUT /v1/sso-settings/{key}] updateProviderSettings (status 404): {}", 404, nullptr, Reply::JSON(404, "")},
      {"remove", [](auto& a) { return Text(a.SsoSettings->RemoveProviderSettings("github")); },
       "DELETE", "/api/v1/sso-settings/github", {}, std::nullopt, "[DELETE /v1/sso-settings/{key}][204] removeProviderSettingsNoContent {}"},
      {"list with an empty body is absent", [](auto& a) { return Text(a.SsoSettings->ListAllProvidersSettings()); },
       "GET", "/api/v1/sso-settings", {}, std::nullopt, "[GET /v1/sso-settings][200] listAllProvidersSettingsOk null", 0, nullptr,
       Reply::JSON(200, "")},
  });
}

// The metadata call can succeed and is rendered with Text. The logout, SLO and ACS rows use Only,
// and each of them expects an error, because even the normal redirect is reported that way: a 302
// from the SLO endpoint arrives as GetSLOFound.
TEST_F(AccessArea, SAML) {
  using namespace client::saml;
  // The SLO row brings no reply, so its 302 comes from this set, as does the metadata of the first
  // row.
  Load("saml");
  // The SLO row passes an HTTP client that does not follow redirects; one that did would go on to
  // the target and the 302 would not be seen. PostSLO sends its two texts as query parameters and
  // no body. An empty relay state is left out of the query altogether, so the ACS row expects no
  // parameters.
  area_test::Run(server, *api, {
      {"metadata as bytes", [](auto& a) { return Text(a.Saml->GetMetadata()); },
       "GET", "/api/saml/metadata", {}, std::nullopt, R"([GET /saml/metadata][200] getMetadataOk "PG1kLz4=")"},
      {"metadata, empty JSON body is absent", [](auto& a) { return Text(a.Saml->GetMetadata()); },
       "GET", "/api/saml/metadata", {}, std::nullopt, "[GET /saml/metadata][200] getMetadataOk null", 0, nullptr,
       Reply::JSON(200, "")},
      {"metadata, 404", [](auto& a) { return Text(a.Saml->GetMetadata()); },
       "GET", "/api/saml/metadata", {}, std::nullopt, "[GET /saml/metadata] getMetadata (status 404): {}", 404, nullptr,
       Reply::JSON(404, "")},
      {"slo answers 302 as its error",
       [](auto& a) { return Only(a.Saml->GetSLOWithParams(NewGetSLOParams().WithHTTPClient(area_test::NoRedirects()))); },
       "GET", "/api/saml/slo", {}, std::nullopt, "[GET /saml/slo][302] getSLOFound", 302, Is<GetSLOFound>},
      {"logout answered 200 is an API error", [](auto& a) { return Only(a.Saml->GetSAMLLogout()); },
       "GET", "/api/logout/saml", {}, std::nullopt, "[GET /logout/saml] getSAMLLogout (status 200): {}", 200, nullptr,
       Reply::JSON(200, "{}")},
      {"post SLO writes both texts", [](auto& a) { return Only(a.Saml->PostSLO(NewPostSLOParams().WithSAMLRequest("q").WithSAMLResponse("r"))); },
       "POST", "/api/saml/slo", Q{{"SAMLRequest", "q"}, {"SAMLResponse", "r"}}, std::nullopt,
       R"([POST /saml/slo][403] postSLOForbidden {"message":"no"})", 403, Is<PostSLOForbidden>, Reply::JSON(403, R"({"message":"no"})")},
      {"ACS without relay state, 400 is undocumented", [](auto& a) { return Only(a.Saml->PostACS(NewPostACSParams().WithRelayState(""))); },
       "POST", "/api/saml/acs", {}, std::nullopt, "[POST /saml/acs] postACS (status 400): {}", 400, nullptr, Reply::JSON(400, "")},
  });
  // Emptying the record first means that back() below can only be a request made after this point,
  // not one left over from the table.
  server.ClearRequests();
  ASSERT_FALSE(api->Saml->GetMetadata().error().message().empty());
  // Both accepted types travel in a single header value joined by a semicolon, and the comparison
  // is exact, so a change in their order or separator fails here.
  EXPECT_EQ(server.Requests().back().Header("Accept"), "application/xml;application/samlmetadata+xml");
}

// Two clients are exercised: AdminLDAP for the user, sync and status calls, and LDAPDebug for the
// sync status. Dates get the closest look, because a missing, an empty and an unreadable date each
// lead to a different result.
TEST_F(AccessArea, LDAP) {
  // This one set also has to answer /admin/ldap-sync-status, since the first sync-status row goes
  // through LDAPDebug without a reply of its own.
  Load("admin_ldap");
  // A missing nextSync reads as 0001-01-01, an empty text as 1970-01-01, and "soon" fails the call
  // with an error naming ActiveSyncStatusDTO.nextSync. The nested date follows the same rule:
  // "2024-13-01T00:00:00Z" has the right shape but month 13, and since nextSync is valid in that
  // reply, the error names SyncResult.Started. The user name "a/b c" must become a%2Fb%20c, as a
  // bare slash would split it into two path segments.
  area_test::Run(server, *api, {
      {"user name escaped as one segment", [](auto& a) { return Text(a.AdminLDAP->GetUserFromLDAP("a/b c")); },
       "GET", "/api/admin/ldap/a%2Fb%20c", {}, std::nullopt, R"([GET /admin/ldap/{user_name}][200] getUserFromLdapOk {"message":"found"})"},
      {"sync user 0", [](auto& a) { return Text(a.AdminLDAP->PostSyncUserWithLDAP(-1)); },
       "POST", "/api/admin/ldap/sync/-1", {}, std::nullopt,
       R"([POST /admin/ldap/sync/{user_id}][403] postSyncUserWithLdapForbidden {"message":"no"})", 403,
       Is<client::admin_ldap::PostSyncUserWithLDAPForbidden>, Reply::JSON(403, R"({"message":"no"})")},
      {"status, 404 is undocumented", [](auto& a) { return Text(a.AdminLDAP->GetLDAPStatus()); },
       "GET", "/api/admin/ldap/status", {}, std::nullopt, "[GET /admin/ldap/status] getLDAPStatus (status 404): {}", 404, nullptr,
       Reply::JSON(404, "")},
      {"sync status", [](auto& a) { return Text(a.LDAPDebug->GetSyncStatus()); },
       "GET", "/api/admin/ldap-sync-status", {}, std::nullopt,
       R"([GET /admin/ldap-sync-status][200] getSyncStatusOk {"enabled":true,"nextSync":"2024-05-01T10:00:00.000Z","prevSync":{"Elapsed":1500,"FailedUsers":[{"Error":"e","Login":"u"},null],"MissingUserIds":null,"Started":"2024-05-01T09:00:00.000Z","UpdatedUserIds":null},"schedule":"@every 1h"})"},
      {"sync status, empty body", [](auto& a) { return Text(a.LDAPDebug->GetSyncStatus()); },
       "GET", "/api/admin/ldap-sync-status", {}, std::nullopt,
       R"([GET /admin/ldap-sync-status][200] getSyncStatusOk {"nextSync":"0001-01-01T00:00:00.000Z"})", 0, nullptr, Reply::JSON(200, "")},
      {"sync status with a bad date", [](auto& a) { return Text(a.LDAPDebug->GetSyncStatus()); },
       "GET", "/api/admin/ldap-sync-status", {}, std::nullopt,
       R"(ActiveSyncStatusDTO.nextSync: parsing time "soon": not an RFC 3339 date-time)", 0,
       [](const core::Error& e) { return !client::IsCode(e, 200); }, Reply::JSON(200, R"({"nextSync":"soon"})")},
      {"sync status with empty dates reads them as the epoch", [](auto& a) { return Text(a.LDAPDebug->GetSyncStatus()); },
       "GET", "/api/admin/ldap-sync-status", {}, std::nullopt,
       R"([GET /admin/ldap-sync-status][200] getSyncStatusOk {"nextSync":"1970-01-01T00:00:00.000Z","prevSync":{"FailedUsers":null,"MissingUserIds":null,"Started":"1970-01-01T00:00:00.000Z","UpdatedUserIds":null}})",
       0, nullptr, Reply::JSON(200, R"({"nextSync":"","prevSync":{"Started":""}})")},
      {"sync status with a bad start of the last sync", [](auto& a) { return Text(a.LDAPDebug->GetSyncStatus()); },
       "GET", "/api/admin/ldap-sync-status", {}, std::nullopt,
       R"(SyncResult.Started: parsing time "2024-13-01T00:00:00Z": not an RFC 3339 date-time)", 0,
       [](const core::Error& e) { return !client::IsCode(e, 200); },
       Reply::JSON(200, R"({"nextSync":"2024-05-01T10:00:00Z","prevSync":{"Started":"2024-13-01T00:00:00Z"}})")},
  });
}

// Shows how WithDefaults depends on call order. The row sets includeExpired to true and then
// applies the defaults, so the query carries includeExpired=false. Values meant to survive have to
// be set after WithDefaults, unless the parameter has no documented default, as with the service
// account id above.
TEST_F(AccessArea, APIKeysAndProvisioningReload) {
  using namespace client::api_keys;
  // Every row below brings its own reply, so no expected payload in this test depends on what is
  // loaded here.
  Load("service_accounts");
  // An empty body for the key list prints as [], unlike the lists above that turn into null. A 404
  // on DeleteAPIkey is documented, so an empty body still gives the typed error, with a null
  // message. The reload is accepted with 202, and a 200 for the same call is an API error.
  area_test::Run(server, *api, {
      {"keys with defaults", [](auto& a) { return Text(a.APIKeys->GetAPIkeys(NewGetAPIkeysParams().WithIncludeExpired(true).WithDefaults())); },
       "GET", "/api/auth/keys", Q{{"includeExpired", "false"}}, std::nullopt, "[GET /auth/keys][200] getAPIkeysOk []", 0, nullptr,
       Reply::JSON(200, "")},
      {"add, 409", [](auto& a) { return Text(a.APIKeys->AddAPIkey(std::make_shared<models::AddAPIKeyCommand>())); },
       "POST", "/api/auth/keys", {}, std::string("{}"), R"([POST /auth/keys][409] addAPIkeyConflict {"message":"taken"})", 409,
       Is<AddAPIkeyConflict>, Reply::JSON(409, R"({"message":"taken"})")},
      {"delete 42, 404", [](auto& a) { return Text(a.APIKeys->DeleteAPIkey(42)); },
       "DELETE", "/api/auth/keys/42", {}, std::nullopt, R"([DELETE /auth/keys/{id}][404] deleteAPIkeyNotFound {"message":null})", 404,
       Is<DeleteAPIkeyNotFound>, Reply::JSON(404, "")},
      {"reload accepted", [](auto& a) { return Text(a.AccessControlProvisioning->AdminProvisioningReloadAccessControl()); },
       "POST", "/api/admin/provisioning/access-control/reload", {}, std::nullopt,
       R"([POST /admin/provisioning/access-control/reload][202] adminProvisioningReloadAccessControlAccepted {"message":"reloaded"})",
       0, nullptr, Reply::JSON(202, R"({"message":"reloaded"})")},
      {"reload answered 200 is an API error", [](auto& a) { return Text(a.AccessControlProvisioning->AdminProvisioningReloadAccessControl()); },
       "POST", "/api/admin/provisioning/access-control/reload", {}, std::nullopt,
       "[POST /admin/provisioning/access-control/reload] adminProvisioningReloadAccessControl (status 200): {}", 200, nullptr,
       Reply::JSON(200, "{}")},
  });
}

// Follows one key set through decoding, writing, reading again and validation, then through two
// kinds of bad date. Certificates hold many byte fields and nested lists, which is where a round
// trip is most likely to lose something.
TEST_F(AccessArea, SigningKeys) {
  Load("signing_keys");
  auto res = api->SigningKeys->RetrieveJWKS();
  // The result is dereferenced below, so the test has to stop here if the call failed; the message
  // then tells why.
  ASSERT_TRUE(res) << res.error().message();
  // The text ends just after the first certificate and its comma. Its null entries matter: lists
  // and byte fields that are not set are still written, so dropping them would break the match.
  const std::string want =
      R"([GET /signing-keys/keys][200] retrieveJWKSOk {"keys":[{"Algorithm":"ES256","CertificateThumbprintSHA1":null,"CertificateThumbprintSHA256":null,"Certificates":[)"
      R"({"AuthorityKeyId":null,"CRLDistributionPoints":null,"DNSNames":null,"EmailAddresses":null,"ExcludedDNSDomains":null,"ExcludedEmailAddresses":null,"ExcludedIPRanges":null,"ExcludedURIDomains":null,"ExtKeyUsage":null,"Extensions":null,"ExtraExtensions":null,"IPAddresses":null,"IssuingCertificateURL":null,"NotBefore":"0001-01-01T00:00:00.000Z","OCSPServer":null,"PermittedDNSDomains":null,"PermittedEmailAddresses":null,"PermittedIPRanges":null,"PermittedURIDomains":null,"Policies":null,"PolicyIdentifiers":null,"Raw":"AAEC","RawIssuer":null,"RawSubject":null,"RawSubjectPublicKeyInfo":null,"RawTBSCertificate":null,"SerialNumber":"12","Signature":null,"SubjectKeyId":null,"URIs":null,"UnhandledCriticalExtensions":null,"UnknownExtKeyUsage":null},)";
  // Only the leading want.size() characters are compared, so the second certificate is left out
  // here and checked field by field after the round trip.
  EXPECT_EQ((*res)->Error().substr(0, want.size()), want);
  // Written back and read again, the key set is the same.
  auto text = (*res)->Payload->MarshalBinary();
  // Stops before *text is read, as there would be no bytes to decode.
  ASSERT_TRUE(text);
  models::RetrieveJWKSOKBody again;
  ASSERT_TRUE(again.UnmarshalBinary(*text));
  // Comparing the two texts covers every field that is written, but a field lost in the first
  // decoding would be missing from both. The checks on single fields below guard against that.
  EXPECT_EQ(*again.MarshalBinary(), *text);
  // This is a reference into again, not a copy, so it has to be read before NotBefore of the same
  // certificate is overwritten further down if the original value is wanted.
  const auto& second = *again.Keys->at(0)->Certificates->at(1);
  // The byte 0xff cannot occur in valid UTF-8, so this shows that the field is carried as raw
  // bytes and not as text.
  EXPECT_EQ(second.SubjectKeyID->data, "\xff");
  // The length 4 is needed because the last byte is zero. Built from the literal alone, the string
  // would stop there and hold three bytes.
  EXPECT_EQ(second.PermittedIPRanges->at(0)->Mask.data, std::string("\xff\xff\xff\x00", 4));
  EXPECT_EQ(second.Issuer->Names->at(0)->Type, (std::vector<int64_t>{2, 5, 4, 3}));
  // A false result means no error was found. Checking this before the date is changed makes sure
  // that the later failure comes from that change.
  EXPECT_FALSE(again.Validate(*client::Formats::Default()));
  // A start of validity that is no date-time text fails the second certificate by its path.
  again.Keys->at(0)->Certificates->at(1)->NotBefore =
      models::DateTime(models::DateTime::TimePoint(std::chrono::sys_days(std::chrono::year(10000) / 1 / 1).time_since_epoch()));
  // Year 10000 is a legal time point but has no RFC 3339 form, which allows four year digits. The
  // value is set on the model directly, so validation has to catch it without any decoding.
  auto failed = again.Validate(*client::Formats::Default());
  ASSERT_TRUE(failed);
  // The path counts from zero, so the first key and second certificate read
  // keys.0.Certificates.1.NotBefore. Searching for it as a part leaves the rest of the message
  // free to change.
  EXPECT_NE(failed->Error().find("keys.0.Certificates.1.NotBefore"), std::string::npos) << failed->Error();
  // A bad start of validity in the answer fails the call.
  server.Handle([](const fakes::RecordedRequest&) {
    // The unreadable date sits in the second certificate, behind an empty one, so decoding has to
    // go through the nested list and pass the failure up to the caller.
    return std::optional<Reply>(Reply::JSON(200, R"({"keys":[{"Certificates":[{},{"NotBefore":"yesterday"}]}]})"));
  });
  // Only failure is required here; the wording of the error is not compared.
  EXPECT_FALSE(api->SigningKeys->RetrieveJWKS());
}

}  // namespace
