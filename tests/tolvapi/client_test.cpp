// The rotavo client against the fake rotavo API: URLs, headers, queries,
// bodies, error texts, retries and the rate limit.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "fakes/rotavo/fake_rotavo.h"
#include "tolvapi/client.h"

namespace {

using json = nlohmann::json;
const core::Context kCtx = core::Context::Background();

std::shared_ptr<tolvapi::Client> ClientFor(const fakes::FakeRotavo& f, tolvapi::Options o = {}) {
  auto c = tolvapi::Client::New(f.URL(), "rtok", std::move(o));
  EXPECT_TRUE(c) << c.error().message();
  return *c;
}

TEST(TolvapiNew, TokenFirstThenURL) {
  EXPECT_EQ(tolvapi::Client::New("", "").error().message(), "Token required");
  EXPECT_EQ(tolvapi::Client::New("", "t").error().message(), "BaseUrl required");
  EXPECT_FALSE(tolvapi::Client::New("no scheme", "t"));
}

TEST(TolvapiNew, BaseURLEndsInTheAPIRoot) {
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"http://h:1", "http://h:1/api/v1/"},
           {"http://h:1/", "http://h:1/api/v1/"},
           {"http://h:1/rotavo", "http://h:1/rotavo/api/v1/"},
           {"http://h:1/api/v1", "http://h:1/api/v1/"},
           {"http://h:1/api/v1/", "http://h:1/api/v1/"},
       }) {
    auto c = tolvapi::Client::New(in, "t");
    ASSERT_TRUE(c) << in;
    EXPECT_EQ((*c)->BaseURL(), want) << in;
  }
}

TEST(TolvapiParseError, Flattens) {
  struct Case {
    const char* body;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"detail":"Not found."})", "{detail: Not found.}"},
           {R"({"team_id":"x","name":["This field is required."]})", "{name: [This field is required.]}, {team_id: x}"},
           {R"(["a","b"])", "[a, b]"},
           {R"({"code":5})", "{code: failed to parse unexpected error type: float64}"},
           {R"(true)", "failed to parse unexpected error type: bool"},
           {R"(null)", "failed to parse unexpected error type: <nil>"},
       })
    EXPECT_EQ(tolvapi::parseError(json::parse(c.body)), c.want) << c.body;
}

TEST(TolvapiRequests, PathsQueriesAndHeaders) {
  fakes::FakeRotavo f;
  auto c = ClientFor(f);
  c->UserAgent = "";
  tolvapi::ListRouteOptions routes;
  routes.Page = 1;
  routes.IntegrationId = "I1";
  ASSERT_TRUE(c->Routes.ListRoutes(kCtx, routes));
  tolvapi::ListIntegrationOptions integrations;
  integrations.Page = 3;
  ASSERT_TRUE(c->Integrations.ListIntegrations(kCtx, integrations));
  ASSERT_TRUE(c->Teams.ListTeams(kCtx, {}));
  tolvapi::ListAlertOptions alerts;
  alerts.Name = "a b";
  ASSERT_TRUE(c->Alerts.ListAlerts(kCtx, alerts));
  auto r = f.Requests();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].target, "/api/v1/routes?integration_id=I1&page=1");
  EXPECT_EQ(r[1].target, "/api/v1/integrations/?page=3");
  EXPECT_EQ(r[2].target, "/api/v1/teams");
  EXPECT_EQ(r[3].target, "/api/v1/alerts/?search=a+b");
  EXPECT_EQ(r[0].Header("Authorization"), "rtok");
  EXPECT_EQ(r[0].Header("Accept"), "application/json");
  EXPECT_FALSE(r[0].HasHeader("Content-Type"));
  EXPECT_NE(r[0].Header("User-Agent"), "tolvapi/1.0");
}

TEST(TolvapiRequests, IDsAreOneEscapedSegment) {
  fakes::FakeRotavo f;
  auto c = ClientFor(f);
  EXPECT_FALSE(c->Integrations.GetIntegration(kCtx, ""));
  (void)c->Integrations.GetIntegration(kCtx, "..");
  (void)c->Integrations.GetIntegration(kCtx, "a/../b?c");
  auto r = f.Requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].target, "/api/v1/integrations/%2E%2E/");
  EXPECT_EQ(r[1].target, "/api/v1/integrations/a%2F..%2Fb%3Fc/");
}

