// The holiday and outlier-detector rules against the fake server: the bodies
// sent, the values read back, the build errors that send nothing and the
// schema's validators.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/catalogue.h"
#include "fakes/orvane/fake_orvane.h"
#include "mlapi/mlapi.h"
#include "resources/machinelearning/machinelearning.h"

namespace {

using json = nlohmann::json;
using schema::Value;
// Calls the resources' Create, ImportAndRead and Validate directly, without a plan step.
// DataForCreate turns a config into a data object, and Create sends it and then fills the same
// object from the service's answer, so one test can compare both directions. Because the fixture's
// handler echoes the last body written, a value read back has passed through both conversions. The
// client travels in meta_ with each call; the validators need none, so their tests use no fixture.
const core::Context kCtx = core::Context::Background();
constexpr std::string_view kBase = "/manage/api/v1/";

// An unknown name throws, which fails the calling test at once, so callers use the result
// unchecked.
const schema::Resource& Type(const std::string& name) {
  for (const auto& r : machinelearning::MachineLearningResources())
    if (r->Name == name) return *r->Schema;
  throw std::runtime_error("no type " + name);
}

// Empty text stands for no errors, so a test can compare the result with "" or with the exact
// message.
std::string Errors(const schema::Diagnostics& d) {
  auto e = d.ToError();
  return e ? e->message() : "";
}

// The service keeps the last object written and answers it back, its id "x1".
class MLRulesTest : public ::testing::Test {
 protected:
  MLRulesTest() {
    fake_.Handle([this](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
      // The handler may run on another thread than the test, and stored_ is both replaced and read
      // here.
      std::lock_guard lock(mu_);
      if (r.method == "POST" || r.method == "PUT") {
        // A write replaces the whole object and does not merge into the old one, so a field left
        // out of the body is also missing from the read. The id must be set after the parse, which
        // would otherwise discard it.
        stored_ = json::parse(r.body);
        stored_["id"] = "x1";
      }
      return fakes::Reply::JSON(200, json{{"status", "success"}, {"data", stored_}}.dump());
    });
    mlapi::Config cfg;
    cfg.BearerToken = "tok";
    cfg.RetryPause = std::chrono::milliseconds(1);
    auto client = std::make_shared<common::Client>();
    client->MLAPI = *mlapi::Client::New(fake_.URL(), cfg);
    // Differs from the fake's own address, so the orvaneUrl check in the algorithm test shows that
    // the body takes this field and not the address requests go to.
    client->OrvaneAPIURL = "http://stack.example/";
    meta_ = std::any(client);
  }

  // The bodies of the writes, in order.
  std::vector<json> Written() {
    std::vector<json> out;
    // Reads are left out, since a create may also fetch the object it has just written.
    for (const auto& r : fake_.Requests())
      if (r.method == "POST" || r.method == "PUT") out.push_back(json::parse(r.body));
    return out;
  }

