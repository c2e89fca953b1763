// Create, read and delete of the cloud types against the fake portal: bodies,
// diagnostics, validators, the stack's create retry and readiness wait, the
// temporary stack client.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include <nlohmann/json.hpp>

#include "client/orvane_http_api.h"
#include "fakes/orvane/fake_orvane.h"
#include "fakes/syntheticmonitoring/fake_sm.h"
#include "http/http.h"
#include "portal_session.h"
#include "resources/cloud/internal.h"

namespace {

using json = nlohmann::json;
using portal_session::Session;
using schema::Value;

// An empty string stands for no error, so the result can be streamed into an assertion or compared
// whole with an expected message.
std::string Errors(const schema::Diagnostics& d) {
  auto e = d.ToError();
  return e ? e->message() : "";
}

// Shortens the shared pauses and timeouts for one test and puts the old values back on
// destruction. Declare it before the calls that read the timings and let it live until they are
// done; a test without it runs with whatever timing is in force.
struct Fast {
  Fast() {
    // The reference matters: a plain copy would leave the values the code under test reads
    // unchanged.
    auto& t = cloud::Pauses();
    // Has to come before the assignments below, or the destructor would restore the shortened
    // values.
    saved = t;
    t.conflictPause = std::chrono::milliseconds(1);
    t.retry.first_pause = std::chrono::milliseconds(1);
    t.retry.longest_pause = std::chrono::milliseconds(5);
    t.createTimeout = std::chrono::seconds(5);
    t.stackReadinessTimeout = std::chrono::seconds(5);
  }
  ~Fast() { cloud::Pauses() = saved; }
  cloud::Timing saved;
};

// json::parse throws on a body that is not JSON, so a test expecting a JSON request fails here
// instead of comparing against an empty document.
json Body(const fakes::RecordedRequest& r) { return json::parse(r.body); }

// No display_name is configured, so the name is expected in its place. The checks cover both sides
// of the create: the request the portal recorded and the id and state the resource derived from
// the answer.
TEST(CloudAccessPolicy, CreateSendsTheNameAsDisplayNameAndEmptyLabelPolicies) {
  Session s;
  s.portal.AddRegion("us");
  auto got = portal_session::Create(
      s, "orvane_cloud_access_policy",
      {{"region", "us"},
       {"name", "writer"},
       {"scopes", Value::MakeSet({"metrics:write", "stacks:read"})},
       {"realm", Value::MakeSet({Value(Value::Map{{"type", "stack"}, {"identifier", "11"}})})}});
  ASSERT_FALSE(got.diags.HasError()) << Errors(got.diags);
  auto posts = s.Seen("POST", "/api/v1/accesspolicies");
  ASSERT_EQ(posts.size(), 1u);
  // The region travels as a query parameter of the POST, not as a field of the body.
  EXPECT_EQ(posts[0].QueryValues("region"), std::vector<std::string>{"us"});
  EXPECT_TRUE(posts[0].Header("X-Request-Id").starts_with("tf-"));
  const json body = Body(posts[0]);
  EXPECT_EQ(body["displayName"], "writer");
  // The realm was configured without label policies, yet the body must carry an empty array for
  // them, not null and not a missing key.
  EXPECT_EQ(body["realms"], json::parse(R"([{"identifier":"11","labelPolicies":[],"type":"stack"}])"));
  // The id joins region and policy id with a colon, the same form the import in the next test
  // takes apart.
  EXPECT_EQ(got.id, "us:" + s.portal.Policies("us")[0]["id"].get<std::string>());
  EXPECT_EQ(got.state["policy_id"], Value(s.portal.Policies("us")[0]["id"].get<std::string>()));
  EXPECT_EQ(got.state["created_at"], Value());  // the fake keeps none for new policies
}

TEST(CloudAccessPolicy, ReadsAndFailures) {
  Session s;
  // The creation time has a fraction and an offset on purpose: 03:04:05.250+02:00 must come back
  // as 03:04:05+02:00, with the fraction cut and the offset kept rather than turned into UTC.
  s.portal.AddPolicy("eu", {{"id", "p3"}, {"displayName", "Three"}, {"createdAt", "2024-01-02T03:04:05.250+02:00"}});
  auto read = portal_session::Import(s, "orvane_cloud_access_policy", "eu:p3");
  ASSERT_TRUE(read.state) << Errors(read.diagnostics);
  EXPECT_EQ((*read.state)["created_at"], Value("2024-01-02T03:04:05+02:00"));
  EXPECT_EQ((*read.state)["display_name"], Value("Three"));
  EXPECT_EQ((*read.state)["region"], Value("eu"));

  // A policy the portal does not know is no error on read: the state is dropped and one warning
  // says so.
  auto gone = portal_session::Import(s, "orvane_cloud_access_policy", "eu:nope");
  EXPECT_FALSE(gone.state);
  ASSERT_EQ(gone.diagnostics.size(), 1u);
  EXPECT_EQ(gone.diagnostics[0].severity, schema::Severity::Warning);

  // Without a colon the id cannot be split into region and policy, so the message shows the
  // expected format.
  auto malformed = portal_session::Import(s, "orvane_cloud_access_policy", "p3");
  EXPECT_EQ(Errors(malformed.diagnostics),
            "id \"p3\" does not match expected format. Should be in the format: region:policyId");

  // Returning nullopt passes a request on to the fake's own handling, so this override affects
  // deletes alone.
  s.portal.Handle([](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
    if (r.method == "DELETE") return fakes::Reply::JSON(500, R"({"message":"boom"})");
    return std::nullopt;
  });
  const auto& r = *portal_session::Type("orvane_cloud_access_policy").Schema;
  // The data holds just the id, which shows that Delete needs no other attribute to address the
  // policy.
  auto d = r.Data({{"id", "eu:p3"}});
  auto del = r.Delete(s.ctx, d, s.meta);
  ASSERT_EQ(del.size(), 1u);
  EXPECT_EQ(del[0].summary, "500 Internal Server Error");
  // The summary is the bare status line; the detail repeats it and adds the raw answer body after
  // a newline.
  EXPECT_EQ(del[0].detail, "500 Internal Server Error\n{\"message\":\"boom\"}");
}

// Expiry dates of any year up to 9999 go out and come back as given.
TEST(CloudAccessPolicyToken, CreateKeepsTheSecretAndImportHasNone) {
  // The later years are the interesting ones: a signed 64-bit count of nanoseconds since 1970 ends
  // in 2262, so 2300 and 9999 would be mangled by any step that goes through such a count.
  for (const std::string expires : {"2030-01-01T00:00:00Z", "2300-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    SCOPED_TRACE(expires);
    Session s;
    auto got = portal_session::Create(s, "orvane_cloud_access_policy_token",
                                      {{"region", "us"}, {"access_policy_id", "ap1"}, {"name", "t"},
                                       {"expires_at", expires}});
    ASSERT_FALSE(got.diags.HasError()) << Errors(got.diags);
    const json body = Body(s.Seen("POST", "/api/v1/tokens").at(0));
    // Unlike the access policy, a token without a display name sends an empty one and does not
    // fall back to its name.
    EXPECT_EQ(body["displayName"], "");
    EXPECT_EQ(body["expiresAt"], expires);
    EXPECT_TRUE(got.state["token"].AsString().starts_with("secret-"));
    auto imported = portal_session::Import(s, "orvane_cloud_access_policy_token", got.id);
    ASSERT_TRUE(imported.state) << Errors(imported.diagnostics);
    // The secret comes with the create answer, so an import of the same id must leave the
    // attribute unset instead of inventing or failing on it.
    EXPECT_EQ((*imported.state)["token"], Value());
    EXPECT_EQ((*imported.state)["expires_at"], Value(expires));
  }
}

// Runs each configuration through validation alone, with no session or fake portal set up. The
// table pairs a configuration with a piece of the message it must cause.
TEST(CloudValidators, RefuseBeforeAnyCall) {
  struct Case {
    std::string type;
    Value::Map config;
    std::string want;  // empty: valid
  };
  // Builds a policy that is valid apart from the scope under test, so a refusal can be traced to
  // that scope.
  auto policy = [](Value scope) {
    return Value::Map{{"region", "us"},
                      {"name", "n"},
                      {"scopes", Value::MakeSet({scope})},
                      {"realm", Value::MakeSet({Value(Value::Map{{"type", "org"}, {"identifier", "acme"}})})}};
  };
  // Same idea for stacks: the slug varies and extra adds attributes. The extras used below bring
  // new keys, labels or the timeout, and so do not collide with name or slug.
  auto stack = [](std::string slug, Value::Map extra = {}) {
    Value::Map c{{"name", "n"}, {"slug", slug}};
    c.merge(extra);
    return c;
  };
  Value::Map eleven;
  // Gives the keys k0 to k10, eleven labels and thus one more than the limit of ten.
  for (int i = 0; i < 11; ++i) eleven["k" + std::to_string(i)] = Value("v");
  // Several cases sit right at a limit. A scope needs exactly two parts, so one and three are both
  // refused. The slug "a" is within the length range but fails the pattern, while "ab1" passes;
  // thirty letters are one more than the allowed 29. The role "admin" fails for its lower case, as
  // "Admin" is accepted elsewhere in these tests.
  const std::vector<Case> cases = {
      {"orvane_cloud_access_policy", policy("metrics:read"), ""},
      {"orvane_cloud_access_policy", policy("metrics:read:extra"),
       "invalid scope: metrics:read:extra. Should be in the `service:permission` format"},
      {"orvane_cloud_access_policy", policy("metrics"), "invalid scope: metrics. Should be in the `service:permission` format"},
      {"orvane_cloud_stack", stack("ab1"), ""},
      {"orvane_cloud_stack", stack("a"), "invalid value for slug (must be a lowercase alphanumeric string and must start with a letter.)"},
      {"orvane_cloud_stack", stack("a-b"), "invalid value for slug (must be a lowercase alphanumeric string and must start with a letter.)"},
      {"orvane_cloud_stack", stack(std::string(30, 'a')), "expected length of slug to be in the range (1 - 29), got " + std::string(30, 'a')},
      {"orvane_cloud_stack", stack("ab", {{"labels", Value(eleven)}}), "stacks cannot have more than 10 labels"},
      {"orvane_cloud_stack", stack("ab", {{"labels", Value(Value::Map{{"k", "a b"}})}}),
       "label value \"a b\" does not match \"^[a-zA-Z0-9/\\\\-.]+$\""},
      {"orvane_cloud_stack", stack("ab", {{"wait_for_readiness_timeout", "soon"}}), "\"soon\" is not a valid duration"},
      {"orvane_cloud_org_member", {{"org", "acme"}, {"user", "alice"}, {"role", "admin"}}, "admin"},
      {"orvane_cloud_stack_service_account", {{"stack_slug", "s1"}, {"name", "n"}, {"role", "admin"}},
       "expected role to be one of"},
      {"orvane_cloud_access_policy_token", {{"region", "us"}, {"access_policy_id", "a"}, {"name", "n"},
                                            {"expires_at", "2030-01-01"}}, "expires_at"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.want);
    const std::string got = portal_session::Invalid(c.type, c.config);
    // A valid case needs this exact comparison, because searching for an empty string succeeds in
    // any message and would hide a refusal.
    if (c.want.empty())
      EXPECT_EQ(got, "");
    else
      EXPECT_NE(got.find(c.want), std::string::npos) << got;
  }
}

// The stack server's health address: 503 first, then 200.
struct StackServer {
  fakes::FakeOrvane server;
  // Counts the health requests, so a test can tell how often the readiness wait asked. The atomic
  // also makes the struct neither copyable nor movable, which the handler's captured this relies
  // on.
  std::atomic<int> healthCalls{0};
  StackServer() {
    server.Handle([this](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
      if (r.path != "/api/health") return std::nullopt;
      // The post-increment compares the old value: the first call sees 0 and gets the 503, the
      // second sees 1 and gets the 200.
      if (healthCalls++ == 0) return fakes::Reply::JSON(503, "starting");
      return fakes::Reply::JSON(200, "{}");
    });
  }
};

// Walks the whole create: a refused POST, a repeated POST that the fake portal carries out, then
// polling the health address until it answers 200. The configured url points at StackServer, which
// is how the wait ends up there.
TEST(CloudStack, CreateRetriesAConflictAndWaitsForReadiness) {
  Fast fast;
  Session s;
  StackServer stackServer;
  int posts = 0;
  s.portal.Handle([&](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
    // The order of the conditions matters. posts grows just for POSTs to this path, so other
    // portal calls do not use up the one conflict; the second POST sees 1 and falls through to the
    // fake.
    if (r.method == "POST" && r.path == "/api/instances" && posts++ == 0)
      return fakes::Reply::JSON(409, R"({"message":"CONFLICT: busy"})");
    return std::nullopt;
  });
  auto got = portal_session::Create(s, "orvane_cloud_stack",
                                    {{"name", "New"}, {"slug", "newstack"}, {"url", stackServer.server.URL()},
                                     {"region_slug", "eu"}, {"labels", Value(Value::Map{{"team", "a"}})}});
  ASSERT_FALSE(got.diags.HasError()) << Errors(got.diags);
  EXPECT_EQ(posts, 2);
  // One 503 and one 200: the wait went on after the first answer and stopped at the first good
  // one.
  EXPECT_EQ(stackServer.healthCalls.load(), 2);
  // Index 1 is the repeated POST. Its body is compared whole, so a retry that lost or altered a
  // field would show.
  const json body = Body(s.Seen("POST", "/api/instances").at(1));
  EXPECT_EQ(body, json::parse(R"({"description":"","labels":{"team":"a"},"name":"New","region":"eu",)"
                              R"("slug":"newstack","url":")" + stackServer.server.URL() + R"("})"));
  // The stack's id in the state is the portal's number as text, not the slug that was configured.
  EXPECT_EQ(got.id, std::to_string(s.portal.Stack("newstack")["id"].get<int64_t>()));
  EXPECT_EQ(got.state["prometheus_remote_endpoint"], Value("https://prometheus-newstack.test/api/prom"));
  // Both Prometheus addresses share the host and the /api/prom path; the write endpoint adds
  // /push.
  EXPECT_EQ(got.state["prometheus_remote_write_endpoint"], Value("https://prometheus-newstack.test/api/prom/push"));
  EXPECT_EQ(got.state["otlp_url"], Value("https://otlp.test"));
  EXPECT_EQ(got.state["region_slug"], Value("eu"));
}

// Covers a create that takes effect although its answer is an error. Treating it as failed would
// leave a stack that no state knows of, so the resource has to find it by slug and adopt it.
TEST(CloudStack, AFailedAttemptAfterWhichTheStackExistsCountsAsCreated) {
  Fast fast;
  Session s;
  s.portal.Handle([&](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
    if (r.method == "POST" && r.path == "/api/instances") {
      // The stack appears before the 500 goes out, so a lookup after the failed attempt finds it.
      // The id 77 is set here so that the final check proves which stack was adopted.
      s.portal.AddStack({{"slug", "late"}, {"id", 77}});
      return fakes::Reply::JSON(500, R"({"message":"timeout"})");
    }
    return std::nullopt;
  });
  auto got = portal_session::Create(s, "orvane_cloud_stack",
                                    {{"name", "Late"}, {"slug", "late"}, {"wait_for_readiness", false}});
  ASSERT_FALSE(got.diags.HasError()) << Errors(got.diags);
  EXPECT_EQ(got.id, "77");
}

// Calls the wait directly against a server that never gets ready. The error has to carry the
// polled address, the time limit and the last status and body, since that is what a user has to go
// on.
TEST(CloudStack, ReadinessTimesOutWithTheLastAnswer) {
  fakes::FakeOrvane server;
  server.Handle([](const fakes::RecordedRequest&) -> std::optional<fakes::Reply> {
    return fakes::Reply::JSON(503, "still starting");
  });
  Fast fast;
  // The limit is passed in and does not come from the shared timings. The base address ends in a
  // slash, yet the expected message has a single one before api/health.
  auto d = cloud::waitForStackReadiness(core::Context::Background(), std::chrono::milliseconds(50),
                                        server.URL() + "/");
  EXPECT_EQ(Errors(d), "error waiting for stack (URL: " + server.URL() +
                           "/api/health) to be ready: stack was not ready in 50ms. Status code: 503, Body: still "
                           "starting");
}

TEST(CloudStack, DeletedStacksLeaveTheStateAndSlugChangesPlanNamesUnknown) {
  Session s;
  // The portal still returns this stack, but with the status "deleted". The read must treat that
  // like a missing stack: no state and one warning.
  s.portal.AddStack({{"slug", "old"}, {"id", 5}, {"status", "deleted"}});
  auto read = portal_session::Import(s, "orvane_cloud_stack", "old");
  EXPECT_FALSE(read.state);
  ASSERT_EQ(read.diagnostics.size(), 1u);
  EXPECT_EQ(read.diagnostics[0].severity, schema::Severity::Warning);

  const auto& r = *portal_session::Type("orvane_cloud_stack").Schema;
  // The prior url is the default address for the slug, so a configuration that leaves url out
  // causes no difference of its own.
  Value::Map prior{{"id", "5"}, {"name", "n"}, {"slug", "old"}, {"prometheus_name", "p"}, {"logs_name", "l"},
                   {"url", cloud::DefaultStackURL("old")}, {"wait_for_readiness", true},
                   {"wait_for_readiness_timeout", "5m0s"}};
  // The Prometheus and logs names depend on the slug. With a new slug the old names must not be
  // planned as known values, or the apply would contradict the plan.
  auto plan = r.Plan(&prior, {{"name", "n"}, {"slug", "renamed"}, {"wait_for_readiness", false}});
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_TRUE(plan->planned["prometheus_name"].IsUnknown());
  EXPECT_TRUE(plan->planned["logs_name"].IsUnknown());
  // With the slug kept, wait_for_readiness going from true to false is the remaining difference.
  // It steers the create and does not describe the stack, so it must not count as a change.
  auto same = r.Plan(&prior, {{"name", "n"}, {"slug", "old"}, {"wait_for_readiness", false}});
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_FALSE(same->changed);
}

// Despite its name the function replaces the path: /a/b, the query and the fragment all go, while
// user info, host and port stay. An address without a scheme gives an error instead of a result.
TEST(CloudStack, AppendPathKeepsSchemeAndHost) {
  EXPECT_EQ(cloud::appendPath("https://u:p@prom.test:8443/a/b?x=1#f", "/api/prom").value(),
            "https://u:p@prom.test:8443/api/prom");
  EXPECT_FALSE(cloud::appendPath("://nope", "/api/prom"));
}

TEST(CloudOrgMember, ImportCreateAndRefusals) {
  Session s;
  // The last argument is the billing value. 2 reads back as false here, while 1 reads back as true
  // in the write test below, so the flag is not simply "not zero".
  s.portal.AddMember("alice", "Editor", 2);
  auto read = portal_session::Import(s, "orvane_cloud_org_member", "acme:alice");
  ASSERT_TRUE(read.state) << Errors(read.diagnostics);
  EXPECT_EQ((*read.state)["org"], Value("acme"));
  EXPECT_EQ((*read.state)["user"], Value("alice"));
  EXPECT_EQ((*read.state)["role"], Value("Editor"));
  EXPECT_EQ((*read.state)["receive_billing_emails"], Value(false));

  // An id without the colon is refused as malformed, whereas a well-formed id of an unknown member
  // is reported as not found; the two must stay distinguishable.
  auto invalid = portal_session::Import(s, "orvane_cloud_org_member", "alice");
  ASSERT_EQ(invalid.diagnostics.size(), 1u);
  EXPECT_EQ(invalid.diagnostics[0].summary, "Invalid ID");
  auto missing = portal_session::Import(s, "orvane_cloud_org_member", "acme:nobody");
  ASSERT_EQ(missing.diagnostics.size(), 1u);
  EXPECT_EQ(missing.diagnostics[0].summary, "Resource not found");

  // This type is reached through PluginFrameworkSchema, so the test builds the typed request and
  // response itself instead of going through the session's Create helper.
  auto& r = *portal_session::Type("orvane_cloud_org_member").PluginFrameworkSchema;
  auto def = schema::typed::SchemaOf(s.ctx, r);
  schema::typed::CreateRequest req;
  // The id is unknown in the plan because it is settled by the create, which must fill it in as
  // org:user.
  req.Plan = schema::typed::Data(def, {{"org", "acme"}, {"user", "bob"}, {"role", "Viewer"},
                                       {"receive_billing_emails", false}, {"id", Value::Unknown()}}, false);
  schema::typed::CreateResponse resp;
  r.Create(s.ctx, req, resp);
  ASSERT_FALSE(resp.Diagnostics.HasError()) << Errors(resp.Diagnostics);
  // The boolean for billing mails goes out as a number, 0 for false, and the user under the key
  // username.
  EXPECT_EQ(Body(s.Seen("POST", "/api/orgs/acme/members").at(0)),
            json::parse(R"({"billing":0,"role":"Viewer","username":"bob"})"));
  EXPECT_EQ(resp.State.raw["id"], Value("acme:bob"));
}

// The writes' answers are not used: an empty success body reads the member
// back; a success body that does not decode is the client's error, as an
// error status is.
TEST(CloudOrgMember, WritesSucceedOnTheStatusAndReadTheMemberBack) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string error;  // the diagnostic's detail; empty: the write succeeds
  };
  const std::vector<Case> cases = {
      {"EmptyBody", 200, "", ""},
      {"NoContent", 204, "", ""},
      {"NotJSON", 201, "accepted", "invalid JSON in portal answer"},
      {"OtherShape", 200, R"({"role":7,"billing":"yes"})",
       "FormattedOrgMembership.role: cannot decode a number into a text"},
      {"Refused", 409, R"({"message":"taken"})", "409 Conflict"},
  };
  for (const Case& c : cases) {
    for (bool update : {false, true}) {
      SCOPED_TRACE(c.name + (update ? " update" : " create"));
      Session s;
      // A resource of its own, configured with this session's portal.
      auto member = cloud::resourceOrgMember();
      // r refers into member, which therefore has to stay alive for the rest of the iteration.
      auto& r = *member->PluginFrameworkSchema;
      schema::typed::ConfigureResponse configured;
      // Has to run before any write: this is where the resource receives the session's clients.
      r.Configure(s.ctx, schema::typed::ConfigureRequest{s.meta}, configured);
      // The stored member differs from the plan in role and billing. As the handler below answers
      // the POST itself, the fake never applies the write, and the state can get "Admin" and true
      // from a read-back alone.
      s.portal.AddMember("bob", "Admin", 1);
      s.portal.Handle([&c](const fakes::RecordedRequest& q) -> std::optional<fakes::Reply> {
        if (q.method != "POST") return std::nullopt;
        return fakes::Reply::JSON(c.status, c.body);
      });
      auto def = schema::typed::SchemaOf(s.ctx, r);
      auto plan = schema::typed::Data(def, {{"org", "acme"}, {"user", "bob"}, {"role", "Viewer"},
                                            {"receive_billing_emails", false}, {"id", Value::Unknown()}}, false);
      // The diagnostics and state of one write of the plan.
      auto apply = [&](auto req, auto resp, auto write) {
        req.Plan = plan;
        write(req, resp);
        return std::pair{resp.Diagnostics, resp.State};
      };
      // Both branches of the conditional must produce the same type; that works because apply
      // returns just diagnostics and state and not the response itself.
      auto [diags, state] =
          update ? apply(schema::typed::UpdateRequest{}, schema::typed::UpdateResponse{},
                         [&](const auto& q, auto& p) { r.Update(s.ctx, q, p); })
                 : apply(schema::typed::CreateRequest{}, schema::typed::CreateResponse{},
                         [&](const auto& q, auto& p) { r.Create(s.ctx, q, p); });
      // A create posts to the collection and an update to the member's own path. The count of one
      // also shows that a refused write is not repeated.
      EXPECT_EQ(s.Seen("POST", update ? "/api/orgs/acme/members/bob" : "/api/orgs/acme/members").size(), 1u);
      if (!c.error.empty()) {
        ASSERT_EQ(diags.size(), 1u);
        EXPECT_EQ(diags[0].summary, update ? "Unable to Update Resource" : "Unable to Create Resource");
        EXPECT_EQ(diags[0].detail, c.error);
        // Nothing is read back after a failed write.
        EXPECT_TRUE(s.Seen("GET", "/api/orgs/acme/members/bob").empty());
        continue;
      }
      ASSERT_FALSE(diags.HasError()) << Errors(diags);
      EXPECT_EQ(s.Seen("GET", "/api/orgs/acme/members/bob").size(), 1u);
      // The state is what the read-back found, not the plan.
      EXPECT_EQ(state.raw["id"], Value("acme:bob"));
      EXPECT_EQ(state.raw["role"], Value("Admin"));
      EXPECT_EQ(state.raw["receive_billing_emails"], Value(true));
    }
  }
}

