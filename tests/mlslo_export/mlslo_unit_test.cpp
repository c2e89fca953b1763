// The machine-learning client's durations and retries, and the SLO records' JSON.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>
#include <thread>

#include "core/context.h"
#include "fakes/orvane/fake_orvane.h"
#include "data/frame.h"
#include "mlapi/mlapi.h"
#include "orvcom/core.h"
#include "runtime/records.h"
#include "sloapi/models.h"

namespace {

using namespace std::chrono_literals;

// Walks each sample both ways, text to nanoseconds and back. Every spelling here except "1500ms"
// returns unchanged, which pins the largest-unit-first form that FormatDuration writes.
TEST(PromDuration, Table) {
  // One minute in nanoseconds, the unit both functions count in; "1h30m" must therefore parse to
  // 90 * 60e9 = 5.4e12.
  constexpr std::int64_t kMin = 60'000'000'000;
  struct Case {
    std::string text;
    std::int64_t nanos;
  };
  for (const auto& c : std::vector<Case>{{"1h30m", 90 * kMin}, {"1d", 24 * 60 * kMin}, {"0s", 0},
                                         {"1w", 7 * 24 * 60 * kMin}, {"1y", 365LL * 24 * 60 * kMin},
                                         {"1500ms", 1'500'000'000}}) {
    auto d = mlapi::ParseDuration(c.text);
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(*d, c.nanos) << c.text;
    // 1500 ms is the one sample not in its shortest spelling: 1.5e9 ns holds one whole second with
    // 500 ms left, so it comes back as "1s500ms".
    EXPECT_EQ(mlapi::FormatDuration(c.nanos), c.text == "1500ms" ? "1s500ms" : c.text);
  }
  EXPECT_EQ(mlapi::FormatDuration(8 * 24 * 60 * kMin), "8d");  // weeks only when they divide it
  // Refused in turn: empty text, a spaced-out word, a fraction, a unit with no number, units that
  // climb from minutes to hours, and an upper-case unit.
  for (const char* bad : {"", "5 minutes", "1.5h", "h", "1m1h", "24H"}) EXPECT_FALSE(mlapi::ParseDuration(bad)) << bad;
}

TEST(MLAlert, JSON) {
  mlapi::Alert a;
  a.Title = "t";
  // For is held in nanoseconds but travels as text: 90 minutes is written as "1h30m" below.
  a.For = 90 * 60'000'000'000LL;
  auto text = mlapi::Encode(a);
  ASSERT_TRUE(text);
  // An empty AnomalyCondition is left out altogether, while unset Labels and Annotations stay as
  // null and an empty NoDataState stays as "". Changing which keys may be dropped changes what the
  // service receives.
  EXPECT_EQ(*text, R"({"title":"t","for":"1h30m","window":"0s","labels":null,"annotations":null,"noDataConditon":""})");
  mlapi::Alert back;
  // A present but empty anomalyCondition is refused, which is why the encoder has to drop the key
  // when the field is empty instead of writing "".
  EXPECT_EQ(mlapi::Decode(nlohmann::json::parse(R"({"anomalyCondition":""})"), back).error().message(),
            "unrecognized anomalyCondition: ");
  // The no-data value has the opposite rule: empty is accepted, as it must be for the default
  // alert encoded above to be readable again.
  EXPECT_TRUE(mlapi::Decode(nlohmann::json::parse(R"({"noDataConditon":""})"), back));
}

// Each record's keys in its declared order, the left-out keys, and a read of
// the written text giving the record back.
TEST(MLRecords, WrittenAndRead) {
  mlapi::Job job;
  job.ID = "j1";
  job.Name = "cpu";
  job.DatasourceUID = "prom";
  // The parameter values are free JSON, so the text "up" and the number 15 must each keep their
  // own type when written.
  job.QueryParams = {{"expr", "up"}, {"step", 15}};
  job.Interval = 300;
  job.Holidays = std::vector<std::string>{"h1"};
  mlapi::Holiday holiday;
  holiday.Name = "xmas";
  holiday.ICalTimeZone = "Europe/Berlin";
  // One time carries a fraction and the other an offset. Both are expected back exactly as
  // spelled, so a DateTime that normalised to UTC or trimmed the ".5" would fail the holiday
  // comparison.
  auto start = orvcom::DateTime::Parse("2024-12-24T00:00:00.5Z");
  auto end = orvcom::DateTime::Parse("2024-12-26T00:00:00+01:00");
  ASSERT_TRUE(start && end);
  holiday.CustomPeriods = {{"days", *start, *end}};
  mlapi::OutlierDetector detector;
  detector.Name = "lat";
  // Fills the nested records two levels deep; the innermost epsilon is the value that a later step
  // turns into infinity.
  detector.Algorithm = {"dbscan", 0.5, mlapi::OutlierAlgorithmConfig{0.25}};
  mlapi::Alert alert;
  alert.AnomalyCondition = "high";
  // 24 * 3600e9 ns is one day, which the alert text must show as "1d" and not "24h".
  alert.Window = 24 * 3600'000'000'000LL;
  alert.Labels = std::map<std::string, std::string>{{"team", "a"}};
  alert.NoDataState = "OK";

  auto jobText = mlapi::Encode(job);
  auto holidayText = mlapi::Encode(holiday);
  auto detectorText = mlapi::Encode(detector);
  auto alertText = mlapi::Encode(alert);
  ASSERT_TRUE(jobText && holidayText && detectorText && alertText);
  // The comparison is on the whole text, so key order counts as well as content. Zero numbers and
  // empty texts are written in full, and customLabels and hyperParams, never set, appear as null.
  EXPECT_EQ(*jobText,
            R"({"id":"j1","name":"cpu","metric":"","description":"","orvaneUrl":"","datasourceId":0,"datasourceUid":"prom",)"
            R"("datasourceType":"","customLabels":null,"queryParams":{"expr":"up","step":15},"interval":300,)"
            R"("trainingWindow":0,"trainingFrequency":0,"algorithm":"","hyperParams":null,"holidays":["h1"]})");
  // No id was set on the holiday, and no id key is written; jobs, also unset, is still written as
  // null.
  EXPECT_EQ(*holidayText,
            R"({"name":"xmas","description":"","iCalTimeZone":"Europe/Berlin","customPeriods":[{"name":"days",)"
            R"("startTime":"2024-12-24T00:00:00.5Z","endTime":"2024-12-26T00:00:00+01:00"}],"jobs":null})");
  EXPECT_EQ(*detectorText,
            R"({"name":"lat","metric":"","description":"","orvaneUrl":"","datasourceId":0,"datasourceUid":"",)"
            R"("datasourceType":"","queryParams":null,"interval":0,"algorithm":{"name":"dbscan","sensitivity":0.5,)"
            R"("config":{"epsilon":0.25}}})");
  // With AnomalyCondition set, its key now appears in its place after the title. NoDataState goes
  // out under the key noDataConditon, which the decoder also expects letter for letter.
  EXPECT_EQ(*alertText,
            R"({"title":"","anomalyCondition":"high","for":"0s","window":"1d","labels":{"team":"a"},)"
            R"("annotations":null,"noDataConditon":"OK"})");

  // Decoding starts from default records, so a key the decoder missed would leave its default
  // behind and show up as a difference when the record is encoded again.
  mlapi::Job jobBack;
  mlapi::Holiday holidayBack;
  mlapi::OutlierDetector detectorBack;
  mlapi::Alert alertBack;
  ASSERT_TRUE(mlapi::Decode(nlohmann::json::parse(*jobText), jobBack));
  ASSERT_TRUE(mlapi::Decode(nlohmann::json::parse(*holidayText), holidayBack));
  ASSERT_TRUE(mlapi::Decode(nlohmann::json::parse(*detectorText), detectorBack));
  ASSERT_TRUE(mlapi::Decode(nlohmann::json::parse(*alertText), alertBack));
  // Comparing the re-encoded text checks the fields without needing an equality operator on the
  // records, and works because the key order is fixed.
  EXPECT_EQ(*mlapi::Encode(jobBack), *jobText);
  EXPECT_EQ(*mlapi::Encode(holidayBack), *holidayText);
  EXPECT_EQ(*mlapi::Encode(detectorBack), *detectorText);
  EXPECT_EQ(*mlapi::Encode(alertBack), *alertText);

  // A value of the wrong type fails the record, named with the record and the key; a float
  // that JSON cannot hold is not sent.
  EXPECT_FALSE(mlapi::Decode(nlohmann::json::parse(R"({"interval":-1})"), jobBack));
  EXPECT_FALSE(mlapi::Decode(nlohmann::json::parse(R"({"customPeriods":{}})"), holidayBack));
  // One row per refused input. The std::function hides which record type is decoded, so jobs,
  // holidays, detectors and alerts can share one table.
  struct Bad {
    const char* json;
    std::function<core::Status(const nlohmann::json&)> decode;
    const char* want;
  };
  // Each helper decodes into a new record and returns only the status, so no row can see what an
  // earlier one left behind.
  auto jobOf = [](const nlohmann::json& j) { mlapi::Job v; return mlapi::Decode(j, v); };
  auto holidayOf = [](const nlohmann::json& j) { mlapi::Holiday v; return mlapi::Decode(j, v); };
  auto detectorOf = [](const nlohmann::json& j) { mlapi::OutlierDetector v; return mlapi::Decode(j, v); };
  auto alertOf = [](const nlohmann::json& j) { mlapi::Alert v; return mlapi::Decode(j, v); };
  // Messages read "Record.key: cannot decode <found> into <wanted>", with the key dropped when the
  // record itself has the wrong shape. A bad list element is reported under the list's key, as
  // with the 2 in holidays, but an element that is itself a record reports under its own name, as
  // CustomPeriod does.
  const Bad bad[] = {
      {"[]", jobOf, "Job: cannot decode an array into an object"},
      {R"({"interval":-1})", jobOf, "Job.interval: cannot decode a number into an unsigned integer"},
      {R"({"interval":"60"})", jobOf, "Job.interval: cannot decode a text into an unsigned integer"},
      {R"({"customLabels":[]})", jobOf, "Job.customLabels: cannot decode an array into an object"},
      {R"({"holidays":"h1"})", jobOf, "Job.holidays: cannot decode a text into a list of texts"},
      {R"({"holidays":["h1",2]})", jobOf, "Job.holidays: cannot decode a number into a text"},
      {R"({"name":true})", holidayOf, "Holiday.name: cannot decode a boolean into a text"},
      {R"({"customPeriods":{}})", holidayOf, "Holiday.customPeriods: cannot decode an object into an array"},
      {R"({"customPeriods":[[]]})", holidayOf, "CustomPeriod: cannot decode an array into an object"},
      {R"({"customPeriods":[{"startTime":5}]})", holidayOf, "CustomPeriod.startTime: cannot decode a number into a text"},
      {R"({"algorithm":{"sensitivity":"high"}})", detectorOf,
       "OutlierAlgorithm.sensitivity: cannot decode a text into a number"},
      {R"({"for":5})", alertOf, "Alert.for: cannot decode a number into a text"},
      {R"({"labels":{"team":1}})", alertOf, "Alert.labels: cannot decode a number into a text"},
      {R"({"annotations":["a"]})", alertOf, "Alert.annotations: cannot decode an array into a mapping of texts"},
      {R"({"anomalyCondition":null})", alertOf, "Alert.anomalyCondition: cannot decode null into a text"},
  };
  for (const auto& b : bad) {
    auto st = b.decode(nlohmann::json::parse(b.json));
    // The stop here matters: the next line reads the error, which exists only when decoding
    // failed.
    ASSERT_FALSE(st) << b.json;
    EXPECT_EQ(st.error().message(), b.want) << b.json;
  }
  // An unknown value is refused by the enumeration's own message, which says noDataState and ends
  // in the offending text, not by the "cannot decode" wording used for wrong types.
  EXPECT_EQ(mlapi::Decode(nlohmann::json::parse(R"({"noDataConditon":"Paused"})"), alertBack).error().message(),
            "unrecognized noDataState: Paused");
  // Config was filled when the detector was built, so it can be dereferenced here. JSON has no
  // spelling for infinity, hence the whole encoding must fail rather than send a broken number.
  detector.Algorithm.Config->Epsilon = std::numeric_limits<double>::infinity();
  auto infinite = mlapi::Encode(detector);
  ASSERT_FALSE(infinite);
  EXPECT_EQ(infinite.error().message(), "cannot write inf as a JSON number");
  // Text that is not UTF-8 is sent with U+FFFD in place of the bad byte, not refused mid-write.
  job.Name = "cpu\xff";
  auto replaced = mlapi::Encode(job);
  ASSERT_TRUE(replaced);
  // The bytes EF BF BD are U+FFFD in UTF-8, standing where the single byte FF was; the valid
  // letters before it are untouched.
  EXPECT_NE(replaced->find("\"name\":\"cpu\xEF\xBF\xBD\""), std::string::npos) << *replaced;
}

// Runs the generator as a real process on one broken description at a time. Each run must exit
// with a failure, name the input file and the broken rule, and leave no records.h behind.
TEST(MLRecordGenerator, RefusesBrokenDescriptions) {
  struct Case {
    std::string name, text, error;
  };
  // Each text breaks one rule, and the error column is a fragment to look for in the output, not
  // the full message. In the case of records holding each other, the optional "A?" still counts as
  // holding A, so making one side optional does not break the cycle.
  const std::vector<Case> cases{
      {"not json", "{", "invalid JSON"},
      {"unknown key", R"({"record": []})", "unknown key 'record'"},
      {"unknown type", R"({"records":[{"name":"A","fields":[{"field":"X","key":"x","type":"uint6"}]}]})",
       "A.x: unknown type 'uint6'"},
      {"unknown shape", R"({"records":[{"name":"A","fields":[{"shape":"S"}]}]})", "A: unknown shape 'S'"},
      {"key twice through a shape",
       R"({"shapes":{"S":[{"field":"X","key":"x","type":"string"}]},"records":[{"name":"A","fields":[{"shape":"S"},{"field":"Y","key":"x","type":"string"}]}]})",
       "A: a key is declared twice"},
      {"omitEmpty on a number", R"({"records":[{"name":"A","fields":[{"field":"X","key":"x","type":"uint64","omitEmpty":true}]}]})",
       "omitEmpty does not apply to uint64"},
      {"record list without its type", R"({"records":[{"name":"A","fields":[]},{"name":"B","fields":[{"field":"X","key":"x","type":"[A]"}]}]})",
       "a list of records needs its listType"},
      {"records holding each other",
       R"({"records":[{"name":"A","fields":[{"field":"B","key":"b","type":"B"}]},{"name":"B","fields":[{"field":"A","key":"a","type":"A?"}]}]})",
       "records hold each other"},
      {"enumeration message without its value", R"({"enums":[{"name":"E","values":["a"],"error":"bad value"}]})",
       "the error must end in its one %s"},
  };
  // The process id keeps test processes running at the same time from sharing a directory.
  const auto dir = std::filesystem::temp_directory_path() / ("ml-codegen-test-" + std::to_string(::getpid()));
  for (const auto& c : cases) {
    std::filesystem::create_directories(dir);
    const auto file = dir / "broken.json";
    // The unnamed stream is closed at the end of this statement, so the text is on disk before the
    // generator starts. Opening it also truncates, which clears the previous case.
    std::ofstream(file) << c.text;
    // popen in read mode hands back standard output only; 2>&1 adds standard error, so messages
    // are found whichever stream they are printed to.
    const std::string cmd = std::string(PYTHON) + " " + ML_CODEGEN + " --out " + (dir / "out").string() + " " +
                            file.string() + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    std::string out;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // The pipe is read to its end before pclose, which waits for the process and returns its
    // status; zero would mean the broken description was accepted.
    EXPECT_NE(::pclose(p), 0) << c.name;
    EXPECT_NE(out.find("broken.json"), std::string::npos) << c.name << ": " << out;
    EXPECT_NE(out.find(c.error), std::string::npos) << c.name << ": " << out;
    // Every case shares one output directory, so a header written by any of them would fail this
    // check from that case on.
    EXPECT_FALSE(std::filesystem::exists(dir / "out" / "mlapi" / "records.h")) << c.name;
  }
  std::filesystem::remove_all(dir);
}

// Points a machine-learning client at a fake server owned by the fixture. gtest builds a new
// fixture for each test, so the request counts start from zero.
class MLRetryTest : public ::testing::Test {
 protected:
  // Sets a bearer token and basic credentials together so that a test can see which one is sent.
  // The retry count excludes the first attempt, and the pause is the wait between attempts.
  std::shared_ptr<mlapi::Client> Client(int retries, std::chrono::milliseconds pause) {
    mlapi::Config cfg;
    cfg.BearerToken = "tok";
    cfg.BasicAuth = mlapi::BasicAuth{"admin", "secret"};
    cfg.NumRetries = retries;
    cfg.RetryPause = pause;
    // The base URL has a path and a trailing slash; the recorded paths must start with
    // "/base/manage" and not "/base//manage".
    auto c = mlapi::Client::New(fake_.URL() + "/base/", cfg);
    EXPECT_TRUE(c);
    return *c;
  }
  fakes::FakeOrvane fake_;
};

TEST_F(MLRetryTest, ServiceUnavailableIsRetried) {
  // The server never recovers, so the client uses up its retries and has to report the last
  // answer's status and body.
  fake_.Handle([](const fakes::RecordedRequest&) { return fakes::Reply::JSON(503, "busy"); });
  auto r = Client(3, 1ms)->Jobs(core::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "status: 503, body: busy");
  auto reqs = fake_.Requests();
  // Three retries after the first attempt make four requests.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].path, "/base/manage/api/v1/jobs");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok");  // the token wins over basic credentials
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
}

TEST_F(MLRetryTest, NotFoundIsNotRetriedAndIdentifiersStayOneSegment) {
  // No handler is installed, and the call ends in a 404. The slash in the identifier must travel
  // as %2F, or "a/b" would become two path segments and address another resource.
  auto r = Client(3, 1ms)->GetJob(core::Context::Background(), "a/b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status(), 404);
  auto reqs = fake_.Requests();
  // Three retries were allowed, yet one request is seen: a 404 is final, unlike the 503 above.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/base/manage/api/v1/jobs/a%2Fb");
}

// A list answer is an object whose data key holds an array. Errors in that wrapping are reported
// under responseWrapper, while errors inside an element carry the element's record name, Job.
TEST_F(MLRetryTest, AnswersOfTheWrongShapeNameTheEnvelope) {
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {"[1]", "responseWrapper: cannot decode an array into an object"},
      {R"({"data":{"id":"j1"}})", "responseWrapper.data: cannot decode an object into an array"},
      {R"({"data":[{"id":"j1","interval":"1m"}]})", "Job.interval: cannot decode a text into an unsigned integer"},
  };
  for (const auto& c : cases) {
    // Replaces the handler for each case; the captured c refers into the cases array, which
    // outlives the call that uses it.
    fake_.Handle([&](const fakes::RecordedRequest&) { return fakes::Reply::JSON(200, c.body); });
    auto r = Client(0, 1ms)->Jobs(core::Context::Background());
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message(), c.want) << c.body;
  }
}

TEST_F(MLRetryTest, CancelEndsThePause) {
  fake_.Handle([](const fakes::RecordedRequest&) { return fakes::Reply::JSON(503, "busy"); });
  // The copy captured by the thread cancels the same context that is passed to Jobs.
  auto ctx = core::Context::Background().WithCancel();
  std::jthread cancel([ctx] {
    // Gives the first 503 time to arrive, so the cancel lands inside the retry pause.
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = Client(3, 60s)->Jobs(ctx);
  ASSERT_FALSE(r);
  // The limit lies well between the 200 ms cancel and the 60 s pause: a client that slept the
  // pause out would overrun it, while a slow machine still passes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(r.error().message(), "context canceled");
  // Only the first attempt reached the server; the cancelled pause must not be followed by another
  // try.
  EXPECT_EQ(fake_.Requests().size(), 1u);
}

TEST_F(MLRetryTest, ForecastSendsTheJobAndReadsTheFramesOfItsAnswer) {
  fake_.Handle([](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
    // Forecasts go under predict, not manage as jobs do; a request to another path does not get
    // this reply.
    if (r.path != "/base/predict/api/v1/forecast") return std::nullopt;
    // Frame data is stored by column: the first inner array belongs to field "t", in milliseconds,
    // and the second to "yhat", giving two fields of two rows each.
    return fakes::Reply::JSON(200, R"({"status":"success","data":{"results":{"A":{"status":200,"frames":[)"
                                   R"({"schema":{"name":"forecast","fields":[{"name":"t","type":"time","typeInfo":{"frame":"time.Time"}},)"
                                   R"({"name":"yhat","type":"number","typeInfo":{"frame":"float64"}}]},)"
                                   R"("data":{"values":[[1700000000000,1700000060000],[1.5,2.5]]}}]}}}})");
  });
  mlapi::ForecastRequest req;
  req.Job.Name = "cpu";
  req.Job.Metric = "cpu";
  auto start = orvcom::DateTime::Parse("2024-03-01T09:00:00Z");
  auto end = orvcom::DateTime::Parse("2024-03-01T10:00:00Z");
  ASSERT_TRUE(start && end);
  req.ForecastParams = {*start, *end, 60};
  auto r = Client(0, 1ms)->ForecastJob(core::Context::Background(), req);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->Responses);
  const auto& a = r->Responses->at("A");
  EXPECT_EQ(a.Status, 200);
  ASSERT_TRUE(a.Frames);
  ASSERT_EQ(a.Frames->size(), 1u);
  EXPECT_EQ((*a.Frames)[0]->Name, "forecast");
  ASSERT_EQ((*a.Frames)[0]->Fields.size(), 2u);
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  const auto body = nlohmann::json::parse(reqs[0].body);
  EXPECT_EQ(body["job"]["name"], "cpu");
  // The times are sent as text in the spelling they were parsed from, and the interval as a plain
  // number.
  EXPECT_EQ(body["forecastParams"], (nlohmann::json{{"start", "2024-03-01T09:00:00Z"}, {"end", "2024-03-01T10:00:00Z"},
                                                     {"interval", 60}}));

  // A malformed frame fails the call instead of answering part of it.
  fake_.Handle([](const fakes::RecordedRequest&) {
    // One column of values against a schema that lists no fields, so the frame cannot be put
    // together.
    return fakes::Reply::JSON(200, R"({"data":{"results":{"A":{"frames":[{"data":{"values":[[1]]},"schema":{}}]}}}})");
  });
  EXPECT_FALSE(Client(0, 1ms)->ForecastJob(core::Context::Background(), req));
}

TEST(SloRecords, Writing) {
  sloapi::SloV00Slo s;
  // These keys are written even on an untouched record, with objectives as null; other fields,
  // such as labels, are left out until set.
  EXPECT_EQ(*s.MarshalJSON(), R"({"description":"","name":"","objectives":null,"query":{"type":""},"uuid":""})");
  std::vector<sloapi::SloV00Objective> objectives;
  // The values cover the number spellings: 1 has no ".0", 1e-7 has no padded exponent, and 1e21
  // gains a plus sign as "1e+21".
  for (auto [value, window] : std::vector<std::pair<double, std::string>>{{0.995, "28d"}, {1, "1d"}, {1e-7, "1h"}, {1e21, "1y"}}) {
    sloapi::SloV00Objective o;
    o.SetValue(value);
    o.SetWindow(window);
    objectives.push_back(o);
  }
  s.SetObjectives(objectives);
  EXPECT_EQ(*s.MarshalJSON(), R"({"description":"","name":"","objectives":[{"value":0.995,"window":"28d"},)"
                              R"({"value":1,"window":"1d"},{"value":1e-7,"window":"1h"},{"value":1e+21,"window":"1y"}],)"
                              R"("query":{"type":""},"uuid":""})");
  s.SetName("a<b>&\u2028");
  // The raw string looks for the six-character escapes themselves: angle brackets, the ampersand
  // and U+2028 must not appear bare in the output.
  EXPECT_NE(s.MarshalJSON()->find(R"("a\u003cb\u003e\u0026\u2028")"), std::string::npos);
  // JSON cannot hold NaN, so a single bad objective fails the whole record.
  s.Objectives->front().Value = std::nan("");
  EXPECT_FALSE(s.MarshalJSON());

  sloapi::SloV00Alerting a;
  // Three states are kept apart: set to JSON null, which is written as null but reads as not
  // having labels; reset, which drops the key; and set to a value.
  a.SetLabels(nlohmann::json());
  EXPECT_EQ(*a.MarshalJSON(), R"({"labels":null})");
  EXPECT_FALSE(a.HasLabels());
  EXPECT_EQ(a.GetLabelsOk(), nullptr);
  a.Labels.reset();
  EXPECT_EQ(*a.MarshalJSON(), "{}");
  EXPECT_FALSE(a.GetFastBurnOk());

  sloapi::SloV00RatioQuery q;
  // A list that was set but is empty is written as [], so a caller can send "no labels"
  // explicitly.
  q.SetGroupByLabels(std::vector<std::string>{});
  EXPECT_EQ(*q.MarshalJSON(), R"({"groupByLabels":[],"successMetric":{"prometheusMetric":""},"totalMetric":{"prometheusMetric":""}})");
}

TEST(SloRecords, Reading) {
  sloapi::SloV00DashboardRef ref;
  // Keys are matched without regard to case on reading, but written in the declared spelling, so
  // "uid" comes back as "UID".
  ASSERT_TRUE(ref.UnmarshalJSON(R"({"uid":"d1"})"));
  EXPECT_EQ(ref.UID, "d1");
  EXPECT_EQ(*ref.MarshalJSON(), R"({"UID":"d1"})");

  sloapi::ApiErrorResponse e;
  ASSERT_TRUE(e.UnmarshalJSON(R"({"code":400,"error":"bad"})"));
  EXPECT_EQ(e.UnmarshalJSON(R"({"code":1.5})").error().message(),
            "ApiErrorResponse.code: cannot decode a number into an integer");
  EXPECT_EQ(e.Code, 400);  // kept on failure
  // The three wrong shapes and the cut-off text must all fail without touching e, whose fields are
  // checked again below.
  for (const char* bad : {"[]", "\"x\"", "3", "{"}) EXPECT_FALSE(e.UnmarshalJSON(bad)) << bad;
  EXPECT_EQ(e.UnmarshalJSON("[]").error().message(), "ApiErrorResponse: cannot decode an array into an object");
  EXPECT_EQ(e.UnmarshalJSON("\"x\"").error().message(), "ApiErrorResponse: cannot decode a text into an object");
  EXPECT_EQ(e.Error, "bad");
  // JSON null is not an error: it succeeds and returns the record to its defaults, so Code goes
  // from 400 to 0.
  ASSERT_TRUE(e.UnmarshalJSON("null"));
  EXPECT_EQ(e.Code, 0);

  sloapi::ApiSLOListResponse list;
  // The list keeps the order received, b before a, and an unknown key is skipped on reading and
  // therefore missing when written back.
  ASSERT_TRUE(list.UnmarshalJSON(R"({"slos":[{"uuid":"b","extra":1},{"uuid":"a","name":"n"}]})"));
  ASSERT_EQ(list.Slos->size(), 2u);
  EXPECT_EQ((*list.Slos)[0].Uuid, "b");
  EXPECT_EQ((*list.Slos)[0].MarshalJSON()->find("extra"), std::string::npos);
  // A type error is named by the innermost record holding the key.
  EXPECT_EQ(list.UnmarshalJSON(R"({"slos":[{"uuid":5}]})").error().message(),
            "SloV00Slo.uuid: cannot decode a number into a text");
  EXPECT_EQ(list.UnmarshalJSON(R"({"slos":{}})").error().message(),
            "ApiSLOListResponse.slos: cannot decode an object into a list");

  sloapi::SloV00Query q;
  // Both query forms are present though type names only one. Neither may be dropped, and the text
  // already has the written key order, so it can be compared whole.
  const std::string both = R"({"freeform":{"query":"x"},"ratio":{"successMetric":{"prometheusMetric":"s"},)"
                           R"("totalMetric":{"prometheusMetric":"t"}},"type":"ratio"})";
  ASSERT_TRUE(q.UnmarshalJSON(both));
  EXPECT_EQ(*q.MarshalJSON(), both);
}

}  // namespace
