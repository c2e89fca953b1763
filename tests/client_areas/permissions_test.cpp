/*
 * Runs the permission clients of dashboards and folders against a fake server and compares each
 * request and outcome with a table row. Both tests go the same way: load the area's answers, build
 * a client for the server, make one unset update command, and hand the rows to Run. Lists that are
 * read successfully pass through Entries, which flattens them into one string; the other rows use
 * Text. The rows tell apart a documented status with its typed error, an undocumented status, and
 * a body that cannot be decoded.
 */
#include <gtest/gtest.h>

#include "area_case.h"
#include "client/dashboard_permissions/dashboard_permissions_client.h"
#include "client/folder_permissions/folder_permissions_client.h"

namespace {

using area_test::Is;
using area_test::Text;

// The entries of a permission list: uid, level and level name of each.
template <typename R>
core::Result<std::string> Entries(const core::Result<std::shared_ptr<R>>& r) {
  // A failed call passes its error on unchanged, so Run can check the error in the same way as
  // with Text. The payload may be read only after this test.
  if (!r) return core::Fail(r.error());
  std::string out;
  // Keeps the order of the answer, so a reordered list fails the comparison. An empty list skips
  // the loop and gives "", which is a success and not an error.
  for (const auto& e : (*r)->Payload) {
    // The whole sum is the first branch of the conditional, because + binds tighter than ?:. An
    // entry with uid abc, level 4 and name Admin adds "abc:4:Admin;". A null entry adds "null;",
    // so it stays visible instead of being dereferenced.
    out += e ? e->UID + ":" + std::to_string(e->Permission) + ":" + e->PermissionName + ";" : "null;";
  }
  return out;
}

// Dashboards can be addressed by numeric id or by uid, and the two have separate operations with
// their own route templates, so both are covered.
TEST(DashboardPermissionsArea, Operations) {
  using namespace client::dashboard_permissions;
  // Declared before the client, so it is destroyed after it.
  fakes::FakeOrvane server;
  server.LoadArea("dashboard_permissions");
  auto api = area_test::ClientFor(server);
  // Has no items set, which encodes as {"items":null}. The rows capture the shared pointer by
  // value and so use the same command; a row that changed it would change the bodies of later
  // rows.
  auto empty = std::make_shared<models::UpdateDashboardACLCommand>();

  // The 401 row answers with text that is not JSON. The parse error then replaces the typed one:
  // neither Unauthorized::From nor IsCode(e, 401) recognises it, and the expected status is 0. Id
  // 0 is a valid argument and goes into the path as it is. A null command sends no body, while the
  // empty one sends items null.
  area_test::Run(server, *api, {
      {"list by id",
       [](auto& a) { return Entries(a.DashboardPermissions->GetDashboardPermissionsListByID(12)); },
       "GET", "/api/dashboards/id/12/permissions", {}, std::nullopt, "abc:1:View;abc:4:Admin;"},
      {"list by uid",
       [](auto& a) { return Entries(a.DashboardPermissions->GetDashboardPermissionsListByUID("abc")); },
       "GET", "/api/dashboards/uid/abc/permissions", {}, std::nullopt, "abc:2:Edit;"},
      {"list by uid, empty body is an empty list",
       [](auto& a) { return Entries(a.DashboardPermissions->GetDashboardPermissionsListByUID("empty")); },
       "GET", "/api/dashboards/uid/empty/permissions", {}, std::nullopt, "", 0, nullptr, fakes::Reply::JSON(200, "")},
      {"list by uid, 404",
       [](auto& a) { return Text(a.DashboardPermissions->GetDashboardPermissionsListByUID("missing")); },
       "GET", "/api/dashboards/uid/missing/permissions", {}, std::nullopt,
       R"([GET /dashboards/uid/{uid}/permissions][404] getDashboardPermissionsListByUidNotFound {"message":"Dashboard not found"})",
       404, Is<GetDashboardPermissionsListByUIDNotFound>},
      {"list by uid, 401 whose body is not JSON gives the decoding error",
       [](auto& a) { return Text(a.DashboardPermissions->GetDashboardPermissionsListByUID("notjson")); },
       "GET", "/api/dashboards/uid/notjson/permissions", {}, std::nullopt,
       "[json.exception.parse_error.101] parse error at line 1, column 2: "
       "syntax error while parsing value - invalid literal; last read: 'no'", 0,
       [](const core::Error& e) { return !GetDashboardPermissionsListByUIDUnauthorized::From(e) && !client::IsCode(e, 401); }},
      {"update by id 0 without a command sends no body",
       [](auto& a) { return Text(a.DashboardPermissions->UpdateDashboardPermissionsByID(0, nullptr)); },
       "POST", "/api/dashboards/id/0/permissions", {}, std::nullopt,
       R"([POST /dashboards/id/{DashboardID}/permissions][200] updateDashboardPermissionsByIdOk {"message":"Dashboard permissions updated"})"},
      {"update by uid with an empty command sends items null",
       [empty](auto& a) { return Text(a.DashboardPermissions->UpdateDashboardPermissionsByUID("abc", empty)); },
       "POST", "/api/dashboards/uid/abc/permissions", {}, std::string(R"({"items":null})"),
       R"([POST /dashboards/uid/{uid}/permissions][200] updateDashboardPermissionsByUidOk {"message":"Dashboard permissions updated"})"},
      {"update by uid, 400",
       [empty](auto& a) { return Text(a.DashboardPermissions->UpdateDashboardPermissionsByUID("abc", empty)); },
       "POST", "/api/dashboards/uid/abc/permissions", {}, std::string(R"({"items":null})"),
       R"([POST /dashboards/uid/{uid}/permissions][400] updateDashboardPermissionsByUidBadRequest {"message":"bad item"})", 400,
       Is<UpdateDashboardPermissionsByUIDBadRequest>, fakes::Reply::JSON(400, R"({"message":"bad item"})")},
      {"update by id, 409 is undocumented",
       [empty](auto& a) { return Text(a.DashboardPermissions->UpdateDashboardPermissionsByID(0, empty)); },
       "POST", "/api/dashboards/id/0/permissions", {}, std::string(R"({"items":null})"),
       "[POST /dashboards/id/{DashboardID}/permissions] updateDashboardPermissionsByID (status 409): {}", 409, nullptr,
       fakes::Reply::JSON(409, "{}")},
  });
}

// Folders have a single key, the uid, and document fewer failures for the update: a 400 gives a
// typed error for dashboards by uid, but counts as undocumented here.
TEST(FolderPermissionsArea, Operations) {
  using namespace client::folder_permissions;
  fakes::FakeOrvane server;
  server.LoadArea("folder_permissions");
  auto api = area_test::ClientFor(server);
  // Again one command for several rows, with its items left unset.
  auto empty = std::make_shared<models::UpdateDashboardACLCommand>();

  // An empty uid is not refused by the client; it leaves an empty path segment,
  // /api/folders//permissions. The undocumented 400 prints {} although the server sent a message,
  // so the text does not show the body in that case. The 404 with an empty body keeps its type,
  // with the message null.
  area_test::Run(server, *api, {
      {"list",
       [](auto& a) { return Entries(a.FolderPermissions->GetFolderPermissionList("f1")); },
       "GET", "/api/folders/f1/permissions", {}, std::nullopt, "f1:1:View;"},
      {"list, 404 with an empty body",
       [](auto& a) { return Text(a.FolderPermissions->GetFolderPermissionList("missing")); },
       "GET", "/api/folders/missing/permissions", {}, std::nullopt,
       R"([GET /folders/{folder_uid}/permissions][404] getFolderPermissionListNotFound {"message":null})", 404,
       Is<GetFolderPermissionListNotFound>},
      {"update",
       [empty](auto& a) { return Text(a.FolderPermissions->UpdateFolderPermissions("f1", empty)); },
       "POST", "/api/folders/f1/permissions", {}, std::string(R"({"items":null})"),
       R"([POST /folders/{folder_uid}/permissions][200] updateFolderPermissionsOk {"message":"Folder permissions updated"})"},
      {"update with an empty uid and no command",
       [](auto& a) { return Text(a.FolderPermissions->UpdateFolderPermissions("", nullptr)); },
       "POST", "/api/folders//permissions", {}, std::nullopt,
       R"([POST /folders/{folder_uid}/permissions][200] updateFolderPermissionsOk {"message":"Folder permissions updated"})"},
      {"update, 400 is undocumented",
       [empty](auto& a) { return Text(a.FolderPermissions->UpdateFolderPermissions("f1", empty)); },
       "POST", "/api/folders/f1/permissions", {}, std::string(R"({"items":null})"),
       "[POST /folders/{folder_uid}/permissions] updateFolderPermissions (status 400): {}", 400, nullptr,
       fakes::Reply::JSON(400, R"({"message":"bad"})")},
  });
}

}  // namespace