// Installs a plugin and imports it again by the id the create gave, so the id format and the
// version are checked in both directions.
TEST(CloudPluginInstallation, CreateThenReadTheReportedVersion) {
  Session s;
  s.portal.AddStack({{"slug", "s1"}, {"id", 11}});
  auto got = portal_session::Create(s, "orvane_cloud_plugin_installation",
                                    {{"stack_slug", "s1"}, {"slug", "clock"}, {"version", "2.0.0"}});
  ASSERT_FALSE(got.diags.HasError()) << Errors(got.diags);
  EXPECT_EQ(got.id, "s1:clock");
  // The plugin's slug is sent under the key plugin; the stack is named by the path alone.
  EXPECT_EQ(Body(s.Seen("POST", "/api/instances/s1/plugins").at(0)),
            json::parse(R"({"plugin":"clock","version":"2.0.0"})"));
  auto read = portal_session::Import(s, "orvane_cloud_plugin_installation", "s1:clock");
  ASSERT_TRUE(read.state) << Errors(read.diagnostics);
  EXPECT_EQ((*read.state)["version"], Value("2.0.0"));
}

// The meta value is a std::any holding a shared pointer to a client built with no settings. Read
// has to notice that the portal client is absent and name the attribute to set, instead of using a
// null client.
TEST(CloudWithClient, RefusesWithoutAPortalClient) {
  const auto& r = *portal_session::Type("orvane_cloud_stack").Schema;
  auto d = r.Data({{"id", "s1"}});
  auto diags = r.Read(core::Context::Background(), d, std::any(std::make_shared<common::Client>()));
  EXPECT_EQ(Errors(diags),
            "the Cloud API client is required for this resource. Set the cloud_access_policy_token provider "
            "attribute");
}

