/*
 * Tests the search operations from parameters to typed results, using a client whose requests go
 * to a fake server. Parameters are checked by the query the fake records, and answers by the
 * payload or error that Search returns. The fixture starts with the loaded "search" answers, which
 * a handler set later overrides. Tests that need other answers use such a handler or a server of
 * their own. Options, timeouts and the fixed texts of result types are covered at the end.
 */
#include "client/search/search_client.h"

#include <gtest/gtest.h>

#include "client/orvane_http_api.h"
#include "fakes/orvane/fake_orvane.h"

namespace {

using client::search::NewSearchParams;
using client::search::SearchParams;

// GoogleTest builds a new fixture for each test, so handlers and recorded requests do not carry
// over. The server is declared before the client and is therefore destroyed after it.
struct SearchFixture : ::testing::Test {
  fakes::FakeOrvane server;
  std::shared_ptr<client::OrvaneHTTPAPI> api;
  SearchFixture() {
    server.LoadArea("search");
    auto cfg = client::DefaultTransportConfig();
    cfg->Host = server.Host();
    cfg->Schemes = {"http"};
    cfg->APIKey = "tok";
    api = client::NewHTTPClientWithConfig(nullptr, cfg);
  }
  // Makes the server give this one answer to whatever is requested next. An empty type leaves the
  // Content-Type header out.
  void Answer(int status, std::string body, std::string type = "application/json") {
    // Captures by value, because the handler runs after this function has returned and its
    // arguments are gone.
    server.Handle([=](const fakes::RecordedRequest&) -> std::optional<fakes::Reply> {
      fakes::Reply r;
      r.status = status;
      if (!type.empty()) r.headers = {{"Content-Type", type}};
      r.body = body;
      return r;
    });
  }
};

TEST_F(SearchFixture, QueryOfEveryParameter) {
  using Query = std::vector<std::pair<std::string, std::string>>;
  // Number and uid lists are joined into one value ("1,-2"), while tag is repeated once per entry.
  // An empty text or list is left out, but false is sent, since it differs from not being set.
  // WithDefaults drops the query set before it and leaves permission and sort; NewSearchParams by
  // itself sends neither.
  struct Case {
    std::string name;
    SearchParams params;
    Query query;  // in the order sent (keys sorted)
  } cases[] = {
      {"none", NewSearchParams(), {}},
      {"paging", NewSearchParams().WithType("dash-db").WithLimit(1000).WithPage(2),
       {{"limit", "1000"}, {"page", "2"}, {"type", "dash-db"}}},
      {"csv and multi arrays",
       NewSearchParams().WithDashboardUIDs({"a", "b"}).WithTag({"ops", "prod"}).WithDashboardIds({1, -2}).WithFolderIds({7}),
       {{"dashboardIds", "1,-2"}, {"dashboardUIDs", "a,b"}, {"folderIds", "7"}, {"tag", "ops"}, {"tag", "prod"}}},
      {"empty query and empty list are not sent", NewSearchParams().WithQuery("").WithDashboardIds({}), {}},
      {"false is sent", NewSearchParams().WithDeleted(false).WithStarred(true), {{"deleted", "false"}, {"starred", "true"}}},
      {"escaping", NewSearchParams().WithQuery("a b&c=d/é").WithFolderUIDs({"x,y", "z"}),
       {{"folderUIDs", "x,y,z"}, {"query", "a b&c=d/é"}}},
      {"every parameter",
       NewSearchParams()
           .WithDashboardIds({1})
           .WithDashboardUIDs({"u"})
           .WithDeleted(true)
           .WithFolderIds({2})
           .WithFolderUIDs({"f"})
           .WithLimit(5)
           .WithPage(1)
           .WithPermission("Edit")
           .WithQuery("q")
           .WithSort("alpha-desc")
           .WithStarred(false)
           .WithTag({"t"})
           .WithType("dash-folder"),
       {{"dashboardIds", "1"}, {"dashboardUIDs", "u"}, {"deleted", "true"}, {"folderIds", "2"}, {"folderUIDs", "f"},
        {"limit", "5"}, {"page", "1"}, {"permission", "Edit"}, {"query", "q"}, {"sort", "alpha-desc"},
        {"starred", "false"}, {"tag", "t"}, {"type", "dash-folder"}}},
      {"defaults clear the rest", NewSearchParams().WithQuery("q").WithDefaults(),
       {{"permission", "View"}, {"sort", "alpha-asc"}}},
  };
  for (const auto& c : cases) {
    // Forgetting earlier requests lets the row expect exactly one and look at index 0.
    server.ClearRequests();
    auto res = api->Search->Search(c.params);
    ASSERT_TRUE(res) << c.name << ": " << res.error().message();
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].path, "/api/search") << c.name;
    // The recorded query is already decoded, so "a b&c=d/é" coming back as one value proves that
    // its separators were escaped on the way.
    EXPECT_EQ(reqs[0].query, c.query) << c.name;
    // Looks at the raw target: without parameters there must not even be a bare question mark.
    EXPECT_EQ(reqs[0].target.find('?') == std::string::npos, c.query.empty()) << c.name;
    EXPECT_EQ(reqs[0].Headers("Accept"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok");
    EXPECT_FALSE(reqs[0].HasHeader("Content-Type")) << "no body, no content type";
  }
}

TEST_F(SearchFixture, DecodesHits) {
  // The loaded answers depend on the type: "dash-db" gives two hits and "dash-folder", further
  // down, gives one.
  auto res = api->Search->Search(NewSearchParams().WithType("dash-db"));
  ASSERT_TRUE(res) << res.error().message();
  const auto& hits = (*res)->GetPayload();
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0]->UID, "abc");
  EXPECT_EQ(hits[0]->ID, 1);
  EXPECT_EQ(hits[0]->FolderUID, "f1");
  EXPECT_EQ(hits[0]->FolderID, 7);
  EXPECT_TRUE(hits[0]->IsStarred);
  EXPECT_EQ(hits[0]->Tags, (std::vector<std::string>{"ops", "prod"}));
  EXPECT_EQ(hits[0]->PermanentlyDeleteDate.String(), "2026-01-02T03:04:05.678Z");
  EXPECT_EQ(hits[1]->FolderID, 0);
  EXPECT_TRUE(hits[1]->FolderUID.empty());
  // Tags that were not sent stay unset, which is distinct from an empty list.
  EXPECT_FALSE(hits[1]->Tags.has_value());
  // Writing the sparse hit back shows which unset fields survive: the date appears as year 1 and
  // the tags as null, while the zero folder ID and the empty folder UID are left out.
  EXPECT_EQ(models::codec::Write(*hits[1]).dump(),
            R"({"id":2,"permanentlyDeleteDate":"0001-01-01T00:00:00.000Z","tags":null,"title":"Latency","type":"dash-db","uid":"def"})");
  // The first 25 characters end right after "search", so the comparison does not depend on the
  // rest of the text.
  EXPECT_EQ((*res)->Error().substr(0, 25), "[GET /search][200] search");

  auto folders = api->Search->Search(NewSearchParams().WithType("dash-folder"));
  ASSERT_TRUE(folders);
  ASSERT_EQ((*folders)->Payload.size(), 1u);
  EXPECT_EQ((*folders)->Payload[0]->UID, "f1");

  auto sorting = api->Search->ListSortOptions();
  ASSERT_TRUE(sorting) << sorting.error().message();
  // The payload here is a single record, not a list as for Search.
  EXPECT_EQ((*sorting)->Payload->Name, "alpha-asc");
  EXPECT_EQ(server.Requests().back().path, "/api/search/sorting");
}

