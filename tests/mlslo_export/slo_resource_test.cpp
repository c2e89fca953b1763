// The orvane_slo resource and the orvane_slos data source against the fake
// server: packed request bodies, create, update, delete and the list read.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/catalogue.h"
#include "fakes/orvane/fake_orvane.h"
#include "resources/slo/slo.h"
#include "schema/schema.h"
#include "sloapi/sloapi.h"

namespace {

using json = nlohmann::json;
// One context without values or deadline serves the calls in this file, since no test here depends
// on cancellation or context values.
const core::Context kCtx = core::Context::Background();
// The collection path: creates and the list read use it as it stands, and a single SLO lives at
// this path plus "/" and its uuid. Being a string_view, it has to become a std::string before a
// literal can be appended with "+".
constexpr std::string_view kPrefix = "/api/plugins/orvane-slo-app/resources/v1/slo";

// Name and search expression differ from what the tests configure, so an assertion can tell a
// value read back from one merely planned. There is no folder in it, which is what the folder_uid
// check after a create relies on.
const char* kStored = R"({"uuid":"n1","name":"stored","description":"from the service",
  "query":{"type":"freeform","freeform":{"query":"up"}},"objectives":[{"value":0.9,"window":"1d"}],
  "searchExpression":"svc"})";

// gtest builds a new fixture for each test, so requests and replies never leak between tests, but
// the cases looped over inside one test do share the same fake. A test steers the service by
// assigning the reply fields, then runs the resource methods through Create() or directly and
// inspects the traffic with Sent().
class SloTest : public ::testing::Test {
 protected:
  SloTest() {
    // The reply fields are read when a request arrives, not when the handler is registered, so a
    // test may change them between calls. Writes are matched by method alone, whatever their path.
    // A GET of the bare collection path gets no reply here, which leaves it to the handlers that
    // the data source tests add.
    fake_.Handle([this](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
      if (r.method == "POST") return create_reply_;
      if (r.method == "PUT" || r.method == "DELETE") return write_reply_;
      if (r.path == std::string(kPrefix) + "/n1") return fakes::Reply::JSON(200, kStored);
      return std::nullopt;
    });
  }
  // Each call builds a new client aimed at the fake over plain http. The any must hold a
  // shared_ptr to common::Client, the same type that the missing-client test passes with SLOClient
  // left unset.
  std::any Meta() {
    auto cfg = sloapi::NewConfiguration();
    cfg->Scheme = "http";
    cfg->Host = fake_.Host();
    auto meta = std::make_shared<common::Client>();
    meta->SLOClient = sloapi::NewAPIClient(std::move(cfg));
    return std::any(meta);
  }
  // The resource is picked by position: another entry placed first in SLOResources() would make
  // these tests run against the wrong schema.
  static const schema::Resource& Slo() { return *slo::SLOResources().front()->Schema; }
  // A text that does not parse marks the test as failed and yields an empty map, so callers need
  // no check of their own. EXPECT is used because the ASSERT macros cannot appear in a function
  // that returns a value.
  static schema::Value::Map Config(const std::string& text) {
    auto v = schema::Value::FromJSON(text);
    EXPECT_TRUE(v) << text;
    return v ? v->AsMap() : schema::Value::Map{};
  }
  // The matches are copied out in the order of the fake's record, so they stay usable after
  // ClearRequests().
  std::vector<fakes::RecordedRequest> Sent(const std::string& method) {
    std::vector<fakes::RecordedRequest> out;
    for (auto& r : fake_.Requests())
      if (r.method == method) out.push_back(r);
    return out;
  }
  // Creates from a configuration; the diagnostics and the data.
  std::pair<schema::Diagnostics, schema::ResourceData> Create(const std::string& config) {
    // A null prior state makes this the plan of a new resource. The EXPECT below does not stop the
    // function, hence the later checks of plan before it is dereferenced; a failed plan goes on
    // with an empty map.
    auto plan = Slo().Plan(nullptr, Config(config));
    EXPECT_TRUE(plan) << (plan ? "" : plan.error().message());
    auto d = Slo().DataForCreate(plan ? plan->planned : schema::Value::Map{});
    auto diags = Slo().Create(kCtx, d, Meta());
    return {std::move(diags), std::move(d)};
  }