// Accounts are identified as stackSlug:number, but a bare number is accepted too. The test covers
// that short form in a read, in the plan of a token and, with the full form, in the token's
// create.
TEST(CloudStackServiceAccount, OnePartIdentifiersAreRewritten) {
  Fast fast;
  Session s;
  StackServer stackServer;
  s.portal.AddStack({{"slug", "s1"}, {"id", 11}, {"url", stackServer.server.URL()}});
  auto created = portal_session::Create(s, "orvane_cloud_stack_service_account",
                                        {{"stack_slug", "s1"}, {"name", "mgmt"}, {"role", "Admin"}});
  ASSERT_FALSE(created.diags.HasError()) << Errors(created.diags);
  EXPECT_EQ(Body(s.Seen("POST", "/api/instances/s1/api/serviceaccounts").at(0)),
            json::parse(R"({"isDisabled":false,"name":"mgmt","role":"Admin"})"));
  // Takes the part after the colon, such as 12 from s1:12. Without a colon find gives npos, and
  // npos + 1 wraps to 0, so the whole id would be taken.
  const std::string number = created.id.substr(created.id.find(':') + 1);
  const auto& r = *portal_session::Type("orvane_cloud_stack_service_account").Schema;
  // The short id lacks the slug, so stack_slug has to be in the data for Read to build the full id
  // from it.
  auto d = r.Data({{"id", number}, {"stack_slug", "s1"}});
  ASSERT_FALSE(r.Read(s.ctx, d, s.meta).HasError());
  EXPECT_EQ(d.Id(), "s1:" + number);
  // An id that is neither of the full form nor a number must end in an error naming the text that
  // failed to parse.
  auto bad = r.Data({{"id", "abc"}, {"stack_slug", "s1"}});
  EXPECT_NE(Errors(r.Read(s.ctx, bad, s.meta)).find("failed to parse ID (abc) as stackSlug:serviceAccountID: "),
            std::string::npos);

  const auto& tok = *portal_session::Type("orvane_cloud_stack_service_account_token").Schema;
  // The state has s1:12 and the configuration 12. Both mean the same account, so the plan must not
  // ask for a replacement, which would throw away a working token.
  Value::Map prior{{"id", "1"}, {"stack_slug", "s1"}, {"name", "t"}, {"service_account_id", "s1:12"}};
  auto plan = tok.Plan(&prior, {{"stack_slug", "s1"}, {"name", "t"}, {"service_account_id", "12"}});
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->requires_replace.empty());
  auto token = portal_session::Create(s, "orvane_cloud_stack_service_account_token",
                                      {{"stack_slug", "s1"}, {"name", "t"}, {"service_account_id", created.id}});
  ASSERT_FALSE(token.diags.HasError()) << Errors(token.diags);
  // The path takes just the number although the full id was configured. With no lifetime
  // configured, secondsToLive is sent as 0 and not left out.
  EXPECT_EQ(Body(s.Seen("POST", "/api/instances/s1/api/serviceaccounts/" + number + "/tokens").at(0)),
            json::parse(R"({"name":"t","secondsToLive":0})"));
  EXPECT_TRUE(token.state["key"].AsString().starts_with("sa-key-"));
}

