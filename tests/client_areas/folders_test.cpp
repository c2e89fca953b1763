/*
 * Checks the folder calls of the HTTP client against a fake server, from the request that goes out
 * to the text that comes back. Every row of the one table names a call and gives the method, path,
 * query and body it has to send, then the text of the answer or of the error. The server gets the
 * folders area first, the client is built for that server, and Run takes both together with the
 * table. The commands for create, update and move are built once beforehand and shared by the rows
 * that send them.
 */
#include "client/folders/folders_client.h"

#include <gtest/gtest.h>

#include "area_case.h"

namespace {

using namespace client::folders;
using area_test::Is;
using area_test::Text;

// The two zero date-times and the null list every Folder writes.
const std::string kEmptyFolder =
    R"("created":"0001-01-01T00:00:00.000Z","parents":null,"updated":"0001-01-01T00:00:00.000Z")";

// The expected texts name the route by its template, as in /folders/{folder_uid}, while the
// request path holds the filled-in value, as in /api/folders/f1. A documented status gives a text
// with that status in brackets and the name of its own response, and on errors Is<...> checks the
// type. A status the operation does not document gives the plain operation name and "(status 404):
// {}" instead, with no type to check. Which statuses are documented differs per operation: 409 is
// typed for create but not for move.
TEST(FoldersArea, Operations) {
  fakes::FakeOrvane server;
  // Rows without a reply of their own, such as "get by id", get their answers from what this
  // loads, so it has to come before Run.
  server.LoadArea("folders");
  auto api = area_test::ClientFor(server);

  // The lambda in the create row copies this shared pointer, so the command lives as long as the
  // row can be called. The expected body has its keys in alphabetical order,
  // {"parentUid":"f1","title":"New","uid":"new"}, whatever the order of the assignments here; a
  // value changed here has to change there too.
  auto create = std::make_shared<models::CreateFolderCommand>();
  create->Title = "New";
  create->UID = "new";
  create->ParentUID = "f1";
  // Just two fields are set and the expected body is {"overwrite":true,"title":"Renamed"}, so a
  // field left alone but written anyway would fail the row.
  auto update = std::make_shared<models::UpdateFolderCommand>();
  update->Title = "Renamed";
  update->Overwrite = true;
  // Two rows send this one command, the successful move and the one answered 409, and both expect
  // {"parentUid":"root"}. A call must therefore leave the command it is given unchanged.
  auto move = std::make_shared<models::MoveFolderCommand>();
  move->ParentUID = "root";

  // A row reads: name, call, method, path, query, body, text, status, error check, reply. The last
  // three can be left off; a row that brings its own reply but expects success fills the gap with
  // 0 and nullptr. A body of std::nullopt means none is sent, as for CreateFolder(nullptr).
  // Numbers are sent once set, even to zero: WithLimit(0) gives limit=0, yet an empty parent uid
  // is dropped. WithDefaults overwrites what came before it, so WithFolderUID("f1").WithDefaults()
  // leaves no uid: the path ends at /api/folders/ and the query is forceDeleteRules=false.
  area_test::Run(server, *api, {
      {"get by uid",
       [](auto& a) { return Text(a.Folders->GetFolderByUID("f1")); },
       "GET", "/api/folders/f1", {}, std::nullopt,
       R"([GET /folders/{folder_uid}][200] getFolderByUidOk {"accessControl":{"folders:write":true},"created":"2026-01-02T03:04:05.000Z","id":7,)"
       R"("parents":[{"created":"0001-01-01T00:00:00.000Z","parents":null,"title":"Root","uid":"root","updated":"0001-01-01T00:00:00.000Z"}],"title":"Ops","uid":"f1",)"
       R"("updated":"2026-01-03T03:04:05.500+02:00","url":"/dashboards/f/f1/ops","version":2})"},
      {"get by uid, 403 is a typed error",
       [](auto& a) { return Text(a.Folders->GetFolderByUID("forbidden")); },
       "GET", "/api/folders/forbidden", {}, std::nullopt,
       R"([GET /folders/{folder_uid}][403] getFolderByUidForbidden {"message":"Access denied"})", 403,
       Is<GetFolderByUIDForbidden>},
      {"get by uid, empty body gives an empty folder",
       [](auto& a) { return Text(a.Folders->GetFolderByUID("empty")); },
       "GET", "/api/folders/empty", {}, std::nullopt,
       "[GET /folders/{folder_uid}][200] getFolderByUidOk {" + kEmptyFolder + "}", 0, nullptr,
       fakes::Reply::JSON(200, "")},
      {"get by id",
       [](auto& a) { return Text(a.Folders->GetFolderByID(7)); },
       "GET", "/api/folders/id/7", {}, std::nullopt,
       R"([GET /folders/id/{folder_id}][200] getFolderByIdOk {"created":"0001-01-01T00:00:00.000Z","id":7,"parents":null,"title":"Ops","uid":"f1","updated":"0001-01-01T00:00:00.000Z"})"},
      {"get by a negative id",
       [](auto& a) { return Text(a.Folders->GetFolderByID(-1)); },
       "GET", "/api/folders/id/-1", {}, std::nullopt,
       R"([GET /folders/id/{folder_id}][404] getFolderByIdNotFound {"message":"Folder not found"})", 404,
       Is<GetFolderByIDNotFound>},
      {"descendant counts",
       [](auto& a) { return Text(a.Folders->GetFolderDescendantCounts("f1")); },
       "GET", "/api/folders/f1/counts", {}, std::nullopt,
       R"([GET /folders/{folder_uid}/counts][200] getFolderDescendantCountsOk {"dashboard":4,"folder":1,"librarypanel":0})"},
      {"list without defaults sends no query",
       [](auto& a) { return Text(a.Folders->GetFolders()); },
       "GET", "/api/folders", {}, std::nullopt,
       R"([GET /folders][200] getFoldersOk [{"id":7,"title":"Ops","uid":"f1"},{"id":8,"parentUid":"f1","title":"Dev","uid":"f2"}])"},
      {"list with defaults",
       [](auto& a) { return Text(a.Folders->GetFolders(NewGetFoldersParams().WithParentUID("x").WithDefaults())); },
       "GET", "/api/folders", {{"limit", "1000"}, {"page", "1"}, {"permission", "View"}}, std::nullopt,
       R"([GET /folders][200] getFoldersOk [{"id":7,"title":"Ops","uid":"f1"},{"id":8,"parentUid":"f1","title":"Dev","uid":"f2"}])"},
      {"list: empty parent not sent, zero limit sent",
       [](auto& a) { return Text(a.Folders->GetFolders(NewGetFoldersParams().WithParentUID("").WithLimit(0).WithPage(0))); },
       "GET", "/api/folders", {{"limit", "0"}, {"page", "0"}}, std::nullopt,
       R"([GET /folders][200] getFoldersOk [{"id":7,"title":"Ops","uid":"f1"},{"id":8,"parentUid":"f1","title":"Dev","uid":"f2"}])"},
      {"list answered 404 is undocumented",
       [](auto& a) { return Text(a.Folders->GetFolders()); },
       "GET", "/api/folders", {}, std::nullopt, "[GET /folders] getFolders (status 404): {}", 404, nullptr,
       fakes::Reply::JSON(404, "{}")},
      {"create",
       [create](auto& a) { return Text(a.Folders->CreateFolder(create)); },
       "POST", "/api/folders", {}, std::string(R"({"parentUid":"f1","title":"New","uid":"new"})"),
       "[POST /folders][200] createFolderOk {" + std::string(R"("created":"0001-01-01T00:00:00.000Z","id":9,"parents":null,"title":"New","uid":"new","updated":"0001-01-01T00:00:00.000Z"})")},
      {"create without a body, answered 409",
       [](auto& a) { return Text(a.Folders->CreateFolder(nullptr)); },
       "POST", "/api/folders", {}, std::nullopt,
       R"([POST /folders][409] createFolderConflict {"message":"exists"})", 409, Is<CreateFolderConflict>,
       fakes::Reply::JSON(409, R"({"message":"exists"})")},
      {"update",
       [update](auto& a) { return Text(a.Folders->UpdateFolder("f1", update)); },
       "PUT", "/api/folders/f1", {}, std::string(R"({"overwrite":true,"title":"Renamed"})"),
       R"([PUT /folders/{folder_uid}][200] updateFolderOk {"created":"0001-01-01T00:00:00.000Z","id":7,"parents":null,"title":"Renamed","uid":"f1","updated":"0001-01-01T00:00:00.000Z","version":3})"},
      {"move",
       [move](auto& a) { return Text(a.Folders->MoveFolder("f2", move)); },
       "POST", "/api/folders/f2/move", {}, std::string(R"({"parentUid":"root"})"),
       R"([POST /folders/{folder_uid}/move][200] moveFolderOk {"created":"0001-01-01T00:00:00.000Z","id":8,"parentUid":"root","parents":null,"title":"Dev","uid":"f2","updated":"0001-01-01T00:00:00.000Z"})"},
      {"move answered 409 is undocumented",
       [move](auto& a) { return Text(a.Folders->MoveFolder("f2", move)); },
       "POST", "/api/folders/f2/move", {}, std::string(R"({"parentUid":"root"})"),
       "[POST /folders/{folder_uid}/move] moveFolder (status 409): {}", 409, nullptr, fakes::Reply::JSON(409, "{}")},
      {"delete without force sends no query",
       [](auto& a) { return Text(a.Folders->DeleteFolder(NewDeleteFolderParams().WithFolderUID("f1"))); },
       "DELETE", "/api/folders/f1", {}, std::nullopt,
       R"([DELETE /folders/{folder_uid}][200] deleteFolderOk {"id":7,"message":"Folder Ops deleted","title":"Ops"})"},
      {"delete with force",
       [](auto& a) { return Text(a.Folders->DeleteFolder(NewDeleteFolderParams().WithFolderUID("f1").WithForceDeleteRules(true))); },
       "DELETE", "/api/folders/f1", {{"forceDeleteRules", "true"}}, std::nullopt,
       R"([DELETE /folders/{folder_uid}][200] deleteFolderOk {"id":7,"message":"Folder Ops deleted","title":"Ops"})"},
      {"delete defaults clear the uid and send false",
       [](auto& a) { return Text(a.Folders->DeleteFolder(NewDeleteFolderParams().WithFolderUID("f1").WithDefaults())); },
       "DELETE", "/api/folders/", {{"forceDeleteRules", "false"}}, std::nullopt,
       R"([DELETE /folders/{folder_uid}][200] deleteFolderOk {"id":null,"message":null,"title":null})", 0, nullptr,
       fakes::Reply::JSON(200, "{}")},
  });
}

}  // namespace
