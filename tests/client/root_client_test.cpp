/*
 * Drives the root client against a fake server and checks what it puts on the wire: URL,
 * authentication and organisation headers, retries, cancellation and debug output. A test
 * typically builds a config aimed at the fake, creates a client from it, calls Search and then
 * inspects the requests the fake recorded. Answers come either from a loaded area or from a
 * handler set with Handle. Two tests at the end need no server, as they check path escaping and
 * JSON number decoding directly.
 */
#include "client/orvane_http_api.h"

#include <gtest/gtest.h>

#include <thread>

#include "client/record.h"

#include "client/runtime.h"
#include "client/search/search_client.h"
#include "fakes/orvane/fake_orvane.h"
#include "http/http.h"

namespace {

using namespace std::chrono_literals;

// Plain "http" has to replace the default scheme list, because with "https" in it the runtime
// would open a TLS connection to the fake. The base path stays "/api", so a search arrives as
// /api/search.
std::shared_ptr<client::TransportConfig> ConfigFor(const fakes::FakeOrvane& server) {
  auto cfg = client::DefaultTransportConfig();
  cfg->Host = server.Host();
  cfg->Schemes = {"http"};
  return cfg;
}

// Compares the request count with the one taken beforehand, so a server that has already served
// other searches can be reused. The extra request must be exactly one, which makes the last
// recorded entry the one this call sent.
fakes::RecordedRequest SearchOnce(client::OrvaneHTTPAPI& api, const fakes::FakeOrvane& server) {
  size_t before = server.Requests().size();
  auto res = api.Search->Search();
  EXPECT_TRUE(res) << res.error().message();
  auto reqs = server.Requests();
  EXPECT_EQ(reqs.size(), before + 1);
  return reqs.back();
}

TEST(TransportConfig, Defaults) {
  auto cfg = client::DefaultTransportConfig();
  EXPECT_EQ(cfg->Host, "localhost");
  EXPECT_EQ(cfg->BasePath, "/api");
  EXPECT_EQ(cfg->Schemes, (std::vector<std::string>{"http", "https"}));
  EXPECT_EQ(cfg->OrgID, 0);
  // A default-constructed config is blank; the localhost values come from DefaultTransportConfig.
  client::TransportConfig empty;
  EXPECT_TRUE(empty.Host.empty() && empty.BasePath.empty() && empty.Schemes.empty());
  // The setters hand back the object they were called on, so the address at the end of the chain
  // is that of cfg itself.
  EXPECT_EQ(&cfg->WithHost("h").WithBasePath("/b").WithSchemes({"https"}), cfg.get());
  EXPECT_EQ(cfg->Host, "h");
}

TEST(RootClient, DefaultsTalkToLocalhostOverHTTPS) {
  // Both arguments may be null, in which case the default host and base path apply.
  auto api = client::NewHTTPClientWithConfig(nullptr, nullptr);
  EXPECT_EQ(api->Transport->Host, "localhost");
  EXPECT_EQ(api->Transport->BasePath, "/api");
  // With "https" among the schemes the runtime sends over it: capture the URL.
  struct Capture : transport::RoundTripper {
    std::string url;
    core::Result<transport::Response> RoundTrip(const core::Context&, transport::Request& req) override {
      url = req.url;
      // A 200 with an empty JSON array decodes to an empty hit list, so the search succeeds
      // without a network connection.
      return transport::Response{200, {}, "[]"};
    }
  };
  auto cap = std::make_shared<Capture>();
  api->WithHTTPClient(cap);
  ASSERT_TRUE(api->Search->Search());
  EXPECT_EQ(cap->url, "https://localhost/api/search");
}

TEST(RootClient, AuthenticationHeaders) {
  // Each row alters a default config through set and names the two header values expected from it.
  // A missing password still leaves the colon after the user name, so that Basic value is a prefix
  // of the one with a password. An organisation of 0 sends no header, while -2 does: the condition
  // is non-zero, not positive.
  struct Case {
    std::string name;
    std::function<void(client::TransportConfig&)> set;
    std::string authorization;  // empty: none sent
    std::string org;            // empty: none sent
  } cases[] = {
      {"nothing", [](auto&) {}, "", ""},
      {"basic", [](auto& c) { c.BasicAuth = std::make_shared<client::UserInfo>(client::UserInfo{"admin", "secret"}); },
       "Basic YWRtaW46c2VjcmV0", ""},
      {"basic without password",
       [](auto& c) { c.BasicAuth = std::make_shared<client::UserInfo>(client::UserInfo{"admin", std::nullopt}); },
       "Basic YWRtaW46", ""},
      {"org 3", [](auto& c) { c.OrgID = 3; }, "", "3"},
      {"negative org", [](auto& c) { c.OrgID = -2; }, "", "-2"},
      {"token", [](auto& c) { c.APIKey = "tok123"; }, "Bearer tok123", ""},
      {"token replaces basic",
       [](auto& c) {
         // With both kinds of credentials set, the token wins and Basic is not sent.
         c.BasicAuth = std::make_shared<client::UserInfo>(client::UserInfo{"admin", "secret"});
         c.APIKey = "tok123";
       },
       "Bearer tok123", ""},
      {"token beside org",
       [](auto& c) {
         // The organisation has a header of its own, so it travels next to the token instead of
         // competing with it.
         c.APIKey = "tok123";
         c.OrgID = 5;
       },
       "Bearer tok123", "5"},
      {"extra Authorization header replaces the token",
       [](auto& c) {
         // The lower-case name matters here: an extra header displaces the token even when its
         // case differs from "Authorization".
         c.APIKey = "tok123";
         c.HTTPHeaders = {{"authorization", "Custom abc"}};
       },
       "Custom abc", ""},
      {"extra Authorization header replaces basic",
       [](auto& c) {
         c.BasicAuth = std::make_shared<client::UserInfo>(client::UserInfo{"admin", "secret"});
         c.HTTPHeaders = {{"Authorization", "Custom abc"}};
       },
       "Custom abc", ""},
  };
  fakes::FakeOrvane server;
  server.LoadArea("search");
  for (const auto& c : cases) {
    // A fresh config for each row keeps credentials set by one row from reaching the next.
    auto cfg = ConfigFor(server);
    c.set(*cfg);
    auto api = client::NewHTTPClientWithConfig(nullptr, cfg);
    auto req = SearchOnce(*api, server);
    // Header() gives an empty text for an absent header, so presence is checked separately to tell
    // "not sent" from "sent empty".
    EXPECT_EQ(req.Header("Authorization"), c.authorization) << c.name;
    EXPECT_EQ(req.HasHeader("Authorization"), !c.authorization.empty()) << c.name;
    EXPECT_EQ(req.Header("X-Orvane-Org-Id"), c.org) << c.name;
    EXPECT_EQ(req.HasHeader("X-Orvane-Org-Id"), !c.org.empty()) << c.name;
    // Comparing the whole list also proves that Accept is sent once and not repeated.
    EXPECT_EQ(req.Headers("Accept"), std::vector<std::string>{"application/json"}) << c.name;
    EXPECT_EQ(req.path, "/api/search") << c.name;
  }
}

TEST(RootClient, FakeServerChecksCredentialsAndOrganisations) {
  fakes::FakeOrvane::Options opts;
  // With a user and organisations in the options, the fake refuses what does not match; the
  // default-built fake in the other tests answers without credentials.
  opts.user = "admin";
  opts.password = "secret";
  opts.orgs = {1, 2};
  fakes::FakeOrvane server(opts);
  server.LoadArea("search");
  auto cfg = ConfigFor(server);
  auto api = client::NewHTTPClientWithConfig(nullptr, cfg);
  auto res = api->Search->Search();
  ASSERT_FALSE(res);
  EXPECT_TRUE(client::IsCode(res.error(), 401));
  EXPECT_EQ(res.error().message(), R"([GET /search][401] searchUnauthorized {"message":"Unauthorized"})");

  // The corrected config goes into a newly built client instead of relying on the existing one to
  // notice the change.
  cfg->BasicAuth = std::make_shared<client::UserInfo>(client::UserInfo{"admin", "secret"});
  api = client::NewHTTPClientWithConfig(nullptr, cfg);
  EXPECT_TRUE(api->Search->Search());
  // The credentials are still right, but 9 is not among organisations 1 and 2, so the answer turns
  // back into a 401.
  api->WithOrgID(9);
  res = api->Search->Search();
  ASSERT_FALSE(res);
  EXPECT_TRUE(client::IsCode(res.error(), 401));
}

TEST(RootClient, CloneAndSwitchOrganisation) {
  fakes::FakeOrvane server;
  server.LoadArea("search");
  auto api = client::NewHTTPClientWithConfig(nullptr, ConfigFor(server));
  auto clone = api->Clone();
  auto& same = clone->WithOrgID(2);
  // WithOrgID changes the clone in place and returns it; it does not create a further copy.
  EXPECT_EQ(&same, clone.get());
  EXPECT_EQ(clone->OrgID(), 2);
  EXPECT_EQ(api->OrgID(), 0);
  EXPECT_EQ(SearchOnce(*clone, server).Header("X-Orvane-Org-Id"), "2");
  // The original still has organisation 0, so it must send no header at all, even after the clone
  // has sent its own.
  EXPECT_FALSE(SearchOnce(*api, server).HasHeader("X-Orvane-Org-Id"));
  // Switching again changes only the clone.
  clone->WithOrgID(4);
  EXPECT_EQ(SearchOnce(*clone, server).Header("X-Orvane-Org-Id"), "4");
  EXPECT_FALSE(SearchOnce(*api, server).HasHeader("X-Orvane-Org-Id"));
}

// Eight threads clone one shared client and make five searches each. If organisation settings
// leaked between clones, the echoed uid would differ from the thread's own number and the count
// would fall short of 8 * 5 = 40.
TEST(RootClient, ConcurrentClonesEachKeepTheirOrganisation) {
  fakes::FakeOrvane server;
  server.Handle([](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
    // Echo the organisation in the hit's uid.
    return fakes::Reply::JSON(200, R"([{"uid":")" + r.Header("X-Orvane-Org-Id") + R"("}])");
  });
  auto shared = client::NewHTTPClientWithConfig(nullptr, ConfigFor(server));
  std::atomic<int> good{0};
  {
    std::vector<std::jthread> threads;
    for (int org = 1; org <= 8; ++org) {
      // org is captured by value because the loop variable moves on while the thread runs. The
      // other captures are references to objects that outlive the inner block.
      threads.emplace_back([&, org] {
        auto mine = shared->Clone();
        mine->WithOrgID(org);
        for (int i = 0; i < 5; ++i) {
          auto res = mine->Search->Search();
          if (res && (*res)->Payload.size() == 1 && (*res)->Payload[0]->UID == std::to_string(org)) ++good;
        }
      });
    }
  }
  // The jthreads join when the inner block closes, so the counter is final by this point.
  EXPECT_EQ(good, 40);
  EXPECT_EQ(shared->OrgID(), 0);
  // Forty requests over at most nine connections: one for each of the eight clones and one to
  // spare.
  EXPECT_LE(server.Connections(), 8 + 1) << "connections are reused";
}

TEST(RootClient, OwnClientBypassesRetriesAndExtraHeadersButAuthenticates) {
  fakes::FakeOrvane server;
  server.Handle([](const fakes::RecordedRequest&) -> std::optional<fakes::Reply> {
    return fakes::Reply::JSON(503, "{}");
  });
  auto cfg = ConfigFor(server);
  cfg->APIKey = "tok";
  cfg->NumRetries = 3;
  // A short wait keeps the three retries from slowing the test down.
  cfg->RetryTimeout = 10ms;
  cfg->HTTPHeaders = {{"X-Extra", "1"}};
  auto api = client::NewHTTPClientWithConfig(nullptr, cfg);
  EXPECT_FALSE(api->Search->Search());
  // One first attempt plus three retries makes four requests, since the handler answers 503 each
  // time.
  ASSERT_EQ(server.Requests().size(), 4u);
  EXPECT_EQ(server.Requests().back().Header("X-Extra"), "1");

  server.ClearRequests();
  // Replacing the HTTP client takes the retries and extra headers away with the old one. The token
  // is added outside it and therefore survives, as the checks below show.
  api->WithHTTPClient(std::make_shared<transport::HTTPClient>());
  auto res = api->Search->Search();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "[GET /search] search (status 503): {}");
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].HasHeader("X-Extra"));
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok");
}