// The token's expiry as text: date, time (a fraction only when not zero),
// numeric offset and zone abbreviation; the zero time leaves it unset.
TEST(CloudStackServiceAccountToken, ReadWritesTheExpiryAsText) {
  Fast fast;
  Session s;
  StackServer stackServer;
  s.portal.AddStack({{"slug", "s1"}, {"id", 11}, {"url", stackServer.server.URL()}});
  struct Case {
    json expiration;
    Value want;
  };
  // The fraction loses its trailing zeros, .120 becoming .12. An offset without a zone name is
  // printed twice, the second time as the abbreviation. 01:00 at +01:00 on the first day of year 1
  // is the same instant as the zero time, so it counts as unset as well.
  const std::vector<Case> cases = {
      {"2025-01-02T03:04:05Z", Value("2025-01-02 03:04:05 +0000 UTC")},
      {"2025-01-02T03:04:05.120Z", Value("2025-01-02 03:04:05.12 +0000 UTC")},
      {"2025-01-02T03:04:05.000000001Z", Value("2025-01-02 03:04:05.000000001 +0000 UTC")},
      {"2025-01-02T04:34:05+01:30", Value("2025-01-02 04:34:05 +0130 +0130")},
      {"2025-01-01T22:04:05-05:00", Value("2025-01-01 22:04:05 -0500 -0500")},
      {"0001-01-01T00:00:00Z", Value("")},
      {"0001-01-01T01:00:00+01:00", Value("")},
      {nullptr, Value("")},
  };
  const auto& r = *portal_session::Type("orvane_cloud_stack_service_account_token").Schema;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expiration.dump());
    json token = {{"id", 5}, {"name", "t"}, {"hasExpired", false}};
    // For the null case the field is left out of the answer altogether, not sent as null.
    if (!c.expiration.is_null()) token["expiration"] = c.expiration;
    // The token is captured by value because the handler stays registered in the session, which
    // outlives this iteration. The expectations rely on the newest handler answering first.
    s.portal.Handle([token](const fakes::RecordedRequest& q) -> std::optional<fakes::Reply> {
      // The list also holds a token with id 4 and no expiry, so Read has to pick the entry by id
      // rather than take the first.
      if (q.method == "GET" && q.path == "/api/instances/s1/api/serviceaccounts/12/tokens")
        return fakes::Reply::JSON(200, json::array({{{"id", 4}, {"name", "other"}}, token}).dump());
      return std::nullopt;
    });
    auto d = r.Data({{"id", "5"}, {"stack_slug", "s1"}, {"name", "t"}, {"service_account_id", "s1:12"}});
    auto diags = r.Read(s.ctx, d, s.meta);
    ASSERT_FALSE(diags.HasError()) << Errors(diags);
    EXPECT_EQ(d.Get("expiration"), c.want);
    EXPECT_EQ(d.Get("has_expired"), Value(false));
  }
}

