// Expression queries and the query history.
#include <gtest/gtest.h>

#include "area_case.h"
#include "client/ds/ds_client.h"
#include "client/formats.h"
#include "client/query_history/query_history_client.h"

namespace {

using area_test::Is;
using area_test::Names;
using area_test::Slots;
using area_test::Text;
using Q = area_test::Query;

// Tests the expression-query and query-history calls by sending them to a fake server, then tests
// the request and result models with no server. A table row pairs a client call with the method,
// path, query and body it must send and the text its answer must give. Slots and Text turn typed
// results and errors into strings, so both compare the same way. A row with its own Reply is
// answered by it; the others rely on the areas loaded by the fixture.
struct Queries : area_test::AreaServer {
  Queries() { Load({"ds", "query_history"}); }
};

TEST_F(Queries, ExpressionQueries) {
  using namespace client::ds;
  auto req = std::make_shared<models::MetricRequest>();
  req->From = "now-1h";
  req->To = "now";
  // The inner braces form an object because each pair starts with a string. Object keys are
  // written sorted, so expr comes before refId in the expected body although refId is given first
  // here.
  req->Queries = std::vector<models::JSON>{models::JSON{{"refId", "A"}, {"expr", "up"}}};
  const std::string sent = R"({"from":"now-1h","queries":[{"expr":"up","refId":"A"}],"to":"now"})";
  // The closure shares ownership of req, so the rows that reuse it send the same request. Slots
  // adds "first" or "second" to show which success record was filled; error texts carry no such
  // word.
  auto query = [req](client::OrvaneHTTPAPI& a) { return Slots(a.Ds->QueryMetricsWithExpressions(req)); };
  // A row with no expected status, or 0, must succeed here, which is why the 207 row gives 0.
  // Documented failures also name their error class through Is; 404 has none, so it gets nullptr
  // and the general text with status and raw body. Answers are decoded and written again:
  // "status":200 comes back as "Status":200.
  area_test::Run(server, *api, {
      {"200 fills the first slot", query, "POST", "/api/ds/query", {}, sent,
       R"(first [POST /ds/query][200] queryMetricsWithExpressionsOk {"results":{"A":{"Status":200},"B":{"Error":"bad expression","Status":400}}})"},
      {"207 fills the second slot", query, "POST", "/api/ds/query", {}, sent,
       R"(second [POST /ds/query][207] queryMetricsWithExpressionsMultiStatus {"results":{"A":{"Status":200}}})", 0, nullptr,
       fakes::Reply::JSON(207, R"({"results":{"A":{"status":200}}})")},
      {"200 with an empty body: no results", query, "POST", "/api/ds/query", {}, sent,
       "first [POST /ds/query][200] queryMetricsWithExpressionsOk {}", 0, nullptr, fakes::Reply::JSON(200, "")},
      {"without a body", [](auto& a) { return Slots(a.Ds->QueryMetricsWithExpressionsWithParams(NewQueryMetricsWithExpressionsParams())); },
       "POST", "/api/ds/query", {}, std::nullopt,
       R"([POST /ds/query][400] queryMetricsWithExpressionsBadRequest {"message":"no queries"})", 400,
       Is<QueryMetricsWithExpressionsBadRequest>, fakes::Reply::JSON(400, R"({"message":"no queries"})")},
      {"a request that breaks its rules is still sent",
       [](auto& a) { return Slots(a.Ds->QueryMetricsWithExpressions(std::make_shared<models::MetricRequest>())); },
       "POST", "/api/ds/query", {}, std::string(R"({"from":null,"queries":null,"to":null})"),
       R"([POST /ds/query][500] queryMetricsWithExpressionsInternalServerError {"message":"x"})", 500,
       Is<QueryMetricsWithExpressionsInternalServerError>, fakes::Reply::JSON(500, R"({"message":"x"})")},
      {"404 is undocumented", query, "POST", "/api/ds/query", {}, sent,
       "[POST /ds/query] queryMetricsWithExpressions (status 404): {}", 404, nullptr, fakes::Reply::JSON(404, "{}")},
  });
}

TEST_F(Queries, History) {
  using namespace client::query_history;
  auto create = std::make_shared<models::CreateQueryInQueryHistoryCommand>();
  create->DatasourceUID = "prom";
  create->Queries = models::JSON::array({models::JSON{{"expr", "up"}}});
  // The parameter p ends when search returns, so the returned call must own a copy to use once Run
  // makes the request.
  auto search = [](SearchQueriesParams p) {
    return [p](client::OrvaneHTTPAPI& a) { return Text(a.QueryHistory->SearchQueries(p)); };
  };
  const std::string page =
      R"([GET /query-history][200] searchQueriesOk {"result":{"page":1,"perPage":100,"queryHistory":[{"comment":"slow","datasourceUid":"prom","starred":true,"uid":"q1"}],"totalCount":1}})";
  // WithDefaults clears what was set before it: WithLimit(5) is lost and just sort=time-desc
  // remains. The row with every parameter therefore calls it first. Set values such as from 0 and
  // onlyStarred false are sent, while empty texts are dropped. An empty uid inside a list still
  // counts: {"a", "b", "a", ""} gives four datasourceUid pairs, in order and with the duplicate.
  area_test::Run(server, *api, {
      {"create", [create](auto& a) { return Text(a.QueryHistory->CreateQuery(create)); },
       "POST", "/api/query-history", {}, std::string(R"({"datasourceUid":"prom","queries":[{"expr":"up"}]})"),
       R"([POST /query-history][200] createQueryOk {"result":{"createdAt":1714557600,"createdBy":1,"datasourceUid":"prom","queries":[{"expr":"up"}],"uid":"q1"}})"},
      {"create without queries sends them as null",
       [](auto& a) { return Text(a.QueryHistory->CreateQuery(std::make_shared<models::CreateQueryInQueryHistoryCommand>())); },
       "POST", "/api/query-history", {}, std::string(R"({"queries":null})"),
       R"([POST /query-history][400] createQueryBadRequest {"message":"no queries"})", 400, Is<CreateQueryBadRequest>,
       fakes::Reply::JSON(400, R"({"message":"no queries"})")},
      {"search without parameters sends no query", search(NewSearchQueriesParams()), "GET", "/api/query-history", {},
       std::nullopt, page},
      {"search after the defaults sends only the sort", search(NewSearchQueriesParams().WithLimit(5).WithDefaults()),
       "GET", "/api/query-history", Q{{"sort", "time-desc"}}, std::nullopt, page},
      {"search: every parameter, the uids one value each",
       search(NewSearchQueriesParams()
                  .WithDefaults()
                  .WithDatasourceUID({"a", "b", "a", ""})
                  .WithFrom(0)
                  .WithLimit(10)
                  .WithOnlyStarred(false)
                  .WithPage(2)
                  .WithSearchString("rate")
                  .WithTo(-5)),
       "GET", "/api/query-history",
       Q{{"datasourceUid", "a"}, {"datasourceUid", "b"}, {"datasourceUid", "a"}, {"datasourceUid", ""}, {"from", "0"},
         {"limit", "10"}, {"onlyStarred", "false"}, {"page", "2"}, {"searchString", "rate"}, {"sort", "time-desc"},
         {"to", "-5"}},
       std::nullopt, page},
      {"search: empty texts and an empty list are not sent",
       search(NewSearchQueriesParams().WithDatasourceUID({}).WithSearchString("").WithSort("")), "GET",
       "/api/query-history", {}, std::nullopt, page},
      {"search answered 400 is undocumented", search(NewSearchQueriesParams()), "GET", "/api/query-history", {},
       std::nullopt, "[GET /query-history] searchQueries (status 400): {}", 400, nullptr, fakes::Reply::JSON(400, "{}")},
      {"comment: an empty one sends {}",
       [](auto& a) {
         // An unset comment is left out, giving {}, unlike unset queries in the create command,
         // which are written as null.
         return Text(a.QueryHistory->PatchQueryComment("q1", std::make_shared<models::PatchQueryCommentInQueryHistoryCommand>()));
       },
       "PATCH", "/api/query-history/q1", {}, std::string("{}"),
       R"([PATCH /query-history/{query_history_uid}][200] patchQueryCommentOk {"result":{"comment":"fast","uid":"q1"}})"},
      {"star", [](auto& a) { return Text(a.QueryHistory->StarQuery("q1")); },
       "POST", "/api/query-history/star/q1", {}, std::nullopt,
       R"([POST /query-history/star/{query_history_uid}][200] starQueryOk {"result":{"starred":true,"uid":"q1"}})"},
      {"unstar", [](auto& a) { return Text(a.QueryHistory->UnstarQuery("q1")); },
       "DELETE", "/api/query-history/star/q1", {}, std::nullopt,
       R"([DELETE /query-history/star/{query_history_uid}][200] unstarQueryOk {"result":{"uid":"q1"}})"},
      {"unstar answered 500", [](auto& a) { return Text(a.QueryHistory->UnstarQuery("q1")); },
       "DELETE", "/api/query-history/star/q1", {}, std::nullopt,
       R"([DELETE /query-history/star/{query_history_uid}][500] unstarQueryInternalServerError {"message":"x"})", 500,
       Is<UnstarQueryInternalServerError>, fakes::Reply::JSON(500, R"({"message":"x"})")},
      {"delete", [](auto& a) { return Text(a.QueryHistory->DeleteQuery("q1")); },
       "DELETE", "/api/query-history/q1", {}, std::nullopt,
       R"([DELETE /query-history/{query_history_uid}][200] deleteQueryOk {"id":4,"message":"Query deleted"})"},
      {"delete answered 404 is undocumented", [](auto& a) { return Text(a.QueryHistory->DeleteQuery("gone")); },
       "DELETE", "/api/query-history/gone", {}, std::nullopt,
       "[DELETE /query-history/{query_history_uid}] deleteQuery (status 404): {}", 404, nullptr,
       fakes::Reply::JSON(404, "{}")},
      {"delete with an empty uid", [](auto& a) { return Text(a.QueryHistory->DeleteQueryWithParams(NewDeleteQueryParams())); },
       "DELETE", "/api/query-history/", {}, std::nullopt,
       "[DELETE /query-history/{query_history_uid}][200] deleteQueryOk {}", 0, nullptr, fakes::Reply::JSON(200, "")},
  });
}

TEST(QueryRecords, Validation) {
  const auto& formats = *client::Formats::Default();
  models::MetricRequest empty;
  // Validate gives a value when a rule is broken, so EXPECT_FALSE below means the model passed.
  // Missing fields are gathered into one error in the order from, queries, to, instead of stopping
  // at the first.
  auto v = empty.Validate(formats);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Error(), "validation failure list:\nfrom in body is required\nqueries in body is required\nto in body is required");
  models::MetricRequest minimal;
  // Required means set, not filled: an empty text and an empty list both pass.
  minimal.From = "";
  minimal.To = "now";
  minimal.Queries = std::vector<models::JSON>{};
  EXPECT_FALSE(minimal.Validate(formats));
  minimal.Debug = true;
  EXPECT_EQ(*minimal.MarshalBinary(), R"({"debug":true,"from":"","queries":[],"to":"now"})");

