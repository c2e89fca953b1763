// The administration areas: settings and statistics, provisioning reloads
// and health.
#include <gtest/gtest.h>

#include "area_case.h"
#include "client/admin/admin_client.h"
#include "client/admin_provisioning/admin_provisioning_client.h"
#include "client/health/health_client.h"

namespace {

using area_test::Is;
using area_test::Text;

// Checks the admin settings, statistics, provisioning reload and health calls against a fake
// server. The fixture loads the answers for all three areas and builds one client on that server,
// and GoogleTest makes a new fixture for each test, so replies and recorded requests do not carry
// over. Both tests hand a table to area_test::Run, whose rows pair a call with the request it must
// send and the text it must produce, with an optional error status, error check and reply.
struct Admin : ::testing::Test {
  // Declared before api so that it is built first and destroyed last, leaving the client a server
  // for its whole lifetime.
  fakes::FakeOrvane server;
  std::shared_ptr<client::OrvaneHTTPAPI> api;
  Admin() {
    // The second test calls two of these areas in one table, so they are loaded together. Rows
    // without a reply of their own, such as the plain settings, stats and health cases, read their
    // payload from here.
    for (const char* area : {"admin", "admin_provisioning", "health"}) server.LoadArea(area);
    api = area_test::ClientFor(server);
  }
};

// The same status can be treated differently by neighbouring calls: 500 is a typed error for the
// statistics but undocumented for the settings, where it gives the generic "(status 500): {}".
TEST_F(Admin, SettingsAndStats) {
  using namespace client::admin;
  // Settings form a map of maps with text leaves, so a port is expected as "3000", and a bare 3000
  // fails the decoding. That row uses 0 as the status and accepts any error, leaving the expected
  // text to identify it. An empty body and {} are kept apart for settings, null against {},
  // because a map can be absent. The statistics are a model, so an empty body gives one with
  // nothing set and prints {}.
  area_test::Run(server, *api, {
      {"settings", [](auto& a) { return Text(a.Admin->AdminGetSettings()); },
       "GET", "/api/admin/settings", {}, std::nullopt,
       R"([GET /admin/settings][200] adminGetSettingsOk {"server":{"domain":"localhost","http_port":"3000"},"users":{"allow_sign_up":"false"}})"},
      {"settings answered with an empty body", [](auto& a) { return Text(a.Admin->AdminGetSettings()); },
       "GET", "/api/admin/settings", {}, std::nullopt,
       "[GET /admin/settings][200] adminGetSettingsOk null", 0, nullptr, fakes::Reply::JSON(200, "")},
      {"settings answered {}", [](auto& a) { return Text(a.Admin->AdminGetSettings()); },
       "GET", "/api/admin/settings", {}, std::nullopt,
       "[GET /admin/settings][200] adminGetSettingsOk {}", 0, nullptr, fakes::Reply::JSON(200, "{}")},
      {"settings with a number leaf fail to decode", [](auto& a) { return Text(a.Admin->AdminGetSettings()); },
       "GET", "/api/admin/settings", {}, std::nullopt,
       "payload: cannot decode a number into a text", 0,
       [](const core::Error&) { return true; }, fakes::Reply::JSON(200, R"({"server":{"http_port":3000}})")},
      {"settings answered 403", [](auto& a) { return Text(a.Admin->AdminGetSettings()); },
       "GET", "/api/admin/settings", {}, std::nullopt,
       R"([GET /admin/settings][403] adminGetSettingsForbidden {"message":"no"})", 403, Is<AdminGetSettingsForbidden>,
       fakes::Reply::JSON(403, R"({"message":"no"})")},
      {"settings answered 500 is undocumented", [](auto& a) { return Text(a.Admin->AdminGetSettings()); },
       "GET", "/api/admin/settings", {}, std::nullopt,
       "[GET /admin/settings] adminGetSettings (status 500): {}", 500, nullptr, fakes::Reply::JSON(500, "{}")},
      {"stats", [](auto& a) { return Text(a.Admin->AdminGetStats()); },
       "GET", "/api/admin/stats", {}, std::nullopt,
       R"([GET /admin/stats][200] adminGetStatsOk {"activeSessions":1,"dashboards":7,"orgs":2,"users":3})"},
      {"stats answered with an empty body", [](auto& a) { return Text(a.Admin->AdminGetStats()); },
       "GET", "/api/admin/stats", {}, std::nullopt,
       "[GET /admin/stats][200] adminGetStatsOk {}", 0, nullptr, fakes::Reply::JSON(200, "")},
      {"stats answered 500", [](auto& a) { return Text(a.Admin->AdminGetStats()); },
       "GET", "/api/admin/stats", {}, std::nullopt,
       R"([GET /admin/stats][500] adminGetStatsInternalServerError {"message":"x"})", 500,
       Is<AdminGetStatsInternalServerError>, fakes::Reply::JSON(500, R"({"message":"x"})")},
  });
}

// Reloads are POST calls without a body, so the path alone selects what is reloaded, and the rows
// check that each method reaches its own path.
TEST_F(Admin, ProvisioningReloadsAndHealth) {
  using namespace client::admin_provisioning;
  // An empty 200 body after a reload still counts as success and prints {}. A 403 has a type of
  // its own, while a 404 falls back to the generic text with a null check. For health, 503 is
  // documented and keeps the server's message, "database down", but 500 is not and loses the body.
  // The 503 type is written with its full namespace because only the provisioning names are
  // imported here.
  area_test::Run(server, *api, {
      {"dashboards", [](auto& a) { return Text(a.AdminProvisioning->AdminProvisioningReloadDashboards()); },
       "POST", "/api/admin/provisioning/dashboards/reload", {}, std::nullopt,
       R"([POST /admin/provisioning/dashboards/reload][200] adminProvisioningReloadDashboardsOk {"message":"dashboards config reloaded"})"},
      {"plugins answered with an empty body",
       [](auto& a) { return Text(a.AdminProvisioning->AdminProvisioningReloadPlugins()); },
       "POST", "/api/admin/provisioning/plugins/reload", {}, std::nullopt,
       "[POST /admin/provisioning/plugins/reload][200] adminProvisioningReloadPluginsOk {}", 0, nullptr,
       fakes::Reply::JSON(200, "")},
      {"data sources answered 404 is undocumented",
       [](auto& a) { return Text(a.AdminProvisioning->AdminProvisioningReloadDatasources()); },
       "POST", "/api/admin/provisioning/datasources/reload", {}, std::nullopt,
       "[POST /admin/provisioning/datasources/reload] adminProvisioningReloadDatasources (status 404): {}", 404,
       nullptr, fakes::Reply::JSON(404, "{}")},
      {"dashboards answered 403", [](auto& a) { return Text(a.AdminProvisioning->AdminProvisioningReloadDashboards()); },
       "POST", "/api/admin/provisioning/dashboards/reload", {}, std::nullopt,
       R"([POST /admin/provisioning/dashboards/reload][403] adminProvisioningReloadDashboardsForbidden {"message":"no"})",
       403, Is<AdminProvisioningReloadDashboardsForbidden>, fakes::Reply::JSON(403, R"({"message":"no"})")},
      {"health", [](auto& a) { return Text(a.Health->GetHealth()); },
       "GET", "/api/health", {}, std::nullopt,
       R"([GET /health][200] getHealthOk {"commit":"abc123","database":"ok","version":"11.0.0"})"},
      {"health answered {}", [](auto& a) { return Text(a.Health->GetHealth()); },
       "GET", "/api/health", {}, std::nullopt, "[GET /health][200] getHealthOk {}", 0, nullptr,
       fakes::Reply::JSON(200, "{}")},
      {"health answered 503", [](auto& a) { return Text(a.Health->GetHealth()); },
       "GET", "/api/health", {}, std::nullopt,
       R"([GET /health][503] getHealthServiceUnavailable {"message":"database down"})", 503,
       Is<client::health::GetHealthServiceUnavailable>, fakes::Reply::JSON(503, R"({"message":"database down"})")},
      {"health answered 500 is undocumented", [](auto& a) { return Text(a.Health->GetHealth()); },
       "GET", "/api/health", {}, std::nullopt, "[GET /health] getHealth (status 500): {}", 500, nullptr,
       fakes::Reply::JSON(500, "{}")},
  });
}

}  // namespace
