// Client settings of the resource-file export's server API.
#include <functional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/dashboards/dashboards_client.h"
#include "client/formats.h"
#include "client/orvane_http_api.h"
#include "client/transport_config.h"
#include "core/context.h"
#include "fakes/orvane/fake_orvane.h"
#include "fakes/orvane/instance.h"
#include "http/http.h"
#include "sarkle/orvane/client_api.h"
#include "sarkle/orvane/config.h"
#include "sarkle/orvane/provider.h"

namespace {

// One row of the settings table: the first four members go in, the rest are what the transport
// settings must come out as. A row leaves out what it expects to be empty, so an omitted api_key
// or user checks that none was set.
struct SettingsCase {
  std::string name;
  std::string url;
  std::string credentials;
  bool insecure = false;
  std::string host{}, scheme{}, base_path{};
  std::string user{}, password{};  // user empty: no basic authentication
  std::string api_key{};
  bool tls = false;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in a failure
// instead of the bytes of the struct.
void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

class ClientSettings : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(ClientSettings, FollowTheURLAndCredentials) {
  const auto& c = GetParam();
  sarkle::OrvaneConfig config = sarkle::orvane::NewOrvaneConfig(c.url, c.credentials);
  config.InsecureSkipVerify = c.insecure;
  // Set in every row, not only where TLS is expected, so the rows with tls false also show that a
  // TLS host on its own creates no TLSConfig, even over https as in TokenNoPath.
  config.TLSHost = "orvane.internal";
  auto cfg = sarkle::orvane::ClientTransportConfig(config);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ((*cfg)->Host, c.host);
  EXPECT_EQ((*cfg)->Schemes, std::vector<std::string>{c.scheme});
  EXPECT_EQ((*cfg)->BasePath, c.base_path);
  EXPECT_EQ((*cfg)->OrgID, 0);
  EXPECT_EQ((*cfg)->APIKey, c.api_key);
  // Checked in both directions: a token row must have no BasicAuth at all, just as a user row must
  // have one. The two kinds of credentials exclude each other.
  ASSERT_EQ((*cfg)->BasicAuth != nullptr, !c.user.empty());
  if ((*cfg)->BasicAuth) {
    EXPECT_EQ((*cfg)->BasicAuth->username, c.user);
    // An absent password and an empty one count as the same here, so the row with "admin:" passes
    // with either.
    EXPECT_EQ((*cfg)->BasicAuth->password.value_or(""), c.password);
  }
  // This has to be an ASSERT, because the block below dereferences TLSConfig whenever the row
  // expects one.
  ASSERT_EQ((*cfg)->TLSConfig != nullptr, c.tls);
  if (c.tls) {
    EXPECT_TRUE((*cfg)->TLSConfig->insecure_skip_verify);
    EXPECT_EQ((*cfg)->TLSConfig->server_name, "orvane.internal");
  }
}

// The base path depends on how the URL ends: no path gives "api" without a slash, "/" gives "/api"
// and "/orvane/" gives "/orvane/api". The scheme is lowered, so "HTTP" becomes "http". Credentials
// are split at the first colon and both halves trimmed, so " admin : a:b " gives the user "admin"
// and the password "a:b". A TLSConfig is expected only when insecure and https come together.
INSTANTIATE_TEST_SUITE_P(
    Settings, ClientSettings,
    ::testing::Values(
        SettingsCase{.name = "TokenNoPath", .url = "https://orvane.example:3443", .credentials = "tok",
                     .host = "orvane.example:3443", .scheme = "https", .base_path = "api", .api_key = "tok"},
        SettingsCase{.name = "UserWithPathPrefix", .url = "https://orvane.example/orvane/", .credentials = "admin:pw",
                     .host = "orvane.example", .scheme = "https", .base_path = "/orvane/api", .user = "admin",
                     .password = "pw"},
        SettingsCase{.name = "PasswordWithColons", .url = "http://127.0.0.1:3000", .credentials = " admin : a:b ",
                     .host = "127.0.0.1:3000", .scheme = "http", .base_path = "api", .user = "admin",
                     .password = "a:b"},
        SettingsCase{.name = "UserWithEmptyPassword", .url = "http://h", .credentials = "admin:", .host = "h",
                     .scheme = "http", .base_path = "api", .user = "admin"},
        SettingsCase{.name = "Anonymous", .url = "HTTP://h/", .credentials = "anonymous", .host = "h",
                     .scheme = "http", .base_path = "/api"},
        SettingsCase{.name = "InsecureOverHTTPHasNoEffect", .url = "http://h", .credentials = "tok", .insecure = true,
                     .host = "h", .scheme = "http", .base_path = "api", .api_key = "tok"},
        SettingsCase{.name = "InsecureOverHTTPS", .url = "https://10.0.0.5/", .credentials = "tok", .insecure = true,
                     .host = "10.0.0.5", .scheme = "https", .base_path = "/api", .api_key = "tok", .tls = true}),
    [](const auto& info) { return info.param.name; });

// The parameterised tests register under Settings/ClientSettings, so this plain test can use the
// bare suite name without mixing two fixtures in one suite.
TEST(ClientSettings, UnparsableURL) {
  // The port is not a number. Building the OrvaneConfig accepts it; the error first appears when
  // the transport settings are derived, and building the server API from the same config fails as
  // well.
  auto cfg = sarkle::orvane::ClientTransportConfig(sarkle::orvane::NewOrvaneConfig("http://h:port/", "tok"));
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message(), "invalid Orvane URL");
  EXPECT_FALSE(sarkle::orvane::NewClientServerAPI(sarkle::orvane::NewOrvaneConfig("http://h:port/", "tok")));
}

}  // namespace