// The temporary client of a stack: an Admin account whose token lives 60 s,
// and nothing left behind however it ends, also after the portal client it was
// made with is gone.
TEST(CloudTemporaryClient, CreatesUsesAndCleansUp) {
  Session s;
  fakes::FakeOrvane stackServer;
  // The path in the stack's address is there to be dropped: the delete is expected at
  // /api/serviceaccounts directly under the host.
  s.portal.AddStack({{"slug", "s1"}, {"id", 11}, {"url", stackServer.URL() + "/ignored/path"}});
  // Pins the clock, from which the account's name gets its suffix: 1234567890 ns since the epoch
  // gives temp-sa-1234567890.
  cloud::Pauses().now = [] { return std::chrono::system_clock::time_point(std::chrono::nanoseconds(1234567890)); };
  auto portal = orvcom::NewAPIClient(s.client->OrvaneCloudAPI->GetConfig());
  auto tmp = cloud::CreateTemporaryStackOrvaneClient(s.ctx, *portal, "s1", "temp-sa-");
  // Destroys the portal client before cleanup runs, so a cleanup that merely kept a reference to
  // it would break here.
  portal.reset();
  // Put back right after the call and before the first ASSERT, which returns from the test on
  // failure and would leave the pinned clock to later tests.
  cloud::Pauses().now = [] { return std::chrono::system_clock::now(); };
  ASSERT_TRUE(tmp) << tmp.error().message();
  const auto accountPost = s.Seen("POST", "/api/instances/s1/api/serviceaccounts").at(0);
  EXPECT_EQ(Body(accountPost), json::parse(R"({"name":"temp-sa-1234567890","role":"Admin"})"));
  EXPECT_TRUE(accountPost.Header("X-Request-Id").starts_with("tf-"));
  const auto accounts = s.portal.ServiceAccounts("s1");
  ASSERT_EQ(accounts.size(), 1u);
  // The accounts are a JSON object keyed by id, so the key of the single entry is the account's
  // id.
  const std::string id = accounts.begin().key();
  EXPECT_EQ(Body(s.Seen("POST", "/api/instances/s1/api/serviceaccounts/" + id + "/tokens").at(0)),
            json::parse(R"({"name":"temp-sa-1234567890","secondsToLive":60})"));

  // The stack refuses the delete: the account goes through the portal.
  stackServer.Handle([](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
    // Only deletes are refused, which forces the second way of removing the account.
    if (r.method == "DELETE") return fakes::Reply::JSON(403, R"({"message":"token expired"})");
    return std::nullopt;
  });
  auto st = tmp->cleanup();
  EXPECT_FALSE(st);
  bool deletedOnStack = false;
  for (const auto& r : stackServer.Requests()) {
    if (r.method != "DELETE") continue;
    deletedOnStack |= r.path == "/api/serviceaccounts/" + id;
    // The fake gives the token the number after its account's, so account 7 would have the key
    // sa-key-8. The stack must be asked with that temporary key, not with the portal's
    // credentials.
    EXPECT_EQ(r.Header("Authorization"), "Bearer sa-key-" + std::to_string(std::stoll(id) + 1));
  }
  EXPECT_TRUE(deletedOnStack);
  // The portal delete comes in addition to the refused one on the stack, and happens once.
  EXPECT_EQ(s.Seen("DELETE", "/api/instances/s1/api/serviceaccounts/" + id).size(), 1u);
  EXPECT_TRUE(s.portal.ServiceAccounts("s1").empty());
}

