// Current organisation, its quotas and preferences, and the members of an
// organisation, through a root client built as the provider builds it.
#include <gtest/gtest.h>

#include "area_case.h"
#include "client/get_current_org/get_current_org_client.h"
#include "client/org/org_client.h"
#include "client/org_preferences/org_preferences_client.h"
#include "client/orgs/orgs_client.h"

namespace {

using area_test::Is;
using area_test::Text;
using Q = area_test::Query;
using fakes::Reply;

// SetUp runs before each test body, so the answers of the "org" area are in place again for each
// test. The rows below that bring no Reply of their own depend on this load; server and api come
// from ProviderArea.
struct OrgArea : area_test::ProviderArea {
  void SetUp() override { Load("org"); }
};

// Shows how unset, zero and empty values travel. A limit of 0 counts as given and is sent as
// limit=0, while an empty query text is dropped from the same request. A command with nothing set
// still sends the body {}, since the pointer is not null.
TEST_F(OrgArea, Org) {
  using namespace client::org;
  // A row reads: name, call, HTTP method, path, query, body, and the text of the outcome. Three
  // optional values follow: the status the error carries (0 where the call succeeds or the error
  // has no status), a check on the error, and the server's answer. A nullopt body means that none
  // is sent. The path has the /api prefix, but the text shows the route template without it.
  area_test::Run(server, *api, {
      {"current organisation", [](auto& a) { return Text(a.Org->GetCurrentOrg()); },
       "GET", "/api/org", {}, std::nullopt, R"([GET /org][200] getCurrentOrgOk {"address":{"city":"Springfield"},"id":1,"name":"Main"})"},
      {"current organisation, 404 is undocumented", [](auto& a) { return Text(a.Org->GetCurrentOrg()); },
       "GET", "/api/org", {}, std::nullopt, "[GET /org] getCurrentOrg (status 404): {}", 404, nullptr, Reply::JSON(404, "")},
      {"look-up with limit 0 and an empty query",
       [](auto& a) { return Text(a.Org->GetOrgUsersForCurrentOrgLookup(NewGetOrgUsersForCurrentOrgLookupParams().WithLimit(0).WithQuery(""))); },
       "GET", "/api/org/users/lookup", Q{{"limit", "0"}}, std::nullopt,
       R"([GET /org/users/lookup][200] getOrgUsersForCurrentOrgLookupOk [{"login":"u","userId":7}])"},
      {"users, empty body", [](auto& a) { return Text(a.Org->GetOrgUsersForCurrentOrg()); },
       "GET", "/api/org/users", {}, std::nullopt, "[GET /org/users][200] getOrgUsersForCurrentOrgOk null", 0, nullptr, Reply::JSON(200, "")},
      {"change a role", [](auto& a) { return Text(a.Org->UpdateOrgUserForCurrentOrg(7, std::make_shared<models::UpdateOrgUserCommand>())); },
       "PATCH", "/api/org/users/7", {}, std::string("{}"),
       R"([PATCH /org/users/{user_id}][400] updateOrgUserForCurrentOrgBadRequest {"message":"bad role"})", 400,
       Is<UpdateOrgUserForCurrentOrgBadRequest>, Reply::JSON(400, R"({"message":"bad role"})")},
  });
}

// Separates a documented failure from an unreadable answer. A 404 with an empty body still gives
// the typed error, its message null.
TEST_F(OrgArea, GetCurrentOrg) {
  using namespace client::get_current_org;
  // In the malformed row the status is 200, but an object arrives where the payload must be an
  // array. The result is the decoding error, so the expected status is 0 and IsCode(e, 200) must
  // be false: callers cannot find this failure by status.
  area_test::Run(server, *api, {
      {"quotas", [](auto& a) { return Text(a.GetCurrentOrg->GetCurrentOrgQuota()); },
       "GET", "/api/org/quotas", {}, std::nullopt,
       R"([GET /org/quotas][200] getCurrentOrgQuotaOk [{"limit":10,"org_id":1,"target":"dashboard","used":2}])"},
      {"quotas, 404", [](auto& a) { return Text(a.GetCurrentOrg->GetCurrentOrgQuota()); },
       "GET", "/api/org/quotas", {}, std::nullopt, R"([GET /org/quotas][404] getCurrentOrgQuotaNotFound {"message":null})", 404,
       Is<GetCurrentOrgQuotaNotFound>, Reply::JSON(404, "")},
      {"quotas, malformed body", [](auto& a) { return Text(a.GetCurrentOrg->GetCurrentOrgQuota()); },
       "GET", "/api/org/quotas", {}, std::nullopt,
       "payload: cannot decode an object into an array", 0,
       [](const core::Error& e) { return !client::IsCode(e, 200); },
       Reply::JSON(200, R"({"target":1})")},
  });
}

// Unlike the role command above, which encodes to {}, the preferences command writes its unset
// cookies as null, so an empty update still names that field.
TEST_F(OrgArea, OrgPreferences) {
  using namespace client::org_preferences;
  // A 200 with an empty body is a success here and leaves a record that prints as {}, whereas the
  // user list above prints null in the same situation.
  area_test::Run(server, *api, {
      {"an empty command sends cookies null",
       [](auto& a) { return Text(a.OrgPreferences->UpdateOrgPreferences(std::make_shared<models::UpdatePrefsCmd>())); },
       "PUT", "/api/org/preferences", {}, std::string(R"({"cookies":null})"),
       R"([PUT /org/preferences][200] updateOrgPreferencesOk {"message":"Preferences updated"})"},
      {"read, 500", [](auto& a) { return Text(a.OrgPreferences->GetOrgPreferences()); },
       "GET", "/api/org/preferences", {}, std::nullopt, R"([GET /org/preferences][500] getOrgPreferencesInternalServerError {"message":"x"})",
       500, Is<GetOrgPreferencesInternalServerError>, Reply::JSON(500, R"({"message":"x"})")},
      {"read, empty body", [](auto& a) { return Text(a.OrgPreferences->GetOrgPreferences()); },
       "GET", "/api/org/preferences", {}, std::nullopt, "[GET /org/preferences][200] getOrgPreferencesOk {}", 0, nullptr, Reply::JSON(200, "")},
  });
}

// Pins the argument order of calls that take two ids. RemoveOrgUser(7, 3) must ask for
// /api/orgs/3/users/7, so the first argument is the user although the path names the organisation
// first. Two swapped integers still compile; only the expected path shows the mistake.
// UpdateOrgUser avoids this by naming each id in its setters.
TEST_F(OrgArea, OrgMembers) {
  using namespace client::orgs;
  // A null command sends no body at all. The 409 has no typed error, hence nullptr in place of an
  // Is check, and its text has the form "(status 409): {}" although the answer was empty. An empty
  // search answer still succeeds, with orgUsers null.
  area_test::Run(server, *api, {
      {"remove: user first, then organisation", [](auto& a) { return Text(a.Orgs->RemoveOrgUser(7, 3)); },
       "DELETE", "/api/orgs/3/users/7", {}, std::nullopt,
       R"([DELETE /orgs/{org_id}/users/{user_id}][200] removeOrgUserOk {"message":"User removed from organization"})"},
      {"members", [](auto& a) { return Text(a.Orgs->GetOrgUsers(3)); },
       "GET", "/api/orgs/3/users", {}, std::nullopt,
       R"([GET /orgs/{org_id}/users][200] getOrgUsersOk [{"authLabels":null,"lastSeenAt":"2024-05-01T10:00:00.000Z","login":"u","role":"Viewer","userId":7}])"},
      {"add without a body, 409 is undocumented", [](auto& a) { return Text(a.Orgs->AddOrgUser(5, nullptr)); },
       "POST", "/api/orgs/5/users", {}, std::nullopt, "[POST /orgs/{org_id}/users] addOrgUser (status 409): {}", 409, nullptr,
       Reply::JSON(409, "")},
      {"update, 400", [](auto& a) { return Text(a.Orgs->UpdateOrgUser(NewUpdateOrgUserParams().WithOrgID(3).WithUserID(7))); },
       "PATCH", "/api/orgs/3/users/7", {}, std::nullopt, R"([PATCH /orgs/{org_id}/users/{user_id}][400] updateOrgUserBadRequest {"message":"no"})",
       400, Is<UpdateOrgUserBadRequest>, Reply::JSON(400, R"({"message":"no"})")},
      {"search, empty body", [](auto& a) { return Text(a.Orgs->SearchOrgUsers(3)); },
       "GET", "/api/orgs/3/users/search", {}, std::nullopt, R"([GET /orgs/{org_id}/users/search][200] searchOrgUsersOk {"orgUsers":null})",
       0, nullptr, Reply::JSON(200, "")},
  });
}

}  // namespace