namespace {

// One write through a handler. The kind selects the handler, update selects Update over Add, and
// the metadata entry "name" becomes the resource's name while the other entries are set as
// metadata. The method, path and body are those of the single write the server must see.
struct WriteCase {
  std::string name;
  std::string kind;
  nlohmann::json spec;
  nlohmann::json metadata;
  bool update = false;
  std::string method, path;
  nlohmann::json body;  // the request body as sent
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class Writes : public ::testing::TestWithParam<WriteCase> {};

// The handlers' writes reach the server as the generated operations send them:
// each command as its request record, unknown keys dropped.
TEST_P(Writes, SendTheCommandAsItsRecord) {
  const auto& c = GetParam();
  fakes::FakeOrvane fake({.token = "tok"});
  fake.LoadArea("sarkle_export");
  // Reads get no reply here and fall through to the loaded area, so a handler can look things up
  // before it writes. Any other method is answered with one generic success body, which lets one
  // callback serve every kind.
  fake.Handle([](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
    if (r.method == "GET") return std::nullopt;
    return fakes::Reply::JSON(200, R"({"id":1,"uid":"x","status":"success"})");
  });
  auto provider = sarkle::orvane::NewProvider(sarkle::orvane::NewOrvaneConfig(fake.URL(), "tok"),
                                              sarkle::orvane::ClientServerAPIFactory());
  std::shared_ptr<sarkle::Handler> handler;
  // The provider offers its handlers as a list, so the one wanted is searched for by kind. A kind
  // that is not there leaves the pointer null and the assertion below ends the test.
  for (const auto& h : provider->GetHandlers())
    if (h->Kind() == c.kind) handler = h;
  ASSERT_TRUE(handler);
  // A row without a name would pass an empty one here instead of throwing, since value() falls
  // back to its default.
  auto doc = sarkle::NewResource(provider->APIVersion(), c.kind, c.metadata.value("name", ""), c.spec);
  ASSERT_TRUE(doc);
  // The name was already handed over above. What remains, such as the dashboard's folder, is set
  // the way a loaded resource would carry it.
  for (const auto& [key, value] : c.metadata.items())
    if (key != "name") doc->SetMetadata(key, value.get<std::string>());
  auto ctx = core::Context::Background();
  // Update gets the same document for both of its arguments, so the request can only reflect that
  // one spec.
  auto status = c.update ? handler->Update(ctx, *doc, *doc) : handler->Add(ctx, *doc);
  ASSERT_TRUE(status) << status.error().message();

  // Lookups made on the way, for example to turn a folder uid into its number, are left out so
  // that the count below concerns writes alone.
  std::vector<fakes::RecordedRequest> writes;
  for (const auto& r : fake.Requests())
    if (r.method != "GET") writes.push_back(r);
  // Exactly one write per command. The assertion also guards the indexing that follows.
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].method, c.method);
  EXPECT_EQ(writes[0].path, c.path);
  // With exceptions turned off, a malformed body parses to a discarded value, which shows up as a
  // failed comparison rather than a thrown exception.
  EXPECT_EQ(nlohmann::json::parse(writes[0].body, nullptr, false), c.body);
  EXPECT_EQ(writes[0].Header("Authorization"), "Bearer tok");
}

