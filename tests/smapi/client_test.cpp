// The synthetic-monitoring client against the fake service: the request path,
// the token life cycle and the error texts.
#include <gtest/gtest.h>

#include <string>

#include "fakes/syntheticmonitoring/fake_sm.h"
#include "http/http.h"
#include "smapi/records.h"
#include "smapi/smapi.h"

namespace {

using fakes::FakeSM;
using fakes::Reply;

// One background context for the whole program; being a function-local static, it is built on
// first use.
const core::Context& ctx() {
  static const core::Context c = core::Context::Background();
  return c;
}

TEST(SMClient, BaseURLGetsTheAPIRootWithItsPathCleaned) {
  // Dot segments are resolved and trailing slashes dropped before the root is added: /x/../y
  // becomes /y and then /y/api/v1. Scheme, host and port stay as given.
  const std::pair<const char*, const char*> cases[] = {
      {"http://h", "http://h/api/v1"},
      {"http://h/", "http://h/api/v1"},
      {"http://h//", "http://h/api/v1"},
      {"http://h/x/../y", "http://h/y/api/v1"},
      {"https://sm.example:8443/base/", "https://sm.example:8443/base/api/v1"},
  };
  for (const auto& [in, want] : cases) {
    auto c = smapi::NewClient(in, "t");
    ASSERT_TRUE(c) << in;
    EXPECT_EQ(c->BaseURL(), want) << in;
  }
  // An address that cannot be used gives a null client, not an error value, so callers have to
  // test the pointer.
  EXPECT_EQ(smapi::NewClient("no url at all", "t"), nullptr);
}

TEST(SMClient, StatusTextComesFromTheStandardPhrase) {
  EXPECT_EQ(smapi::StatusText(404), "404 Not Found");
  EXPECT_EQ(smapi::StatusText(201), "201 Created");
  EXPECT_EQ(smapi::StatusText(503), "503 Service Unavailable");
  // A code without a standard phrase gets a text built from the number, so the status is never
  // left bare.
  EXPECT_EQ(smapi::StatusText(599), "599 status code 599");
}

TEST(SMClient, TokenLifeCycle) {
  FakeSM sm;
  auto c = smapi::NewClient(sm.URL(), "smtok");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->ValidateToken(ctx()));

  // Creating a token only hands it to the caller; the client goes on using the one it had.
  auto made = c->CreateToken(ctx());
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_FALSE(made->empty());
  EXPECT_EQ(c->AccessToken(), "smtok");

  // Refreshing, in contrast to creating, replaces the client's token. The comparison with the
  // fake's current token shows that the new one was taken from the answer.
  ASSERT_TRUE(c->RefreshToken(ctx()));
  EXPECT_NE(c->AccessToken(), "smtok");
  EXPECT_EQ(c->AccessToken(), sm.Token());
  ASSERT_TRUE(c->ValidateToken(ctx()));

  // A successful delete also clears the client's own copy, so later calls cannot send a token that
  // is gone.
  ASSERT_TRUE(c->DeleteToken(ctx()));
  EXPECT_EQ(c->AccessToken(), "");
  // Cleared so that the empty list below proves the missing token is noticed before anything is
  // sent.
  sm.ClearRequests();
  auto after = c->ValidateToken(ctx());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "authorization token required");
  EXPECT_TRUE(sm.Requests().empty());

}

TEST(SMClient, BodilessCallsSendNoContentTypeAndTheBearerToken) {
  FakeSM sm;
  // The added slash must not show up as a double slash in the request paths checked below.
  auto c = smapi::NewClient(sm.URL() + "/", "smtok");
  ASSERT_TRUE(c->ValidateToken(ctx()));
  ASSERT_TRUE(c->CreateToken(ctx()));
  auto reqs = sm.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method + " " + reqs[0].target, "POST /api/v1/token/validate");
  EXPECT_EQ(reqs[1].method + " " + reqs[1].target, "POST /api/v1/token/create");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Header("Authorization"), "Bearer smtok");
    // With no body there is nothing to describe, so the header has to be absent and not merely
    // empty.
    EXPECT_FALSE(r.HasHeader("Content-Type"));
    EXPECT_EQ(r.body, "");
  }
}