TEST(RootClient, WithRetriesRetriesConfiguredCodes) {
  fakes::FakeOrvane server;
  std::atomic<int> n{0};
  server.Handle([&](const fakes::RecordedRequest&) -> std::optional<fakes::Reply> {
    // The counter makes the first two answers 409 and the third 200, so two retries are just
    // enough: 1 + 2 = 3 requests.
    return ++n < 3 ? fakes::Reply::JSON(409, "{}") : fakes::Reply::JSON(200, "[]");
  });
  auto api = client::NewHTTPClientWithConfig(nullptr, ConfigFor(server));
  auto clone = api->Clone();
  clone->WithRetries(2, 10ms, {"409"});
  EXPECT_TRUE(clone->Search->Search());
  EXPECT_EQ(server.Requests().size(), 3u);
}

TEST(RootClient, RetriesEndWithTheOperationContext) {
  fakes::FakeOrvane server;
  server.Handle([](const fakes::RecordedRequest&) -> std::optional<fakes::Reply> {
    return fakes::Reply::JSON(500, R"({"message":"boom"})");
  });
  auto cfg = ConfigFor(server);
  cfg->NumRetries = 5;
  // The wait is far longer than the test may take, so the search can finish in time only if
  // cancelling interrupts the wait between attempts.
  cfg->RetryTimeout = 10s;
  auto api = client::NewHTTPClientWithConfig(nullptr, cfg);
  auto ctx = core::Context::Background().WithCancel();
  // The thread works on its own copy of the context, and cancelling through that copy also ends
  // the search using the original.
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto res = api->Search->Search(client::search::NewSearchParams().WithContext(ctx));
  ASSERT_FALSE(res);
  // The caller sees the cancellation, not the 500 that led to the retry.
  EXPECT_TRUE(res.error().Is(core::kCanceled)) << res.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(RootClient, DebugOutputLeavesCredentialsOut) {
  fakes::FakeOrvane server;
  server.LoadArea("search");
  auto cfg = ConfigFor(server);
  cfg->APIKey = "sekrit-token";
  cfg->HTTPHeaders = {{"X-Api-Secret", "hidden-value"}};
  cfg->Debug = true;
  auto api = client::NewHTTPClientWithConfig(nullptr, cfg);
  // Capture has to start before the search and end after it, because the debug text goes to stderr
  // while the request runs.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(api->Search->Search(client::search::NewSearchParams().WithType("dash-db")));
  std::string out = testing::internal::GetCapturedStderr();
  // Finding the URL and the body proves that debug output was written; without these two checks
  // the searches for secrets below would also pass on empty output.
  EXPECT_NE(out.find("GET http://" + server.Host() + "/api/search?type=dash-db"), std::string::npos) << out;
  EXPECT_NE(out.find("\"uid\":\"abc\""), std::string::npos) << "answer bodies are shown";
  EXPECT_EQ(out.find("sekrit-token"), std::string::npos) << out;
  EXPECT_EQ(out.find("hidden-value"), std::string::npos) << out;
}

TEST(RootClient, PathParametersStayOneSegment) {
  EXPECT_EQ(client::EscapePathSegment("a/b c?d#e%"), "a%2Fb%20c%3Fd%23e%25");
  // A bare ".." would be read as "go up one level" in a URL, so its dots are escaped. Dots inside
  // a longer name, as in "a..b", carry no such meaning and stay.
  EXPECT_EQ(client::EscapePathSegment(".."), "%2E%2E");
  EXPECT_EQ(client::EscapePathSegment("a..b:@"), "a..b:@");
  // Of the sub-delimiters only "$ & + =" stay as they are.
  EXPECT_EQ(client::EscapePathSegment("-_.~$&+:=@"), "-_.~$&+:=@");
  EXPECT_EQ(client::EscapePathSegment("!'()*,;"), "%21%27%28%29%2A%2C%3B");
  // A percent sign in the input is escaped too, so text that already looks encoded reaches the
  // server literally after one decoding.
  EXPECT_EQ(client::EscapePathSegment("series%2Flist"), "series%252Flist");
}

TEST(RootClient, FreeFormIntegersStayExact) {
  // An integer above 2^53 in a free-form value comes back as it was sent.
  models::JSON j;
  ASSERT_TRUE(models::codec::Read(models::JSON::parse("{\"v\":9007199254740993,\"w\":0.5}"), j, "x"));
  EXPECT_TRUE(j["v"].is_number_integer());
  // As a double, 9007199254740993 would round to 9007199254740992, so this fails if the value
  // passes through floating point on the way.
  EXPECT_EQ(j["v"].get<std::int64_t>(), 9007199254740993);
  EXPECT_EQ(j["w"].get<double>(), 0.5);
}

}  // namespace