// The dashboard loses its id and version and gains overwrite, and its folder "f1" arrives as
// folderId 7, a number found in neither spec nor metadata. Creating a folder drops orgId; updating
// one sends only the title and overwrite, with the uid in the path. Creating a library element
// drops version and description, whereas the patch keeps version.
INSTANTIATE_TEST_SUITE_P(
    Handlers, Writes,
    ::testing::Values(
        WriteCase{"DashboardIntoItsFolder", "Dashboard",
                  {{"uid", "abc"}, {"title", "Latency"}, {"id", 12}, {"version", 3}},
                  {{"name", "abc"}, {"folder", "f1"}}, false, "POST", "/api/dashboards/db",
                  // The record carries its date-time member under its field name, as the server's own does.
                  {{"UpdatedAt", "0001-01-01T00:00:00.000Z"},
                   {"dashboard", {{"uid", "abc"}, {"title", "Latency"}}},
                   {"folderId", 7},
                   {"overwrite", true}}},
        WriteCase{"FolderCreate", "DashboardFolder",
                  {{"uid", "nf"}, {"title", "New"}, {"parentUid", "f1"}, {"orgId", 1}},
                  {{"name", "nf"}}, false, "POST", "/api/folders",
                  {{"uid", "nf"}, {"title", "New"}, {"parentUid", "f1"}}},
        WriteCase{"FolderUpdate", "DashboardFolder", {{"uid", "f1"}, {"title", "Renamed"}, {"parentUid", "x"}},
                  {{"name", "f1"}}, true, "PUT", "/api/folders/f1", {{"title", "Renamed"}, {"overwrite", true}}},
        WriteCase{"LibraryElementCreate", "LibraryElement",
                  {{"uid", "n1"}, {"name", "N"}, {"kind", 1}, {"model", {{"type", "text"}}}, {"version", 2},
                   {"description", "d"}},
                  {{"name", "n1"}}, false, "POST", "/api/library-elements",
                  {{"uid", "n1"}, {"name", "N"}, {"kind", 1}, {"model", {{"type", "text"}}}}},
        WriteCase{"LibraryElementPatch", "LibraryElement",
                  {{"uid", "lp1"}, {"name", "N"}, {"kind", 1}, {"model", {{"type", "text"}}}, {"version", 2}},
                  {{"name", "lp1"}}, true, "PATCH", "/api/library-elements/lp1",
                  {{"uid", "lp1"}, {"name", "N"}, {"kind", 1}, {"model", {{"type", "text"}}}, {"version", 2}}}),
    [](const auto& info) { return info.param.name; });

}  // namespace

namespace {

// The library elements are listed page by page, whatever the server's page size.
TEST(ClientListing, LibraryElementsOfEveryPage) {
  fakes::FakeOrvane server;
  // The instance answers for the server from its own in-memory organisations, so an element pushed
  // into organisation 1 is one the API lists.
  testing_instance::Instance instance(server, {1});
  // Five is odd on purpose: with pages of two, the last page holds a single element, so both full
  // and partial pages are read.
  for (int i = 0; i < 5; ++i)
    instance.orgs[1].library.push_back({{"uid", "lp" + std::to_string(i)}, {"name", "P"}, {"kind", 1}});
  auto api = sarkle::orvane::NewClientServerAPI(sarkle::orvane::NewOrvaneConfig(server.URL(), "admin:admin"));
  ASSERT_TRUE(api) << api.error().message();
  auto elements = (*api)->GetLibraryElements(core::Context::Background());
  ASSERT_TRUE(elements) << elements.error().message();
  std::vector<std::string> uids;
  for (const auto& e : *elements) uids.push_back(e.value("uid", ""));
  // Comparing the vector rather than a set also checks that the server's order is kept across
  // pages and that no element appears twice.
  EXPECT_EQ(uids, (std::vector<std::string>{"lp0", "lp1", "lp2", "lp3", "lp4"}));
  EXPECT_EQ(server.Requests().size(), 3u) << "pages of two: 1, 2 and 3";

  // A server that answers every page alike, without a total, ends the listing.
  fakes::FakeOrvane same;
  same.AddRoute({.method = "GET",
                 .path = "/api/library-elements",
                 .reply = fakes::Reply::JSON(200, R"({"result":{"elements":[{"uid":"a"},{"uid":"b"}]}})")});
  auto sameAPI = sarkle::orvane::NewClientServerAPI(sarkle::orvane::NewOrvaneConfig(same.URL(), "admin:admin"));
  ASSERT_TRUE(sameAPI);
  auto listed = (*sameAPI)->GetLibraryElements(core::Context::Background());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u);
  // The first page brings a and b. The second brings the same two again, so nothing is added and
  // no third page is requested.
  EXPECT_EQ(same.Requests().size(), 2u);
}

}  // namespace