TEST(SMClient, InstallSendsThePublisherTokenAndKeepsTheAnsweredToken) {
  FakeSM sm;
  // Starts without a token, which Install must be able to do, since it is the call that obtains
  // one.
  auto c = smapi::NewClient(sm.URL(), "");
  auto refused = c->ValidateToken(ctx());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "authorization token required");
  EXPECT_TRUE(sm.Requests().empty());

  // The three ids are all different, so a mix-up between stack, metrics and logs would show in the
  // body and in TenantInfo.
  auto out = c->Install(ctx(), 11, 22, 33, "pubtok");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->AccessToken, sm.Token());
  EXPECT_EQ(c->AccessToken(), sm.Token());
  ASSERT_TRUE(out->TenantInfo);
  EXPECT_EQ(out->TenantInfo->ID, 1);
  EXPECT_EQ(out->TenantInfo->MetricInstance.ID, 22);
  auto reqs = sm.Requests();
  // Exactly one request: the refused validation above sent none.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/v1/register/install");
  // The publisher token serves this request only; afterwards the client holds the token from the
  // answer.
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer pubtok");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json; charset=utf-8");
  // The whole body is compared, including member order and the lack of a final line feed, unlike
  // the bodies of PostJSON and AddCheck.
  EXPECT_EQ(reqs[0].body, R"({"stackId":11,"metricsInstanceId":22,"logsInstanceId":33})");
  ASSERT_TRUE(c->ValidateToken(ctx()));

  // A second client without a token, so the failure can only come from the publisher token.
  auto wrong = smapi::NewClient(sm.URL(), "")->Install(ctx(), 1, 2, 3, "nope");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            R"(registration install request: status="401 Unauthorized", msg="invalid publisher token", err="unauthorized")");
}

TEST(SMClient, PostJSONEscapesMarkupAndEndsWithALineFeed) {
  FakeSM sm;
  auto c = smapi::NewClient(sm.URL(), "smtok");
  auto resp = c->PostJSON(ctx(), "/tenant/update", true, R"({"reason":"<a&b>"})");
  ASSERT_TRUE(resp);
  auto reqs = sm.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, "{\"reason\":\"\\u003ca\\u0026b\\u003e\"}\n");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json; charset=utf-8");
}

TEST(SMClient, AnswersOtherThan200AndUndecodableOnesFail) {
  // want is the beginning of the message, so texts that end in the JSON library's own wording can
  // be listed. status is the HTTP status for refused answers and 0 where a 200 was received but
  // its content was not acceptable.
  struct Case {
    const char* name;
    Reply reply;
    std::string want;
    int status;
  };
  // Only 200 counts as success, so a 201 fails even though its body says valid. An error record
  // prints msg and err, with err empty when the answer lacks it; an empty body puts the decoding
  // error into those two places instead.
  const Case cases[] = {
      {"404 with a message only", Reply::JSON(404, R"({"msg":"gone"})"),
       R"(token validate request: status="404 Not Found", msg="gone", err="")", 404},
      {"error record", FakeSM::Error(403, "boom", "x"),
       R"(token validate request: status="403 Forbidden", msg="boom", err="x")", 403},
      {"201 is no success", Reply::JSON(201, R"({"isValid":true})"), R"(token validate request: status="201 Created")",
       201},
      {"empty error body", Reply{.status = 500},
       R"(token validate request: status="500 Internal Server Error", msg="cannot decode response", err="unexpected end of JSON input")",
       500},
      {"not valid", Reply::JSON(200, R"({"isValid":false})"), "unexpected response", 0},
      {"undecodable success", Reply::JSON(200, "not json"), "token validate request, decoding response: ", 0},
      {"wrong member type", Reply::JSON(200, R"({"isValid":"yes"})"), "token validate request, decoding response: ", 0},
  };
  for (const auto& c : cases) {
    // A new fake for each row keeps a scripted reply from reaching the next one.
    FakeSM sm;
    sm.Script("/api/v1/token/validate", {c.reply});
    auto st = smapi::NewClient(sm.URL(), "smtok")->ValidateToken(ctx());
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().message().starts_with(c.want)) << c.name << ": " << st.error().message();
    EXPECT_EQ(st.error().status(), c.status) << c.name;
    // IsNotFound has to follow the status alone, so it is checked for each row, including those
    // with status 0.
    EXPECT_EQ(smapi::IsNotFound(st.error()), c.status == 404) << c.name;
  }
}

