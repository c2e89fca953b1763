// A data source's query cache and team rules, and the role-assignment search.
#include "client/enterprise/enterprise_client.h"

#include <gtest/gtest.h>

#include "area_case.h"

namespace {

using namespace client::enterprise;
using area_test::Is;
using area_test::Text;

// Walks through reading, setting, enabling, disabling and cleaning the cache, then the team rules
// and the search. Listed error statuses give typed errors with their message, others a general
// one, and the lists differ between neighbouring calls: 400 is typed when setting the cache
// configuration but general when cleaning the cache.
TEST(EnterpriseArea, CacheRulesAndSearch) {
  fakes::FakeOrvane server;
  // Half of the rows have no reply of their own and depend on this data. The successful clean
  // directly follows a clean answered 400 on the same path, so a row's reply must serve that row
  // only and the loaded answer must apply again afterwards.
  server.LoadArea("enterprise");
  auto api = area_test::ClientFor(server);
  // Year-one timestamp expected for both created and updated in the set, enable and clean rows. It
  // is a std::string so that it can be joined to the literals around it: the piece before supplies
  // the opening quote and the raw literal after it starts with the closing one, giving
  // "created":"0001-01-01T00:00:00.000Z","dataSourceUID" and so on.
  const std::string zero = "0001-01-01T00:00:00.000Z";
  // Two rows look alike but send different things: a default CacheConfigSetter is sent as "{}",
  // because its false and zero fields are dropped, while params without a setter send no body.
  // Enabling, disabling, cleaning, the rules update and the search have no body either, although
  // they are POST or PUT calls. In the search answer a null element keeps its place in the list,
  // and a null result is written as null, not as [] or left out. The team rules keep only the
  // message of the answer.
  area_test::Run(server, *api, {
      {"cache config", [](auto& a) { return Text(a.Enterprise->GetDataSourceCacheConfig("prom")); },
       "GET", "/api/datasources/prom/cache", {}, std::nullopt,
       R"([GET /datasources/{dataSourceUID}/cache][200] getDataSourceCacheConfigOk {"created":"2024-05-01T10:00:00.000Z","dataSourceID":1,"dataSourceUID":"prom","enabled":true,"ttlQueriesMs":60000,"updated":"2024-05-01T10:00:00.000Z"})"},
      {"cache config answered 404 is undocumented", [](auto& a) { return Text(a.Enterprise->GetDataSourceCacheConfig("gone")); },
       "GET", "/api/datasources/gone/cache", {}, std::nullopt,
       "[GET /datasources/{dataSourceUID}/cache] getDataSourceCacheConfig (status 404): {}", 404, nullptr,
       fakes::Reply::JSON(404, "{}")},
      {"set: false flags and zero times to live are left out",
       [](auto& a) { return Text(a.Enterprise->SetDataSourceCacheConfig("prom", std::make_shared<models::CacheConfigSetter>())); },
       "POST", "/api/datasources/prom/cache", {}, std::string("{}"),
       "[POST /datasources/{dataSourceUID}/cache][200] setDataSourceCacheConfigOk {\"created\":\"" + zero +
           R"(","dataSourceUID":"prom","enabled":true,"updated":")" + zero + R"(","useDefaultTTL":true})"},
      {"set without a body answered 400",
       [](auto& a) { return Text(a.Enterprise->SetDataSourceCacheConfigWithParams(NewSetDataSourceCacheConfigParams().WithDataSourceUID("prom"))); },
       "POST", "/api/datasources/prom/cache", {}, std::nullopt,
       R"([POST /datasources/{dataSourceUID}/cache][400] setDataSourceCacheConfigBadRequest {"message":"x"})", 400,
       Is<SetDataSourceCacheConfigBadRequest>, fakes::Reply::JSON(400, R"({"message":"x"})")},
      {"enable", [](auto& a) { return Text(a.Enterprise->EnableDataSourceCache("prom")); },
       "POST", "/api/datasources/prom/cache/enable", {}, std::nullopt,
       "[POST /datasources/{dataSourceUID}/cache/enable][200] enableDataSourceCacheOk {\"created\":\"" + zero +
           R"(","dataSourceUID":"prom","enabled":true,"updated":")" + zero + "\"}"},
      {"disable answered 500", [](auto& a) { return Text(a.Enterprise->DisableDataSourceCache("prom")); },
       "POST", "/api/datasources/prom/cache/disable", {}, std::nullopt,
       R"([POST /datasources/{dataSourceUID}/cache/disable][500] disableDataSourceCacheInternalServerError {"message":"x"})",
       500, Is<DisableDataSourceCacheInternalServerError>, fakes::Reply::JSON(500, R"({"message":"x"})")},
      {"clean answered 400 is undocumented", [](auto& a) { return Text(a.Enterprise->CleanDataSourceCache("prom")); },
       "POST", "/api/datasources/prom/cache/clean", {}, std::nullopt,
       "[POST /datasources/{dataSourceUID}/cache/clean] cleanDataSourceCache (status 400): {}", 400, nullptr,
       fakes::Reply::JSON(400, "{}")},
      {"clean", [](auto& a) { return Text(a.Enterprise->CleanDataSourceCache("prom")); },
       "POST", "/api/datasources/prom/cache/clean", {}, std::nullopt,
       "[POST /datasources/{dataSourceUID}/cache/clean][200] cleanDataSourceCacheOk {\"created\":\"" + zero +
           R"(","dataSourceUID":"prom","message":"cache cleaned","updated":")" + zero + "\"}"},
      {"team rules: only the message is kept", [](auto& a) { return Text(a.Enterprise->GetTeamLBACRulesAPI("prom")); },
       "GET", "/api/datasources/uid/prom/lbac/teams", {}, std::nullopt,
       R"([GET /datasources/uid/{uid}/lbac/teams][200] getTeamLBACRulesApiOk {"message":"rules"})"},
      {"team rules answered 404", [](auto& a) { return Text(a.Enterprise->GetTeamLBACRulesAPI("gone")); },
       "GET", "/api/datasources/uid/gone/lbac/teams", {}, std::nullopt,
       R"([GET /datasources/uid/{uid}/lbac/teams][404] getTeamLBACRulesApiNotFound {"message":"x"})", 404,
       Is<GetTeamLBACRulesAPINotFound>, fakes::Reply::JSON(404, R"({"message":"x"})")},
      {"team rules update: a PUT without a body", [](auto& a) { return Text(a.Enterprise->UpdateTeamLBACRulesAPI("prom")); },
       "PUT", "/api/datasources/uid/prom/lbac/teams", {}, std::nullopt,
       R"([PUT /datasources/uid/{uid}/lbac/teams][200] updateTeamLBACRulesApiOk {"message":"rules updated"})"},
      {"assignment search: a null element stays", [](auto& a) { return Text(a.Enterprise->SearchResult()); },
       "POST", "/api/access-control/assignments/search", {}, std::nullopt,
       R"([POST /access-control/assignments/search][200] searchResultOk {"result":[{"action":"dashboards:read","orgId":1,"roleName":"dashboard-reader","scope":"dashboards:*","userId":5,"version":1},null]})"},
      {"assignment search without a result", [](auto& a) { return Text(a.Enterprise->SearchResult()); },
       "POST", "/api/access-control/assignments/search", {}, std::nullopt,
       R"([POST /access-control/assignments/search][200] searchResultOk {"result":null})", 0, nullptr,
       fakes::Reply::JSON(200, R"({"result":null})")},
      {"assignment search answered 401 is undocumented", [](auto& a) { return Text(a.Enterprise->SearchResult()); },
       "POST", "/api/access-control/assignments/search", {}, std::nullopt,
       "[POST /access-control/assignments/search] searchResult (status 401): {}", 401, nullptr,
       fakes::Reply::JSON(401, "{}")},
  });
}

}  // namespace
