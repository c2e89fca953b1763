// Every portal operation against the fake portal: what goes on the wire, the
// required checks, and how answers become results or error records.
#include <any>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/helpers.h"
#include "fakes/portal/fake_portal.h"
#include "orvcom/client.h"

namespace {

// Reduces the differently typed answers of the operations to one shape, which lets a single table
// and loop cover them. An empty error means success, a status of 0 means that no error record came
// back, and model tells whether that record carries a decoded body.
struct Summary {
  std::string error;
  int status = 0;
  bool model = false;
  bool result = false;
};

template <typename T>
bool HasResult(const std::optional<T>& v) {
  return v.has_value();
}
// A plain list has no separate state for "absent", so an empty list counts as no result.
template <typename T>
bool HasResult(const std::vector<T>& v) {
  return !v.empty();
}
// Lets Sum() compile for operations that return nothing, which can never have a result.
bool HasResult(const orvcom::NoResult&) { return false; }

// Executes the request, so each call puts traffic on the wire unless a required value is missing.
// The request type is a template parameter because every operation has its own.
template <typename Req>
Summary Sum(const Req& req) {
  auto a = req.Execute();
  Summary s;
  if (a.Err) s.error = a.Err->message();
  if (a.Record) {
    s.status = a.Record->status;
    s.model = a.Record->model.has_value();
  }
  if (a.Err) {
    // The error and the error record each carry a status and must agree; when there is no record,
    // the error's status has to be 0.
    EXPECT_EQ(a.Err->status(), s.status) << s.error;
  }
  s.result = HasResult(a.Result);
  return s;
}

// The request with its first n required values set.
template <typename R, typename... F>
R Apply(R r, size_t n, F... set) {
  // The fold walks the setters from left to right and applies one only while fewer than n have
  // been passed. With n = 1 and two setters, the first is called and the second leaves the request
  // as it is. Each setter must return the same request type R.
  size_t i = 0;
  ((r = i++ < n ? set(r) : r), ...);
  return r;
}

// One row of the table: what the request must look like on the wire, and a function that performs
// it.
struct Op {
  std::string name, method, target;
  // Whether the operation sends a JSON body, whether it sends an x-request-id header, and whether
  // it has an error model for status 404.
  bool body, requestId, lists404;
  // Names in the order in which the client checks them, since the test expects the first missing
  // one to be reported.
  std::vector<std::string> required;
  // The last argument is how many of the required values to set, counted from the front; passing
  // the full count makes a complete request.
  std::function<Summary(const orvcom::APIClient&, const core::Context&, size_t)> run;
};

// Built on first use and kept for the whole run. The include stands inside the braces of the
// initialiser, so that table may hold nothing but Op rows.
const std::vector<Op>& Operations() {
  static const std::vector<Op> ops = {
#include "operations_table.inc"
  };
  return ops;
}

// A client of the fake portal and a context that carries its token.
std::pair<std::shared_ptr<orvcom::APIClient>, core::Context> ClientOf(const fakes::FakePortal& portal) {
  auto cfg = orvcom::NewConfiguration();
  // Replaces the default server, so requests go to the fake while the "/api" base path stays part
  // of each target.
  cfg->Servers[0].URL = portal.URL() + "/api";
  auto tls = std::make_shared<transport::TLSConfig>();
  // Makes the client accept the certificate that the fake portal presents.
  tls->ca_pem = portal.CAPem();
  cfg->HTTPClient = std::make_shared<transport::HTTPClient>(transport::ClientOptions{.tls = tls});
  // The token travels in the context and not in the client, so a test can use the same client with
  // another token.
  return {orvcom::NewAPIClient(cfg),
          core::Context::Background().WithValue(std::string(orvcom::ContextAccessToken), portal.Token())};
}

// The fake portal answering every request with `next`.
struct PortalClient {
  fakes::FakePortal portal;
  std::shared_ptr<orvcom::APIClient> client;
  // A plain context only until the constructor assigns the one that carries the token.
  core::Context ctx = core::Context::Background();

