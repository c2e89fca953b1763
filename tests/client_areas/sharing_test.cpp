// The playlists, reports, public-dashboards and snapshots areas: every
// operation against the fake server, the byte answers, the operation with two
// success records and the answer that is never read.
#include <gtest/gtest.h>

#include "area_case.h"
#include "client/dashboard_public/dashboard_public_client.h"
#include "client/playlists/playlists_client.h"
#include "client/reports/reports_client.h"
#include "client/snapshots/snapshots_client.h"
#include "models/dashboard_public.h"
#include "models/playlists.h"
#include "models/reports.h"
#include "models/snapshots.h"

namespace {

using area_test::Is;
using area_test::Text;
using Q = area_test::Query;
using fakes::Reply;

// Tests four client areas with one fixture each, whose SetUp loads the area's answers before the
// test body uses the server and client. Most tests hand Run a table that pairs a call with the
// request it must produce and the text of its result. Small lambdas build the command objects the
// rows send, and a Reply in a row replaces the loaded answer for that call. The CSV test calls the
// client directly instead, because it has to look at both parts of the returned pair.
struct PlaylistsArea : area_test::ProviderArea {
  void SetUp() override { Load("playlists"); }
};

TEST_F(PlaylistsArea, Operations) {
  using namespace client::playlists;
  // Makes a new command on each call, so the two create rows do not share an object. Items stays
  // unset on purpose: the expected body then has "items":null, where an empty list would give [].
  auto named = [] {
    auto c = std::make_shared<models::CreatePlaylistCommand>();
    c->Name = "a";
    return c;
  };
  // Zero and empty are treated differently in a query: WithLimit(0) is sent as limit=0, while
  // WithQuery("") is left out. An empty body is not an error: with status 200 the list is null,
  // and with 404 the typed error is still made, its message null. Create accepts 200 but has no
  // record for 201, so even this success status comes back as the general error with code 201.
  area_test::Run(server, *api, {
      {"search without query", [](auto& a) { return Text(a.Playlists->SearchPlaylists()); },
       "GET", "/api/playlists", {}, std::nullopt,
       R"([GET /playlists][200] searchPlaylistsOk [{"id":11,"interval":"5m","name":"Rotation","uid":"p1"}])"},
      {"search, limit 0 and an empty query",
       [](auto& a) { return Text(a.Playlists->SearchPlaylists(NewSearchPlaylistsParams().WithLimit(0).WithQuery(""))); },
       "GET", "/api/playlists", Q{{"limit", "0"}}, std::nullopt,
       R"([GET /playlists][200] searchPlaylistsOk [{"id":11,"interval":"5m","name":"Rotation","uid":"p1"}])"},
      {"search, empty body", [](auto& a) { return Text(a.Playlists->SearchPlaylists()); },
       "GET", "/api/playlists", {}, std::nullopt, "[GET /playlists][200] searchPlaylistsOk null", 0, nullptr,
       Reply::JSON(200, "")},
      {"search, 401 is undocumented", [](auto& a) { return Text(a.Playlists->SearchPlaylists()); },
       "GET", "/api/playlists", {}, std::nullopt, "[GET /playlists] searchPlaylists (status 401): {}", 401, nullptr,
       Reply::JSON(401, "{}")},
      {"create with null items", [named](auto& a) { return Text(a.Playlists->CreatePlaylist(named())); },
       "POST", "/api/playlists", {}, std::string(R"({"items":null,"name":"a"})"),
       R"([POST /playlists][200] createPlaylistOk {"id":12,"name":"a","uid":"p2"})"},
      {"create answered 201", [named](auto& a) { return Text(a.Playlists->CreatePlaylist(named())); },
       "POST", "/api/playlists", {}, std::string(R"({"items":null,"name":"a"})"),
       "[POST /playlists] createPlaylist (status 201): {}", 201, nullptr, Reply::JSON(201, "{}")},
      {"get", [](auto& a) { return Text(a.Playlists->GetPlaylist("p1")); },
       "GET", "/api/playlists/p1", {}, std::nullopt,
       R"([GET /playlists/{uid}][200] getPlaylistOk {"id":11,"interval":"5m","name":"Rotation","uid":"p1"})"},
      {"get, 404 with empty body", [](auto& a) { return Text(a.Playlists->GetPlaylist("gone")); },
       "GET", "/api/playlists/gone", {}, std::nullopt, R"([GET /playlists/{uid}][404] getPlaylistNotFound {"message":null})",
       404, Is<GetPlaylistNotFound>, Reply::JSON(404, "")},
      {"items with lower-case identifier keys", [](auto& a) { return Text(a.Playlists->GetPlaylistItems("p1")); },
       "GET", "/api/playlists/p1/items", {}, std::nullopt,
       R"([GET /playlists/{uid}/items][200] getPlaylistItemsOk [{"Id":1,"PlaylistId":11,"title":"A","type":"dashboard_by_uid","value":"d1"}])"},
      {"update: uid first, body without uid",
       [](auto& a) {
         auto c = std::make_shared<models::UpdatePlaylistCommand>();
         c->Name = "b";
         // An empty list that is set is written as [], unlike the null of an unset one in the
         // create rows.
         c->Items = std::vector<std::shared_ptr<models::PlaylistItem>>{};
         // The uid goes into the path alone: "abc" gives /api/playlists/abc, and the body holds
         // just items and name.
         return Text(a.Playlists->UpdatePlaylist("abc", c));
       },
       "PUT", "/api/playlists/abc", {}, std::string(R"({"items":[],"name":"b"})"),
       R"([PUT /playlists/{uid}][200] updatePlaylistOk {"id":13,"name":"b","uid":"abc"})"},
      {"delete", [](auto& a) { return Text(a.Playlists->DeletePlaylist("p1")); },
       "DELETE", "/api/playlists/p1", {}, std::nullopt,
       R"([DELETE /playlists/{uid}][200] deletePlaylistOk {"message":"Playlist deleted"})"},
  });
}

struct ReportsArea : area_test::ProviderArea {
  void SetUp() override { Load("reports"); }
};

TEST_F(ReportsArea, Definitions) {
  using namespace client::reports;
  // Dates that the server leaves out are printed as 0001-01-01T00:00:00.000Z, so that text means
  // not set. A date with an offset keeps it: 10:00 at +01:00 is not turned into 09:00 UTC. An
  // empty report and a null pointer are different requests: the first sends a body with dashboards
  // and formats as null, the second sends no body at all. Ids are numbers written into the path
  // with no range check, so -3 gives /api/reports/-3.
  area_test::Run(server, *api, {
      {"list", [](auto& a) { return Text(a.Reports->GetReports()); },
       "GET", "/api/reports", {}, std::nullopt,
       R"([GET /reports][200] getReportsOk [{"created":"2024-02-01T08:00:00.000Z","dashboards":null,"formats":null,"id":7,"name":"Weekly","updated":"0001-01-01T00:00:00.000Z"}])"},
      {"list, 404 is undocumented", [](auto& a) { return Text(a.Reports->GetReports()); },
       "GET", "/api/reports", {}, std::nullopt, "[GET /reports] getReports (status 404): {}", 404, nullptr,
       Reply::JSON(404, "{}")},
      {"get, the offset kept", [](auto& a) { return Text(a.Reports->GetReport(42)); },
       "GET", "/api/reports/42", {}, std::nullopt,
       R"([GET /reports/{id}][200] getReportOk {"created":"0001-01-01T00:00:00.000Z","dashboards":null,"formats":null,"id":42,"orgId":1,"schedule":{"startDate":"2024-03-01T10:00:00.000+01:00"},"updated":"0001-01-01T00:00:00.000Z"})"},
      {"get, 404", [](auto& a) { return Text(a.Reports->GetReport(5)); },
       "GET", "/api/reports/5", {}, std::nullopt, R"([GET /reports/{id}][404] getReportNotFound {"message":"gone"})", 404,
       Is<GetReportNotFound>, Reply::JSON(404, R"({"message":"gone"})")},
      {"create, nothing set", [](auto& a) { return Text(a.Reports->CreateReport(std::make_shared<models::CreateOrUpdateReport>())); },
       "POST", "/api/reports", {}, std::string(R"({"dashboards":null,"formats":null})"),
       R"([POST /reports][200] createReportOk {"id":43,"message":"Report created"})"},
      {"update with a null body", [](auto& a) { return Text(a.Reports->UpdateReport(7, nullptr)); },
       "PUT", "/api/reports/7", {}, std::nullopt, R"([PUT /reports/{id}][200] updateReportOk {"message":"Report updated"})"},
      {"delete a negative id", [](auto& a) { return Text(a.Reports->DeleteReport(-3)); },
       "DELETE", "/api/reports/-3", {}, std::nullopt, R"([DELETE /reports/{id}][200] deleteReportOk {"message":"Report deleted"})"},
  });
}

TEST_F(ReportsArea, SettingsRenderingAndSending) {
  using namespace client::reports;
  // The image path holds the literal text :image, with no value put in its place, so both the
  // request and the answer text show it unchanged. The image bytes are printed as a quoted Base64
  // string. SendReport follows the same rule as the report calls: an empty ReportEmail sends {}, a
  // null pointer sends no body. The test e-mail takes a whole report, not a ReportEmail, which is
  // why its body has the two null lists.
  area_test::Run(server, *api, {
      {"settings", [](auto& a) { return Text(a.Reports->GetReportSettings()); },
       "GET", "/api/reports/settings", {}, std::nullopt,
       R"([GET /reports/settings][200] getReportSettingsOk {"branding":{"reportLogoUrl":"https://logo.example/x.png"},"orgId":1})"},
      {"save settings", [](auto& a) {
         auto s = std::make_shared<models::ReportSettings>();
         // Branding is created but left empty, so it is written as {}. The other settings stay
         // unset and are left out of the body.
         s->Branding = std::make_shared<models::ReportBrandingOptions>();
         return Text(a.Reports->SaveReportSettings(s));
       },
       "POST", "/api/reports/settings", {}, std::string(R"({"branding":{}})"),
       R"([POST /reports/settings][200] saveReportSettingsOk {"message":"Report settings saved"})"},
      {"image path sent as written, Base64 from JSON", [](auto& a) { return Text(a.Reports->GetSettingsImage()); },
       "GET", "/api/reports/images/:image", {}, std::nullopt, R"([GET /reports/images/:image][200] getSettingsImageOk "aW1n")"},
      {"pdf: only the set, non-empty queries",
       [](auto& a) {
         // The layout is set to an empty text and so is not sent; orientation=portrait is the
         // whole query. This row reads the payload itself instead of using Text, so the bytes are
         // compared as they arrived, with <&> neither escaped nor encoded.
         auto r = a.Reports->RenderReportPDFs(NewRenderReportPDFsParams().WithLayout("").WithOrientation("portrait"));
         // The row must return a string result, so the error of the differently typed PDF result
         // is wrapped again. Returning here also keeps the next line from reading a payload that
         // does not exist.
         if (!r) return core::Result<std::string>(core::Fail(r.error()));
         return core::Result<std::string>((*r)->Payload.data);
       },
       "GET", "/api/reports/render/pdfs", Q{{"orientation", "portrait"}}, std::nullopt, "%PDF-1.4 <&>"},
      {"send", [](auto& a) { return Text(a.Reports->SendReport(std::make_shared<models::ReportEmail>())); },
       "POST", "/api/reports/email", {}, std::string("{}"), R"([POST /reports/email][200] sendReportOk {"message":"Report was sent"})"},
      {"send, 404", [](auto& a) { return Text(a.Reports->SendReport(nullptr)); },
       "POST", "/api/reports/email", {}, std::nullopt, R"([POST /reports/email][404] sendReportNotFound {"message":null})", 404,
       Is<SendReportNotFound>, Reply::JSON(404, "")},
      {"test e-mail, 409 is undocumented", [](auto& a) { return Text(a.Reports->SendTestEmail(nullptr)); },
       "POST", "/api/reports/test-email", {}, std::nullopt, "[POST /reports/test-email] sendTestEmail (status 409): {}", 409,
       nullptr, Reply::JSON(409, "{}")},
      {"test e-mail", [](auto& a) { return Text(a.Reports->SendTestEmail(std::make_shared<models::CreateOrUpdateReport>())); },
       "POST", "/api/reports/test-email", {}, std::string(R"({"dashboards":null,"formats":null})"),
       R"([POST /reports/test-email][200] sendTestEmailOk {"message":"Test email sent"})"},
  });
}

// The call returns a pair of records, one for 200 with the file and one for 204 without content.
// The test checks that exactly one is filled in each case, so a caller must test a slot before
// using it.
TEST_F(ReportsArea, CSVsHaveTwoSuccessRecords) {
  using namespace client::reports;
  auto zip = api->Reports->RenderReportCSVs(NewRenderReportCSVsParams().WithTitle("t"));
  // ASSERT stops the test here on failure, before the lines below open a result that holds an
  // error. The message after << is evaluated just in that case, so error() is not asked of a
  // success.
  ASSERT_TRUE(zip) << zip.error().message();
  ASSERT_TRUE(std::get<0>(*zip));
  EXPECT_FALSE(std::get<1>(*zip));
  // The expected text has four bytes, P, K, 3 and 4. None of them is zero, so building the string
  // from a plain literal does not cut it short.
  EXPECT_EQ(std::get<0>(*zip)->Payload.data, std::string("PK\x03\x04"));

  // Installed after the first call on purpose: set earlier, it would answer that call with 204 too
  // and the archive checks would fail. It matches the full path, including /api, and returns
  // nullopt for other requests to show that it has no answer for them.
  server.Handle([](const fakes::RecordedRequest& r) -> std::optional<Reply> {
    if (r.path == "/api/reports/render/csvs") return Reply::JSON(204, "");
    return std::nullopt;
  });
  auto none = api->Reports->RenderReportCSVs(NewRenderReportCSVsParams());
  ASSERT_TRUE(none) << none.error().message();
  // The slots have changed places: for 204 the first must be empty and the second filled, although
  // the call is the same apart from the title.
  EXPECT_FALSE(std::get<0>(*none));
  ASSERT_TRUE(std::get<1>(*none));
  // With no payload to show, the record prints null after its name, where records with a body
  // print their JSON.
  EXPECT_EQ(std::get<1>(*none)->String(), "[GET /reports/render/csvs][204] renderReportCSVsNoContent null");
}

struct PublicDashboardsArea : area_test::ProviderArea {
  void SetUp() override { Load("dashboard_public"); }
};

TEST_F(PublicDashboardsArea, Operations) {
  using namespace client::dashboard_public;
  // Sets one switch of three. The expected bodies still hold annotationsEnabled and
  // timeSelectionEnabled as false, because these flags are written even when nobody set them. For
  // isEnabled this matters most: if false were left out, a request to switch public access off
  // would not say so.
  auto dto = [](bool enabled) {
    auto d = std::make_shared<models::PublicDashboardDTO>();
    d->IsEnabled = enabled;
    return d;
  };
  const std::string got_d1 =
      R"({"accessToken":"tok1","createdAt":"2024-04-02T10:00:00.000Z","dashboardUid":"d1","isEnabled":true,)"
      R"("recipients":[{"recipient":"a\u003cb\u003e@example.org"}],"share":"public","uid":"pd1","updatedAt":"0001-01-01T00:00:00.000Z"})";
  // Argument order and path order differ: DeletePublicDashboard("pd1", "d1") gives
  // /uid/d1/public-dashboards/pd1. Both are texts, so a swap would compile. Missing path values
  // are not refused: an update without parameters sends /uid//public-dashboards/ and gets the
  // server's 400. An empty 403 body still makes the typed error, with messageId and statusCode
  // null, but one that is not JSON gives the parse error instead; its row therefore expects code 0
  // and checks that the error is neither the Forbidden class nor code 403. Annotations keep null,
  // [] and a null entry apart.
  area_test::Run(server, *api, {
      {"create: the switches always written", [dto](auto& a) { return Text(a.DashboardPublic->CreatePublicDashboard("d1", dto(true))); },
       "POST", "/api/dashboards/uid/d1/public-dashboards", {},
       std::string(R"({"annotationsEnabled":false,"isEnabled":true,"timeSelectionEnabled":false})"),
       R"([POST /dashboards/uid/{dashboardUid}/public-dashboards][200] createPublicDashboardOk {"accessToken":"tok1","createdAt":"2024-04-02T10:00:00.000Z","dashboardUid":"d1","isEnabled":true,"recipients":null,"uid":"pd1","updatedAt":"0001-01-01T00:00:00.000Z"})"},
      {"create without a body", [](auto& a) { return Text(a.DashboardPublic->CreatePublicDashboard("d1", nullptr)); },
       "POST", "/api/dashboards/uid/d1/public-dashboards", {}, std::nullopt,
       R"([POST /dashboards/uid/{dashboardUid}/public-dashboards][200] createPublicDashboardOk {"createdAt":"0001-01-01T00:00:00.000Z","recipients":null,"updatedAt":"0001-01-01T00:00:00.000Z"})",
       0, nullptr, Reply::JSON(200, "")},
      {"create, 403 with an empty body", [dto](auto& a) { return Text(a.DashboardPublic->CreatePublicDashboard("d1", dto(false))); },
       "POST", "/api/dashboards/uid/d1/public-dashboards", {},
       std::string(R"({"annotationsEnabled":false,"isEnabled":false,"timeSelectionEnabled":false})"),
       R"([POST /dashboards/uid/{dashboardUid}/public-dashboards][403] createPublicDashboardForbidden {"messageId":null,"statusCode":null})",
       403, Is<CreatePublicDashboardForbidden>, Reply::JSON(403, "")},
      {"get, HTML characters escaped in the text", [](auto& a) { return Text(a.DashboardPublic->GetPublicDashboard("d1")); },
       "GET", "/api/dashboards/uid/d1/public-dashboards", {}, std::nullopt,
       "[GET /dashboards/uid/{dashboardUid}/public-dashboards][200] getPublicDashboardOk " + got_d1},
      {"get, 404 with the server's error", [](auto& a) { return Text(a.DashboardPublic->GetPublicDashboard("gone")); },
       "GET", "/api/dashboards/uid/gone/public-dashboards", {}, std::nullopt,
       R"([GET /dashboards/uid/{dashboardUid}/public-dashboards][404] getPublicDashboardNotFound {"extra":{"why":"deleted"},"message":"not found","messageId":"publicdashboards.notFound","statusCode":404})",
       404, Is<GetPublicDashboardNotFound>,
       Reply::JSON(404, R"({"statusCode":404,"messageId":"publicdashboards.notFound","message":"not found","extra":{"why":"deleted"}})")},
      {"update switching public access off sends isEnabled false",
       [dto](auto& a) {
         // Named setters put the two uids in their places: d1 after uid/ and pd1 at the end of the
         // path. The body comes from WithBody; the rows that leave it out send none.
         return Text(a.DashboardPublic->UpdatePublicDashboard(
             NewUpdatePublicDashboardParams().WithDashboardUID("d1").WithUID("pd1").WithBody(dto(false))));
       },
       "PATCH", "/api/dashboards/uid/d1/public-dashboards/pd1", {},
       std::string(R"({"annotationsEnabled":false,"isEnabled":false,"timeSelectionEnabled":false})"),
       R"([PATCH /dashboards/uid/{dashboardUid}/public-dashboards/{uid}][200] updatePublicDashboardOk {"accessToken":"tok1","createdAt":"0001-01-01T00:00:00.000Z","dashboardUid":"d1","recipients":null,"uid":"pd1","updatedAt":"0001-01-01T00:00:00.000Z"})"},
      {"update without parameters: empty path values, no body",
       [](auto& a) { return Text(a.DashboardPublic->UpdatePublicDashboard()); },
       "PATCH", "/api/dashboards/uid//public-dashboards/", {}, std::nullopt,
       R"([PATCH /dashboards/uid/{dashboardUid}/public-dashboards/{uid}][400] updatePublicDashboardBadRequest {"message":"bad","messageId":"x","statusCode":400})",
       400, Is<UpdatePublicDashboardBadRequest>,
       Reply::JSON(400, R"({"message":"bad","messageId":"x","statusCode":400})")},
      {"update, 404 is undocumented",
       [](auto& a) { return Text(a.DashboardPublic->UpdatePublicDashboard(NewUpdatePublicDashboardParams().WithDashboardUID("d1").WithUID("x"))); },
       "PATCH", "/api/dashboards/uid/d1/public-dashboards/x", {}, std::nullopt,
       "[PATCH /dashboards/uid/{dashboardUid}/public-dashboards/{uid}] updatePublicDashboard (status 404): {}", 404, nullptr,
       Reply::JSON(404, "{}")},
      {"delete: uid first, dashboard uid second", [](auto& a) { return Text(a.DashboardPublic->DeletePublicDashboard("pd1", "d1")); },
       "DELETE", "/api/dashboards/uid/d1/public-dashboards/pd1", {}, std::nullopt,
       R"([DELETE /dashboards/uid/{dashboardUid}/public-dashboards/{uid}][200] deletePublicDashboardOk {"message":"Public dashboard deleted"})"},
      {"delete answered 204 is undocumented", [](auto& a) { return Text(a.DashboardPublic->DeletePublicDashboard("pd1", "d1")); },
       "DELETE", "/api/dashboards/uid/d1/public-dashboards/pd1", {}, std::nullopt,
       "[DELETE /dashboards/uid/{dashboardUid}/public-dashboards/{uid}] deletePublicDashboard (status 204): {}", 204, nullptr,
       Reply::JSON(204, "")},
      {"list", [](auto& a) { return Text(a.DashboardPublic->ListPublicDashboards()); },
       "GET", "/api/dashboards/public-dashboards", {}, std::nullopt,
       R"([GET /dashboards/public-dashboards][200] listPublicDashboardsOk {"page":1,"perPage":1000,"publicDashboards":[{"dashboardUid":"d1","isEnabled":true,"title":"Nodes","uid":"pd1"}],"totalCount":1})"},
      {"list, 400 is undocumented", [](auto& a) { return Text(a.DashboardPublic->ListPublicDashboards()); },
       "GET", "/api/dashboards/public-dashboards", {}, std::nullopt,
       "[GET /dashboards/public-dashboards] listPublicDashboards (status 400): {}", 400, nullptr, Reply::JSON(400, "{}")},
      {"view", [](auto& a) { return Text(a.DashboardPublic->ViewPublicDashboard("tok1")); },
       "GET", "/api/public/dashboards/tok1", {}, std::nullopt,
       R"([GET /public/dashboards/{accessToken}][200] viewPublicDashboardOk {"dashboard":{"panels":[],"title":"Nodes"}})"},
      {"view, 403 whose body is not JSON gives the decoding error",
       [](auto& a) { return Text(a.DashboardPublic->ViewPublicDashboard("tok1")); },
       "GET", "/api/public/dashboards/tok1", {}, std::nullopt,
       "[json.exception.parse_error.101] parse error at line 1, column 1: "
       "syntax error while parsing value - invalid literal; last read: '<'", 0,
       [](const core::Error& e) { return !ViewPublicDashboardForbidden::From(e) && !client::IsCode(e, 403); },
       Reply::JSON(403, "<html>")},
      {"query: panel id first, a POST without body", [](auto& a) { return Text(a.DashboardPublic->QueryPublicDashboard(7, "tok1")); },
       "POST", "/api/public/dashboards/tok1/panels/7/query", {}, std::nullopt,
       R"([POST /public/dashboards/{accessToken}/panels/{panelId}/query][200] queryPublicDashboardOk {"results":{"A":{"Status":200}}})"},
      {"query, a negative panel id", [](auto& a) { return Text(a.DashboardPublic->QueryPublicDashboard(-1, "tok1")); },
       "POST", "/api/public/dashboards/tok1/panels/-1/query", {}, std::nullopt,
       R"([POST /public/dashboards/{accessToken}/panels/{panelId}/query][404] queryPublicDashboardNotFound {"messageId":null,"statusCode":null})",
       404, Is<QueryPublicDashboardNotFound>, Reply::JSON(404, "")},
      {"annotations, a null entry kept", [](auto& a) { return Text(a.DashboardPublic->GetPublicAnnotations("tok1")); },
       "GET", "/api/public/dashboards/tok1/annotations", {}, std::nullopt,
       R"([GET /public/dashboards/{accessToken}/annotations][200] getPublicAnnotationsOk [{"id":3,"source":{"builtIn":1.5,"enable":true,"filter":{"ids":[2]}},"tags":["release"],"text":"deploy"},null])"},
      {"annotations, empty body", [](auto& a) { return Text(a.DashboardPublic->GetPublicAnnotations("tok1")); },
       "GET", "/api/public/dashboards/tok1/annotations", {}, std::nullopt,
       "[GET /public/dashboards/{accessToken}/annotations][200] getPublicAnnotationsOk null", 0, nullptr, Reply::JSON(200, "")},
      {"annotations, empty array", [](auto& a) { return Text(a.DashboardPublic->GetPublicAnnotations("tok1")); },
       "GET", "/api/public/dashboards/tok1/annotations", {}, std::nullopt,
       "[GET /public/dashboards/{accessToken}/annotations][200] getPublicAnnotationsOk []", 0, nullptr, Reply::JSON(200, "[]")},
  });
}

struct SnapshotsArea : area_test::ProviderArea {
  void SetUp() override { Load("snapshots"); }
};

TEST_F(SnapshotsArea, Operations) {
  using namespace client::snapshots;
  // Builds a complete command with a chosen expiry, new for each row, so a row may change its copy
  // without touching another.
  auto command = [](std::int64_t expires) {
    auto c = std::make_shared<models::CreateDashboardSnapshotCommand>();
    // A new command has no dashboard, so the holder must be made before Object can be filled
    // through it. Without this line the next one would go through a null pointer.
    c->Dashboard = std::make_shared<models::Unstructured>();
    // The content sits one level down and is sent that way:
    // {"dashboard":{"Object":{"title":"Nodes"}}}, with the capital O in the key.
    c->Dashboard->Object = models::JSON{{"title", "Nodes"}};
    // Zero counts as not set: 3600 is written as "expires":3600, while 0 leaves the key out of the
    // body.
    c->Expires = expires;
    return c;
  };
  // The create rows that succeed send different bodies but get this same answer, so what tells
  // them apart is the request.
  const std::string created =
      R"([POST /snapshots][200] createDashboardSnapshotOk {"deleteKey":"dk1","deleteUrl":"http://orvane.test/api/snapshots-delete/dk1","id":5,"key":"k1","url":"http://orvane.test/dashboard/snapshot/k1"})";
  // WithDefaults sets limit 1000 and drops the query given before it, whereas a search without
  // parameters sends no limit. An explicit limit of 0 is still sent. A body of null and a body of
  // [] give different texts, so a missing list is not turned into an empty one, and a null entry
  // inside a list stays. Reading a snapshot gives a record with no payload, so its text ends after
  // the name. Deleting by delete key uses its own path, /api/snapshots-delete/, and the GET
  // method.
  area_test::Run(server, *api, {
      {"create: the dashboard under Object, then the expiry",
       [command](auto& a) { return Text(a.Snapshots->CreateDashboardSnapshot(command(3600))); },
       "POST", "/api/snapshots", {}, std::string(R"({"dashboard":{"Object":{"title":"Nodes"}},"expires":3600})"), created},
      {"create: external false is written, an unset option skipped",
       [command](auto& a) {
         auto c = command(0);
         // Unlike expires, this field tells false from unset: false is written to the body, while
         // the row above, which does not touch it, has no external key.
         c->External = false;
         // The list holds one option with nothing in it. The call must pass over it and send the
         // request as usual, so callers may hand in an empty option.
         return Text(a.Snapshots->CreateDashboardSnapshot(c, {client::ClientOption{}}));
       },
       "POST", "/api/snapshots", {}, std::string(R"({"dashboard":{"Object":{"title":"Nodes"}},"external":false})"), created},
      {"create: a null dashboard is written as null", [](auto& a) {
         // Nothing is set here, yet the dashboard key stays in the body as null, while expires and
         // external are left out. A null command is a different case: the next row sends no body
         // at all.
         return Text(a.Snapshots->CreateDashboardSnapshot(std::make_shared<models::CreateDashboardSnapshotCommand>()));
       },
       "POST", "/api/snapshots", {}, std::string(R"({"dashboard":null})"), created},
      {"create without a body, 401", [](auto& a) { return Text(a.Snapshots->CreateDashboardSnapshot(nullptr)); },
       "POST", "/api/snapshots", {}, std::nullopt, R"([POST /snapshots][401] createDashboardSnapshotUnauthorized {"message":"no"})",
       401, Is<CreateDashboardSnapshotUnauthorized>, Reply::JSON(401, R"({"message":"no"})")},
      {"get: the body is never read", [](auto& a) { return Text(a.Snapshots->GetDashboardSnapshot("k1")); },
       "GET", "/api/snapshots/k1", {}, std::nullopt, "[GET /snapshots/{key}][200] getDashboardSnapshotOk"},
      {"get, 401 is undocumented", [](auto& a) { return Text(a.Snapshots->GetDashboardSnapshot("k1")); },
       "GET", "/api/snapshots/k1", {}, std::nullopt, "[GET /snapshots/{key}] getDashboardSnapshot (status 401): {}", 401,
       nullptr, Reply::JSON(401, "{}")},
      {"get, 404", [](auto& a) { return Text(a.Snapshots->GetDashboardSnapshot("gone")); },
       "GET", "/api/snapshots/gone", {}, std::nullopt, R"([GET /snapshots/{key}][404] getDashboardSnapshotNotFound {"message":null})",
       404, Is<GetDashboardSnapshotNotFound>, Reply::JSON(404, "")},
      {"delete", [](auto& a) { return Text(a.Snapshots->DeleteDashboardSnapshot("k1")); },
       "DELETE", "/api/snapshots/k1", {}, std::nullopt, R"([DELETE /snapshots/{key}][200] deleteDashboardSnapshotOk {"message":"Snapshot deleted"})"},
      {"delete by delete key is a GET", [](auto& a) { return Text(a.Snapshots->DeleteDashboardSnapshotByDeleteKey("dk1")); },
       "GET", "/api/snapshots-delete/dk1", {}, std::nullopt,
       R"([GET /snapshots-delete/{deleteKey}][200] deleteDashboardSnapshotByDeleteKeyOk {"message":"Snapshot deleted"})"},
      {"delete by delete key, 404", [](auto& a) { return Text(a.Snapshots->DeleteDashboardSnapshotByDeleteKey("x")); },
       "GET", "/api/snapshots-delete/x", {}, std::nullopt,
       R"([GET /snapshots-delete/{deleteKey}][404] deleteDashboardSnapshotByDeleteKeyNotFound {"message":"gone"})", 404,
       Is<DeleteDashboardSnapshotByDeleteKeyNotFound>, Reply::JSON(404, R"({"message":"gone"})")},
      {"sharing options", [](auto& a) { return Text(a.Snapshots->GetSharingOptions()); },
       "GET", "/api/snapshot/shared-options", {}, std::nullopt,
       R"([GET /snapshot/shared-options][200] getSharingOptionsOk {"externalEnabled":true,"externalSnapshotName":"Archive","externalSnapshotURL":"https://snapshots.orvane.test"})"},
      {"sharing options, empty body", [](auto& a) { return Text(a.Snapshots->GetSharingOptions()); },
       "GET", "/api/snapshot/shared-options", {}, std::nullopt, "[GET /snapshot/shared-options][200] getSharingOptionsOk {}", 0,
       nullptr, Reply::JSON(200, "")},
      {"search without parameters sends no limit", [](auto& a) { return Text(a.Snapshots->SearchDashboardSnapshots()); },
       "GET", "/api/dashboard/snapshots", {}, std::nullopt,
       R"([GET /dashboard/snapshots][200] searchDashboardSnapshotsOk [{"created":"2024-04-02T10:00:00.000Z","expires":"0001-01-01T00:00:00.000Z","key":"k1","name":"Nodes","updated":"0001-01-01T00:00:00.000Z"},null])"},
      {"search with defaults: limit 1000, the query cleared",
       [](auto& a) { return Text(a.Snapshots->SearchDashboardSnapshots(NewSearchDashboardSnapshotsParams().WithQuery("x").WithDefaults())); },
       "GET", "/api/dashboard/snapshots", Q{{"limit", "1000"}}, std::nullopt,
       "[GET /dashboard/snapshots][200] searchDashboardSnapshotsOk []", 0, nullptr, Reply::JSON(200, "[]")},
      {"search, limit 0 and an empty query",
       [](auto& a) { return Text(a.Snapshots->SearchDashboardSnapshots(NewSearchDashboardSnapshotsParams().WithLimit(0).WithQuery(""))); },
       "GET", "/api/dashboard/snapshots", Q{{"limit", "0"}}, std::nullopt,
       "[GET /dashboard/snapshots][200] searchDashboardSnapshotsOk null", 0, nullptr, Reply::JSON(200, "null")},
      {"search, 403 is undocumented", [](auto& a) { return Text(a.Snapshots->SearchDashboardSnapshots()); },
       "GET", "/api/dashboard/snapshots", {}, std::nullopt,
       "[GET /dashboard/snapshots] searchDashboardSnapshots (status 403): {}", 403, nullptr, Reply::JSON(403, "{}")},
  });
}

}  // namespace
