/*
 * Checks reading and restoring dashboard versions, by numeric id and by UID, against a fake
 * server. One table of calls goes through area_test::Run, which compares each request and result;
 * a second test decodes a restore answer directly and validates it without a server. Together they
 * show that an answer lacking required keys is still decoded and returned by the client, and that
 * the lack is noticed only when Validate is called.
 */
#include "client/dashboard_versions/dashboard_versions_client.h"

#include <gtest/gtest.h>

#include "area_case.h"
#include "client/formats.h"

namespace {

using namespace client::dashboard_versions;
using area_test::Is;
using area_test::Text;

TEST(DashboardVersionsArea, Operations) {
  fakes::FakeOrvane server;
  server.LoadArea("dashboard_versions");
  auto api = area_test::ClientFor(server);
  auto cmd = std::make_shared<models::RestoreDashboardVersionCommand>();
  // Sent by the restore by id and by the restore that is answered 404. The remaining restore row
  // passes nullptr instead and expects no body.
  cmd->Version = 3;

  // Argument order differs between the two lookups: by id the version comes first, so (3, 17) asks
  // for /id/17/versions/3, while by UID the dashboard comes first. Both are plain numbers in the
  // first case, so swapped arguments would still compile. A created time that was never set is
  // written as year 0001 rather than left out.
  area_test::Run(server, *api, {
      {"one version by id: the version id comes first",
       [](auto& a) { return Text(a.DashboardVersions->GetDashboardVersionByID(3, 17)); },
       "GET", "/api/dashboards/id/17/versions/3", {}, std::nullopt,
       R"([GET /dashboards/id/{DashboardID}/versions/{DashboardVersionID}][200] getDashboardVersionByIdOk {"created":"2026-02-01T10:00:00.000Z","createdBy":"admin","dashboardId":17,"data":{"title":"Latency"},"id":30,"message":"tweak","parentVersion":2,"uid":"abc","version":3})"},
      {"one version by uid: an unset created is still written",
       [](auto& a) { return Text(a.DashboardVersions->GetDashboardVersionByUID("abc", 3)); },
       "GET", "/api/dashboards/uid/abc/versions/3", {}, std::nullopt,
       R"([GET /dashboards/uid/{uid}/versions/{DashboardVersionID}][200] getDashboardVersionByUidOk {"created":"0001-01-01T00:00:00.000Z","dashboardId":17,"id":30,"uid":"abc","version":3})"},
      {"versions by id",
       [](auto& a) { return Text(a.DashboardVersions->GetDashboardVersionsByID(17)); },
       "GET", "/api/dashboards/id/17/versions", {}, std::nullopt,
       R"([GET /dashboards/id/{DashboardID}/versions][200] getDashboardVersionsByIdOk [{"created":"2026-02-01T10:00:00.000Z","id":30,"version":3},{"created":"0001-01-01T00:00:00.000Z","id":20,"version":2}])"},
      {"versions by uid without defaults sends no query; an empty array is an empty list",
       [](auto& a) { return Text(a.DashboardVersions->GetDashboardVersionsByUID(NewGetDashboardVersionsByUIDParams().WithUID("abc"))); },
       "GET", "/api/dashboards/uid/abc/versions", {}, std::nullopt,
       "[GET /dashboards/uid/{uid}/versions][200] getDashboardVersionsByUidOk []"},
      {"versions by uid: defaults first, then the uid",
       [](auto& a) {
         // The defaults are start 0 and limit 0, and both are sent although they are zero; without
         // WithDefaults neither key appears.
         return Text(a.DashboardVersions->GetDashboardVersionsByUID(NewGetDashboardVersionsByUIDParams().WithDefaults().WithUID("abc")));
       },
       "GET", "/api/dashboards/uid/abc/versions", {{"limit", "0"}, {"start", "0"}}, std::nullopt,
       "[GET /dashboards/uid/{uid}/versions][200] getDashboardVersionsByUidOk []"},
      {"versions by uid: defaults after the uid clear it",
       [](auto& a) {
         // WithDefaults resets the UID as well, which leaves an empty path segment:
         // /uid//versions. The request is still sent, so the wrong order raises no error in the
         // client. The row brings its own reply for this path.
         return Text(a.DashboardVersions->GetDashboardVersionsByUID(NewGetDashboardVersionsByUIDParams().WithUID("abc").WithDefaults()));
       },
       "GET", "/api/dashboards/uid//versions", {{"limit", "0"}, {"start", "0"}}, std::nullopt,
       "[GET /dashboards/uid/{uid}/versions][200] getDashboardVersionsByUidOk []", 0, nullptr, fakes::Reply::JSON(200, "[]")},
      {"restore by id",
       [cmd](auto& a) { return Text(a.DashboardVersions->RestoreDashboardVersionByID(17, cmd)); },
       "POST", "/api/dashboards/id/17/restore", {}, std::string(R"({"version":3})"),
       R"([POST /dashboards/id/{DashboardID}/restore][200] restoreDashboardVersionByIdOk {"id":17,"status":"success","title":"Latency","uid":"abc","url":"/d/abc/latency","version":5})"},
      {"restore by uid without a command; missing required keys are null",
       [](auto& a) { return Text(a.DashboardVersions->RestoreDashboardVersionByUID("abc", nullptr)); },
       "POST", "/api/dashboards/uid/abc/restore", {}, std::nullopt,
       R"([POST /dashboards/uid/{uid}/restore][200] restoreDashboardVersionByUidOk {"id":null,"status":"success","title":null,"uid":"abc","url":null,"version":null})"},
      {"restore by uid, 404",
       [cmd](auto& a) { return Text(a.DashboardVersions->RestoreDashboardVersionByUID("missing", cmd)); },
       "POST", "/api/dashboards/uid/missing/restore", {}, std::string(R"({"version":3})"),
       R"([POST /dashboards/uid/{uid}/restore][404] restoreDashboardVersionByUidNotFound {"message":"Dashboard not found"})", 404,
       Is<RestoreDashboardVersionByUIDNotFound>},
      {"400 is undocumented",
       [](auto& a) { return Text(a.DashboardVersions->GetDashboardVersionsByID(17)); },
       "GET", "/api/dashboards/id/17/versions", {}, std::nullopt,
       "[GET /dashboards/id/{DashboardID}/versions] getDashboardVersionsByID (status 400): {}", 400, nullptr,
       fakes::Reply::JSON(400, "{}")},
  });
}

TEST(DashboardVersionsArea, RestoreAnswerWithoutIDFailsValidation) {
  models::RestoreDashboardVersionByUIDOKBody body;
  // Only id is missing here, so exactly one failure is expected. Decoding succeeds all the same.
  ASSERT_TRUE(body.UnmarshalBinary(R"({"status":"success","title":"t","uid":"u","url":"/d","version":1})"));
  auto v = body.Validate(*client::Formats::Default());
  // A set value means that validation failed. The ASSERT also keeps the next line from
  // dereferencing an empty result.
  ASSERT_TRUE(v);
  // The text is a heading line followed by the failure on its own line.
  EXPECT_EQ(v->Error(), "validation failure list:\nid in body is required");
}

}  // namespace