TEST(TolvapiRequests, CreateBodiesFollowTheWrittenRules) {
  fakes::FakeRotavo f;
  auto c = ClientFor(f);
  tolvapi::CreateOnCallShiftOptions shift;
  shift.Name = "n";
  ASSERT_TRUE(c->OnCallShifts.CreateOnCallShift(kCtx, shift));
  tolvapi::UpdateEscalationChainOptions chain;
  f.Add("escalation_chains", {{"id", "C1"}});
  ASSERT_TRUE(c->EscalationChains.UpdateEscalationChain(kCtx, "C1", chain));
  tolvapi::CreateWebhookOptions hook;
  hook.Name = "w";
  ASSERT_TRUE(c->Webhooks.CreateWebhook(kCtx, hook));
  auto r = f.Requests();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(json::parse(r[0].body),
            json::parse(R"({"team_id":"","type":"","name":"n","start":"","duration":0,"frequency":null,"users":null,
              "interval":null,"by_day":null,"by_month":null,"by_monthday":null,"source":0,"rolling_users":null,
              "time_zone":null,"start_rotation_from_user_index":null})"));
  EXPECT_EQ(r[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(r[0].target, "/api/v1/on_call_shifts/");
  EXPECT_EQ(json::parse(r[1].body), json::parse(R"({"team_id":""})"));
  EXPECT_EQ(r[1].method, "PUT");
  EXPECT_EQ(r[1].target, "/api/v1/escalation_chains/C1/");
  EXPECT_EQ(json::parse(r[2].body),
            json::parse(R"({"name":"w","team":"","url":"","trigger_type":"","http_method":"","data":null,
              "username":null,"password":null,"authorization_header":null,"trigger_template":null,"headers":null,
              "forward_all":false,"integration_filter":null,"is_webhook_enabled":false})"));
}

TEST(TolvapiAnswers, StatusesErrorsAndBodies) {
  fakes::FakeRotavo f;
  auto c = ClientFor(f);
  f.Script("/api/v1/teams", {fakes::Reply::JSON(203, "{}"), fakes::Reply::JSON(304, ""),
                             fakes::Reply::JSON(400, "<html>"), fakes::Reply::JSON(200, ""),
                             fakes::Reply::JSON(200, "null")});
  auto e = c->Teams.ListTeams(kCtx, {});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().status(), 203);
  EXPECT_FALSE(c->Teams.ListTeams(kCtx, {}));  // 304 passes, but an empty body is no record
  e = c->Teams.ListTeams(kCtx, {});
  EXPECT_EQ(e.error().message(), "GET " + f.URL() + "/api/v1/teams: 400 failed to parse unknown error format");
  e = c->Teams.ListTeams(kCtx, {});
  EXPECT_EQ(e.error().message(), "unexpected end of JSON input");
  e = c->Teams.ListTeams(kCtx, {});
  ASSERT_TRUE(e);  // a null page is an empty last page
  EXPECT_TRUE(e->Results.empty());
  EXPECT_FALSE(e->Next);

  auto missing = c->Integrations.GetIntegration(kCtx, "a b");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "GET " + f.URL() + "/api/v1/integrations/a b/: 404 {detail: Not found.}");
  EXPECT_EQ(missing.error().status(), 404);
  EXPECT_TRUE(c->Integrations.DeleteIntegration(kCtx, "x").error().status() == 404);
}

TEST(TolvapiAnswers, PagesDecodeNullEntriesAndIgnoreUnknownKeys) {
  fakes::FakeRotavo f;
  auto c = ClientFor(f);
  f.Script("/api/v1/integrations/",
           {fakes::Reply::JSON(200, R"({"count":2,"next":"x","extra":1,"results":[null,{"ID":"I1","more":[1]}]})"),
            fakes::Reply::JSON(200, R"({"results":[{"id":5}]})")});
  auto p = c->Integrations.ListIntegrations(kCtx, {});
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(p->Results.size(), 2u);
  EXPECT_FALSE(p->Results[0]);
  EXPECT_EQ(p->Results[1]->ID, "I1");
  EXPECT_EQ(p->Next, "x");
  EXPECT_FALSE(c->Integrations.ListIntegrations(kCtx, {}));
}

