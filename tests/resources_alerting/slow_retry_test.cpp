// The alerting retry at its full 120 s: a rule group whose rule name another
// group of the folder holds keeps being retried until the limit passes.
#include <gtest/gtest.h>

#include "instance.h"
#include "resources/orvane/orvane.h"
#include "schema/schema.h"

namespace orvane {
namespace {

using schema::Value;

// Measures in real time how long creating a rule group goes on while its rule name is taken: the
// fake holds disk in group other of folder f, and the new group wants the same name there. The
// test needs at least two minutes to run.
TEST(AlertingRetryLimit, RuleNameOfAnotherGroupRetriedFor120Seconds) {
  // Stops early if the limit in force is not the full one, since the timing below would then mean
  // nothing.
  ASSERT_EQ(AlertingRetryLimit(), std::chrono::seconds(120));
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
  const auto start = std::chrono::steady_clock::now();
  auto diags = r.Create(core::Context::Background(), d, std::any(meta));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(diags.HasError());
  EXPECT_EQ(diags.ToError()->message(), "rule with name \"disk\" already exists in the folder");
  EXPECT_GE(took, std::chrono::seconds(120));
  size_t lists = 0;
  for (const auto& q : server.Requests()) lists += q.path == "/api/v1/provisioning/alert-rules";
  // Pauses that double from 0.5 to 10 seconds give about sixteen lists in 120 seconds; the lower
  // bound leaves room for slow answers.
  EXPECT_GT(lists, 10u);
}

}  // namespace
}  // namespace orvane
