// Playlists, reports and public dashboards against the stateful fake
// instance, and the report's time and text rules.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "client/transport_config.h"
#include "core/tz.h"
#include "instance.h"
#include "resources/orvane/internal.h"
#include "resources/orvane/orvane.h"
#include "resources/orvane/report_rules.h"
#include "schema/schema.h"

namespace orvane {
namespace {

using nlohmann::json;
using schema::Value;

// Drives the resources through their schema, in the order plan, apply, read state, so the tests
// see planned values and not raw configuration. Tests inspect the outcome from two sides: the
// state handed back, and the requests or stored records of the fake instance.
class Sharing : public ::testing::Test {
 protected:
  // The sample data is loaded before the client is made. json::parse throws when the fixture file
  // is absent or malformed, so a test does not run against an empty instance.
  Sharing() : inst(server) {
    std::ifstream in(fakes::FixturesDir() + "/sample_instance.json");
    inst.Load(json::parse(in));
    meta = testing_instance::NewClient(server);
  }

  const schema::Resource& R(const std::string& type) { return *FindResource(type)->Schema; }

  // Plans with no prior state and then creates. A failed plan returns early and leaves *state as
  // it was; after that point *state is written even when the create reports errors, so callers
  // must check the diagnostics first.
  schema::Diagnostics Create(const std::string& type, const Value::Map& config, Value::Map* state) {
    const auto& r = R(type);
    auto plan = r.Plan(nullptr, config, ctx_, std::any(meta));
    if (!plan) return schema::FromErr(plan.error());
    // Gives each schema attribute that the plan left out a null value. try_emplace leaves the keys
    // already planned untouched.
    for (const auto& [key, attr] : r.Schema) plan->planned.try_emplace(key, Value());
    schema::ResourceData d = r.DataForCreate(plan->planned);
    auto diags = r.Create(ctx_, d, std::any(meta));
    *state = d.State();
    return diags;
  }
  // Like Create, but plans against the prior state. The resource data gets both the prior and the
  // planned values, which lets the update compare old with new.
  schema::Diagnostics Update(const std::string& type, const Value::Map& prior, const Value::Map& config,
                             Value::Map* state) {
    const auto& r = R(type);
    auto plan = r.Plan(&prior, config, ctx_, std::any(meta));
    if (!plan) return schema::FromErr(plan.error());
    for (const auto& [key, attr] : r.Schema) plan->planned.try_emplace(key, Value());
    schema::ResourceData d(&r, prior, plan->planned);
    auto diags = r.Update(ctx_, d, std::any(meta));
    *state = d.State();
    return diags;
  }
  // The state is taken as const and left unchanged, so the same state can be deleted twice, as the
  // public dashboard test does.
  schema::Diagnostics Delete(const std::string& type, const Value::Map& state) {
    auto d = R(type).Data(state);
    return R(type).Delete(ctx_, d, std::any(meta));
  }
  schema::Resource::ReadResult Import(const std::string& type, const std::string& id) {
    return R(type).ImportAndRead(ctx_, id, std::any(meta));
  }
  // Searches from the newest request backwards, so a test that writes to one path several times
  // gets its latest body. When nothing matches, the failure is recorded but the test goes on with
  // a null JSON value.
  json LastBody(const std::string& method, const std::string& path) {
    const auto sent = server.Requests();
    for (auto it = sent.rbegin(); it != sent.rend(); ++it)
      if (it->method == method && it->path == path) return json::parse(it->body);
    ADD_FAILURE() << "no " << method << " " << path;
    return {};
  }
  // Yields an empty string for success and also for warnings alone, so comparing with "" asserts
  // that there was no error but says nothing about warnings.
  static std::string Error(const schema::Diagnostics& d) { return d.HasError() ? d.ToError()->message() : ""; }