namespace {

// A dashboard and folder search that ignores the page, whose pages overlap,
// or that caps its pages below the limit, still ends, and lists each uid once.
struct SearchCase {
  std::string name;
  std::function<std::vector<int>(int page)> hits;  // uid numbers a page answers
  // All requests the server receives for one listing of one kind, so a lookup besides the search
  // would break the count.
  size_t requests;
  // The number of distinct uids over all pages, which is less than the number of hits where pages
  // overlap.
  size_t uids;
};

void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }

class SearchListing : public ::testing::TestWithParam<SearchCase> {};

// The numbers from "from" up to but not including "to". When "from" is not below "to" the result
// is empty, which is how a page past the end of the data comes out.
std::vector<int> Range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i < to; ++i) v.push_back(i);
  return v;
}

TEST_P(SearchListing, EndsAtAPageWithoutNewUIDs) {
  const auto& c = GetParam();
  // Dashboards and folders are listed through the same search with a different type. Each kind
  // gets a fresh server, so the request count starts at zero for both.
  for (const std::string kind : {"Dashboard", "DashboardFolder"}) {
    const std::string type = kind == "Dashboard" ? "dash-db" : "dash-folder";
    fakes::FakeOrvane server;
    server.Handle([&](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
      // Only a search for exactly this one type is answered here; a request that named both types,
      // or none, would not get the hits.
      if (r.path != "/api/search" || r.QueryValues("type") != std::vector<std::string>{type}) return std::nullopt;
      nlohmann::json hits = nlohmann::json::array();
      // The page number must be in every search request: at(0) throws when the query has none.
      for (int i : c.hits(std::stoi(r.QueryValues("page").at(0))))
        hits.push_back({{"uid", "u" + std::to_string(i)}, {"type", type}});
      return fakes::Reply::JSON(200, hits.dump());
    });
    auto provider = sarkle::orvane::NewProvider(sarkle::orvane::NewOrvaneConfig(server.URL(), "tok"),
                                                sarkle::orvane::ClientServerAPIFactory());
    std::shared_ptr<sarkle::Handler> handler;
    for (const auto& h : provider->GetHandlers())
      if (h->Kind() == kind) handler = h;
    ASSERT_TRUE(handler);
    auto uids = handler->ListRemote(core::Context::Background());
    ASSERT_TRUE(uids) << uids.error().message();
    EXPECT_EQ(uids->size(), c.uids) << kind;
    // Together with the size check above, this shows there are no duplicates: the list and the set
    // built from it have the same length.
    EXPECT_EQ(std::set<std::string>(uids->begin(), uids->end()).size(), c.uids) << kind;
    // Removing duplicates must keep the first occurrence in its place, so the listing still begins
    // with the first hit of page 1.
    EXPECT_EQ(uids->front(), "u0") << kind;
    EXPECT_EQ(server.Requests().size(), c.requests) << kind;
  }
}

