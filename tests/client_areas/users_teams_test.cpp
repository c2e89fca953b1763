// User and team areas through a root client built as the provider builds it.
#include <gtest/gtest.h>

#include "area_case.h"
#include "client/admin_users/admin_users_client.h"
#include "client/signed_in_user/signed_in_user_client.h"
#include "client/sync_team_groups/sync_team_groups_client.h"
#include "client/teams/teams_client.h"
#include "client/user/user_client.h"
#include "client/user_preferences/user_preferences_client.h"
#include "client/users/users_client.h"

namespace {

using area_test::Is;
using area_test::Only;
using area_test::Text;
using Q = area_test::Query;
using fakes::Reply;

// Adds nothing to its base: Load, server and api, which the tests below use, are inherited. Each
// test loads one named set of data, then passes a table of calls to area_test::Run together with
// the server and the root client.
struct UserArea : area_test::ProviderArea {};

// The rows separate three kinds of answer. A documented one prints its status in brackets and its
// own response name, an undocumented status prints the plain operation name with "(status 404)",
// and a success with an empty body prints null where the payload would be.
TEST_F(UserArea, Users) {
  using namespace client::users;
  // Comes before Run because rows without a Reply of their own, such as the first search, expect
  // payloads that are not spelled out as a reply in this test.
  Load("users");
  // A row reads: name, call, HTTP method, path, query, request body, expected text, then
  // optionally error code, error type check and reply. An nullopt body means none is sent.
  // Successful rows leave the code at 0 even though the HTTP status is 200; documented errors add
  // Is<...>, while undocumented ones pass nullptr. WithDefaults comes after WithPage(5) and
  // overwrites it, so the query carries page=1 and perpage=1000. A "{}" reply differs from an
  // empty one: it gives an object whose absent labels print as null and whose unset times print as
  // year 1.
  area_test::Run(server, *api, {
      {"search with defaults", [](auto& a) { return Text(a.Users->SearchUsers(NewSearchUsersParams().WithPage(5).WithDefaults())); },
       "GET", "/api/users", Q{{"page", "1"}, {"perpage", "1000"}}, std::nullopt,
       R"([GET /users][200] searchUsersOk [{"authLabels":null,"id":1,"isAdmin":true,"lastSeenAt":"0001-01-01T00:00:00.000Z","login":"admin"}])"},
      {"search, empty body is absent", [](auto& a) { return Text(a.Users->SearchUsers()); },
       "GET", "/api/users", {}, std::nullopt, "[GET /users][200] searchUsersOk null", 0, nullptr, Reply::JSON(200, "")},
      {"search, 404 is undocumented", [](auto& a) { return Text(a.Users->SearchUsers()); },
       "GET", "/api/users", {}, std::nullopt, "[GET /users] searchUsers (status 404): {}", 404, nullptr, Reply::JSON(404, "")},
      {"by id -3, 404", [](auto& a) { return Text(a.Users->GetUserByID(-3)); },
       "GET", "/api/users/-3", {}, std::nullopt, R"([GET /users/{user_id}][404] getUserByIdNotFound {"message":"user not found"})", 404,
       Is<GetUserByIDNotFound>},
      {"look-up with an empty text sends no query", [](auto& a) { return Text(a.Users->GetUserByLoginOrEmail("")); },
       "GET", "/api/users/lookup", {}, std::nullopt, R"([GET /users/lookup][200] getUserByLoginOrEmailOk {"authLabels":null,"createdAt":"0001-01-01T00:00:00.000Z","updatedAt":"0001-01-01T00:00:00.000Z"})",
       0, nullptr, Reply::JSON(200, "{}")},
      {"update 7 without a body, 409", [](auto& a) { return Text(a.Users->UpdateUser(7, nullptr)); },
       "PUT", "/api/users/7", {}, std::nullopt, R"([PUT /users/{user_id}][409] updateUserConflict {"message":"taken"})", 409,
       Is<UpdateUserConflict>, Reply::JSON(409, R"({"message":"taken"})")},
  });
}

// Team ids are strings here while user ids are integers, and the path puts the team first although
// RemoveTeamMember takes the user first: (7, "3") becomes /api/teams/3/members/7. Swapping the
// path segments would address another team and member.
TEST_F(UserArea, Teams) {
  using namespace client::teams;
  Load("teams");
  // Left as constructed so that both lists are absent. The body must still name them, as
  // "admins":null and "members":null, rather than shrink to "{}".
  auto members = std::make_shared<models::SetTeamMembershipsCommand>();
  // WithDefaults resets the whole parameter set, not just the paging: the name "x" set before it
  // is gone from the expected query. The members row captures its command by value, so the lambda
  // holds its own reference to the shared object. The two 404 rows differ by operation:
  // DeleteTeamByID has a typed not-found error and keeps the server's message, while
  // GetTeamPreferences has none and falls back to the generic text.
  area_test::Run(server, *api, {
      {"remove member: user first, then team", [](auto& a) { return Text(a.Teams->RemoveTeamMember(7, "3")); },
       "DELETE", "/api/teams/3/members/7", {}, std::nullopt,
       R"([DELETE /teams/{team_id}/members/{user_id}][200] removeTeamMemberOk {"message":"Team member removed"})"},
      {"search with defaults drops the name",
       [](auto& a) { return Text(a.Teams->SearchTeams(NewSearchTeamsParams().WithName("x").WithDefaults())); },
       "GET", "/api/teams/search", Q{{"page", "1"}, {"perpage", "1000"}}, std::nullopt,
       R"([GET /teams/search][200] searchTeamsOk {"page":1,"perPage":1000,"teams":[{"id":3,"name":"ops"}],"totalCount":1})"},
      {"members", [](auto& a) { return Text(a.Teams->GetTeamMembers("3")); },
       "GET", "/api/teams/3/members", {}, std::nullopt,
       R"([GET /teams/{team_id}/members][200] getTeamMembersOk [{"email":"u@example.org","labels":["x"],"userId":7}])"},
      {"memberships with absent lists", [members](auto& a) { return Text(a.Teams->SetTeamMemberships("3", members)); },
       "PUT", "/api/teams/3/members", {}, std::string(R"({"admins":null,"members":null})"),
       "[PUT /teams/{team_id}/members] setTeamMemberships (status 400): {}", 400, nullptr, Reply::JSON(400, "{}")},
      {"preferences, 404 is undocumented", [](auto& a) { return Text(a.Teams->GetTeamPreferences("3")); },
       "GET", "/api/teams/3/preferences", {}, std::nullopt,
       "[GET /teams/{team_id}/preferences] getTeamPreferences (status 404): {}", 404, nullptr, Reply::JSON(404, "")},
      {"delete, 404", [](auto& a) { return Text(a.Teams->DeleteTeamByID("7")); },
       "DELETE", "/api/teams/7", {}, std::nullopt, R"([DELETE /teams/{team_id}][404] deleteTeamByIdNotFound {"message":"gone"})", 404,
       Is<DeleteTeamByIDNotFound>, Reply::JSON(404, R"({"message":"gone"})")},
  });
}

// This area takes the team id as an integer, unlike the string used by the teams area, and the
// path still reads /api/teams/7/groups.
TEST_F(UserArea, SyncTeamGroups) {
  using namespace client::sync_team_groups;
  Load("sync_team_groups");
  // The null after the first group is an element of the list and has to survive decoding and
  // printing; dropping it would change the list's length. An empty group id is left out of the
  // query entirely instead of being sent as an empty value. A mapping with nothing set still sends
  // a body, "{}", which is different from sending none.
  area_test::Run(server, *api, {
      {"groups", [](auto& a) { return Text(a.SyncTeamGroups->GetTeamGroupsAPI(7)); },
       "GET", "/api/teams/7/groups", {}, std::nullopt,
       R"([GET /teams/{teamId}/groups][200] getTeamGroupsApiOk [{"groupId":"cn=ops","orgId":1,"teamId":7},null])"},
      {"remove without a group sends no query",
       [](auto& a) { return Text(a.SyncTeamGroups->RemoveTeamGroupAPIQuery(NewRemoveTeamGroupAPIQueryParams().WithTeamID(7).WithGroupID(""))); },
       "DELETE", "/api/teams/7/groups", {}, std::nullopt,
       R"([DELETE /teams/{teamId}/groups][200] removeTeamGroupApiQueryOk {"message":"Team group removed"})"},
      {"add, 404", [](auto& a) { return Text(a.SyncTeamGroups->AddTeamGroupAPI(7, std::make_shared<models::TeamGroupMapping>())); },
       "POST", "/api/teams/7/groups", {}, std::string("{}"), R"([POST /teams/{teamId}/groups][404] addTeamGroupApiNotFound {"message":"no team"})",
       404, Is<AddTeamGroupAPINotFound>, Reply::JSON(404, R"({"message":"no team"})")},
  });
}

// Token secrets must stay in the payload for callers but never appear in the printed text, so the
// two halves are checked separately: the payload directly, the text through the first row.
TEST_F(UserArea, AdminUsers) {
  using namespace client::admin_users;
  Load("admin_users");
  auto form = std::make_shared<models::AdminCreateUserForm>();
  form->Email = form->Login = form->Name = "u@example.org";
  form->Password = std::string("p\xff\xfe", 3);
  // Called outside the table because a row compares only text, and that text omits the secret.
  auto tokens = api->AdminUsers->AdminGetUserAuthTokens(9);
  // Must be an ASSERT: the next line dereferences the result, which holds no value when the call
  // failed.
  ASSERT_TRUE(tokens) << tokens.error().message();
  EXPECT_EQ((*tokens)->GetPayload().at(0)->AuthToken, "s3cr3t") << "the payload keeps the token";
  // Passing nullptr to AdminCreateUser sends no body, whereas a default permissions form sends
  // "{}": its false flag is omitted, not written as false. The raw string in the create row keeps
  // the backslashes, so it matches the escape sequences themselves and not decoded characters.
  area_test::Run(server, *api, {
      {"tokens leave their secrets out of the text", [](auto& a) { return Text(a.AdminUsers->AdminGetUserAuthTokens(9)); },
       "GET", "/api/admin/users/9/auth-tokens", {}, std::nullopt,
       R"([GET /admin/users/{user_id}/auth-tokens][200] adminGetUserAuthTokensOk [{"Id":1,"UserId":9}])"},
      {"tokens, 404 is undocumented", [](auto& a) { return Text(a.AdminUsers->AdminGetUserAuthTokens(9)); },
       "GET", "/api/admin/users/9/auth-tokens", {}, std::nullopt,
       "[GET /admin/users/{user_id}/auth-tokens] adminGetUserAuthTokens (status 404): {}", 404, nullptr, Reply::JSON(404, "")},
      {"create with a password that is not UTF-8", [form](auto& a) { return Text(a.AdminUsers->AdminCreateUser(form)); },
       "POST", "/api/admin/users", {},
       std::string(R"({"email":"u@example.org","login":"u@example.org","name":"u@example.org","password":"p\ufffd\ufffd"})"),
       R"([POST /admin/users][200] adminCreateUserOk {"id":9,"message":"User created"})"},
      {"create, 412", [](auto& a) { return Text(a.AdminUsers->AdminCreateUser(nullptr)); },
       "POST", "/api/admin/users", {}, std::nullopt, R"([POST /admin/users][412] adminCreateUserPreconditionFailed {"message":"x"})", 412,
       Is<AdminCreateUserPreconditionFailed>, Reply::JSON(412, R"({"message":"x"})")},
      {"permissions false sends an empty object",
       [](auto& a) { return Text(a.AdminUsers->AdminUpdateUserPermissions(3, std::make_shared<models::AdminUpdateUserPermissionsForm>())); },
       "PUT", "/api/admin/users/3/permissions", {}, std::string("{}"),
       "[PUT /admin/users/{user_id}/permissions] adminUpdateUserPermissions (status 404): {}", 404, nullptr, Reply::JSON(404, "")},
  });
}

// Covers the calls that act on the current user, so no path carries a user id.
TEST_F(UserArea, SignedInUser) {
  using namespace client::signed_in_user;
  Load("signed_in_user");
  // The help flag value 4294967296 is 2^32, one more than an unsigned 32-bit integer can hold; a
  // narrower field could not reproduce it. Starring and unstarring share one path and differ in
  // method and in documented errors: 404 on the POST is generic, 400 on the DELETE is typed.
  area_test::Run(server, *api, {
      {"own tokens without their secrets", [](auto& a) { return Text(a.SignedInUser->GetUserAuthTokens()); },
       "GET", "/api/user/auth-tokens", {}, std::nullopt, R"([GET /user/auth-tokens][200] getUserAuthTokensOk [{"ClientIp":"10.0.0.1","Id":2}])"},
      {"help flag beyond 32 bits", [](auto& a) { return Text(a.SignedInUser->SetHelpFlag("1")); },
       "PUT", "/api/user/helpflags/1", {}, std::nullopt, R"([PUT /user/helpflags/{flag_id}][200] setHelpFlagOk {"helpFlags1":4294967296,"message":"set"})"},
      {"star by uid, 404 is undocumented", [](auto& a) { return Text(a.SignedInUser->StarDashboardByUID("d1")); },
       "POST", "/api/user/stars/dashboard/uid/d1", {}, std::nullopt,
       "[POST /user/stars/dashboard/uid/{dashboard_uid}] starDashboardByUID (status 404): {}", 404, nullptr, Reply::JSON(404, "")},
      {"unstar by uid, 400", [](auto& a) { return Text(a.SignedInUser->UnstarDashboardByUID("d1")); },
       "DELETE", "/api/user/stars/dashboard/uid/d1", {}, std::nullopt,
       R"([DELETE /user/stars/dashboard/uid/{dashboard_uid}][400] unstarDashboardByUidBadRequest {"message":"bad"})", 400,
       Is<UnstarDashboardByUIDBadRequest>, Reply::JSON(400, R"({"message":"bad"})")},
      {"orgs, empty body is absent", [](auto& a) { return Text(a.SignedInUser->GetSignedInUserOrgList()); },
       "GET", "/api/user/orgs", {}, std::nullopt, "[GET /user/orgs][200] getSignedInUserOrgListOk null", 0, nullptr, Reply::JSON(200, "")},
  });
}

// Two areas share this test, so the error types are written with their full namespaces instead of
// a using directive.
TEST_F(UserArea, UserPreferencesAndEmail) {
  Load("user_preferences");
  auto prefs = std::make_shared<models::UpdatePrefsCmd>();
  // Only the theme is set, yet the body also carries "cookies":null: that list is written even
  // when absent, while other unset preferences are left out.
  prefs->Theme = "dark";
  // The e-mail rows go through Only rather than Text, since this operation treats even its
  // documented 302 as an error. NoRedirects matters there: a client that followed the redirect
  // would report the later answer instead of the 302. A 200 is undocumented for this call, so it
  // too comes back as an error, with code 200 and the generic text.
  area_test::Run(server, *api, {
      {"preferences", [](auto& a) { return Text(a.UserPreferences->GetUserPreferences()); },
       "GET", "/api/user/preferences", {}, std::nullopt,
       R"([GET /user/preferences][200] getUserPreferencesOk {"navbar":{"bookmarkIds":["a"]},"theme":"dark"})"},
      {"update sends cookies null", [prefs](auto& a) { return Text(a.UserPreferences->UpdateUserPreferences(prefs)); },
       "PUT", "/api/user/preferences", {}, std::string(R"({"cookies":null,"theme":"dark"})"),
       R"([PUT /user/preferences][400] updateUserPreferencesBadRequest {"message":"bad"})", 400,
       Is<client::user_preferences::UpdateUserPreferencesBadRequest>, Reply::JSON(400, R"({"message":"bad"})")},
      {"e-mail update answers 302 as its error",
       [](auto& a) { return Only(a.User->UpdateUserEmailWithParams(client::user::NewUpdateUserEmailParams().WithHTTPClient(area_test::NoRedirects()))); },
       "GET", "/api/user/email/update", {}, std::nullopt, R"([GET /user/email/update][302] updateUserEmailFound {"message":"moved"})", 302,
       Is<client::user::UpdateUserEmailFound>},
      {"e-mail update answered 200 is an API error", [](auto& a) { return Only(a.User->UpdateUserEmail()); },
       "GET", "/api/user/email/update", {}, std::nullopt, "[GET /user/email/update] updateUserEmail (status 200): {}", 200, nullptr,
       Reply::JSON(200, "{}")},
  });
}

}  // namespace