  core::Context ctx_ = core::Context::Background();
  // Must stay declared before inst: members are initialised in declaration order, and inst is
  // built from this server.
  fakes::FakeOrvane server;
  testing_instance::Instance inst;
  std::shared_ptr<common::Client> meta;
};

Value Item(int64_t order, const std::string& title, const std::string& value = "") {
  return Value::Map{{"order", order}, {"title", title}, {"type", "dashboard_by_tag"}, {"value", value}};
}

// Covers both directions: the imported items carry the orders 1 and 2, and a created playlist
// sends its items sorted by order.
TEST_F(Sharing, PlaylistItemsSortedOnTheWayOutAndNumberedOnTheWayIn) {
  auto got = Import("orvane_playlist", "p1");
  ASSERT_FALSE(got.diagnostics.HasError()) << got.diagnostics.ToError()->message();
  Value::Map st = got.state.value();
  EXPECT_EQ(st["id"], Value("1:p1"));  // a bare uid gains its organisation
  EXPECT_EQ(st["name"], Value("Rotation"));
  EXPECT_EQ(st["interval"], Value("5m"));
  // Collected in a set because the position of an item in the state carries no meaning here; only
  // the order numbers are compared.
  std::set<int64_t> orders;
  for (const auto& item : st["item"].AsList()) {
    orders.insert(item["order"].AsInt());
    EXPECT_TRUE(item["id"].IsNull() || item["id"] == Value(""));
  }
  EXPECT_EQ(orders, (std::set<int64_t>{1, 2}));

  Value::Map created;
  // The items are given as 3, 1, 2 in a set value, so the ascending order checked in the request
  // must come from the create itself.
  ASSERT_EQ(Error(Create("orvane_playlist",
                         {{"org_id", "2"}, {"name", "New"}, {"interval", "10s"},
                          {"item", Value::MakeSet({Item(3, "c"), Item(1, "a"), Item(2, "b")})}},
                         &created)),
            "");
  const json body = LastBody("POST", "/api/playlists");
  ASSERT_EQ(body["items"].size(), 3u);
  // Index 0 must hold order 1, index 1 order 2 and index 2 order 3, which checks the sequence as
  // well as the numbers.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(body["items"][i]["order"], i + 1) << body.dump();
  EXPECT_FALSE(body["items"][0].contains("Id"));
  // The prefix is the organisation from the configuration, 2, and not the 1 that a bare import
  // receives.
  EXPECT_TRUE(created["id"].AsString().starts_with("2:pl")) << created["id"].AsString();
}

TEST_F(Sharing, PlaylistWithoutIdOrUidIsGone) {
  // Replaces the answer for this one playlist with a 200 that has a name but neither id nor uid.
  // Returning nullopt declines to answer other paths here.
  server.Handle([](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
    if (r.path == "/api/playlists/p1") return fakes::Reply::JSON(200, R"({"name":"ghost"})");
    return std::nullopt;
  });
  auto got = Import("orvane_playlist", "1:p1");
  EXPECT_FALSE(got.diagnostics.HasError()) << "a warning, not an error";
  // A success status is not enough: without an identifier the playlist counts as gone, so the
  // state is dropped without an error.
  EXPECT_FALSE(got.state.has_value());
}

// The start time must keep the +01:00 offset and carry no fraction of a second, and a variable
// with several values must read as one text joined by commas.
TEST_F(Sharing, ReportReadKeepsOffsetAndWholeSeconds) {
  auto got = Import("orvane_report", "7");
  ASSERT_FALSE(got.diagnostics.HasError()) << got.diagnostics.ToError()->message();
  Value::Map st = got.state.value();
  EXPECT_EQ(st["id"], Value("1:7"));
  EXPECT_EQ(st["recipients"], Value(Value::List{"ops@example.org", "lead@example.org"}));
  const Value& schedule = st["schedule"].AsList().at(0);
  EXPECT_EQ(schedule["start_time"], Value("2024-03-01T10:00:00+01:00"));
  EXPECT_EQ(schedule["timezone"], Value("Europe/Paris"));
  const Value& dash = st["dashboards"].AsList().at(0);
  EXPECT_EQ(dash["uid"], Value("node-overview"));
  EXPECT_EQ(dash["report_variables"]["instance"], Value("web-1,web-2"));
  EXPECT_EQ(dash["time_range"].AsList().at(0)["from"], Value("now-7d"));

  // A report without options, schedule or dashboard records reads as empty values.
  inst.orgs[2].sharing.reports.push_back({{"id", 9}, {"orgId", 2}, {"dashboards", {json::object()}}});
  // The bare report has one dashboard entry that is an empty object. It still yields a list
  // element, whose uid is an empty string, so the read must cope with the missing inner fields.
  auto bare = Import("orvane_report", "2:9");
  ASSERT_FALSE(bare.diagnostics.HasError()) << bare.diagnostics.ToError()->message();
  EXPECT_EQ(bare.state.value()["dashboards"].AsList().at(0)["uid"], Value(""));
}

// The end time is always set and has no offset. That lets the create test show it being dropped
// for the frequency "once" and sent for "daily".
Value::Map ReportConfig(const std::string& start, const std::string& zone, const std::string& frequency = "once") {
  return {{"org_id", "1"},
          {"name", "r"},
          {"recipients", Value(Value::List{"a@example.org", "b@example.org"})},
          {"schedule", Value(Value::List{Value::Map{{"frequency", frequency}, {"start_time", start},
                                                    {"end_time", "2024-05-01T00:00:00"}, {"timezone", zone}}})},
          {"dashboards", Value(Value::List{Value::Map{{"uid", "node-overview"},
                                                      {"report_variables", Value::Map{{"env", "prod,dev"}}}}})}};
}

// Checks how start time and zone combine, including a start that already has an offset.
TEST_F(Sharing, ReportCreateSendsTheStartInTheZonesOffset) {
  // Read first: the read's whole seconds do not change what later writes send.
  ASSERT_FALSE(Import("orvane_report", "7").diagnostics.HasError());
  Value::Map st;
  ASSERT_EQ(Error(Create("orvane_report", ReportConfig("2024-03-01T09:00:00", "Europe/Paris"), &st)), "");
  const json body = LastBody("POST", "/api/reports");
  // A start without an offset is taken as UTC and then written in the zone: 09:00 becomes
  // 10:00+01:00, as Paris is one hour ahead on 1 March. The request carries milliseconds, while
  // the state checked below has whole seconds.
  EXPECT_EQ(body["schedule"]["startDate"], "2024-03-01T10:00:00.000+01:00") << body.dump();
  EXPECT_FALSE(body["schedule"].contains("endDate")) << "frequency once sends no end";
  EXPECT_EQ(body["recipients"], "a@example.org,b@example.org");
  EXPECT_EQ(body["formats"], json::array({"pdf"}));
  // The single text "prod,dev" from the configuration is split at the comma into a two-element
  // array for the request.
  EXPECT_EQ(body["dashboards"][0]["reportVariables"], json({{"env", {"prod", "dev"}}}));
  EXPECT_EQ(body["dashboards"][0]["timeRange"], json::object());
  EXPECT_EQ(body["dashboards"][0]["dashboard"], json({{"uid", "node-overview"}}));
  EXPECT_EQ(st["schedule"].AsList().at(0)["start_time"], Value("2024-03-01T10:00:00+01:00"));

  Value::Map failed;
  // A start with its own offset conflicts with a configured zone, and UTC counts as one here. GMT
  // in the next create is accepted with the same start.
  EXPECT_EQ(Error(Create("orvane_report", ReportConfig("2024-03-01T09:00:00+02:00", "UTC"), &failed)),
            "date formatted with timezone isn't compatible: 2024-03-01T09:00:00+02:00. Please, remove timezone from "
            "the date if you want to set a timezone");
  ASSERT_EQ(Error(Create("orvane_report", ReportConfig("2024-03-01T09:00:00+02:00", "GMT", "daily"), &st)), "");
  const json gmt = LastBody("POST", "/api/reports");
  // 09:00+02:00 is the instant 07:00 UTC, so the offset is converted and not cut off.
  EXPECT_EQ(gmt["schedule"]["startDate"], "2024-03-01T07:00:00.000Z");
  EXPECT_EQ(gmt["schedule"]["endDate"], "2024-05-01T00:00:00.000Z");
  EXPECT_FALSE(gmt["schedule"].contains("workdaysOnly")) << "false is not written";
}

// Lists across organisations and separates two failures: a not-found answer means an organisation
// has no reports, while a server error fails the whole listing.
TEST_F(Sharing, ReportListerTakesNotFoundAsNone) {
  auto list = [&] {
    return FindResource("orvane_report")->ListIDsFunc(ctx_, meta, std::any(NewListerData(false)));
  };
  auto got = list();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::vector<std::string>{"1:7", "2:8"}));
  // Organisation 2 now answers not found. Its report 8 drops out of the list, and report 7 of
  // organisation 1 must remain.
  inst.orgs[2].sharing.reports_not_found = true;
  got = list();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, std::vector<std::string>{"1:7"});
  inst.orgs[1].sharing.scripts["/api/reports"] = {.status = 500, .body = R"({"message":"boom"})"};
  // The transport still repeats the 500, after 1 ms each instead of after 2, 4 and 8 s.
  const client::TransportConfig& transport = *meta->OrvaneAPIConfig;
  // Count and status codes come from the client's own configuration, so only the waiting time
  // differs and the number of attempts below still tests the configured value.
  meta->OrvaneAPI->WithRetries(transport.NumRetries, std::chrono::milliseconds(1), transport.RetryStatusCodes);
  // The two earlier listings also requested this path; without the reset they would be counted
  // too.
  server.ClearRequests();
  EXPECT_FALSE(list());
  size_t reports = 0;
  for (const auto& r : server.Requests()) reports += r.path == "/api/reports" && r.Header("X-Orvane-Org-Id") == "1";
  // One first attempt plus the retries: with NumRetries at 3 that would be 4 requests. Filtering
  // on the organisation header keeps requests for other organisations out of the count.
  EXPECT_EQ(reports, 1u + transport.NumRetries);
}