// An account exists before its token does, so a failure in a later step must remove it again;
// otherwise an Admin account would stay on the stack.
TEST(CloudTemporaryClient, FailuresLeaveNoAccount) {
  struct Case {
    std::string name, url;
    std::function<std::optional<fakes::Reply>(const fakes::RecordedRequest&)> handler;
  };
  const std::vector<Case> cases = {
      {"token step fails", "http://stack.test",
       [](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
         // Matching on the path's end lets the POST that creates the account through and fails
         // just the token step.
         if (r.method == "POST" && r.path.ends_with("/tokens")) return fakes::Reply::JSON(500, R"({"message":"no"})");
         return std::nullopt;
       }},
      {"token answer without key", "http://stack.test",
       [](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
         if (r.method == "POST" && r.path.ends_with("/tokens")) return fakes::Reply::JSON(200, R"({"id":5})");
         return std::nullopt;
       }},
      {"stack address does not parse", "://broken", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    s.portal.AddStack({{"slug", "s1"}, {"id", 11}, {"url", c.url}});
    // The address case has no handler; there the portal works as usual and the stack's url is what
    // fails.
    if (c.handler) s.portal.Handle(c.handler);
    auto tmp = cloud::CreateTemporaryStackOrvaneClient(s.ctx, *s.client->OrvaneCloudAPI, "s1", "temp-sa-");
    EXPECT_FALSE(tmp);
    // Checked on the portal's own list, so it holds however the account was removed.
    EXPECT_TRUE(s.portal.ServiceAccounts("s1").empty());
  }
}

// Sends every request to the fake service, whatever host its address names,
// and keeps the addresses asked for.
struct ToFake : transport::RoundTripper {
  explicit ToFake(std::string origin) : origin(std::move(origin)) {}
  core::Result<transport::Response> RoundTrip(const core::Context& ctx, transport::Request& req) override {
    {
      // The lock covers the list alone and is released before the request is sent, so a slow
      // answer does not hold up other callers.
      std::lock_guard lock(mu);
      asked.push_back(req.url);
    }
    const auto host = req.url.find("://");
    const auto path = req.url.find('/', host == std::string::npos ? 0 : host + 3);
    // Works on a copy, so the caller's request keeps the address it was made with.
    transport::Request sent = req;
    sent.url = origin + (path == std::string::npos ? "" : req.url.substr(path));
    return transport::DefaultClient()->RoundTrip(ctx, sent);
  }
  std::string origin;
  std::mutex mu;
  std::vector<std::string> asked;
};

TEST(CloudSMInstallation, CreateFindsTheServiceAddress) {
  const std::string domain = cloud::HostedDomain();
  struct Case {
    std::string region, given, address;
  };
  // A region in the table uses its listed address. Otherwise a leading "prod-" is cut and the rest
  // put after "synthetics-": prod-xyz gives synthetics-xyz, and "prod-" leaves nothing after the
  // dash. "prod" lacks the dash and is kept whole. An address given in the configuration wins even
  // over a listed region.
  const std::vector<Case> cases = {
      {"eu", "", cloud::SMAPIURLsByRegion().at("eu")},
      {"prod-xyz", "", "https://synthetics-xyz." + domain},
      {"prod-", "", "https://synthetics-." + domain},
      {"prod", "", "https://synthetics-prod." + domain},
      {"eu", "https://sm.example.net", "https://sm.example.net"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.region + " " + c.given);
    Session s;
    fakes::FakeSM sm;
    // Shared with the resource, so the test can look at the recorded addresses after the create.
    auto route = std::make_shared<ToFake>(sm.URL());
    // The three ids differ, so a mix-up of stack, metrics and logs ids would show in the install
    // body.
    s.portal.AddStack({{"slug", "s1"}, {"id", 11}, {"regionSlug", c.region}, {"hmInstancePromId", 21},
                       {"hlInstanceId", 31}});
    Value::Map config{{"stack_id", "s1"}, {"metrics_publisher_key", "pubtok"}};
    if (!c.given.empty()) config["stack_sm_api_url"] = c.given;
    auto created = portal_session::Create(s, *cloud::resourceSyntheticMonitoringInstallation(route), config);
    ASSERT_FALSE(created.diags.HasError()) << Errors(created.diags);
    // The id joins the service address and the numeric stack id with a semicolon, as the address
    // itself contains colons.
    EXPECT_EQ(created.id, c.address + ";11");
    EXPECT_EQ(created.state["stack_sm_api_url"], Value(c.address));
    EXPECT_EQ(created.state["sm_access_token"], Value(sm.Token()));
    ASSERT_FALSE(route->asked.empty());
    EXPECT_EQ(route->asked[0], c.address + "/api/v1/register/install");
    // The install and whatever calls follow it must go to the same address; a later call to
    // another one would fail here.
    for (const auto& url : route->asked) EXPECT_TRUE(url.starts_with(c.address + "/api/v1/")) << url;
    const auto installs = sm.Requests();
    ASSERT_FALSE(installs.empty());
    // The install is authorised with the configured publisher key, not with the access token,
    // which the install itself brings back.
    EXPECT_EQ(installs[0].Header("Authorization"), "Bearer pubtok");
    EXPECT_EQ(json::parse(installs[0].body),
              json::parse(R"({"stackId":11,"metricsInstanceId":21,"logsInstanceId":31})"));
  }
}

TEST(CloudSMInstallation, ReadDropsOnlyRefusedTokens) {
  struct Case {
    std::string token;
    int status;
    std::string body;
    bool kept, error;
  };
  // An explicit refusal, isValid false or a 401, drops the resource without an error. A 500 says
  // nothing about the token, so the state is kept and the error reported. An empty token is
  // dropped even though the server would call it valid.
  const std::vector<Case> cases = {
      {"tok", 200, R"({"isValid":true})", true, false},
      {"tok", 200, R"({"isValid":false})", false, false},
      {"tok", 401, R"({"msg":"invalid token"})", false, false},
      {"", 200, R"({"isValid":true})", false, false},
      {"tok", 500, R"({"msg":"down"})", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    fakes::FakeOrvane sm;
    sm.Handle([&](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
      if (r.path == "/api/v1/token/validate") return fakes::Reply::JSON(c.status, c.body);
      return std::nullopt;
    });
    const auto& r = *portal_session::Type("orvane_synthetic_monitoring_installation").Schema;
    // The service address is the part of the id before the semicolon, so Read works here with an
    // empty meta and no portal.
    auto d = r.Data({{"id", sm.URL() + ";11"}, {"sm_access_token", c.token}});
    auto diags = r.Read(core::Context::Background(), d, {});
    EXPECT_EQ(diags.HasError(), c.error) << Errors(diags);
    // An emptied id is how Read signals that the resource is to leave the state.
    EXPECT_EQ(!d.Id().empty(), c.kept);
    if (c.status == 500) {
      EXPECT_EQ(Errors(diags), R"(token validate request: status="500 Internal Server Error", msg="down", err="")");
    }
  }
}

// One of the lists answers 404 with an HTML page. The page must not be taken for addresses, and
// its failure must not keep the other lists from being filled.
TEST(CloudIPs, AnErrorAnswerIsNoList) {
  fakes::FakeOrvane web;
  web.Handle([](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
    if (r.path == "/api/hosted-logs/source-ips.txt") return fakes::Reply::JSON(404, "<html>not here</html>");
    // Served for the other lists: padding, a blank line and a repeated address. Of the four lines
    // with text three are distinct, which is the size expected below.
    return fakes::Reply{.status = 200, .body = " 10.0.0.1 \n\n10.0.0.2\n10.0.0.1\n10.0.0.3"};
  });
  // The base address is shared by the whole process, so it is saved here and restored straight
  // after the read, before any check.
  const std::string saved = cloud::IPListsBaseURL();
  cloud::SetIPListsBaseURL(web.URL());
  const auto& r = *cloud::FindDataSource("orvane_cloud_ips")->Schema;
  auto d = r.Data();
  auto diags = r.Read(core::Context::Background(), d, {});
  cloud::SetIPListsBaseURL(saved);
  EXPECT_EQ(Errors(diags), "error querying IPs for hosted_logs (" + web.URL() +
                               "/api/hosted-logs/source-ips.txt): 404 Not Found");
  EXPECT_EQ(d.Get("hosted_alerts").AsList().size(), 3u);
}

}  // namespace