// A value of another JSON kind fails the record with the record and the key.
TEST(TolvapiAnswers, WrongKindsNameTheRecordAndTheKey) {
  struct Case {
    const char* body;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"[]", "AlertPayload: cannot decode an array into an object"},
           {R"({"state":5})", "AlertPayload.state: cannot decode a number into a text"},
           {R"({"ruleId":"7"})", "AlertPayload.ruleId: cannot decode a text into a 64-bit integer"},
           {R"({"ruleId":1.5})", "AlertPayload.ruleId: cannot decode a number into a 64-bit integer"},
           {R"({"ruleId":9223372036854775808})", "AlertPayload.ruleId: cannot decode a number into a 64-bit integer"},
           {R"({"evalMatches":{}})", "AlertPayload.evalMatches: cannot decode an object into an array"},
           {R"({"evalMatches":[{"tags":[1]}]})", "AlertEvalMatch.tags: cannot decode a number into a text"},
       }) {
    tolvapi::AlertPayload p;
    auto st = p.Decode(json::parse(c.body));
    ASSERT_FALSE(st) << c.body;
    EXPECT_EQ(st.error().message(), c.want) << c.body;
  }
  tolvapi::SlackRoute route;
  auto st = route.Decode(json::parse(R"({"enabled":"yes"})"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "SlackRoute.enabled: cannot decode a text into a boolean");
}

// The pause before repeat n (from 1) is n times 100 ms to 400 ms.
void ExpectRetryPauses(const std::vector<std::chrono::milliseconds>& waits, size_t from) {
  ASSERT_EQ(waits.size(), from + 5);
  auto before = from ? waits[from - 1] : std::chrono::milliseconds(0);
  for (size_t n = 1; n <= 5; ++n) {
    const auto pause = waits[from + n - 1] - before;
    EXPECT_GE(pause.count(), 100 * static_cast<long>(n)) << n;
    EXPECT_LE(pause.count(), 400 * static_cast<long>(n)) << n;
    before = waits[from + n - 1];
  }
}

TEST(TolvapiRetries, ServerErrorsAreRepeatedFiveTimes) {
  fakes::FakeRotavo f;
  auto clock = std::make_shared<fakes::FakeClock>();
  auto c = ClientFor(f, {.clock = clock});
  std::vector<fakes::Reply> five(5, fakes::Reply::JSON(503, "{}"));
  five.push_back(fakes::Reply::JSON(200, R"({"results":[]})"));
  f.Script("/api/v1/teams", five);
  EXPECT_TRUE(c->Teams.ListTeams(kCtx, {}));
  EXPECT_EQ(f.Requests().size(), 6u);
  ExpectRetryPauses(clock->Waits(), 0);
  f.ClearRequests();
  f.Script("/api/v1/teams", std::vector<fakes::Reply>(6, fakes::Reply::JSON(500, "{}")));
  auto e = c->Teams.ListTeams(kCtx, {});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "GET " + f.URL() + "/api/v1/teams giving up after 6 attempt(s)");
  EXPECT_EQ(f.Requests().size(), 6u);
  ExpectRetryPauses(clock->Waits(), 5);
}

TEST(TolvapiRetries, CancelledContextEndsARateLimitWait) {
  fakes::FakeRotavo f;
  auto c = ClientFor(f);
  fakes::Reply limited = fakes::Reply::JSON(429, "{}");
  limited.headers.emplace_back("RateLimit-Reset", "30");
  f.Script("/api/v1/teams", {limited});
  auto ctx = kCtx.WithCancel();
  std::jthread stop([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(c->Teams.ListTeams(ctx, {}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(TolvapiRateLimit, FiftyAtOnceThenOnePerOnePointTwoSeconds) {
  fakes::FakeRotavo f;
  auto clock = std::make_shared<fakes::FakeClock>(false);
  auto c = ClientFor(f, {.clock = clock});
  std::vector<std::jthread> threads;
  std::atomic<int> ok = 0;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) ok += c->Teams.ListTeams(kCtx, {}).has_value();
    });
  threads.clear();
  EXPECT_EQ(ok, 80);
  auto waits = clock->Waits();
  std::sort(waits.begin(), waits.end());
  ASSERT_EQ(waits.size(), 30u);
  for (int k = 0; k < 30; ++k) EXPECT_NEAR(waits[k].count(), 1200 * (k + 1), 1) << k;
}

}  // namespace
