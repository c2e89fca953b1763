/*
 * Checks what the plugin-framework resources share: two plan modifiers, the base that turns
 * provider data into clients for one organisation, and a data source taken from configuration to
 * state. The modifier tests call a modifier directly with a state and a plan value. The others
 * start a fake server and hand over a real provider client as provider data. Configure has to
 * succeed before a client can be had from the base, and the data source is likewise configured
 * before it is read.
 */
#include "resources/orvane/framework.h"

#include <gtest/gtest.h>

#include "client/orvane_http_api.h"
#include "instance.h"
#include "resources/orvane/orvane.h"

namespace orvane {
namespace {

namespace typed = schema::typed;
using nlohmann::json;
using schema::Value;

// The response starts out as the planned value, so a modifier that does nothing yields the plan
// and any other result shows that it stepped in. The org_id cases also pass the whole plan in
// planData; the org-scoped ones run without it.
typed::StringPlanModifyResponse Modify(const typed::StringPlanModifier& m, const Value& state, const Value& plan,
                                       const typed::Data* planData = nullptr) {
  typed::StringPlanModifyRequest req;
  req.StateValue = typed::String(state);
  req.PlanValue = typed::String(plan);
  req.Plan = planData;
  typed::StringPlanModifyResponse resp;
  resp.PlanValue = req.PlanValue;
  m.PlanModifyString(core::Context::Background(), req, resp);
  return resp;
}

TEST(PlanModifiers, OrgIDAndOrgScopedValues) {
  orgIDAttributePlanModifier orgID;
  typed::Data emptyPlan(nullptr, {{"org_id", Value("")}}, false);
  // An empty planned org_id takes the state's "5", while a configured "3" below wins over the
  // state.
  EXPECT_EQ(Modify(orgID, Value("5"), Value(""), &emptyPlan).PlanValue.ValueString(), "5");
  typed::Data setPlan(nullptr, {{"org_id", Value("3")}}, false);
  EXPECT_EQ(Modify(orgID, Value("5"), Value("3"), &setPlan).PlanValue.ValueString(), "3");
  // With null in both state and plan the result stays null and does not turn into an empty string.
  EXPECT_TRUE(Modify(orgID, Value(), Value(), &emptyPlan).PlanValue.IsNull());

  orgScopedAttributePlanModifier scoped;
  // Only the part after the organisation prefix is compared. "abc" matches "1:abc" and "2:abc"
  // matches "abc", so the state's spelling stays and no change is planned. "1:abd" has another
  // rest, so the plan stands although the prefix is equal.
  EXPECT_EQ(Modify(scoped, Value("1:abc"), Value("abc")).PlanValue.ValueString(), "1:abc");
  EXPECT_EQ(Modify(scoped, Value("abc"), Value("2:abc")).PlanValue.ValueString(), "abc");
  EXPECT_EQ(Modify(scoped, Value("1:abc"), Value("1:abd")).PlanValue.ValueString(), "1:abd");
  EXPECT_EQ(orgID.Description(core::Context::Background()),
            "Ignores the org_id attribute when it is empty, and uses the provider's org_id instead.");
}

struct Probe : basePluginFrameworkResource {
  void Metadata(const core::Context&, const typed::MetadataRequest&, typed::MetadataResponse&) override {}
  void Schema(const core::Context&, const typed::SchemaRequest&, typed::SchemaResponse&) override {}
  void Create(const core::Context&, const typed::CreateRequest&, typed::CreateResponse&) override {}
  void Read(const core::Context&, const typed::ReadRequest&, typed::ReadResponse&) override {}
  void Update(const core::Context&, const typed::UpdateRequest&, typed::UpdateResponse&) override {}
  void Delete(const core::Context&, const typed::DeleteRequest&, typed::DeleteResponse&) override {}
};

TEST(FrameworkBase, ConfigureAndClients) {
  Probe p;
  EXPECT_EQ(p.clientFromNewOrgResource("2").error().message(), "client not configured");
  // Provider data of another type gives a diagnostic that names the type held in the std::any. The
  // same Probe is configured successfully further down, so a refused attempt does not block a
  // later one.
  typed::ConfigureResponse bad;
  p.Configure(core::Context::Background(), {.ProviderData = std::any(7)}, bad);
  ASSERT_TRUE(bad.Diagnostics.HasError());
  EXPECT_EQ(bad.Diagnostics[0].summary, "Unexpected Resource Configure Type");
  EXPECT_EQ(bad.Diagnostics[0].detail,
            "Expected *common.Client, got: int. Please report this issue to the provider developers.");

  fakes::FakeOrvane server;
  auto meta = testing_instance::NewClient(server);
  meta->OrvaneAPI->WithOrgID(5);
  typed::ConfigureResponse ok;
  p.Configure(core::Context::Background(), {.ProviderData = std::any(meta)}, ok);
  EXPECT_FALSE(ok.Diagnostics.HasError());
  EXPECT_EQ(p.clientFromNewOrgResource("")->orgID, 5);
  EXPECT_EQ(p.clientFromNewOrgResource("3")->api->OrgID(), 3);

  auto format = common::ResourceID({common::OptionalIntIDField("orgID"), common::StringIDField("uid")});
  // The organisation field is optional, and an explicit 0 differs from a missing one: "0:abc"
  // selects 0, while "abc" falls back to the provider's 5 and leaves "abc" as the first remaining
  // field.
  auto zero = p.clientFromExistingOrgResource(format, "0:abc");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->orgID, 0);
  EXPECT_EQ(zero->api->OrgID(), 0) << "an explicit organisation 0 sends no header";
  auto bare = p.clientFromExistingOrgResource(format, "abc");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->orgID, 5);
  EXPECT_EQ(std::get<std::string>(bare->rest.at(0)), "abc");
  // The lookups for 3 and 0 above must leave the shared client at 5, or resources of different
  // organisations would disturb each other.
  EXPECT_EQ(meta->OrvaneAPI->OrgID(), 5);
}

TEST(LibraryPanelsDataSource, EveryPanelOfTheOrganisation) {
  fakes::FakeOrvane server;
  testing_instance::Instance inst(server);
  for (int i = 0; i < 3; ++i) {
    inst.orgs[2].library.push_back({{"uid", "p" + std::to_string(i)},
                                    {"name", "P"},
                                    {"kind", 1},
                                    {"model", {{"b", 1}, {"a", "<"}}},
                                    {"meta", {{"folderUid", "f"}}}});
  }
  auto ds = FindDataSource("orvane_library_panels");
  ASSERT_TRUE(ds && ds->PluginFrameworkSchema);
  auto& src = *ds->PluginFrameworkSchema;
  typed::ConfigureResponse cr;
  src.Configure(core::Context::Background(), {.ProviderData = std::any(testing_instance::NewClient(server))}, cr);
  auto def = typed::SchemaOf(core::Context::Background(), src);
  typed::ReadDataSourceResponse resp;
  src.Read(core::Context::Background(), {.Config = typed::Data(def, {{"org_id", Value("2")}}, false)}, resp);
  ASSERT_FALSE(resp.Diagnostics.HasError()) << resp.Diagnostics.ToError()->message();
  // The data source covers a whole organisation, so its id is the organisation's alone.
  EXPECT_EQ(resp.State.raw["id"], Value("2"));
  const auto& panels = resp.State.raw["panels"].AsList();
  ASSERT_EQ(panels.size(), 3u) << "two pages of two";
  EXPECT_EQ(panels[0]["model_json"], Value(R"({"a":"\u003c","b":1})"));
  EXPECT_EQ(panels[0]["folder_uid"], Value("f"));
}

}  // namespace
}  // namespace orvane
