// The alerting retry at its full 120 s, on a fake clock: a rule group whose
// rule name another group of the folder holds keeps being retried until the
// limit passes, pausing 0.5 s, doubling up to 10 s.
#include <gtest/gtest.h>

#include "fakes/clock/fake_clock.h"
#include "instance.h"
#include "resources/orvane/orvane.h"
#include "schema/schema.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using schema::Value;

TEST(AlertingRetryLimit, RuleNameOfAnotherGroupRetriedFor120Seconds) {
  ASSERT_EQ(AlertingRetryLimit(), std::chrono::seconds(120));
  auto clock = std::make_shared<fakes::FakeClock>();
  SetAlertingClock(clock);
  fakes::FakeOrvane server;
  testing_instance::Instance inst(server);
  inst.orgs[1].alerting.rules = {{{"uid", "disk"}, {"title", "disk"}, {"folderUID", "f"}, {"ruleGroup", "other"},
                                  {"condition", "A"}, {"for", "1m"}, {"noDataState", "OK"}, {"execErrState", "OK"},
                                  {"orgID", 1}, {"data", nlohmann::json::array()}}};
  auto meta = testing_instance::NewClient(server);
  const auto& r = *FindResource("orvane_rule_group")->Schema;
  auto d = r.DataForCreate(
      {{"org_id", "1"},
       {"name", "new"},
       {"folder_uid", "f"},
       {"interval_seconds", 60},
       {"rule", Value::List{Value::Map{{"name", "disk"}, {"condition", "A"}, {"for", "1m"}, {"data", Value::List{}}}}}});
  auto diags = r.Create(core::Context::Background(), d, std::any(meta));
  SetAlertingClock(nullptr);
  ASSERT_TRUE(diags.HasError());
  EXPECT_EQ(diags.ToError()->message(), "rule with name \"disk\" already exists in the folder");
  EXPECT_EQ(clock->Elapsed(), 120s);
  // Each wait as its end from the start: 0.5, 1.5, 3.5, 7.5, 15.5, then every 10 s up to the limit.
  std::vector<std::chrono::milliseconds> waits{500ms, 1500ms, 3500ms, 7500ms};
  for (auto t = 15500ms; t < 120s; t += 10s) waits.push_back(t);
  waits.push_back(120s);
  EXPECT_EQ(clock->Waits(), waits);
  size_t lists = 0;
  for (const auto& q : server.Requests()) lists += q.path == "/api/v1/provisioning/alert-rules";
  EXPECT_GE(lists, waits.size());
}

}  // namespace
}  // namespace orvane
