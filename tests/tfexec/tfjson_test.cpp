#include "tfexec/tfjson.h"

#include <gtest/gtest.h>

#include <istream>
#include <streambuf>
#include <string>

#include "core/limits.h"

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

// Gives its text one byte per read, so that every value crosses a buffer boundary.
class TrickleBuf : public std::streambuf {
 public:
  explicit TrickleBuf(std::string text) : text_(std::move(text)) {}

 protected:
  std::streamsize xsgetn(char* out, std::streamsize n) override {
    if (n <= 0 || pos_ >= text_.size()) return 0;
    *out = text_[pos_++];
    return 1;
  }
  int_type underflow() override { return pos_ < text_.size() ? traits_type::to_int_type(text_[pos_]) : traits_type::eof(); }
  int_type uflow() override { return pos_ < text_.size() ? traits_type::to_int_type(text_[pos_++]) : traits_type::eof(); }

 private:
  std::string text_;
  std::size_t pos_ = 0;
};

core::Result<Plan> readTrickled(const std::string& text, const AttributeSet* attributes) {
  TrickleBuf buf(text);
  std::istream in(&buf);
  return Plan::Read(in, attributes);
}

// The plan is read from a stream: members nothing reads, and with an attribute set the
// attributes outside it, are passed over whatever they hold.
TEST(TerraformJSON, PlanReadKeepsOnlyWhatIsAsked) {
  const std::string awkward = R"("a \"quoted\" }] {[ text \\", "x\\\"y", [1, [2, {"k": "]"}]], {"n": -1.5e3, "t": true, "f": false, "z": null})";
  const std::string doc = R"({"format_version":"1.2","resource_changes":[)" + awkward +
                          R"(],"configuration":{"deep":[[[["}"]]]]},"planned_values":{"root_module":{"resources":[
      {"address":"orvane_dashboard.d","type":"orvane_dashboard","name":"d","values":{
        "config_json":"{\"title\":\"T \\\"x\\\" }\"}","uid":"d-1","org_id":"2","n":12,"list":[)" + awkward + R"(],
        "obj":{"k":"v"},"flag":true,"nothing":null},"sensitive_values":{"uid":true}}],
      "child_modules":[{"address":"module.m","resources":[{"type":"x","name":"y","values":{"uid":"u","big":[)" +
                          awkward + R"(]}}]}]}},"prior_state":)" + awkward.substr(awkward.rfind('{')) + "}";

  auto full = readTrickled(doc, nullptr);
  ASSERT_TRUE(full) << full.error().message();
  auto expected = Plan::FromJSON(nlohmann::json::parse(doc));
  ASSERT_TRUE(expected);
  EXPECT_EQ(full->FormatVersion, "1.2");
  EXPECT_EQ(full->PlannedValues->RootModule.Resources[0].AttributeValues,
            expected->PlannedValues->RootModule.Resources[0].AttributeValues);
  EXPECT_EQ(full->PlannedValues->RootModule.Resources[0].SensitiveValues, nlohmann::json({{"uid", true}}));
  EXPECT_EQ(full->PlannedValues->RootModule.ChildModules[0].Resources[0].AttributeValues,
            expected->PlannedValues->RootModule.ChildModules[0].Resources[0].AttributeValues);
  EXPECT_TRUE(full->ResourceChanges.empty());
  EXPECT_FALSE(full->PriorState);

  const AttributeSet keep{"uid", "org_id", "flag"};
  auto kept = readTrickled(doc, &keep);
  ASSERT_TRUE(kept) << kept.error().message();
  const auto& root = kept->PlannedValues->RootModule;
  ASSERT_EQ(root.Resources.size(), 1u);
  EXPECT_EQ(root.Resources[0].Type, "orvane_dashboard");
  EXPECT_EQ(root.Resources[0].Name, "d");
  EXPECT_EQ(root.Resources[0].AttributeValues, nlohmann::json({{"uid", "d-1"}, {"org_id", "2"}, {"flag", true}}));
  EXPECT_TRUE(root.Resources[0].SensitiveValues.is_null());
  ASSERT_EQ(root.ChildModules.size(), 1u);
  EXPECT_EQ(root.ChildModules[0].Resources[0].AttributeValues, nlohmann::json({{"uid", "u"}}));
  EXPECT_EQ(root.ChildModules[0].Address, "module.m");
}

TEST(TerraformJSON, PlanReadErrors) {
  const AttributeSet keep{"uid"};
  struct Case {
    std::string doc;
    const char* what;
    bool ok;
  } cases[] = {
      {R"({"format_version":"1.2","resource_changes":[{"a":"unterminated)", "skipped value cut short", false},
      {R"({"planned_values":{"root_module":{"resources":[{"values":{"config_json":"x)", "skipped attribute cut short",
       false},
      {R"({"planned_values":{"root_module":{"resources":[{"values":{"uid":}}]}}})", "kept value malformed", false},
      {R"({"planned_values":{"root_module":{"resources":[{"values":{"uid":"x"}}]}}} trailing)", "text after it", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(readTrickled(c.doc, &keep).has_value(), c.ok);
  }
  auto deep = readTrickled(R"({"planned_values":)" + std::string(core::kMaxNestingDepth + 1, '[') + std::string(core::kMaxNestingDepth + 1, ']') + "}", &keep);
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().Is(core::kLimitExceeded)) << deep.error().message();
}

}  // namespace
}  // namespace tfexec
