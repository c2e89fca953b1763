#include "tfexec/tfjson.h"

#include <gtest/gtest.h>

namespace tfexec {
namespace {

TEST(TerraformJSON, FormatVersions) {
  struct Case {
    const char* version;
    bool ok;
  } cases[] = {{"0.1", true}, {"0.2", true}, {"1.0", true}, {"1.2", true}, {"2.0", false}, {"", false}, {"x", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    auto doc = nlohmann::json{{"format_version", c.version}};
    EXPECT_EQ(State::FromJSON(doc)->Validate().has_value(), c.ok);
    EXPECT_EQ(Plan::FromJSON(doc)->Validate().has_value(), c.ok);
  }
  EXPECT_FALSE(State::FromJSON(nlohmann::json::array()));
}

TEST(TerraformJSON, PlanRecords) {
  auto doc = nlohmann::json::parse(R"({"format_version":"1.2","terraform_version":"1.8.5",
    "planned_values":{"root_module":{"resources":[{"address":"orvane_folder.f","mode":"managed",
      "type":"orvane_folder","name":"f","values":{"title":"F","id":7}}],
      "child_modules":[{"address":"module.m","resources":[{"address":"module.m.x.y","type":"x","name":"y"}]}]}},
    "resource_changes":[{"address":"orvane_folder.f","mode":"managed","type":"orvane_folder","name":"f",
      "change":{"actions":["no-op"],"after":{"title":"F"},"importing":{"id":"f"}}}],
    "prior_state":{"format_version":"1.0","values":{"root_module":{}}}})");
  auto plan = Plan::FromJSON(doc);
  ASSERT_TRUE(plan);
  ASSERT_TRUE(plan->PlannedValues);
  const auto& root = plan->PlannedValues->RootModule;
  ASSERT_EQ(root.Resources.size(), 1u);
  EXPECT_EQ(root.Resources[0].AttributeValues["id"].dump(), "7");
  ASSERT_EQ(root.ChildModules.size(), 1u);
  EXPECT_EQ(root.ChildModules[0].Resources[0].Address, "module.m.x.y");
  ASSERT_EQ(plan->ResourceChanges.size(), 1u);
  EXPECT_EQ(plan->ResourceChanges[0].Actions, std::vector<std::string>{"no-op"});
  EXPECT_EQ(plan->ResourceChanges[0].Importing["id"], "f");
  ASSERT_TRUE(plan->PriorState);
  EXPECT_EQ(plan->PriorState->FormatVersion, "1.0");
}

}  // namespace
}  // namespace tfexec
