/*
 * Runs the organisation client's operations against a fake server and compares what was sent and
 * what came back. A table row pairs one client call with the HTTP method, path, query and body it
 * should send, and with the text its result or error should print as. The shared runner takes the
 * rows together with the server and the client made for it, so a row needs no set-up of its own.
 * Rows that end in a canned reply test how that answer is decoded; the others depend on what the
 * server holds after LoadArea.
 */
#include "client/orgs/orgs_client.h"

#include <gtest/gtest.h>

#include "area_case.h"

namespace {

using namespace client::orgs;
using area_test::Is;
using area_test::Text;

// The expected texts tell two failures apart. A documented status prints with its own type name,
// as in `[GET /orgs][403] searchOrgsForbidden`, and its row also checks the type with Is. An
// undocumented one prints the operation name and `(status 404)`, and its row gives the number
// alone. The same 404 is undocumented for GetOrgByID but documented for DeleteOrgByID.
TEST(OrgsArea, Operations) {
  fakes::FakeOrvane server;
  server.LoadArea("orgs");
  auto api = area_test::ClientFor(server);
  // Both create rows capture this one command and expect the body {"name":"New"}, so a row that
  // altered it would break the other.
  auto create = std::make_shared<models::CreateOrgCommand>();
  create->Name = "New";
  auto rename = std::make_shared<models::UpdateOrgForm>();
  rename->Name = "Renamed";

  // In the rows, a std::nullopt body means that none is sent, and the quota update without a body
  // relies on that. An empty reply body must print as null, while a body of [] prints as [], so a
  // missing list and an empty one stay distinct. WithDefaults comes after WithName("x") in its
  // row, yet the expected query holds just page 1 and perpage 1000: the defaults replace the name.
  // The name "a/b c" must travel as a%2Fb%20c, since a bare slash would split the path segment.
  area_test::Run(server, *api, {
      {"search sends only the page it is given",
       [](auto& a) { return Text(a.Orgs->SearchOrgs(NewSearchOrgsParams().WithPage(1))); },
       "GET", "/api/orgs", {{"page", "1"}}, std::nullopt,
       R"([GET /orgs][200] searchOrgsOk [{"id":1,"name":"Main Org."},{"id":2,"name":"Second"}])"},
      {"search: an empty page is a success",
       [](auto& a) { return Text(a.Orgs->SearchOrgs(NewSearchOrgsParams().WithPage(2))); },
       "GET", "/api/orgs", {{"page", "2"}}, std::nullopt, "[GET /orgs][200] searchOrgsOk []"},
      {"search: an empty body leaves no list",
       [](auto& a) { return Text(a.Orgs->SearchOrgs(NewSearchOrgsParams().WithPage(3))); },
       "GET", "/api/orgs", {{"page", "3"}}, std::nullopt, "[GET /orgs][200] searchOrgsOk null", 0, nullptr,
       fakes::Reply::JSON(200, "")},
      {"quota: an empty body leaves no list",
       [](auto& a) { return Text(a.Orgs->GetOrgQuota(2)); },
       "GET", "/api/orgs/2/quotas", {}, std::nullopt, "[GET /orgs/{org_id}/quotas][200] getOrgQuotaOk null", 0, nullptr,
       fakes::Reply::JSON(200, "")},
      {"quota: an empty list is written as one",
       [](auto& a) { return Text(a.Orgs->GetOrgQuota(2)); },
       "GET", "/api/orgs/2/quotas", {}, std::nullopt, "[GET /orgs/{org_id}/quotas][200] getOrgQuotaOk []", 0, nullptr,
       fakes::Reply::JSON(200, "[]")},
      {"users: an empty body leaves no list",
       [](auto& a) { return Text(a.Orgs->GetOrgUsers(2)); },
       "GET", "/api/orgs/2/users", {}, std::nullopt, "[GET /orgs/{org_id}/users][200] getOrgUsersOk null", 0, nullptr,
       fakes::Reply::JSON(200, "")},
      {"search defaults",
       [](auto& a) { return Text(a.Orgs->SearchOrgs(NewSearchOrgsParams().WithName("x").WithDefaults())); },
       "GET", "/api/orgs", {{"page", "1"}, {"perpage", "1000"}}, std::nullopt,
       "[GET /orgs][200] searchOrgsOk []", 0, nullptr, fakes::Reply::JSON(200, "[]")},
      {"search answered 403",
       [](auto& a) { return Text(a.Orgs->SearchOrgs()); },
       "GET", "/api/orgs", {}, std::nullopt, R"([GET /orgs][403] searchOrgsForbidden {"message":"no"})", 403,
       Is<SearchOrgsForbidden>, fakes::Reply::JSON(403, R"({"message":"no"})")},
      {"create",
       [create](auto& a) { return Text(a.Orgs->CreateOrg(create)); },
       "POST", "/api/orgs", {}, R"({"name":"New"})",
       R"([POST /orgs][200] createOrgOk {"message":"Organization created","orgId":3})"},
      {"create: a taken name is a conflict",
       [create](auto& a) { return Text(a.Orgs->CreateOrg(create)); },
       "POST", "/api/orgs", {}, R"({"name":"New"})", R"([POST /orgs][409] createOrgConflict {"message":"taken"})",
       409, Is<CreateOrgConflict>, fakes::Reply::JSON(409, R"({"message":"taken"})")},
      {"get by id",
       [](auto& a) { return Text(a.Orgs->GetOrgByID(1)); },
       "GET", "/api/orgs/1", {}, std::nullopt,
       R"([GET /orgs/{org_id}][200] getOrgByIdOk {"address":{},"id":1,"name":"Main Org."})"},
      {"get by id: 404 is undocumented",
       [](auto& a) { return Text(a.Orgs->GetOrgByID(9)); },
       "GET", "/api/orgs/9", {}, std::nullopt, R"([GET /orgs/{org_id}] getOrgByID (status 404): {})",
       404},
      {"get by name escapes the name in its segment",
       [](auto& a) { return Text(a.Orgs->GetOrgByName("a/b c")); },
       "GET", "/api/orgs/name/a%2Fb%20c", {}, std::nullopt,
       R"([GET /orgs/name/{org_name}] getOrgByName (status 404): {})", 404},
      {"update",
       [rename](auto& a) { return Text(a.Orgs->UpdateOrg(2, rename)); },
       "PUT", "/api/orgs/2", {}, R"({"name":"Renamed"})",
       R"([PUT /orgs/{org_id}][200] updateOrgOk {"message":"Organization updated"})"},
      {"delete: 404 is documented",
       [](auto& a) { return Text(a.Orgs->DeleteOrgByID(9)); },
       "DELETE", "/api/orgs/9", {}, std::nullopt,
       R"([DELETE /orgs/{org_id}][404] deleteOrgByIdNotFound {"message":"gone"})", 404, Is<DeleteOrgByIDNotFound>,
       fakes::Reply::JSON(404, R"({"message":"gone"})")},
      {"quota update without body sends none",
       [](auto& a) { return Text(a.Orgs->UpdateOrgQuota(NewUpdateOrgQuotaParams().WithOrgID(2).WithQuotaTarget("dashboard"))); },
       "PUT", "/api/orgs/2/quotas/dashboard", {}, std::nullopt,
       R"([PUT /orgs/{org_id}/quotas/{quota_target}][200] updateOrgQuotaOk {"message":"ok"})", 0, nullptr,
       fakes::Reply::JSON(200, R"({"message":"ok"})")},
  });
}

}  // namespace