  models::CreateQueryInQueryHistoryCommand create;
  EXPECT_EQ(Names(create.Validate(formats)), std::vector<std::string>{"queries"});
  // Queries holds free JSON, and null is what counts as missing. The loop builds texts such as
  // {"queries":false}, and values that look empty or false still meet the rule.
  for (const char* queries : {"false", "0", "[]", "{}"}) {
    ASSERT_TRUE(create.UnmarshalBinary(std::string(R"({"queries":)") + queries + "}"));
    EXPECT_FALSE(create.Validate(formats)) << queries;
  }
  // The object still holds {} from the last pass, so this also shows that a null in the input
  // replaces an earlier value.
  ASSERT_TRUE(create.UnmarshalBinary(R"({"queries":null})"));
  EXPECT_EQ(Names(create.Validate(formats)), std::vector<std::string>{"queries"});

  models::QueryHistorySearchResult page;
  EXPECT_EQ(*page.MarshalBinary(), R"({"queryHistory":null})");
  // A null entry survives decoding, validation and encoding, so code that walks the list must
  // expect empty entries.
  ASSERT_TRUE(page.UnmarshalBinary(R"({"queryHistory":[null,{"uid":"q"}]})"));
  EXPECT_FALSE(page.Validate(formats));
  EXPECT_EQ(*page.MarshalBinary(), R"({"queryHistory":[null,{"uid":"q"}]})");
}

}  // namespace