TEST_F(SearchFixture, AnswersByStatus) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string type;
    std::string error;  // empty: success
    // Zero means that the row has no status to check: it either succeeds or fails for a reason
    // other than the status.
    int code;
  } cases[] = {
      {"401 empty body", 401, "", "application/json", R"([GET /search][401] searchUnauthorized {"message":null})", 401},
      {"422 message", 422, R"({"message":"bad <query>"})", "application/json",
       R"([GET /search][422] searchUnprocessableEntity {"message":"bad \u003cquery\u003e"})", 422},
      {"500", 500, R"({"message":"boom","status":"x"})", "", R"([GET /search][500] searchInternalServerError {"message":"boom","status":"x"})", 500},
      {"404 undocumented", 404, R"({"message":"nope"})", "application/json", "[GET /search] search (status 404): {}", 404},
      {"201 undocumented success", 201, "[]", "application/json", "[GET /search] search (status 201): {}", 201},
      {"200 empty body", 200, "", "application/json", "", 0},
      {"200 no content type", 200, "[]", "", "", 0},
      {"200 charset", 200, "[]", "application/json; charset=utf-8", "", 0},
      {"no consumer", 200, "PK", "application/x-tar", R"(no consumer: "application/x-tar")", 0},
      {"bad content type", 200, "[]", "a b/", "parse content type", 0},
  };
  for (const auto& c : cases) {
    // Each row has its own server, which goes away at the end of the iteration together with the
    // row its handler refers to.
    fakes::FakeOrvane s;
    s.Handle([&](const fakes::RecordedRequest&) -> std::optional<fakes::Reply> {
      fakes::Reply r;
      r.status = c.status;
      if (!c.type.empty()) r.headers = {{"Content-Type", c.type}};
      r.body = c.body;
      return r;
    });
    auto cfg = client::DefaultTransportConfig();
    cfg->Host = s.Host();
    cfg->Schemes = {"http"};
    // The client is a temporary that is gone after this statement; the result must hold what it
    // needs by itself.
    auto res = client::NewHTTPClientWithConfig(nullptr, cfg)->Search->Search();
    if (c.error.empty()) {
      ASSERT_TRUE(res) << c.name << ": " << res.error().message();
      // An empty body and "[]" both end up as an empty list, not as an error.
      EXPECT_TRUE((*res)->Payload.empty()) << c.name;
      continue;
    }
    ASSERT_FALSE(res) << c.name;
    // Compares just the start, because parser messages may go on with details the table does not
    // fix.
    EXPECT_EQ(res.error().message().substr(0, c.error.size()), c.error) << c.name;
    if (c.code) {
      EXPECT_TRUE(client::IsCode(res.error(), c.code)) << c.name;
      // The neighbouring code must not match, which rules out a comparison by status class such as
      // 4xx.
      EXPECT_FALSE(client::IsCode(res.error(), c.code + 1)) << c.name;
    }
  }
}