// Follows one public dashboard from creation to deletion. The state from each write is the prior
// state of the next step, st to on to withdrawn, so the steps cannot be reordered.
TEST_F(Sharing, PublicDashboardLifecycle) {
  const json off = {{"annotationsEnabled", false}, {"isEnabled", false}, {"timeSelectionEnabled", false}};
  Value::Map st;
  ASSERT_EQ(Error(Create("orvane_dashboard_public", {{"dashboard_uid", "node-overview"}}, &st)), "");
  EXPECT_EQ(LastBody("POST", "/api/dashboards/uid/node-overview/public-dashboards"), off)
      << "nothing set: only the three switches, each false";
  // The uid is assigned during creation, so the later paths and identifiers are built from this
  // value and not from a constant.
  const std::string uid = st["uid"].AsString();
  ASSERT_TRUE(uid.starts_with("pd")) << uid;
  // The full identifier has three parts: organisation, dashboard uid and public dashboard uid.
  EXPECT_EQ(st["id"], Value("1:node-overview:" + uid));
  EXPECT_TRUE(st["access_token"].AsString().starts_with("token"));

  Value::Map on;
  ASSERT_EQ(Error(Update("orvane_dashboard_public", st,
                         {{"dashboard_uid", "node-overview"}, {"is_enabled", true}, {"share", "public"}}, &on)),
            "");
  EXPECT_EQ(on["is_enabled"], Value(true));
  EXPECT_EQ(on["share"], Value("public"));

  // Switching public access off must reach the server.
  Value::Map withdrawn;
  // The change is from true to false. An update that left out false values as unset would lose it
  // and the dashboard would stay public.
  ASSERT_EQ(Error(Update("orvane_dashboard_public", on,
                         {{"dashboard_uid", "node-overview"}, {"is_enabled", false}, {"share", "public"}}, &withdrawn)),
            "");
  // Both updates patch this path; LastBody picks the second, which carries the withdrawal.
  json patch = LastBody("PATCH", "/api/dashboards/uid/node-overview/public-dashboards/" + uid);
  EXPECT_EQ(patch["isEnabled"], false) << patch.dump();
  EXPECT_EQ(withdrawn["is_enabled"], Value(false));
  EXPECT_EQ(inst.orgs[1].sharing.public_dashboards.at(0)["isEnabled"], false);

  // A bare dashboard UID imports in the provider's organisation, in the full form.
  auto imported = Import("orvane_dashboard_public", "node-overview");
  ASSERT_FALSE(imported.diagnostics.HasError()) << imported.diagnostics.ToError()->message();
  EXPECT_EQ(imported.state.value()["id"], Value("1:node-overview:" + uid));
  EXPECT_EQ(imported.state.value()["org_id"], Value("1"));
  // The uid exists, but in organisation 1. The organisation in the identifier decides where to
  // look, so nothing is found and no state results.
  auto elsewhere = Import("orvane_dashboard_public", "2:node-overview:" + uid);
  EXPECT_FALSE(elsewhere.diagnostics.HasError()) << "not found: a warning";
  EXPECT_FALSE(elsewhere.state.has_value());

  EXPECT_EQ(Error(Delete("orvane_dashboard_public", withdrawn)), "");
  EXPECT_TRUE(inst.orgs[1].sharing.public_dashboards.empty());
  // Unlike a read, which turns a missing dashboard into a warning, a second delete reports the
  // 404.
  EXPECT_EQ(Error(Delete("orvane_dashboard_public", withdrawn)),
            "[DELETE /dashboards/uid/{dashboardUid}/public-dashboards/{uid}] deletePublicDashboard (status 404): {}")
      << "a delete of what is gone is an error";
}