  fakes::FakeOrvane fake_;
  // The uuid matches the one path the fixture handler serves for GET, so the read that follows a
  // create finds kStored.
  fakes::Reply create_reply_ = fakes::Reply::JSON(200, R"({"uuid":"n1","message":"created"})");
  // Shared by PUT and DELETE; a test that wants either to fail assigns an error reply before the
  // call.
  fakes::Reply write_reply_ = fakes::Reply::JSON(200, "{}");
};

// Joins the first diagnostic into one string, so that summary and detail are compared in a single
// step. No diagnostics give "", later ones are ignored, and an empty detail leaves a trailing "|".
std::string Detail(const schema::Diagnostics& diags) { return diags.empty() ? "" : diags[0].summary + "|" + diags[0].detail; }

// Each configuration is planned and created, then the POST body is checked in part: members named
// in expect must be equal, those in absent must be missing, and others go unexamined.
TEST_F(SloTest, PackedBodies) {
  struct Case {
    std::string name, config;
    json expect;  // members the body must hold
    // Keys that must not occur in the body at all; a member present with the value null would also
    // fail, because contains() is true for it.
    std::vector<std::string> absent;
  };
  // A bare member without surrounding commas, so the cases that splice it in supply the commas
  // themselves.
  const std::string ratio =
      R"("query":[{"type":"ratio","ratio":[{"success_metric":"ok","total_metric":"all"}]}])";
  // Configuration blocks are lists of one element while the body holds the plain object:
  // "ratio":[{"success_metric":"ok",...}] turns into
  // "ratio":{"successMetric":{"prometheusMetric":"ok"},...}. The last case expects nothing in
  // particular, as only the two missing keys matter there.
  for (const auto& c : std::vector<Case>{
           {"ratio, two objectives, nothing else",
            R"({"name":"n","description":"d",)" + ratio +
                R"(,"objectives":[{"value":0.99,"window":"7d"},{"value":0.5,"window":"1d"}]})",
            json::parse(R"({"name":"n","description":"d","uuid":"","labels":[],
              "query":{"type":"ratio","ratio":{"successMetric":{"prometheusMetric":"ok"},"totalMetric":{"prometheusMetric":"all"}}},
              "objectives":[{"value":0.99,"window":"7d"},{"value":0.5,"window":"1d"}]})"),
            {"alerting", "destinationDatasource", "folder", "searchExpression"}},
           {"freeform with labels, group-free, destination, folder and search",
            R"({"name":"n","description":"d","query":[{"type":"freeform","freeform":[{"query":"up"}]}],
              "objectives":[{"value":1,"window":"30d"}],"label":[{"key":"team","value":"a"}],
              "destination_datasource":[{"uid":"prom"}],"folder_uid":"f1","search_expression":"svc"})",
            json::parse(R"({"query":{"type":"freeform","freeform":{"query":"up"}},"labels":[{"key":"team","value":"a"}],
              "destinationDatasource":{"uid":"prom"},"folder":{"uid":"f1"},"searchExpression":"svc"})"),
            {}},
           {"empty folder and search expression are not sent",
            R"({"name":"n","description":"d",)" + ratio +
                R"(,"objectives":[{"value":1,"window":"30d"}],"folder_uid":"","search_expression":""})",
            json::object(), {"folder", "searchExpression"}},
       }) {
    // Without this the second case would still see the first one's POST and fail the count of one.
    fake_.ClearRequests();
    auto [diags, d] = Create(c.config);
    ASSERT_FALSE(diags.HasError()) << c.name << ": " << Detail(diags);
    auto posts = Sent("POST");
    ASSERT_EQ(posts.size(), 1u) << c.name;
    auto body = json::parse(posts[0].body);
    // On a non-const json, body[k] inserts null for a missing key, so a lost member shows up as a
    // mismatch instead of an exception. A key must therefore not stand in both expect and absent:
    // this lookup would create it.
    for (auto& [k, v] : c.expect.items()) EXPECT_EQ(body[k], v) << c.name << ": " << k;
    for (const auto& k : c.absent) EXPECT_FALSE(body.contains(k)) << c.name << ": " << k;
  }
}