  fakes::FakeOrvane fake_;
  std::mutex mu_;
  json stored_ = json::object();
  std::any meta_;
};

TEST_F(MLRulesTest, HolidayPeriodsKeepTheirOffsetAndJobsAreNull) {
  const auto& r = Type("orvane_machine_learning_holiday");
  // The offsets matter: midnight at +01:00 is 23:00 of the day before in UTC, so a converted time
  // would change the date. The second period lies past 2262, where a signed 64-bit count of
  // nanoseconds since 1970 ends, and its end time falls in the year 10000 once moved to UTC.
  auto d = r.DataForCreate({{"name", "Winter break"},
                            {"custom_periods", Value::List{Value::Map{{"name", "Christmas"},
                                                                      {"start_time", "2024-12-24T00:00:00+01:00"},
                                                                      {"end_time", "2024-12-27T00:00:00+01:00"}},
                                                           Value::Map{{"name", "Far"},
                                                                      {"start_time", "2300-01-01T00:00:00Z"},
                                                                      {"end_time", "9999-12-31T23:59:59-01:00"}}}}});
  auto diags = r.Create(kCtx, d, meta_);
  ASSERT_FALSE(diags.HasError()) << Errors(diags);
  const auto sent = Written();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(fake_.Requests()[0].path, std::string(kBase) + "holidays");
  // Unset fields take two forms in the body: jobs is present as null, while the two iCal keys are
  // left out altogether.
  EXPECT_TRUE(sent[0].contains("jobs"));
  EXPECT_TRUE(sent[0]["jobs"].is_null());
  EXPECT_FALSE(sent[0].contains("iCalUrl"));
  EXPECT_FALSE(sent[0].contains("iCalTimeZone"));
  EXPECT_EQ(sent[0]["customPeriods"],
            json::parse(R"([{"name":"Christmas","startTime":"2024-12-24T00:00:00+01:00","endTime":"2024-12-27T00:00:00+01:00"},)"
                        R"({"name":"Far","startTime":"2300-01-01T00:00:00Z","endTime":"9999-12-31T23:59:59-01:00"}])"));
  EXPECT_EQ(d.Id(), "x1");
  // Create has refilled d from the echoed body by now, so these are the values after the round
  // trip and not the input.
  const Value::List periods = d.GetList("custom_periods");
  ASSERT_EQ(periods.size(), 2u);
  EXPECT_EQ(periods[0]["start_time"], Value("2024-12-24T00:00:00+01:00"));
  EXPECT_EQ(periods[0]["end_time"], Value("2024-12-27T00:00:00+01:00"));
  EXPECT_EQ(periods[1]["start_time"], Value("2300-01-01T00:00:00Z"));
  EXPECT_EQ(periods[1]["end_time"], Value("9999-12-31T23:59:59-01:00"));
  EXPECT_TRUE(d.Get("ical_url").IsNull() || d.GetString("ical_url").empty());
}

TEST_F(MLRulesTest, UnreadablePeriodTimesSendNothing) {
  const auto& r = Type("orvane_machine_learning_holiday");
  struct Case {
    std::string start, end, prefix;
  };
  // A date without a time of day is not enough for end_time. The last case has two unreadable
  // times and reports start_time, which shows that the start is parsed first.
  for (const Case& c : std::vector<Case>{
           {"Christmas Eve", "2024-12-27T00:00:00Z", "failed to parse start_time Christmas Eve: "},
           {"2024-12-24T00:00:00Z", "2024-12-27", "failed to parse end_time 2024-12-27: "},
           {"soon", "later", "failed to parse start_time soon: "},
       }) {
    SCOPED_TRACE(c.start + " " + c.end);
    fake_.ClearRequests();
    auto d = r.DataForCreate(
        {{"name", "h"}, {"custom_periods", Value::List{Value::Map{{"start_time", c.start}, {"end_time", c.end}}}}});
    const std::string err = Errors(r.Create(kCtx, d, meta_));
    // Searching backwards from position 0 can match only at the very start, so this tests that the
    // message begins with the prefix.
    EXPECT_EQ(err.rfind(c.prefix, 0), 0u) << err;
    EXPECT_GT(err.size(), c.prefix.size()) << "the parser's own words follow";
    EXPECT_TRUE(fake_.Requests().empty());
    // A create that fails must leave the id empty, or the object would look as if it existed.
    EXPECT_EQ(d.Id(), "");
  }
}

// Gives a complete detector config, so a case varies only the part under test. An empty config
// list means that the algorithm has no "config" block.
Value::Map Detector(const std::string& algorithm, Value::List config, const std::string& type = "prometheus") {
  return {{"name", "Latency"},
          {"metric", "latency"},
          {"datasource_uid", "prom"},
          {"datasource_type", type},
          {"query_params", Value::Map{{"expr", "rate(x[5m])"}}},
          {"algorithm", Value::List{Value::Map{{"name", algorithm}, {"sensitivity", 0.5}, {"config", std::move(config)}}}}};
}

TEST_F(MLRulesTest, OutlierAlgorithmConfig) {
  const auto& r = Type("orvane_machine_learning_outlier_detector");
  const Value::List one{Value::Map{{"epsilon", 0.25}}};
  const Value::List two{Value::Map{{"epsilon", 0.25}}, Value::Map{{"epsilon", 1.0}}};
  struct Case {
    std::string name, algorithm;
    Value::List config;
    std::string error;
    // A nullptr here means that the key is sent with the value null, not that it is left out.
    json sentConfig;  // the "config" of the body
    size_t readBack;  // config blocks read back
  };
  const std::string single = "DBSCAN algorithm requires a single \"config\" block";
  // The dbscan algorithm takes exactly one config block, so none and two give the same error. With
  // mad the block is dropped: one is configured, null is sent and no block is read back.
  for (const Case& c : std::vector<Case>{
           {"dbscan with one config", "dbscan", one, "", {{"epsilon", 0.25}}, 1},
           {"upper-case name lowered", "DBSCAN", one, "", {{"epsilon", 0.25}}, 1},
           {"dbscan without config", "dbscan", {}, single, nullptr, 0},
           {"dbscan with two configs", "dbscan", two, single, nullptr, 0},
           {"mad ignores its config", "mad", one, "", nullptr, 0},
           {"mad without config", "mad", {}, "", nullptr, 0},
       }) {
    SCOPED_TRACE(c.name);
    fake_.ClearRequests();
    auto d = r.DataForCreate(Detector(c.algorithm, c.config));
    const std::string err = Errors(r.Create(kCtx, d, meta_));
    EXPECT_EQ(err, c.error);
    const auto sent = Written();
    // The build error comes before the write, so a refused config must leave no POST or PUT
    // behind.
    if (!c.error.empty()) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    const json& algorithm = sent[0]["algorithm"];
    EXPECT_EQ(algorithm["name"], c.algorithm == "DBSCAN" ? "dbscan" : c.algorithm);
    // Has to stop the test when the key is missing, because indexing a const json object with an
    // absent key is undefined.
    ASSERT_TRUE(algorithm.contains("config"));
    EXPECT_EQ(algorithm["config"], c.sentConfig);
    EXPECT_EQ(sent[0]["orvaneUrl"], "http://stack.example/");
    // The config names its data source by uid alone; the numeric field is still sent, as 0.
    EXPECT_EQ(sent[0]["datasourceId"], 0);
    const Value::List read = d.GetList("algorithm");
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0]["config"].AsList().size(), c.readBack);
  }
}

