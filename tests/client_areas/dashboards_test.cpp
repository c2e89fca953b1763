/*
 * Checks the dashboards operations against a fake server: reading, saving, deleting, restoring,
 * importing and comparing. Command objects are filled first and shared by the rows that send them,
 * and area_test::Run compares each request and result. Most rows compare the record's text; a few
 * look into the payload themselves where the text would not show the point. The table also covers
 * answers that cannot be decoded, which end as errors carrying neither a response record nor a
 * status code.
 */
#include "client/dashboards/dashboards_client.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "area_case.h"

namespace {

using namespace client::dashboards;
using area_test::Case;
using area_test::Is;
using area_test::Text;

TEST(DashboardsArea, Operations) {
  fakes::FakeOrvane server;
  server.LoadArea("dashboards");
  auto api = area_test::ClientFor(server);

  auto save = std::make_shared<models::SaveDashboardCommand>();
  // A list of pairs that each start with a string becomes a JSON object. Its keys are kept sorted,
  // so panels precedes title in the expected body. The empty array is sent as [] and is not
  // dropped.
  save->Dashboard = models::JSON{{"title", "New"}, {"panels", models::JSON::array()}};
  save->FolderUID = "f1";
  save->Overwrite = true;

  // A dashboard whose whole numbers are doubles: sent as integers.
  auto update = std::make_shared<models::SaveDashboardCommand>();
  // Parsed from text so that 12.0 and 3.0 are held as doubles, which the JSON library would print
  // as "12.0" and "3.0". The expected body has 12 and 3, while 0.5 has a fraction and stays as it
  // is.
  update->Dashboard = models::JSON::parse(R"({"id":12.0,"version":3.0,"refresh":0.5})");
  update->Overwrite = true;

  auto diff = std::make_shared<models::CalculateDashboardDiffParamsBody>();
  diff->DiffType = "basic";
  // Base is a pointer, so it gets its object before the fields are set. The expected body holds
  // only base and diffType.
  diff->Base = std::make_shared<models::CalculateDiffTarget>();
  diff->Base->DashboardID = 12;
  diff->Base->Version = 2;

  auto restore = std::make_shared<models::RestoreDeletedDashboardCommand>();
  // Used by the row that restores into a folder. The next row passes nullptr instead: it sends no
  // body, but gets the same fixture answer, "f2" included.
  restore->FolderUID = "f2";

  // Payload as the record writes it back; the row puts the operation and status text in front of
  // it.
  const std::string kBody404 = R"({"message":"Dashboard not found","status":"not-found"})";
  // UIDs are escaped as one path segment, so "a/b c" is sent as a%2Fb%20c and the slash does not
  // split the path. The rows with code 0 and a typed test expect decoding errors. Their typed test
  // asserts that no status can be read from the error, so callers cannot recognise a 404 with a
  // broken body through IsCode. The parse error's wording comes from the JSON library and may
  // change with it.
  area_test::Run(server, *api, {
      {"get by uid: free-form numbers read as doubles",
       [](client::OrvaneHTTPAPI& a) -> core::Result<std::string> {
         // The return type of this lambda is written out because its two returns have different
         // types, an error and a string. Meta is dereferenced without a check, so the fixture for
         // "abc" has to contain it.
         auto r = a.Dashboards->GetDashboardByUID("abc");
         if (!r) return core::Fail(r.error());
         const auto& p = *(*r)->Payload;
         // The doubles 12.0 and 3.0 are formatted without a fraction, which gives "12 3" at the
         // start of the expected text.
         return fmt::format("{} {} {} {} {} {}", p.Dashboard["id"].get<double>(), p.Dashboard["version"].get<double>(),
                            p.Dashboard["title"].get<std::string>(), p.Meta->FolderUID, p.Meta->FolderID, p.Meta->URL);
       },
       "GET", "/api/dashboards/uid/abc", {}, std::nullopt, "12 3 Latency f1 7 /d/abc/latency"},
      {"get by uid, not found",
       [](auto& a) { return Text(a.Dashboards->GetDashboardByUID("missing")); },
       "GET", "/api/dashboards/uid/missing", {}, std::nullopt,
       "[GET /dashboards/uid/{uid}][404] getDashboardByUidNotFound " + kBody404, 404,
       Is<GetDashboardByUIDNotFound>},
      {"get by uid, a uid with a slash stays one segment; an empty body is an empty record",
       [](auto& a) { return Text(a.Dashboards->GetDashboardByUID("a/b c")); },
       "GET", "/api/dashboards/uid/a%2Fb%20c", {}, std::nullopt,
       "[GET /dashboards/uid/{uid}][200] getDashboardByUidOk {}", 0, nullptr, fakes::Reply::JSON(200, "")},
      {"get by uid, undecodable error body",
       [](auto& a) { return Text(a.Dashboards->GetDashboardByUID("broken")); },
       "GET", "/api/dashboards/uid/broken", {}, std::nullopt,
       "[json.exception.parse_error.101] parse error at line 1, column 13: "
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal", 0,
       [](const core::Error& e) { return !GetDashboardByUIDNotFound::From(e) && !client::IsCode(e, 404); }},
      {"delete by uid",
       [](auto& a) { return Text(a.Dashboards->DeleteDashboardByUID("abc")); },
       "DELETE", "/api/dashboards/uid/abc", {}, std::nullopt,
       R"([DELETE /dashboards/uid/{uid}][200] deleteDashboardByUidOk {"message":"Dashboard Latency deleted","title":"Latency","uid":"abc"})"},
      {"hard delete",
       [](auto& a) { return Text(a.Dashboards->HardDeleteDashboardByUID("abc")); },
       "DELETE", "/api/dashboards/uid/abc/trash", {}, std::nullopt,
       R"([DELETE /dashboards/uid/{uid}/trash][200] hardDeleteDashboardByUidOk {"message":"Dashboard Latency deleted","title":"Latency","uid":"abc"})"},
      {"restore with a folder",
       [restore](auto& a) { return Text(a.Dashboards->RestoreDeletedDashboardByUID("abc", restore)); },
       "PATCH", "/api/dashboards/uid/abc/trash", {}, std::string(R"({"folderUid":"f2"})"),
       R"([PATCH /dashboards/uid/{uid}/trash][200] restoreDeletedDashboardByUidOk {"folderUid":"f2","id":12,"status":"success","title":"Latency","uid":"abc","url":"/d/abc/latency","version":4})"},
      {"restore without a body",
       [](auto& a) { return Text(a.Dashboards->RestoreDeletedDashboardByUID("abc", nullptr)); },
       "PATCH", "/api/dashboards/uid/abc/trash", {}, std::nullopt,
       R"([PATCH /dashboards/uid/{uid}/trash][200] restoreDeletedDashboardByUidOk {"folderUid":"f2","id":12,"status":"success","title":"Latency","uid":"abc","url":"/d/abc/latency","version":4})"},
      {"save always writes UpdatedAt",
       [save](auto& a) { return Text(a.Dashboards->PostDashboard(save)); },
       "POST", "/api/dashboards/db", {},
       std::string(R"({"UpdatedAt":"0001-01-01T00:00:00.000Z","dashboard":{"panels":[],"title":"New"},"folderUid":"f1","overwrite":true})"),
       R"([POST /dashboards/db][200] postDashboardOk {"id":13,"status":"success","title":"New","uid":"new","url":"/d/new/new","version":1})"},
      {"update sends integral numbers as integers",
       [update](auto& a) { return Text(a.Dashboards->PostDashboard(update)); },
       "POST", "/api/dashboards/db", {},
       std::string(R"({"UpdatedAt":"0001-01-01T00:00:00.000Z","dashboard":{"id":12,"refresh":0.5,"version":3},"overwrite":true})"),
       R"([POST /dashboards/db][200] postDashboardOk {"id":13,"status":"success","title":"New","uid":"new","url":"/d/new/new","version":1})"},
      {"save answered 409 is undocumented",
       [save](auto& a) { return Text(a.Dashboards->PostDashboard(save)); },
       "POST", "/api/dashboards/db", {},
       std::string(R"({"UpdatedAt":"0001-01-01T00:00:00.000Z","dashboard":{"panels":[],"title":"New"},"folderUid":"f1","overwrite":true})"),
       "[POST /dashboards/db] postDashboard (status 409): {}", 409, nullptr,
       fakes::Reply::JSON(409, R"({"message":"version-mismatched"})")},
      {"save answered 412",
       [save](auto& a) { return Text(a.Dashboards->PostDashboard(save)); },
       "POST", "/api/dashboards/db", {},
       std::string(R"({"UpdatedAt":"0001-01-01T00:00:00.000Z","dashboard":{"panels":[],"title":"New"},"folderUid":"f1","overwrite":true})"),
       R"([POST /dashboards/db][412] postDashboardPreconditionFailed {"message":"name-exists"})", 412,
       Is<PostDashboardPreconditionFailed>, fakes::Reply::JSON(412, R"({"message":"name-exists"})")},
      {"tags",
       [](auto& a) { return Text(a.Dashboards->GetDashboardTags()); },
       "GET", "/api/dashboards/tags", {}, std::nullopt,
       R"([GET /dashboards/tags][200] getDashboardTagsOk [{"count":3,"term":"ops"},{"count":1,"term":"prod"}])"},
      {"home dashboard",
       [](auto& a) { return Text(a.Dashboards->GetHomeDashboard()); },
       "GET", "/api/dashboards/home", {}, std::nullopt,
       R"([GET /dashboards/home][200] getHomeDashboardOk {"dashboard":{"title":"Home"},"redirectUri":"/d/abc/latency"})"},
      {"home dashboard whose second part does not read is an error",
       [](auto& a) { return Text(a.Dashboards->GetHomeDashboard()); },
       "GET", "/api/dashboards/home", {}, std::nullopt,
       "GetHomeDashboardResponseAllOf1.redirectUri: cannot decode a number into a text", 0,
       [](const core::Error& e) { return !client::IsCode(e, 200); },
       fakes::Reply::JSON(200, R"({"dashboard":{"title":"Home"},"redirectUri":5})")},
      {"home dashboard with meta only",
       [](client::OrvaneHTTPAPI& a) -> core::Result<std::string> {
         // The reply holds only meta, so the parts of the payload can be seen to be independent: a
         // missing dashboard or redirect is no error.
         auto r = a.Dashboards->GetHomeDashboard();
         if (!r) return core::Fail(r.error());
         const auto& p = *(*r)->Payload;
         // With {"meta":{"slug":"home"}} the dashboard is a null JSON value, the slug is "home"
         // and the redirect is an empty string, hence "true home true". A missing meta would give
         // "-" instead of a null dereference.
         return fmt::format("{} {} {}", p.Dashboard.is_null(), p.Meta ? p.Meta->Slug : "-", p.RedirectURI.empty());
       },
       "GET", "/api/dashboards/home", {}, std::nullopt, "true home true", 0, nullptr,
       fakes::Reply::JSON(200, R"({"meta":{"slug":"home"}})")},
      {"home dashboard, 401",
       [](auto& a) { return Text(a.Dashboards->GetHomeDashboard()); },
       "GET", "/api/dashboards/home", {}, std::nullopt,
       R"([GET /dashboards/home][401] getHomeDashboardUnauthorized {"message":"Unauthorized"})", 401,
       Is<GetHomeDashboardUnauthorized>, fakes::Reply::JSON(401, R"({"message":"Unauthorized"})")},
      {"home dashboard, 403 is undocumented",
       [](auto& a) { return Text(a.Dashboards->GetHomeDashboard()); },
       "GET", "/api/dashboards/home", {}, std::nullopt,
       "[GET /dashboards/home] getHomeDashboard (status 403): {}", 403, nullptr, fakes::Reply::JSON(403, "{}")},
      {"import with nothing set sends inputs null",
       [](auto& a) { return Text(a.Dashboards->ImportDashboard(std::make_shared<models::ImportDashboardRequest>())); },
       "POST", "/api/dashboards/import", {}, std::string(R"({"inputs":null})"),
       R"([POST /dashboards/import][200] importDashboardOk {"dashboardId":14,"imported":true,"importedRevision":2,"title":"Imported","uid":"imp"})"},
      {"diff",
       [diff](auto& a) { return Text(a.Dashboards->CalculateDashboardDiff(diff)); },
       "POST", "/api/dashboards/calculate-diff", {}, std::string(R"({"base":{"dashboardId":12,"version":2},"diffType":"basic"})"),
       R"([POST /dashboards/calculate-diff][200] calculateDashboardDiffOk "PHA+ZGlmZjwvcD4=")"},
      {"diff with an empty JSON body has no payload",
       [diff](auto& a) {
         // An empty 200 body is a success here, and the record's text then shows null.
         auto r = a.Dashboards->CalculateDashboardDiff(diff);
         // Checked before the text is taken, so that a payload that is present fails the row with
         // a message of its own. The result type is spelled out because both returns of a lambda
         // without a declared type must agree.
         if (r && !(*r)->Payload.IsAbsent()) return core::Result<std::string>("payload present");
         return Text(r);
       },
       "POST", "/api/dashboards/calculate-diff", {}, std::string(R"({"base":{"dashboardId":12,"version":2},"diffType":"basic"})"),
       "[POST /dashboards/calculate-diff][200] calculateDashboardDiffOk null", 0, nullptr, fakes::Reply::JSON(200, "")},
  });
}

}  // namespace