// Where the server honours the page, 2500 uids come as 1000, 1000 and 500. Overlapping pages bring
// 1000, 1000 and 800 hits, of which 1800 are distinct. Capped pages bring 300, 300 and 100, so a
// first page below the limit must not end the listing. In these three rows the third page is
// shorter than the ones before and is the last requested. Where the page is ignored, the second
// answer holds nothing new and ends it.
INSTANTIATE_TEST_SUITE_P(
    Pages, SearchListing,
    ::testing::Values(SearchCase{"HonoursThePage", [](int p) { return Range((p - 1) * 1000, std::min(p * 1000, 2500)); },
                                 3, 2500},
                      SearchCase{"IgnoresThePage", [](int) { return Range(0, 1000); }, 2, 1000},
                      // Pages of 1000 that start 500 further on each time.
                      SearchCase{"OverlappingPages",
                                 [](int p) { return Range((p - 1) * 500, std::min((p - 1) * 500 + 1000, 1800)); }, 3,
                                 1800},
                      // Never more than 300 a page, whatever the limit asks.
                      SearchCase{"CapsItsPages", [](int p) { return Range((p - 1) * 300, std::min(p * 300, 700)); },
                                 3, 700}),
    [](const auto& info) { return info.param.name; });

}  // namespace

namespace {

// The dashboard fetch reads the answer once; what it gives, answer or error,
// is what the generated client's record gives as a generic map.
struct AnswerCase {
  // A row is only the server's answer. No expected result is given, because the test derives it
  // from the generated client.
  std::string name;
  std::string body;
  std::string content_type = "application/json";
  int status = 200;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class DashboardAnswers : public ::testing::TestWithParam<AnswerCase> {};

// Reduces a result to one line, so that answers and errors can be compared alike. Comparing text
// is also stricter than comparing values: nlohmann::json treats 3 and 3.0 as equal, but they are
// dumped differently.
std::string Outcome(const core::Result<nlohmann::json>& r) {
  if (!r) return "error " + std::to_string(r.error().status()) + ": " + r.error().message();
  return r->dump();
}

TEST_P(DashboardAnswers, AreTheGeneratedRecordsMap) {
  const auto& c = GetParam();
  fakes::FakeOrvane server;
  // Every request gets the row's answer whatever its path, so both clients below read identical
  // bytes, status and content type.
  server.Handle([&](const fakes::RecordedRequest&) -> std::optional<fakes::Reply> {
    fakes::Reply reply{.status = c.status, .headers = {{"Content-Type", c.content_type}}, .body = c.body};
    return reply;
  });
  auto config = sarkle::orvane::NewOrvaneConfig(server.URL(), "tok");
  auto api = sarkle::orvane::NewClientServerAPI(config);
  ASSERT_TRUE(api);
  auto got = (*api)->GetDashboardByUID(core::Context::Background(), "abc");

  // The record of the generated operation, encoded and read back.
  auto cfg = sarkle::orvane::ClientTransportConfig(config);
  ASSERT_TRUE(cfg);
  // This client is the yardstick. It is built from the same config and talks to the same server as
  // the API under test, so the two results can differ only in how the answer is handled.
  auto generated = client::NewHTTPClientWithConfig(client::Formats::Default(), *cfg);
  auto params = client::dashboards::NewGetDashboardByUIDParams();
  params.SetUID("abc");
  auto answer = generated->Dashboards->GetDashboardByUIDWithParams(params);
  // A failed call leaves its error here as the expected outcome. On success the empty error is
  // only a placeholder, replaced in the block below.
  core::Result<nlohmann::json> want = core::Fail(answer ? core::Error("") : answer.error());
  if (answer) {
    const auto& payload = (*answer)->Payload;
    // Going through text turns the typed record into the plain map a reader of the JSON would get.
    // An answer without a payload counts as an empty object.
    want = payload ? nlohmann::json::parse(payload->EncodeJSON().dump()) : nlohmann::json::object();
  }
  EXPECT_EQ(Outcome(got), Outcome(want));
}

// Each level opens an object and an array, so the nesting is twice the argument: Nested(1) is
// {"a":[1]}, and the 150 used below gives 300 containers inside one another.
std::string Nested(int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += R"({"a":[)";
  s += "1";
  for (int i = 0; i < levels; ++i) s += "]}";
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, DashboardAnswers,
    ::testing::Values(
        AnswerCase{"Plain",
                   R"({"dashboard":{"id":12,"uid":"abc","title":"L <p99> & co \u00e9","version":3,"n":[1,-2,3.5,)"
                   R"(1e300,18446744073709551615,10000000000000000000,-0.0,9007199254740993],"panels":[{"gridPos":{"h":8}}],"e":{},"z":null},)"
                   R"("meta":{"folderId":7,"folderUid":"f1","slug":"l","created":"2024-05-01T10:00:00Z","extra":[1]},)"
                   R"("other":true})"},
        AnswerCase{"KeysInAnotherCase", R"({"Dashboard":{"uid":"abc"},"META":{"FolderUID":"f1","folderid":3}})"},
        AnswerCase{"TwoSpellingsOfTheModel", R"({"dashboard":{"uid":"a"},"DASHBOARD":{"uid":"b"}})"},
        AnswerCase{"NullModel", R"({"dashboard":null,"meta":{"folderId":0}})"},
        AnswerCase{"NoModel", R"({"meta":{"folderUrl":"/dashboards/f/f9/x"}})"},
        AnswerCase{"ModelNotAnObject", R"({"dashboard":"x","meta":null})"},
        AnswerCase{"MetaOfTheWrongType", R"({"dashboard":{"uid":"abc"},"meta":{"folderId":"seven"}})"},
        AnswerCase{"UnreadableDate", R"({"dashboard":{"uid":"abc"},"meta":{"created":"yesterday"}})"},
        AnswerCase{"NotAnObject", R"([{"dashboard":{}}])"},
        AnswerCase{"TextAfterTheValue", "  {\"dashboard\":{\"uid\":\"abc\"}} trailing"},
        AnswerCase{"Malformed", R"({"dashboard":{"uid":"abc")"},
        AnswerCase{"EmptyBody", ""},
        AnswerCase{"DeeplyNested", R"({"dashboard":{"uid":"abc","deep":)" + Nested(150) + "}}"},
        AnswerCase{"PlainText", R"({"dashboard":{"uid":"abc"}})", "text/plain"},
        AnswerCase{"NotFound", R"({"message":"Dashboard not found"})", "application/json", 404}),
    [](const auto& info) { return info.param.name; });

}  // namespace

namespace {

// A pushed data source is created by POST, or updated by its numeric id.
TEST(ClientWrites, DataSourceAddAndUpdateByID) {
  fakes::FakeOrvane server;
  testing_instance::Instance instance(server, {1});
  // The data source the update is aimed at. Its id of 12 is what must appear in the path of the
  // PUT.
  instance.orgs[1].datasources.push_back({{"id", 12}, {"uid", "pg"}, {"name", "PG"}, {"type", "postgres"}});
  auto provider = sarkle::orvane::NewProvider(sarkle::orvane::NewOrvaneConfig(server.URL(), "admin:admin"),
                                              sarkle::orvane::ClientServerAPIFactory());
  std::shared_ptr<sarkle::Handler> handler;
  for (const auto& h : provider->GetHandlers())
    if (h->Kind() == "Datasource") handler = h;
  ASSERT_TRUE(handler);
  const auto ctx = core::Context::Background();

  auto added = sarkle::NewResource("v", "Datasource", "influxdb",
                                   {{"name", "Influx"}, {"type", "influxdb"}, {"uid", "influxdb"}});
  ASSERT_TRUE(added);
  ASSERT_TRUE(handler->Add(ctx, *added));
  // The id appears only in the path of the request and not in its body. The stored type is not
  // added either: the body holds just the name and url given here.
  auto changed = sarkle::NewResource("v", "Datasource", "pg", {{"id", 12}, {"name", "PG"}, {"url", "db:5432"}});
  ASSERT_TRUE(changed);
  auto st = handler->Update(ctx, *changed, *changed);
  ASSERT_TRUE(st) << st.error().message();

  std::vector<std::string> writes;
  // Each write becomes one line of method, path and body. Parsing and dumping the body sorts its
  // keys, so the comparison does not depend on the order in which they were sent.
  for (const auto& r : server.Requests())
    if (r.method != "GET") writes.push_back(r.method + " " + r.path + " " + nlohmann::json::parse(r.body).dump());
  EXPECT_EQ(writes, (std::vector<std::string>{
                        R"(POST /api/datasources {"name":"Influx","type":"influxdb","uid":"influxdb"})",
                        R"(PUT /api/datasources/12 {"name":"PG","url":"db:5432"})",
                    }));
  // The seeded source and the added one. The update changed the first in place instead of adding a
  // third.
  ASSERT_EQ(instance.orgs[1].datasources.size(), 2u);
  EXPECT_EQ(instance.orgs[1].datasources[0]["url"], "db:5432");

  // A name taken: the server's refusal is the push's error.
  auto twice = handler->Add(ctx, *added);
  ASSERT_FALSE(twice);
  // The handler does not check for an existing name beforehand in a way that hides the answer: the
  // conflict named here comes from the create call itself.
  EXPECT_NE(twice.error().message().find("addDataSourceConflict"), std::string::npos) << twice.error().message();
}

// A snapshot sends the spec under "Object", the expiry only above 0, and notes
// the view URL with the delete URL or the expiry.
TEST(ClientWrites, DashboardSnapshot) {
  fakes::FakeOrvane server({.token = "tok"});
  server.LoadArea("snapshots");
  auto provider = sarkle::orvane::NewProvider(sarkle::orvane::NewOrvaneConfig(server.URL(), "tok"),
                                              sarkle::orvane::ClientServerAPIFactory());
  std::shared_ptr<sarkle::orvane::DashboardHandler> handler;
  // The search goes by type instead of by kind, because Snapshot is called on a DashboardHandler
  // and the list holds base pointers.
  for (const auto& h : provider->GetHandlers())
    if (auto d = std::dynamic_pointer_cast<sarkle::orvane::DashboardHandler>(h)) handler = d;
  ASSERT_TRUE(handler);
  // The schema version is given as a floating-point 39.0 and must be sent as 39, which a plain
  // dump of this spec would not do.
  auto doc = sarkle::NewResource("v", "Dashboard", "d1", {{"uid", "d1"}, {"title", "Nodes"}, {"schemaVersion", 39.0}});
  ASSERT_TRUE(doc);
  const auto ctx = core::Context::Background();
  const std::string view = "Dashboard.d1 view: http://orvane.test/dashboard/snapshot/k1\n";

  struct Case {
    std::int64_t expires;
    std::string body;
    std::string notes;
  };
  // 0 and -5 behave alike: no "expires" in the body, and the delete URL in the notes. With 3600
  // the body carries the number and the expiry sentence takes the place of the delete URL.
  for (const Case& c : std::vector<Case>{
           {0, R"({"dashboard":{"Object":{"schemaVersion":39,"title":"Nodes","uid":"d1"}}})",
            view + "Dashboard.d1 delete: http://orvane.test/api/snapshots-delete/dk1\n"},
           {-5, R"({"dashboard":{"Object":{"schemaVersion":39,"title":"Nodes","uid":"d1"}}})",
            view + "Dashboard.d1 delete: http://orvane.test/api/snapshots-delete/dk1\n"},
           {3600, R"({"dashboard":{"Object":{"schemaVersion":39,"title":"Nodes","uid":"d1"}},"expires":3600})",
            view + "Dashboard.d1 Snapshots will expire and be deleted automatically in 3600 seconds\n\n"},
       }) {
    SCOPED_TRACE(c.expires);
    // The server is shared by all the rows, so its record is emptied first; otherwise the count of
    // one below would hold for the first row only.
    server.ClearRequests();
    std::ostringstream notes, log;
    sarkle::Console console(notes, log, false);
    auto st = handler->Snapshot(ctx, *doc, c.expires, console);
    ASSERT_TRUE(st) << st.error().message();
    auto sent = server.Requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method + " " + sent[0].path, "POST /api/snapshots");
    // The raw text is compared, not the parsed value, so the order of the keys and the closing
    // newline are part of what is checked.
    EXPECT_EQ(sent[0].body, c.body + "\n");
    EXPECT_EQ(notes.str(), c.notes);
  }

  // The server's refusal comes back unchanged, and nothing is noted.
  server.Handle([](const fakes::RecordedRequest&) { return fakes::Reply::JSON(403, R"({"message":"denied"})"); });
  std::ostringstream notes, log;
  sarkle::Console console(notes, log, false);
  auto refused = handler->Snapshot(ctx, *doc, 0, console);
  ASSERT_FALSE(refused);
  // The path in the message is the operation's own, without the /api base path that the request
  // itself carried.
  EXPECT_EQ(refused.error().message(), R"([POST /snapshots][403] createDashboardSnapshotForbidden {"message":"denied"})");
  EXPECT_EQ(refused.error().status(), 403);
  EXPECT_EQ(notes.str(), "");
}

}  // namespace