TEST(SMClient, OnlyTheFirstValueOfAnAnswerIsRead) {
  FakeSM sm;
  // The second value contradicts the first and the rest is no JSON at all, so success shows that
  // reading stops after the first value.
  sm.Script("/api/v1/token/validate", {Reply::JSON(200, R"({"isValid":true} {"isValid":false} trailing)")});
  EXPECT_TRUE(smapi::NewClient(sm.URL(), "smtok")->ValidateToken(ctx()));
}

TEST(SMClient, RefreshWithoutANewTokenKeepsTheOldOne) {
  FakeSM sm;
  // An answer of 200 with an empty token is treated as an error. Storing it would leave the client
  // without the token that still works.
  sm.Script("/api/v1/token/refresh", {Reply::JSON(200, R"({"msg":"ok","accessToken":""})")});
  auto c = smapi::NewClient(sm.URL(), "smtok");
  auto st = c->RefreshToken(ctx());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unexpected response");
  EXPECT_EQ(c->AccessToken(), "smtok");
}

TEST(SMClient, SendingFailuresAreWrappedByTheOperation) {
  FakeSM sm;
  // The fake drops the connection without a reply, so there is no status to report and the message
  // comes from the sending layer.
  sm.Script("/api/v1/token/delete", {Reply{.drop = true}});
  auto c = smapi::NewClient(sm.URL(), "smtok");
  auto st = c->DeleteToken(ctx());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("deleting token: sending HTTP request: ")) << st.error().message();
  // The deletion was never confirmed, so the token is kept.
  EXPECT_EQ(c->AccessToken(), "smtok");
}

TEST(SMClient, CheckOperationsGoToTheirPaths) {
  FakeSM sm;
  sm.AddCheck({{"id", 42}, {"job", "j"}, {"target", "a&b"}, {"settings", {{"ping", nlohmann::json::object()}}}});
  auto c = smapi::NewClient(sm.URL(), "smtok");

  auto got = c->GetCheck(ctx(), 42);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Id, 42);
  EXPECT_TRUE(got->Settings.Ping);

  synthetic_monitoring::Check add;
  add.Job = "new";
  // Carries markup characters on purpose, for the escaping check on the request body below.
  add.Target = "<x>";
  add.Settings.Ping.emplace();
  auto added = c->AddCheck(ctx(), add);
  ASSERT_TRUE(added) << added.error().message();
  // The id is given by the service and appears only in the returned record.
  EXPECT_NE(added->Id, 0);
  EXPECT_EQ(add.Id, 0) << "the caller's record stays as it was";

  ASSERT_TRUE(c->DeleteCheck(ctx(), 42));
  auto listed = c->ListChecks(ctx());
  ASSERT_TRUE(listed);
  // Check 42 is deleted by now, so only the added one is left.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Job, "new");

  auto reqs = sm.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method + " " + reqs[0].target, "GET /api/v1/check/42");
  EXPECT_EQ(reqs[1].method + " " + reqs[1].target, "POST /api/v1/check/add");
  EXPECT_EQ(reqs[1].Header("Content-Type"), "application/json; charset=utf-8");
  ASSERT_FALSE(reqs[1].body.empty());
  // AddCheck bodies end with a line feed and escape markup, just as PostJSON's do.
  EXPECT_EQ(reqs[1].body.back(), '\n');
  EXPECT_NE(reqs[1].body.find(R"("target":"\u003cx\u003e")"), std::string::npos) << reqs[1].body;
  EXPECT_EQ(reqs[2].method + " " + reqs[2].target, "DELETE /api/v1/check/delete/42");
  EXPECT_EQ(reqs[3].method + " " + reqs[3].target, "GET /api/v1/check/list");
  for (const auto& r : reqs) EXPECT_EQ(r.Header("Authorization"), "Bearer smtok") << r.target;
}