TEST_F(SearchFixture, TypedErrorRecordsAndNonJSONBodies) {
  Answer(401, R"({"message":"who are you","error":"e"})");
  auto res = api->Search->Search();
  ASSERT_FALSE(res);
  // From recovers the typed record from the general error, and gives an empty result when the
  // error holds another type, as the last check on this answer shows.
  auto rec = client::search::SearchUnauthorized::From(res.error());
  ASSERT_TRUE(rec);
  ASSERT_TRUE(rec->Payload);
  EXPECT_EQ(rec->Payload->Message, "who are you");
  EXPECT_TRUE(rec->IsClientError());
  EXPECT_FALSE(client::search::SearchInternalServerError::From(res.error()));

  fakes::FakeOrvane s;
  s.Handle([](const fakes::RecordedRequest&) -> std::optional<fakes::Reply> {
    return fakes::Reply::JSON(200, "not json");
  });
  auto cfg = client::DefaultTransportConfig();
  cfg->Host = s.Host();
  cfg->Schemes = {"http"};
  auto bad = client::NewHTTPClientWithConfig(nullptr, cfg)->Search->Search();
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("parse error"), std::string::npos) << bad.error().message();
  // The failure comes from decoding, not from the status, so the error must not claim code 200.
  EXPECT_FALSE(client::IsCode(bad.error(), 200));
}

TEST_F(SearchFixture, OptionsRunLastAndAWrongResultIsAnError) {
  // An option can replace the reader; a reader that returns a result of
  // another type gives an error instead of ending the process.
  struct Wrong : client::ResponseReader {
    core::Result<std::any> ReadResponse(const client::ClientResponse&, const client::Consumer&) const override {
      // An int is not what Search expects, so its conversion of the std::any fails and the message
      // names the type it found.
      return std::any(42);
    }
  };
  client::ClientOption swap = [](client::ClientOperation& op) { op.Reader = std::make_shared<Wrong>(); };
  // An option without a function is skipped, so it must not disturb the one that follows it in the
  // list.
  client::ClientOption none;
  auto res = api->Search->Search(NewSearchParams(), {none, swap});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(),
            "unexpected success response for search: API contract not enforced by server. Client expected to get an "
            "error, but got: int");

  // Changes the path and leaves the reader alone. The request does go out to the other address,
  // and the failure comes afterwards, when the answer is read as hits.
  client::ClientOption path = [](client::ClientOperation& op) { op.PathPattern = "/search/sorting"; };
  ASSERT_FALSE(api->Search->Search(NewSearchParams(), {path}));  // the sorting answer is not a hit list
  EXPECT_EQ(server.Requests().back().path, "/api/search/sorting");
}

TEST_F(SearchFixture, TimeoutAndDefaults) {
  auto p = NewSearchParams();
  EXPECT_EQ(p.timeout, client::kDefaultTimeout);
  EXPECT_FALSE(p.Permission || p.Sort);
  // The chain changes p in place. SetDefaults clears the query and fills permission and sort, but
  // it keeps the timeout of 5 ms set before it.
  p.WithQuery("x").WithTimeout(std::chrono::milliseconds(5)).SetDefaults();
  EXPECT_EQ(p.timeout, std::chrono::milliseconds(5));
  EXPECT_FALSE(p.Query);
  EXPECT_EQ(p.Permission, "View");
  EXPECT_EQ(p.Sort, "alpha-asc");

  server.Handle([](const fakes::RecordedRequest&) -> std::optional<fakes::Reply> {
    auto r = fakes::Reply::JSON(200, "[]");
    // The delay lies well above the 100 ms limit of the first search, so that search must run into
    // its deadline.
    r.delay = std::chrono::milliseconds(500);
    return r;
  });
  auto slow = api->Search->Search(NewSearchParams().WithTimeout(std::chrono::milliseconds(100)));
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Is(core::kDeadlineExceeded)) << slow.error().message();
  // A timeout of zero means no limit: the same 500 ms delay no longer causes an error.
  EXPECT_TRUE(api->Search->Search(NewSearchParams().WithTimeout(std::chrono::milliseconds(0))));
}

TEST(OperationText, Stems) {
  client::search::SearchOK ok;
  // A result without hits prints its payload as [], while an error record whose payload was never
  // set prints null.
  EXPECT_EQ(ok.Error(), "[GET /search][200] searchOk []");
  client::search::ListSortOptionsUnauthorized u;
  EXPECT_EQ(u.Error(), "[GET /search/sorting][401] listSortOptionsUnauthorized null");
  // The record knows its status from its type, so both checks hold without a server answer.
  EXPECT_TRUE(u.IsCode(401));
  EXPECT_EQ(u.Code(), 401);
}

}  // namespace
