// The playlists and reports areas: every operation against the fake server,
// the byte answers and the operation with two success records.
#include <gtest/gtest.h>

#include "area_case.h"
#include "client/playlists/playlists_client.h"
#include "client/reports/reports_client.h"
#include "models/playlists.h"
#include "models/reports.h"

namespace {

using area_test::Is;
using area_test::Text;
using Q = area_test::Query;
using fakes::Reply;

struct PlaylistsArea : area_test::ProviderArea {
  void SetUp() override { Load("playlists"); }
};

TEST_F(PlaylistsArea, Operations) {
  using namespace client::playlists;
  auto named = [] {
    auto c = std::make_shared<models::CreatePlaylistCommand>();
    c->Name = "a";
    return c;
  };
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
         c->Items = std::vector<std::shared_ptr<models::PlaylistItem>>{};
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
  area_test::Run(server, *api, {
      {"settings", [](auto& a) { return Text(a.Reports->GetReportSettings()); },
       "GET", "/api/reports/settings", {}, std::nullopt,
       R"([GET /reports/settings][200] getReportSettingsOk {"branding":{"reportLogoUrl":"https://logo.example/x.png"},"orgId":1})"},
      {"save settings", [](auto& a) {
         auto s = std::make_shared<models::ReportSettings>();
         s->Branding = std::make_shared<models::ReportBrandingOptions>();
         return Text(a.Reports->SaveReportSettings(s));
       },
       "POST", "/api/reports/settings", {}, std::string(R"({"branding":{}})"),
       R"([POST /reports/settings][200] saveReportSettingsOk {"message":"Report settings saved"})"},
      {"image path sent as written, Base64 from JSON", [](auto& a) { return Text(a.Reports->GetSettingsImage()); },
       "GET", "/api/reports/images/:image", {}, std::nullopt, R"([GET /reports/images/:image][200] getSettingsImageOk "aW1n")"},
      {"pdf: only the set, non-empty queries",
       [](auto& a) {
         auto r = a.Reports->RenderReportPDFs(NewRenderReportPDFsParams().WithLayout("").WithOrientation("portrait"));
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

TEST_F(ReportsArea, CSVsHaveTwoSuccessRecords) {
  using namespace client::reports;
  auto zip = api->Reports->RenderReportCSVs(NewRenderReportCSVsParams().WithTitle("t"));
  ASSERT_TRUE(zip) << zip.error().message();
  ASSERT_TRUE(std::get<0>(*zip));
  EXPECT_FALSE(std::get<1>(*zip));
  EXPECT_EQ(std::get<0>(*zip)->Payload.data, std::string("PK\x03\x04"));

  server.Handle([](const fakes::RecordedRequest& r) -> std::optional<Reply> {
    if (r.path == "/api/reports/render/csvs") return Reply::JSON(204, "");
    return std::nullopt;
  });
  auto none = api->Reports->RenderReportCSVs(NewRenderReportCSVsParams());
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(std::get<0>(*none));
  ASSERT_TRUE(std::get<1>(*none));
  EXPECT_EQ(std::get<1>(*none)->String(), "[GET /reports/render/csvs][204] renderReportCSVsNoContent null");
}

}  // namespace