TEST(SMClient, CheckAnswersOtherThan200) {
  FakeSM sm;
  sm.Script("/api/v1/check/add", {Reply::JSON(201, R"({"id":5,"job":"j"})")});
  // Two replies for the same path, used in order: the first GetCheck gets a message, the second an
  // empty 404.
  sm.Script("/api/v1/check/9", {Reply::JSON(404, R"({"msg":"check not found"})"), Reply{.status = 404}});
  auto c = smapi::NewClient(sm.URL(), "smtok");
  synthetic_monitoring::Check check;
  auto added = c->AddCheck(ctx(), check);
  ASSERT_FALSE(added);
  // The 201 body holds a good check, yet the call fails and no record is returned.
  EXPECT_EQ(added.error().message(), R"(check add request: status="201 Created")");

  auto gone = c->GetCheck(ctx(), 9);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), R"(check get request: status="404 Not Found", msg="check not found", err="")");
  EXPECT_TRUE(smapi::IsNotFound(gone.error()));
  auto empty = c->GetCheck(ctx(), 9);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(),
            R"(check get request: status="404 Not Found", msg="cannot decode response", err="unexpected end of JSON input")");
}

TEST(SMClient, ListsDropNullElementsAndKeepTheAnswersOrder) {
  FakeSM sm;
  // The ids are out of order and a null stands between them, so neither sorting nor an empty
  // record in its place would go unnoticed.
  sm.Script("/api/v1/probe/list", {Reply::JSON(200, R"([{"id":9,"name":"b"},null,{"id":2,"name":"a","public":true}])")});
  auto probes = smapi::NewClient(sm.URL(), "smtok")->ListProbes(ctx());
  ASSERT_TRUE(probes) << probes.error().message();
  ASSERT_EQ(probes->size(), 2u);
  EXPECT_EQ((*probes)[0].Id, 9);
  EXPECT_EQ((*probes)[1].Id, 2);
  EXPECT_TRUE((*probes)[1].Public);

  sm.Script("/api/v1/probe/list", {Reply::JSON(200, "not json")});
  auto bad = smapi::NewClient(sm.URL(), "smtok")->ListProbes(ctx());
  ASSERT_FALSE(bad);
  // A list that cannot be decoded is an error, not an empty list.
  EXPECT_TRUE(bad.error().message().starts_with("probe list request, decoding response: ")) << bad.error().message();
}

TEST(SMClient, ProbeTokensAreDecodedAndResetOnTheQueryPath) {
  FakeSM sm;
  auto c = smapi::NewClient(sm.URL(), "smtok");
  synthetic_monitoring::Probe p;
  p.Name = "office";
  auto added = c->AddProbe(ctx(), p);
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(added->Probe.Name, "office");
  EXPECT_TRUE(added->Token.starts_with("probe-")) << added->Token;

  // Resetting uses the update path with a bare reset-token query; it answers a new token for the
  // same probe.
  auto reset = c->ResetProbeToken(ctx(), added->Probe);
  ASSERT_TRUE(reset) << reset.error().message();
  EXPECT_NE(reset->Token, added->Token);
  auto updated = c->UpdateProbe(ctx(), added->Probe);
  ASSERT_TRUE(updated);
  ASSERT_TRUE(c->DeleteProbe(ctx(), added->Probe.Id));
  auto reqs = sm.Requests();
  // Request 0 is the AddProbe call. The plain update that follows the reset must not carry the
  // query.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].target, "/api/v1/probe/update?reset-token");
  EXPECT_EQ(reqs[2].target, "/api/v1/probe/update");
  EXPECT_EQ(reqs[3].method + " " + reqs[3].target, "DELETE /api/v1/probe/delete/" + std::to_string(added->Probe.Id));
}

}  // namespace