  PortalClient() {
    std::tie(client, ctx) = ClientOf(portal);
    // The handler copies next on each request, so assigning next or one of its fields affects the
    // following call. It holds a pointer to this object, which therefore must not be copied or
    // moved after construction.
    portal.Handle([this](const fakes::RecordedRequest&) { return std::optional<fakes::Reply>(next); });
  }
  fakes::Reply next = fakes::Reply::JSON(204, "");
};

// Collecting into a set drops order and repetition, which leaves just the question of which
// headers were sent.
std::set<std::string> HeaderNames(const fakes::RecordedRequest& r) {
  std::set<std::string> names;
  for (const auto& [k, v] : r.headers) names.insert(k);
  return names;
}

// Runs each operation through four stages: incomplete requests, one complete request examined on
// the wire, a 404 and a 502.
TEST(PortalOperations, EveryOperationOnTheWire) {
  PortalClient pc;
  // Guards against a lost table row; adding an operation means changing this count too.
  ASSERT_EQ(Operations().size(), 50u);
  for (const Op& op : Operations()) {
    SCOPED_TRACE(op.name);
    // Required values are checked in order, and nothing is sent until all are there.
    for (size_t i = 0; i < op.required.size(); ++i) {
      // Cleared on each pass so that the check for no traffic concerns this attempt alone. With i
      // values set, the one at position i is the first missing: for two required names, pass 0
      // must report the first and pass 1 the second.
      pc.portal.ClearRequests();
      Summary s = op.run(*pc.client, pc.ctx, i);
      EXPECT_EQ(s.error, op.required[i] + " is required and must be specified");
      EXPECT_EQ(s.status, 0);
      EXPECT_TRUE(pc.portal.Requests().empty());
    }
    const size_t all = op.required.size();

    pc.portal.ClearRequests();
    pc.next = fakes::Reply::JSON(204, "");
    // Removes the content type as well, so the client has to accept an empty answer that declares
    // no type.
    pc.next.headers.clear();
    Summary ok = op.run(*pc.client, pc.ctx, all);
    EXPECT_EQ(ok.error, "");
    EXPECT_FALSE(ok.result);  // an empty body gives no result
    auto reqs = pc.portal.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& r = reqs[0];
    EXPECT_EQ(r.method, op.method);
    EXPECT_EQ(r.target, op.target);
    // The sets are compared whole, so a header sent without need fails just as a missing one does.
    // The content headers may appear only when there is a body.
    std::set<std::string> want = {"Host", "User-Agent", "Accept", "Accept-Encoding", "Authorization"};
    if (op.body) want.insert({"Content-Type", "Content-Length"});
    if (op.requestId) want.insert("x-request-id");
    EXPECT_EQ(HeaderNames(r), want);
    EXPECT_EQ(r.Header("Authorization"), "Bearer " + pc.portal.Token());
    EXPECT_EQ(r.Header("Accept"), "application/json");
    if (op.requestId) {
      EXPECT_EQ(r.Header("x-request-id"), "req-1");
    }
    if (op.body) {
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
      ASSERT_FALSE(r.body.empty());
      EXPECT_EQ(r.body.front(), '{');
      // find() returns the first line feed, so if that is the last byte there can be no other.
      EXPECT_EQ(r.body.find('\n'), r.body.size() - 1);  // one line feed, at the end
    } else {
      EXPECT_EQ(r.body, "");
    }

    // A listed error status decodes its model; an unlisted one has none.
    pc.next = fakes::Reply::JSON(404, R"({"code":"NotFound","message":"no such thing"})");
    Summary nf = op.run(*pc.client, pc.ctx, all);
    EXPECT_EQ(nf.error, "404 Not Found");
    EXPECT_EQ(nf.status, 404);
    // All operations receive the same 404 body, so whether a model is decoded depends only on what
    // the operation declares.
    EXPECT_EQ(nf.model, op.lists404);
    EXPECT_FALSE(nf.result);

    // The body is valid JSON, yet no model may appear, because no operation in the table declares
    // one for 502.
    pc.next = fakes::Reply::JSON(502, R"({"message":"upstream"})");
    Summary bad = op.run(*pc.client, pc.ctx, all);
    EXPECT_EQ(bad.error, "502 Bad Gateway");
    EXPECT_EQ(bad.status, 502);
    EXPECT_FALSE(bad.model);
  }
}

// The setters are called out of alphabetical order on purpose. Keys come out sorted, while the
// values of one list keep the order given, 2 before 1.
TEST(PortalOperations, QueryIsSortedWithListsRepeatedAndIdentifiersWhole) {
  PortalClient pc;
  auto a = pc.client->InstancesAPI.GetInstances(pc.ctx)
               .Name("x y")
               .Labels({"b", "a"})
               .ClusterIdIn({2, 1})
               .Hosted(true)
               .Execute();
  ASSERT_FALSE(a.Err) << a.Err->message();
  // Fifteen digits show that the identifier is written in full and not in the exponent form that
  // large floats get.
  auto b = pc.client->AccesspoliciesAPI.GetAccessPolicies(pc.ctx).Region("prod-us").OrgId(123456789012345).Execute();
  ASSERT_FALSE(b.Err) << b.Err->message();
  auto reqs = pc.portal.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/instances?clusterIdIn=2&clusterIdIn=1&hosted=true&labels=b&labels=a&name=x+y");
  EXPECT_EQ(reqs[1].target, "/api/v1/accesspolicies?orgId=123456789012345&region=prod-us");
}

// The fraction is cut off and not rounded, so 30.999999999 seconds is sent as 30. The offset is
// kept instead of being converted to UTC, and its "+" must go out as %2B, since a bare plus in a
// query stands for a blank.
TEST(PortalOperations, DateFilterIsSentInWholeSecondsInItsOwnZone) {
  PortalClient pc;
  struct Case {
    const char* value;
    const char* query;
  } cases[] = {
      {"2024-05-01T10:20:30.75+02:00", "/api/instances?updatedOrCreatedAtMin=2024-05-01T10%3A20%3A30%2B02%3A00"},
      {"2024-05-01T08:20:30.999999999Z", "/api/instances?updatedOrCreatedAtMin=2024-05-01T08%3A20%3A30Z"},
      {"2024-05-01T08:20:30-05:30", "/api/instances?updatedOrCreatedAtMin=2024-05-01T08%3A20%3A30-05%3A30"},
  };
  for (const auto& c : cases) {
    auto at = orvcom::DateTime::Parse(c.value);
    ASSERT_TRUE(at) << c.value;
    pc.portal.ClearRequests();
    auto a = pc.client->InstancesAPI.GetInstances(pc.ctx).UpdatedOrCreatedAtMin(*at).Execute();
    ASSERT_FALSE(a.Err) << a.Err->message();
    auto reqs = pc.portal.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, c.query) << c.value;
  }
}