// The configuration has no slow burn block, yet the body must carry slowBurn with null labels,
// while the fast burn record and the alerting record itself write their missing annotations as
// empty lists. A min_failures of 0 has to be sent too, not taken for an unset value.
TEST_F(SloTest, AlertingWithOnlyAFastBurnLabelCarriesBothBurnRecords) {
  auto [diags, d] = Create(R"({"name":"n","description":"d","query":[{"type":"freeform","freeform":[{"query":"up"}]}],
      "objectives":[{"value":1,"window":"30d"}],
      "alerting":[{"fastburn":[{"label":[{"key":"severity","value":"page"}]}],"advanced_options":[{"min_failures":0}]}]})");
  ASSERT_FALSE(diags.HasError()) << Detail(diags);
  // The whole alerting object is compared, so an extra member fails as well. at(0) throws when no
  // POST was made, which ends the test with a failure.
  EXPECT_EQ(json::parse(Sent("POST").at(0).body).at("alerting"),
            json::parse(R"({"advancedOptions":{"minFailures":0},"annotations":[],"labels":[],
              "fastBurn":{"annotations":[],"labels":[{"key":"severity","value":"page"}]},"slowBurn":{"labels":null}})"));
}

// The configured name is "n" and no search expression is given, so finding "stored" and "svc"
// afterwards proves that the answer of the read replaced the planned values.
TEST_F(SloTest, CreateSetsTheIdentifierAndReadsBack) {
  auto [diags, d] = Create(R"({"name":"n","description":"d","query":[{"type":"freeform","freeform":[{"query":"up"}]}],
      "objectives":[{"value":1,"window":"30d"}],"folder_uid":"f1"})");
  ASSERT_FALSE(diags.HasError()) << Detail(diags);
  EXPECT_EQ(d.Id(), "n1");
  EXPECT_EQ(d.GetString("name"), "stored");
  EXPECT_EQ(d.GetString("search_expression"), "svc");
  EXPECT_EQ(d.GetString("folder_uid"), "f1");  // never read back
  auto posts = Sent("POST");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].path, kPrefix);
  EXPECT_EQ(posts[0].Header("Content-Type"), "application/json");
}

// Two stages can fail: packing, which must stop before a request is made, and the service call,
// where one POST has gone out. In both, the identifier stays empty and no read follows.
TEST_F(SloTest, FailedCreatesSetNoIdentifier) {
  const std::string freeform = R"({"name":"n","description":"d","query":[{"type":"freeform","freeform":[{"query":"up"}]}],
      "objectives":[{"value":1,"window":"30d"}]})";
  struct Case {
    std::string config;
    fakes::Reply reply;
    std::string expect;
    size_t posts;
  };
  // The packing cases carry an empty reply because it is never asked for. For the 500, the detail
  // is the status line, a line feed and the raw body; a 200 without a uuid is an error too.
  for (const auto& c : std::vector<Case>{
           {R"({"name":"n","description":"d","query":[{"type":"threshold"}],"objectives":[{"value":1,"window":"30d"}]})",
            {}, "Unable to Pack SLO|threshold query type not implemented", 0},
           {R"({"name":"n","description":"d","query":[{"type":"freeform"}],"objectives":[{"value":1,"window":"30d"}]})",
            {}, "Unable to Pack SLO|freeform query type requires a freeform block", 0},
           {freeform, fakes::Reply::JSON(500, R"({"code":500,"error":"down"})"),
            "Unable to create SLO - API|500 Internal Server Error\n{\"code\":500,\"error\":\"down\"}", 1},
           {freeform, fakes::Reply::JSON(200, R"({"message":"no id"})"),
            "Unable to create SLO - API|the create answer holds no SLO uuid", 1},
       }) {
    fake_.ClearRequests();
    create_reply_ = c.reply;
    auto [diags, d] = Create(c.config);
    EXPECT_EQ(Detail(diags), c.expect);
    EXPECT_EQ(d.Id(), "");
    EXPECT_EQ(Sent("POST").size(), c.posts) << c.expect;
    EXPECT_TRUE(Sent("GET").empty()) << c.expect;
  }
}

