// The typed-model machine-learning alert against the fake server: import
// identifiers, duration rules, defaults and the values read back.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/catalogue.h"
#include "fakes/orvane/fake_orvane.h"
#include "mlapi/mlapi.h"
#include "resources/machinelearning/machinelearning.h"
#include "schema/typed.h"

namespace {

using json = nlohmann::json;
namespace typed = schema::typed;
// Drives one typed resource directly through its validate, plan, create and import steps and
// compares the state and diagnostics with the requests the fake recorded. The fixture passes the
// resource a client through Configure, which has to come before an operation that sends requests.
// Its handler answers a POST with a fixed id and a GET of an alert with stored_, whatever was
// posted, so a test chooses what is read back by assigning stored_ before the call.
const core::Context kCtx = core::Context::Background();
// The client gets the server URL plus "/base/", so these paths show that the sub-path is kept and
// its closing slash is not doubled.
constexpr std::string_view kBase = "/base/manage/api/v1/";

class MLAlertTest : public ::testing::Test {
 protected:
  MLAlertTest() {
    fake_.Handle([this](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
      if (r.method == "POST") return fakes::Reply::JSON(200, R"({"status":"success","data":{"id":"a9","title":"t"}})");
      if (r.method == "GET" && r.path.find("/alerts/") != std::string::npos) return fakes::Reply::JSON(200, R"({"status":"success","data":)" + stored_ + "}");
      return std::nullopt;
    });
    mlapi::Config cfg;
    cfg.BearerToken = "tok";
    cfg.RetryPause = std::chrono::milliseconds(1);
    auto meta = std::make_shared<common::Client>();
    meta->MLAPI = *mlapi::Client::New(fake_.URL() + "/base/", cfg);
    typed::ConfigureResponse configured;
    alert_->Configure(kCtx, typed::ConfigureRequest{std::any(meta)}, configured);
    EXPECT_FALSE(configured.Diagnostics.HasError());
  }
  typed::Resource& Alert() { return *alert_; }
  std::string Invalid(const std::string& config) {
    typed::Data data(typed::SchemaOf(kCtx, Alert()), schema::Value::FromJSON(config)->AsMap(), false);
    auto e = typed::ValidateConfig(kCtx, data).ToError();
    return e ? e->message() : "";
  }