// The format is strict: a whole number, one space and a lowercase unit. Zero and negative numbers
// pass, while a double space, a capital or an unknown unit does not.
TEST(ReportRules, CustomInterval) {
  struct Row {
    std::string in;
    bool ok;
    int64_t amount = 0;
  };
  // Refused rows leave amount at 0, which is not compared; for them the error text is checked, and
  // it is the same whatever the mistake.
  for (const Row& row : std::vector<Row>{{"2 weeks", true, 2},
                                         {"0 days", true, 0},
                                         {"-1 months", true, -1},
                                         {"2  weeks", false},
                                         {"2 Weeks", false},
                                         {"two weeks", false},
                                         {"", false},
                                         {"3 years", false}}) {
    auto got = report::parseCustomReportInterval(row.in);
    EXPECT_EQ(got.has_value(), row.ok) << row.in;
    if (got) {
      EXPECT_EQ(got->first, row.amount) << row.in;
    } else {
      EXPECT_EQ(got.error().message(),
                "custom_interval must be in format `<number> <unit>` where unit is one of `hours`, `days`, `weeks`, "
                "`months`");
    }
  }
}

TEST(ReportRules, VariablesSplitAndJoinAtCommas) {
  // Parts are neither trimmed nor dropped: " b" keeps its space and the double comma gives an
  // empty part, four parts in all.
  EXPECT_EQ(report::SplitComma("a, b,,c"), (std::vector<std::string>{"a", " b", "", "c"}));
  // An empty text splits into one empty part, not into an empty list.
  EXPECT_EQ(report::SplitComma(""), std::vector<std::string>{""});
  EXPECT_EQ(report::JoinComma({"prod", "dev"}), "prod,dev");
}