// Each case plans one change against the same prior state. An unchanged plan must send no PUT but
// still read the SLO once, and a change of the search expression alone must be enough to cause a
// PUT.
TEST_F(SloTest, UpdateSendsOnlyChangesSearchExpressionIncluded) {
  const std::string prior_text = R"({"id":"n1","name":"n","description":"d",
      "query":[{"type":"freeform","freeform":[{"query":"up"}]}],"objectives":[{"value":1,"window":"30d"}],
      "search_expression":"old"})";
  struct Case {
    std::string name;
    std::string change;  // a JSON member replacing one of the prior state
    size_t puts;
  };
  for (const auto& c : std::vector<Case>{{"no change", "", 0},
                                         {"search expression alone", R"("search_expression":"new")", 1},
                                         {"name", R"("name":"m")", 1}}) {
    fake_.ClearRequests();
    auto prior = Config(prior_text);
    auto config = prior;
    // The identifier belongs to the state, where the create answer puts it, and not to what a user
    // configures.
    config.erase("id");
    if (!c.change.empty())
      for (auto& [k, v] : Config("{" + c.change + "}")) config[k] = v;
    auto plan = Slo().Plan(&prior, config);
    ASSERT_TRUE(plan) << c.name;
    // Built from both prior state and plan, as Update needs the difference between them to decide
    // whether to send anything.
    schema::ResourceData d(&Slo(), prior, plan->planned);
    auto diags = Slo().Update(kCtx, d, Meta());
    ASSERT_FALSE(diags.HasError()) << c.name << ": " << Detail(diags);
    auto puts = Sent("PUT");
    ASSERT_EQ(puts.size(), c.puts) << c.name;
    if (!puts.empty()) {
      // The uuid has to appear twice in an update, in the path and in the body.
      EXPECT_EQ(puts[0].path, std::string(kPrefix) + "/n1");
      EXPECT_EQ(json::parse(puts[0].body)["uuid"], "n1");
    }
    EXPECT_EQ(Sent("GET").size(), 1u) << c.name;
    EXPECT_EQ(d.GetString("search_expression"), "svc") << c.name;  // the service's value after the read
  }

  // A refused update reports the service's answer and must not go on to the read, so the GET count
  // here is zero where the successful cases have one.
  fake_.ClearRequests();
  write_reply_ = fakes::Reply::JSON(400, R"({"code":400,"error":"bad"})");
  auto prior = Config(prior_text);
  auto config = prior;
  config.erase("id");
  config["name"] = "m";
  auto plan = Slo().Plan(&prior, config);
  ASSERT_TRUE(plan);
  schema::ResourceData d(&Slo(), prior, plan->planned);
  auto diags = Slo().Update(kCtx, d, Meta());
  EXPECT_EQ(Detail(diags), "Unable to Update SLO - API|400 Bad Request\n{\"code\":400,\"error\":\"bad\"}");
  EXPECT_TRUE(Sent("GET").empty());
}

// A 404 on delete is reported as an error and not taken as already deleted. The same data then
// deletes without error once the service answers 200.
TEST_F(SloTest, DeleteAndMissingClient) {
  write_reply_ = fakes::Reply::JSON(404, R"({"code":404,"error":"gone"})");
  auto d = Slo().Data(Config(R"({"id":"n1","name":"n"})"));
  EXPECT_EQ(Detail(Slo().Delete(kCtx, d, Meta())),
            "Unable to Delete SLO - API|404 Not Found\n{\"code\":404,\"error\":\"gone\"}");
  write_reply_ = fakes::Reply::JSON(200, "{}");
  EXPECT_FALSE(Slo().Delete(kCtx, d, Meta()).HasError());

  // This client has no SLOClient. Both methods must report that before trying to use it, with a
  // summary and no detail, hence the "|" at the end of the expected text.
  auto none = std::any(std::make_shared<common::Client>());
  for (auto diags : {Slo().Read(kCtx, d, none), Slo().Delete(kCtx, d, none)})
    EXPECT_EQ(Detail(diags),
              "the SLO API client is required for this resource. Set the url and auth provider attributes|");
}

// Inherits the fake and Meta() but reads through the data source, returning the flattened error
// beside the data so that both good and failing answers can be checked.
class SloDataSourceTest : public SloTest {
 protected:
  std::pair<std::string, schema::ResourceData> Read() {
    const auto& ds = *slo::SLODataSources().front();
    EXPECT_EQ(ds.Name, "orvane_slos");
    EXPECT_EQ(ds.Category, "SLO");
    auto d = ds.Schema->Data();
    auto diags = ds.Schema->Read(kCtx, d, Meta());
    return {Detail(diags), std::move(d)};
  }
};