  fakes::FakeOrvane fake_;
  std::shared_ptr<typed::Resource> alert_ = machinelearning::alertRecord()->PluginFrameworkSchema;
  // Holds three kinds of missing value for the create test to tell apart: threshold is empty text,
  // labels an empty object and annotations not there at all.
  std::string stored_ = R"({"id":"a1","title":"t","for":"5m","window":"1h","threshold":"","labels":{}})";
};

TEST_F(MLAlertTest, ImportIdentifiers) {
  struct Case {
    std::string id, path, job, outlier;
  };
  // None, one or two leading slashes are accepted: "//outliers/o1/alerts/a1" is requested as
  // "outliers/o1/alerts/a1". The refused identifiers each break the shape once: a wrong word, no
  // alert id, an unknown owner kind, an extra part.
  for (const auto& c : std::vector<Case>{
           {"/jobs/j1/alerts/a1", "jobs/j1/alerts/a1", "j1", ""},
           {"jobs/j1/alerts/a1", "jobs/j1/alerts/a1", "j1", ""},
           {"//outliers/o1/alerts/a1", "outliers/o1/alerts/a1", "", "o1"},
           {"/jobs/j1/alert/a1", "", "", ""},
           {"/jobs/j1/alerts", "", "", ""},
           {"/detectors/j1/alerts/a1", "", "", ""},
           {"/jobs/j1/alerts/a1/x", "", "", ""},
       }) {
    fake_.ClearRequests();
    auto got = typed::ImportAndRead(kCtx, Alert(), c.id);
    if (c.path.empty()) {
      EXPECT_FALSE(got.State) << c.id;
      ASSERT_EQ(got.Diagnostics.size(), 1u) << c.id;
      EXPECT_EQ(got.Diagnostics[0].summary, "Invalid import ID format");
      EXPECT_EQ(got.Diagnostics[0].detail,
                "Import ID must be in the format '/(jobs|outliers)/<jobID>/alerts/<alertID>'");
      EXPECT_TRUE(fake_.Requests().empty()) << c.id;
      continue;
    }
    ASSERT_TRUE(got.State) << c.id << ": " << (got.Diagnostics.empty() ? "" : got.Diagnostics[0].detail);
    auto& s = *got.State;
    EXPECT_EQ(s["id"].AsString(), "a1");
    EXPECT_EQ(s["job_id"].AsString(), c.job);
    EXPECT_EQ(s["outlier_id"].AsString(), c.outlier);
    // The owner that the identifier does not name must be null, which the text comparisons above
    // cannot tell from empty text.
    EXPECT_EQ(s["job_id"].IsNull(), c.job.empty());
    ASSERT_FALSE(fake_.Requests().empty());
    for (const auto& r : fake_.Requests()) EXPECT_EQ(r.path, std::string(kBase) + c.path);
  }
}

TEST_F(MLAlertTest, DurationsAndOwnerRules) {
  struct Case {
    std::string members, error;  // the error text must contain this; empty: valid
  };
  // A whole day is still accepted, written as 1d or 24h, while one millisecond more (1d1ms) is
  // refused. The limit is for window alone: "for" takes 90d.
  const std::string window_max = "value must be a duration less than: 1d";
  for (const auto& c : std::vector<Case>{
           {R"("window":"1d")", ""},
           {R"("window":"24h")", ""},
           {R"("window":"23h59m59s")", ""},
           {R"("window":"25h")", window_max},
           {R"("window":"1d1ms")", window_max},
           {R"("window":"1.5h")", window_max},
           {R"("for":"90d")", ""},
           {R"("for":"5 minutes")", "value must be a duration like 5m"},
           {R"("anomaly_condition":"low")", ""},
           {R"("anomaly_condition":"middle")", "value must be one of"},
           {R"("no_data_state":"Pending")", "value must be one of"},
       }) {
    // The title and one owner are given, so an error can come only from the member added here.
    auto err = Invalid(R"({"title":"t","job_id":"j1",)" + c.members + "}");
    if (c.error.empty())
      EXPECT_EQ(err, "") << c.members;
    else
      EXPECT_NE(err.find(c.error), std::string::npos) << c.members << ": " << err;
  }
  EXPECT_NE(Invalid(R"({"title":"t","job_id":"j1","outlier_id":"o1"})"), "");
  EXPECT_NE(Invalid(R"({"title":"t"})"), "");
  // The same config without anomaly_condition passes on the next line, so it is the pairing with
  // an outlier owner that is refused.
  EXPECT_NE(Invalid(R"({"title":"t","outlier_id":"o1","anomaly_condition":"any"})"), "");
  EXPECT_EQ(Invalid(R"({"title":"t","outlier_id":"o1"})"), "");
}

TEST_F(MLAlertTest, CreateSendsDefaultDurationsAndReadsBack) {
  auto def = typed::SchemaOf(kCtx, Alert());
  typed::Data config(def, schema::Value::FromJSON(R"({"title":"t","job_id":"j1"})")->AsMap(), false);
  // An empty prior state makes this the plan of a create. The "0s" defaults are filled in here, as
  // the config sets neither duration.
  auto plan = typed::PlanResourceChange(kCtx, typed::Data(), config);
  ASSERT_FALSE(plan.Diagnostics.HasError());
  EXPECT_EQ(plan.Planned.raw["for"].AsString(), "0s");
  EXPECT_EQ(plan.Planned.raw["window"].AsString(), "0s");
  typed::CreateRequest req{config, plan.Planned};
  typed::CreateResponse resp;
  resp.State = typed::Data(def, {});
  Alert().Create(kCtx, req, resp);
  ASSERT_FALSE(resp.Diagnostics.HasError()) << resp.Diagnostics[0].detail;
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, std::string(kBase) + "jobs/j1/alerts");
  // The whole body is compared, so an added or dropped key fails. The unset mappings go out as
  // null, and the job id is only in the path.
  EXPECT_EQ(json::parse(reqs[0].body),
            json::parse(R"({"title":"t","for":"0s","window":"0s","labels":null,"annotations":null,"noDataConditon":""})"));
  EXPECT_EQ(reqs[1].path, std::string(kBase) + "jobs/j1/alerts/a9");
  auto& s = resp.State.raw;
  // The id comes from the POST reply, as the read after it answers "a1". The durations come from
  // that read: 5m and 1h replace the planned 0s.
  EXPECT_EQ(s["id"].AsString(), "a9");
  EXPECT_EQ(s["for"].AsString(), "5m");
  EXPECT_EQ(s["window"].AsString(), "1h");
  EXPECT_TRUE(s["threshold"].IsNull());          // empty text reads back as null
  EXPECT_TRUE(s["annotations"].IsNull());        // absent
  EXPECT_TRUE(s["labels"].IsMap());              // an empty object stays a known empty mapping
  EXPECT_TRUE(s["labels"].AsMap().empty());
}

TEST_F(MLAlertTest, ReadFailuresAndMissingClient) {
  // Pasted into the reply's "data", this makes the whole body invalid JSON although the status is
  // 200.
  stored_ = "not json";
  auto got = typed::ImportAndRead(kCtx, Alert(), "/outliers/o1/alerts/a1");
  EXPECT_FALSE(got.State);
  ASSERT_FALSE(got.Diagnostics.empty());
  EXPECT_EQ(got.Diagnostics[0].summary, "Unable to read resource");

  // Relies on alertRecord() giving a resource separate from the fixture's, which already has its
  // client.
  auto bare = machinelearning::alertRecord()->PluginFrameworkSchema;
  got = typed::ImportAndRead(kCtx, *bare, "/jobs/j1/alerts/a1");
  ASSERT_FALSE(got.Diagnostics.empty());
  EXPECT_EQ(got.Diagnostics[0].summary, "client not configured");
  typed::ConfigureResponse configured;
  bare->Configure(kCtx, typed::ConfigureRequest{std::any(42)}, configured);
  ASSERT_TRUE(configured.Diagnostics.HasError());
  EXPECT_EQ(configured.Diagnostics[0].summary, "Unexpected resource configure type");
}

}  // namespace
