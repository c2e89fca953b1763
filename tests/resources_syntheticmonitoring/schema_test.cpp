// The check and probe schemas: defaults, the frequency range, the timeout of
// long-running kinds, item limits and the one-kind rule of the plan.
#include <gtest/gtest.h>

#include "resources/syntheticmonitoring/syntheticmonitoring.h"
#include "schema/schema.h"

namespace {

using schema::Value;

// Feeds check configurations, written as JSON fragments, to the schema's Validate and Plan and
// compares the planned values or the error text. Config wraps a fragment in an otherwise complete
// check, and FirstError boils diagnostics down to one string. Ranges and item counts are tested
// through Validate; defaults, the number of kinds and the comparison with a stored state go
// through Plan.
const schema::Resource& Check() { return *syntheticmonitoring::FindResource("orvane_synthetic_monitoring_check")->Schema; }

// The settings text lands inside the list brackets, so two blocks joined by a comma become two
// list items. The extra text is appended as further members and needs no leading comma:
// "frequency":999 ends up after the settings list. Malformed JSON records a failure and yields an
// empty map, so the calling test carries on.
Value::Map Config(const std::string& settings, const std::string& extra = "") {
  auto v = Value::FromJSON(R"({"job":"j","target":"example.com","probes":[1],"settings":[)" + settings + "]" +
                           (extra.empty() ? "" : "," + extra) + "}");
  EXPECT_TRUE(v) << settings << extra;
  return v ? v->AsMap() : Value::Map{};
}

// Errors alone count, other severities are skipped. An empty result means no error, which lets the
// tables use "" for configurations that must pass.
std::string FirstError(const schema::Diagnostics& d) {
  for (const auto& x : d)
    if (x.severity == schema::Severity::Error) return x.summary + (x.detail.empty() ? "" : ": " + x.detail);
  return "";
}

TEST(SMCheckSchema, OmittedAttributesGetTheirDefaults) {
  auto plan = Check().Plan(nullptr, Config(R"({"dns":[{}]})"));
  ASSERT_TRUE(plan) << plan.error().message();
  const auto& p = plan->planned;
  EXPECT_EQ(p.at("frequency"), Value(60000));
  EXPECT_EQ(p.at("timeout"), Value(3000));
  EXPECT_EQ(p.at("enabled"), Value(true));
  EXPECT_EQ(p.at("alert_sensitivity"), Value("none"));
  EXPECT_EQ(p.at("basic_metrics_only"), Value(true));
  const Value& dns = p.at("settings").AsList().at(0)["dns"].AsList().at(0);
  EXPECT_EQ(dns["ip_version"], Value("V4"));
  EXPECT_EQ(dns["port"], Value(53));
  EXPECT_EQ(dns["record_type"], Value("A"));
  EXPECT_EQ(dns["protocol"], Value("UDP"));
  EXPECT_FALSE(dns["server"].AsString().empty());
}

TEST(SMCheckSchema, FrequencyRange) {
  // Both bounds are inclusive: 1000 and 3600000 pass, while their outer neighbours 999 and 3600001
  // fail.
  const std::pair<int64_t, std::string> cases[] = {
      {999, "expected frequency to be in the range (1000 - 3600000), got 999"},
      {1000, ""},
      {3600000, ""},
      {3600001, "expected frequency to be in the range (1000 - 3600000), got 3600001"},
  };
  for (const auto& [f, want] : cases) {
    const auto config = Config(R"({"ping":[{}]})", "\"frequency\":" + std::to_string(f));
    EXPECT_EQ(FirstError(Check().Validate(config)), want) << f;
  }
}

TEST(SMCheckSchema, ItemLimits) {
  EXPECT_NE(FirstError(Check().Validate(Config(R"({"ping":[{}]},{"http":[{}]})"))), "");
  EXPECT_EQ(FirstError(Check().Validate(Config(R"({"ping":[{}],"http":[{}]})"))), "")
      << "two kinds in one block are the plan's to refuse";
  // The same two items are accepted here and refused under validate_answer_rrs below, so the limit
  // belongs to the block name and not to its content.
  EXPECT_EQ(FirstError(Check().Validate(
                Config(R"({"dns":[{"validate_additional_rrs":[{"fail_if_matches_regexp":["a"]},{"fail_if_matches_regexp":["b"]}]}]})"))),
            "");
  EXPECT_NE(FirstError(Check().Validate(
                Config(R"({"dns":[{"validate_answer_rrs":[{"fail_if_matches_regexp":["a"]},{"fail_if_matches_regexp":["b"]}]}]})"))),
            "");
  EXPECT_EQ(FirstError(Check().Validate(Config(
                R"({"tcp":[{"query_response":[{"send":"a","expect":"b"},{"send":"c","expect":"d"}]}]})"))),
            "");
  EXPECT_NE(FirstError(Check().Validate(Config(
                R"({"http":[{"basic_auth":[{"username":"a","password":"b"},{"username":"c","password":"d"}]}]})"))),
            "");
}

TEST(SMCheckSchema, PlanWantsExactlyOneKind) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"ping":[{}],"http":[{}]})", "exactly one check setting must be defined, got 2"},
      {R"({})", "exactly one check setting must be defined, got 0"},
      {R"({"traceroute":[{}]})", ""},
  };
  for (const auto& [settings, want] : cases) {
    auto plan = Check().Plan(nullptr, Config(settings));
    EXPECT_EQ(plan ? "" : plan.error().message(), want) << settings;
  }
}

TEST(SMCheckSchema, StoredTimeoutOfLongRunningKindsIsNoChange) {
  // Plans the same settings once to get a full state, then sets the timeout to 5000, away from the
  // 3000 that is planned when it is omitted.
  auto prior = [](const std::string& settings) {
    auto plan = Check().Plan(nullptr, Config(settings));
    EXPECT_TRUE(plan);
    Value::Map state = plan->planned;
    state["id"] = Value("5");
    state["tenant_id"] = Value(1);
    state["timeout"] = Value(5000);
    return state;
  };
  // The flag is the expected value of changed: the stored 5000 counts as a difference for ping but
  // not for scripted or multihttp.
  const std::pair<std::string, bool> cases[] = {
      {R"({"scripted":[{"script":"x"}]})", false},
      {R"({"multihttp":[{"entries":[]}]})", false},
      {R"({"ping":[{}]})", true},
  };
  for (const auto& [settings, changes] : cases) {
    Value::Map state = prior(settings);
    auto plan = Check().Plan(&state, Config(settings));
    ASSERT_TRUE(plan) << settings << ": " << plan.error().message();
    EXPECT_EQ(plan->changed, changes) << settings;
  }
}

}  // namespace