// Covers three shapes of query: one complete, one of a type that has no block, and one whose own
// record is missing. The last two must give an empty query list without failing the whole read.
TEST_F(SloDataSourceTest, ListsEverySloInTheServiceOrder) {
  fake_.LoadArea("slo");
  // Only the exact collection path is answered; the order b, t, a is deliberately unsorted so that
  // any sorting would be noticed.
  fake_.Handle([](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
    if (r.path != kPrefix) return std::nullopt;
    return fakes::Reply::JSON(200, R"({"slos":[
      {"uuid":"b","name":"B","description":"","query":{"type":"freeform","freeform":{"query":"up"}},
       "objectives":[{"value":0.9,"window":"7d"}],"folder":{"uid":"f"},"destinationDatasource":{"uid":"prom"},
       "alerting":{"labels":[{"key":"k","value":"v"},3,{"key":1}]}},
      {"uuid":"t","name":"T","description":"","query":{"type":"threshold"},"objectives":[]},
      {"uuid":"a","name":"A","description":"","query":{"type":"ratio"}}]})");
  });
  auto [err, d] = Read();
  ASSERT_EQ(err, "");
  EXPECT_EQ(d.Id(), "slos");
  auto slos = d.GetList("slos");
  ASSERT_EQ(slos.size(), 3u);
  std::vector<std::string> uuids;
  for (const auto& s : slos) uuids.push_back(s.AsMap().at("uuid").AsString());
  EXPECT_EQ(uuids, (std::vector<std::string>{"b", "t", "a"}));
  EXPECT_EQ(d.GetString("slos.0.destination_datasource.0.uid"), "prom");
  // The service does send a folder with uid "f" for this SLO, but the list leaves the attribute
  // empty.
  EXPECT_EQ(d.GetString("slos.0.folder_uid"), "");
  EXPECT_EQ(d.GetString("slos.0.query.0.freeform.0.query"), "up");
  EXPECT_EQ(d.GetString("slos.0.alerting.0.label.0.key"), "k");
  EXPECT_EQ(d.GetList("slos.0.alerting.0.label").size(), 1u);  // elements that are no label are dropped
  EXPECT_TRUE(d.GetList("slos.1.query").empty());               // threshold
  EXPECT_TRUE(d.GetList("slos.2.query").empty());               // ratio without its record
  EXPECT_TRUE(d.GetList("slos.2.destination_datasource").empty());
}

// A 200 with an empty body counts as an empty list and still sets the identifier, whereas a failed
// read leaves the identifier empty.
TEST_F(SloDataSourceTest, EmptyListsAndFailures) {
  struct Case {
    fakes::Reply reply;
    std::string expect;
  };
  fakes::Reply text = fakes::Reply::JSON(200, "hello");
  // Replacing the headers changes the declared type to plain text, and that alone must make the
  // answer unreadable despite its status 200.
  text.headers = {{"Content-Type", "text/plain"}};
  for (const auto& c : std::vector<Case>{
           {fakes::Reply::JSON(200, R"({"slos":[]})"), ""},
           {fakes::Reply::JSON(200, ""), ""},
           {fakes::Reply::JSON(500, R"({"code":500,"error":"x"})"),
            "Could not retrieve SLOs|500 Internal Server Error\n{\"code\":500,\"error\":\"x\"}"},
           {text, "Could not retrieve SLOs|undefined response type\nhello"},
       }) {
    // The reply is copied into the handler so that it does not depend on the loop's table. Every
    // pass registers a handler for the same path, and the cases rely on the newest one answering.
    fake_.Handle([reply = c.reply](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
      if (r.path != kPrefix) return std::nullopt;
      return reply;
    });
    auto [err, d] = Read();
    EXPECT_EQ(err, c.expect);
    if (c.expect.empty()) {
      EXPECT_EQ(d.Id(), "slos");
      EXPECT_TRUE(d.GetList("slos").empty());
    } else {
      EXPECT_EQ(d.Id(), "");
    }
  }
}

}  // namespace