// The functions return true when a difference should not count as a change.
TEST(ReportRules, DateDifferences) {
  // A fixed present makes the result independent of the clock: the starts in 2024 lie in the past
  // and the one in 2026 in the future.
  const auto now = models::DateTime::Parse("2025-01-01T00:00:00Z")->utc();
  // A stored date with offset against one without: not comparable, no change.
  EXPECT_TRUE(report::checkStartTimeDiff("2024-03-01T09:00:00Z", "2024-03-01T09:00:00", now));
  // 10:00+01:00 and 09:00Z are the same instant, so the differing text is no change. The next line
  // moves the start by an hour, which is one.
  EXPECT_TRUE(report::checkStartTimeDiff("2024-03-01T09:00:00Z", "2024-03-01T10:00:00+01:00", now));
  EXPECT_FALSE(report::checkStartTimeDiff("2024-03-01T09:00:00Z", "2024-03-01T10:00:00Z", now));
  EXPECT_TRUE(report::checkStartTimeDiff("2024-03-01T09:00:00Z", "", now));   // past start removed
  EXPECT_FALSE(report::checkStartTimeDiff("2026-03-01T09:00:00Z", "", now));  // future start removed
  // Takes no present time: removing an end date counts as a change even though that date is long
  // past.
  EXPECT_FALSE(report::checkEndTimeDiff("2024-03-01T09:00:00Z", ""));
}

TEST(TimeZones, CompiledInZonesLoad) {
  auto paris = core::tz::Load("Europe/Paris");
  ASSERT_TRUE(paris) << paris.error().message();
  // Both instants are needed to show that daylight saving is applied: one hour ahead of UTC in
  // March, two in July.
  EXPECT_EQ((*paris)->OffsetAt(1709283600), 3600);  // 2024-03-01
  EXPECT_EQ((*paris)->OffsetAt(1719792000), 7200);  // 2024-07-01
  // The empty name must load like UTC and GMT and give an offset of 0.
  for (const char* utc : {"", "UTC", "GMT"}) {
    auto z = core::tz::Load(utc);
    ASSERT_TRUE(z) << utc;
    EXPECT_EQ((*z)->OffsetAt(1709283600), 0);
  }
  auto bad = core::tz::Load("Mars/Olympus");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown time zone Mars/Olympus");
  // The data holds just the four-byte format marker without the header that has to follow, so
  // parsing must refuse it.
  EXPECT_FALSE(core::tz::Zone::Parse("x", "TZif"));
}

}  // namespace
}  // namespace orvane