// The Google record must carry its domain list, so a missing one goes out as null; the
// others leave an absent list out.
TEST(PortalOperations, OAuthDomainLists) {
  PortalClient pc;
  orvcom::PostInstanceOAuthGoogleRequest google;
  google.ClientId = "cid";
  // Copied before the domains are set, so the two Google requests differ in that list alone.
  orvcom::PostInstanceOAuthGoogleRequest googleWithDomains = google;
  googleWithDomains.SetAllowedDomains({"example.net"});
  orvcom::PostInstanceOAuthAzureADRequest azure;
  // Neither this record nor the Okta one below sets its domain list, and the expected bodies hold
  // no trace of it.
  azure.AuthUrl = "https://login.example.net/auth";
  azure.ClientId = "cid";
  azure.TokenUrl = "https://login.example.net/token";
  orvcom::PostInstanceOAuthOktaRequest okta;
  okta.ApiUrl = "https://okta.example.net/api";
  okta.AuthUrl = "https://okta.example.net/auth";
  okta.ClientId = "cid";
  okta.TokenUrl = "https://okta.example.net/token";
  auto& api = pc.client->InstancesAPI;
  ASSERT_FALSE(
      api.PostInstanceOAuthGoogle(pc.ctx, "s1").XRequestId("r").PostInstanceOAuthGoogleRequest(google).Execute().Err);
  ASSERT_FALSE(api.PostInstanceOAuthGoogle(pc.ctx, "s1")
                   .XRequestId("r")
                   .PostInstanceOAuthGoogleRequest(googleWithDomains)
                   .Execute()
                   .Err);
  ASSERT_FALSE(
      api.PostInstanceOAuthAzureAD(pc.ctx, "s1").XRequestId("r").PostInstanceOAuthAzureADRequest(azure).Execute().Err);
  ASSERT_FALSE(
      api.PostInstanceOAuthOkta(pc.ctx, "s1").XRequestId("r").PostInstanceOAuthOktaRequest(okta).Execute().Err);
  auto reqs = pc.portal.Requests();
  // The bodies are compared by position, so the order of the four calls above matters.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].body, "{\"allowedDomains\":null,\"clientId\":\"cid\"}\n");
  EXPECT_EQ(reqs[1].body, "{\"allowedDomains\":[\"example.net\"],\"clientId\":\"cid\"}\n");
  EXPECT_EQ(reqs[2].body,
            "{\"authUrl\":\"https://login.example.net/auth\",\"clientId\":\"cid\","
            "\"tokenUrl\":\"https://login.example.net/token\"}\n");
  EXPECT_EQ(reqs[3].body,
            "{\"apiUrl\":\"https://okta.example.net/api\",\"authUrl\":\"https://okta.example.net/auth\","
            "\"clientId\":\"cid\",\"tokenUrl\":\"https://okta.example.net/token\"}\n");
}