TEST_F(MLRulesTest, OutlierReadsAnEmptyDataSourceAsEmptyText) {
  const auto& r = Type("orvane_machine_learning_outlier_detector");
  // Sets the service's object directly. No write comes first, so the handler answers it unchanged
  // and its id stays "o1".
  stored_ = {{"id", "o1"},       {"name", "n"},     {"metric", "m"}, {"datasourceUid", ""},
             {"datasourceType", "prometheus"}, {"queryParams", json::object()}, {"interval", 300},
             {"algorithm", {{"name", "mad"}, {"sensitivity", 1}, {"config", nullptr}}}};
  auto got = r.ImportAndRead(kCtx, "o1", meta_);
  ASSERT_FALSE(got.diagnostics.HasError()) << Errors(got.diagnostics);
  ASSERT_TRUE(got.state);
  EXPECT_EQ((*got.state)["datasource_uid"], Value(""));
}

TEST(MLRules, Validators) {
  struct Case {
    std::string type;
    Value::Map config;
    std::string error;  // contained in the messages; empty: valid
  };
  auto holiday = [](Value::Map extra) {
    Value::Map m{{"name", "h"}};
    for (auto& [k, v] : extra) m[k] = v;
    return m;
  };
  // Replaces the whole algorithm list that Detector built, so the tested sensitivity stands alone,
  // without a config entry.
  auto sensitivity = [](double s) {
    Value::Map m = Detector("mad", {});
    m["algorithm"] = Value::List{Value::Map{{"name", "mad"}, {"sensitivity", s}}};
    return m;
  };
  auto epsilon = [](double e) { return Detector("dbscan", Value::List{Value::Map{{"epsilon", e}}}); };
  const std::string ical = "https://calendar.example/holidays.ics";
  // The holiday cases show three rules: a holiday with neither calendar nor periods is refused, a
  // calendar URL needs a time zone, and a time zone needs a URL even when periods are given. For
  // detectors both ends of the sensitivity range, 0 and 1, are valid, as is an epsilon of 0. The
  // data source type is matched with its case, so "Prometheus" is refused.
  const std::vector<Case> cases = {
      {"orvane_machine_learning_holiday", holiday({{"ical_url", ical}, {"ical_timezone", "Europe/Oslo"}}), ""},
      {"orvane_machine_learning_holiday", holiday({{"ical_url", ical}, {"ical_timezone", "UTC"}}), ""},
      {"orvane_machine_learning_holiday", holiday({{"ical_url", ical}, {"ical_timezone", "Mars/Base"}}),
       "expected \"ical_timezone\" to be a valid IANA Time Zone, got Mars/Base: unknown time zone Mars/Base"},
      {"orvane_machine_learning_holiday", holiday({{"ical_url", ical}, {"ical_timezone", "../../etc/passwd"}}),
       "to be a valid IANA Time Zone, got ../../etc/passwd"},
      {"orvane_machine_learning_holiday", holiday({}), "custom_periods"},
      {"orvane_machine_learning_holiday", holiday({{"ical_url", ical}}), "ical_timezone"},
      {"orvane_machine_learning_holiday",
       holiday({{"ical_timezone", "Europe/Oslo"},
                {"custom_periods", Value::List{Value::Map{{"start_time", "2024-12-24T00:00:00Z"},
                                                          {"end_time", "2024-12-25T00:00:00Z"}}}}}),
       "ical_url"},
      {"orvane_machine_learning_outlier_detector", sensitivity(0), ""},
      {"orvane_machine_learning_outlier_detector", sensitivity(1), ""},
      {"orvane_machine_learning_outlier_detector", sensitivity(1.5), "sensitivity to be in the range (0.000000 - 1.000000), got 1.500000"},
      {"orvane_machine_learning_outlier_detector", epsilon(0), ""},
      {"orvane_machine_learning_outlier_detector", epsilon(-0.1), "epsilon to be at least (0.000000), got -0.100000"},
      {"orvane_machine_learning_outlier_detector", Detector("mad", {}, "Prometheus"),
       "expected datasource_type to be one of"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + Value(c.config).ToJSON());
    const std::string got = Errors(Type(c.type).Validate(c.config));
    if (c.error.empty())
      EXPECT_EQ(got, "");
    else
      EXPECT_NE(got.find(c.error), std::string::npos) << got;
  }
}

// The zones are the program's own: a host without zone files, or a zone
// directory named by the environment, changes nothing.
TEST(MLRules, TimeZonesComeFromTheProgram) {
  const char* before = std::getenv("ZONEINFO");
  // The value is copied before setenv, which may invalidate the pointer from getenv. Afterwards
  // the pointer is tested only for null, to tell a variable that was unset from one that was
  // empty.
  const std::string saved = before ? before : "";
  setenv("ZONEINFO", "/nonexistent", 1);
  // Both lookups must run while the variable names a missing directory; one that depended on it
  // would fail here. The results are checked after the variable is restored.
  auto oslo = machinelearning::validateIANATimeZone(Value("Europe/Oslo"), "ical_timezone");
  auto local = machinelearning::validateIANATimeZone(Value("America/Argentina/Buenos_Aires"), "ical_timezone");
  if (before) setenv("ZONEINFO", saved.c_str(), 1);
  else unsetenv("ZONEINFO");
  EXPECT_TRUE(oslo.errors.empty());
  EXPECT_TRUE(local.errors.empty());
  EXPECT_TRUE(machinelearning::validateIANATimeZone(Value(""), "ical_timezone").errors.empty());
}

}  // namespace