TEST(PortalOperations, BodyBytes) {
  PortalClient pc;
  auto member = orvcom::NewPostOrgMembersRequest("a<b");
  member.SetRole("Admin");
  auto a = pc.client->OrgsAPI.PostOrgMembers(pc.ctx, "acme").XRequestId("r").PostOrgMembersRequest(member).Execute();
  ASSERT_FALSE(a.Err) << a.Err->message();
  auto b = pc.client->OrgsAPI.PostOrgMember(pc.ctx, "acme", "someone")
               .XRequestId("r")
               .PostOrgMemberRequest(orvcom::NewPostOrgMemberRequest())
               .Execute();
  ASSERT_FALSE(b.Err) << b.Err->message();
  auto reqs = pc.portal.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, "{\"role\":\"Admin\",\"username\":\"a\\u003cb\"}\n");
  EXPECT_EQ(reqs[1].body, "{}\n");
}

TEST(PortalOperations, AnswersThatDoNotDecode) {
  PortalClient pc;
  struct Case {
    std::string name;
    fakes::Reply reply;
    std::string error;
    bool not_found;
  };
  // The status is 200, so only the declared content type makes this answer unreadable.
  fakes::Reply html = fakes::Reply::JSON(200, "<html></html>");
  html.headers = {{"Content-Type", "text/html"}};
  fakes::Reply html404 = html;
  // The same page as a 404. Its message speaks of the response type only, yet it must still count
  // as a missing object, which shows that the message text does not decide.
  html404.status = 404;
  // An unknown status such as 599 has no reason phrase, so its message repeats the number: "599
  // status code 599".
  for (const Case& c : {Case{"HTMLBody", html, "undefined response type", false},
                        Case{"BrokenJSON", fakes::Reply::JSON(200, "{"), "invalid JSON in portal answer", false},
                        Case{"NotFoundAsHTML", html404, "undefined response type", true},
                        Case{"NotFoundJSON", fakes::Reply::JSON(404, "{}"), "404 Not Found", true},
                        Case{"Forbidden", fakes::Reply::JSON(403, R"({"message":"no"})"), "403 Forbidden", false},
                        // Every status has its status line, not only the common ones.
                        Case{"Teapot", fakes::Reply::JSON(418, "{}"), "418 I'm a teapot", false},
                        Case{"Locked", fakes::Reply::JSON(423, "{}"), "423 Locked", false},
                        Case{"InsufficientStorage", fakes::Reply::JSON(507, "{}"), "507 Insufficient Storage", false},
                        Case{"NetworkAuthentication", fakes::Reply::JSON(511, "{}"),
                             "511 Network Authentication Required", false},
                        Case{"NoReasonPhrase", fakes::Reply::JSON(599, "{}"), "599 status code 599", false}}) {
    SCOPED_TRACE(c.name);
    pc.next = c.reply;
    auto a = pc.client->OrgsAPI.GetOrg(pc.ctx, "acme").Execute();
    ASSERT_TRUE(a.Err);
    EXPECT_EQ(a.Err->message(), c.error);
    EXPECT_EQ(common::IsNotFoundError(*a.Err), c.not_found);
    EXPECT_FALSE(a.Result);
  }
  // A message that merely mentions 404 is not a missing object.
  pc.next = fakes::Reply::JSON(400, R"({"message":"404"})");
  // The counterpart of the HTML case: the body says 404 but the status is 400, so this must not be
  // taken for a missing object.
  auto a = pc.client->OrgsAPI.GetOrg(pc.ctx, "acme").Execute();
  ASSERT_TRUE(a.Err);
  EXPECT_FALSE(common::IsNotFoundError(*a.Err));
}

// XML carries nothing but text, so the record's field kinds decide how each element is read: "7"
// and "1.5e3" become the numbers 7 and 1500, and "&amp;" becomes "&". An element unknown to the
// record must not make the read fail.
TEST(PortalOperations, XMLAnswersAreReadByTheRecordsKinds) {
  PortalClient pc;
  pc.next = fakes::Reply::JSON(200, "<org><id>7</id><slug>acme</slug><name>Acme &amp; Co</name>"
                                    "<checksPerMonth>1.5e3</checksPerMonth><unknown><a>1</a></unknown></org>");
  pc.next.headers = {{"Content-Type", "application/xml; charset=utf-8"}};
  auto a = pc.client->OrgsAPI.GetOrg(pc.ctx, "acme").Execute();
  ASSERT_FALSE(a.Err) << a.Err->message();
  ASSERT_TRUE(a.Result);
  EXPECT_EQ(a.Result->GetId(), 7);
  EXPECT_EQ(a.Result->GetName(), "Acme & Co");
  EXPECT_EQ(a.Result->GetChecksPerMonth(), 1500);

  // Only the body changes, so the XML content type set above still applies. The error names the
  // field and quotes the text that is not a number.
  pc.next.body = "<org><id>seven</id></org>";
  a = pc.client->OrgsAPI.GetOrg(pc.ctx, "acme").Execute();
  ASSERT_TRUE(a.Err);
  EXPECT_EQ(a.Err->message(), R"(reading id: cannot decode "seven" into a number)");
}

// The handler of this fixture would answer 204 to anything, so a 401 shows that the fake checks
// the token before it asks the handler.
TEST(PortalOperations, WrongTokenGetsTheFakesUnauthorized) {
  PortalClient pc;
  auto ctx = core::Context::Background().WithValue(std::string(orvcom::ContextAccessToken), std::string("wrong"));
  auto a = pc.client->InstancesAPI.GetInstances(ctx).Execute();
  ASSERT_TRUE(a.Err);
  EXPECT_EQ(a.Err->message(), "401 Unauthorized");
  EXPECT_EQ(a.Err->status(), 401);
}

TEST(PortalOperations, DefaultOrganisationHasNoStacks) {
  fakes::FakePortal portal;
  // No handler is installed here, so the answers come from the fake's own data.
  auto [client, ctx] = ClientOf(portal);
  auto org = client->OrgsAPI.GetOrg(ctx, "acme").Execute();
  ASSERT_FALSE(org.Err) << org.Err->message();
  ASSERT_TRUE(org.Result);
  EXPECT_EQ(org.Result->GetSlug(), "acme");
  auto stacks = client->InstancesAPI.GetInstances(ctx).Execute();
  ASSERT_FALSE(stacks.Err) << stacks.Err->message();
  // A result that holds an empty list is different from no result, so both are checked.
  ASSERT_TRUE(stacks.Result);
  EXPECT_TRUE(stacks.Result->GetItems().empty());
}

// The token list keeps every key of each token.
TEST(PortalOperations, GetTokensReadsAPageOfTokens) {
  fakes::FakePortal portal;
  portal.AddToken({{"id", "t1"}});
  // The nested "extra" value has to come back unchanged. Its number, 16777217, is 2^24 + 1, which
  // a 32-bit float cannot hold exactly, so a loss of precision would show.
  portal.AddToken({{"id", "t2"}, {"name", "second"}, {"extra", {{"n", 16777217}}}});
  auto [client, ctx] = ClientOf(portal);
  auto a = client->TokensAPI.GetTokens(ctx).Region("us").Execute();
  ASSERT_FALSE(a.Err) << a.Err->message();
  ASSERT_TRUE(a.Result);
  const auto items = a.Result->GetItems();
  ASSERT_EQ(items.size(), 2u);
  const auto token = fakes::FakePortal::Fixture("token");
  // The first token was added with an id alone, so its other keys must equal those of the fixture.
  // The id is checked separately because it was overridden.
  for (const auto& [k, v] : token.items()) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(items[0].contains(k));
    if (k != "id") EXPECT_EQ(items[0].at(k), v);
  }
  EXPECT_EQ(items[0].at("id"), "t1");
  EXPECT_EQ(items[1].at("name"), "second");
  EXPECT_EQ(items[1].at("extra"), orvcom::JSON({{"n", 16777217}}));
  const auto& pagination = a.Result->GetMetadata().GetPagination();
  EXPECT_EQ(pagination.GetPageSize(), 2);
  EXPECT_EQ(pagination.GetNextPage(), "c2");
  // The cursor is present but null: the Has method reports it, while the pointer to its value is
  // null.
  EXPECT_TRUE(pagination.HasPageCursor());
  EXPECT_EQ(pagination.GetPageCursorOk().value, nullptr);
  auto reqs = portal.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/v1/tokens?region=us");
}

}  // namespace
