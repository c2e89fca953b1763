/*
 * Exercises resources written with typed models, where a C++ struct lists its attributes by name
 * and is copied to and from schema-backed data. The sample resource supplies a schema with
 * validators and plan modifiers, and reads its objects from a map handed over through Configure.
 * Configure therefore has to run before anything that leads to Read. The tests cover the copying
 * itself, then validation, planning, import, refusal of unsuitable provider data, and the block
 * form.
 */
#include "schema/typed.h"

#include <gtest/gtest.h>

#include <map>

namespace schema::typed {
namespace {

using Store = std::map<std::string, std::string>;  // id -> permission

// Ties struct members to attribute names. The names must match those in the schema of Item, since
// Get and Set find values through them.
struct ItemModel {
  String ID;
  String OrgID;
  String Role;
  String Team;
  String Permission;
  String FolderUID;
  // Calls f once per attribute with its name and a reference to the member, so one listing serves
  // both directions: the visitor can read the member or write it. A new member also needs a line
  // here, or it is never copied.
  template <class F>
  void Fields(F&& f) {
    f("id", ID);
    f("org_id", OrgID);
    f("role", Role);
    f("team", Team);
    f("permission", Permission);
    f("folder_uid", FolderUID);
  }
};

// Keeps the prior value when the plan leaves the attribute empty.
class KeepWhenEmpty : public StringPlanModifier {
 public:
  std::string Description(const core::Context&) const override { return "Ignores the attribute when empty."; }
  void PlanModifyString(const core::Context& ctx, const StringPlanModifyRequest& req,
                        StringPlanModifyResponse& resp) const override {
    // Reads org_id by its fixed name instead of the attribute the modifier is attached to, so this
    // class fits org_id only.
    String planned;
    resp.Diagnostics.Append(req.Plan->GetAttribute(ctx, Path::Root("org_id"), planned));
    // On a failed read the response is left alone, and the planned value stands.
    if (resp.Diagnostics.HasError()) return;
    // With an empty plan and a prior "5", the plan becomes "5". With no prior value nothing is
    // changed, so org_id of a new object can stay unknown.
    if ((planned.IsNull() || planned.ValueString().empty()) && !req.StateValue.IsNull()) resp.PlanValue = req.StateValue;
  }
};

// A typed-model resource as the catalogue's permission items are written.
class Item : public Resource {
 public:
  void Metadata(const core::Context&, const MetadataRequest&, MetadataResponse& resp) override {
    resp.TypeName = "orvane_folder_permission_item";
  }
  void Schema(const core::Context&, const SchemaRequest&, SchemaResponse& resp) override {
    // One validator object is shared by role and team, so the rule is tested from either side and
    // both report the same list of names.
    auto oneTarget = validators::ExactlyOneOf({Path::Root("role"), Path::Root("team")});
    // On org_id, RequiresReplace stands before KeepWhenEmpty. The planning test still expects no
    // replacement once the second modifier has put the prior value back.
    resp.Schema = typed::Schema{
        .Description = "Manages a single permission item for a folder.",
        .Attributes = {
            {"id", {.Computed = true, .PlanModifiers = {planmodifiers::UseStateForUnknown()}}},
            {"org_id",
             {.Optional = true,
              .Computed = true,
              .PlanModifiers = {planmodifiers::RequiresReplace(), std::make_shared<KeepWhenEmpty>()}}},
            {"folder_uid", {.Required = true, .PlanModifiers = {planmodifiers::RequiresReplace()}}},
            {"role", {.Optional = true, .Validators = {validators::StringOneOf({"Editor", "Viewer"}), oneTarget}}},
            {"team", {.Optional = true, .Validators = {oneTarget}}},
            {"permission", {.Required = true, .Sensitive = true}},
        }};
  }
  void Configure(const core::Context&, const ConfigureRequest& req, ConfigureResponse& resp) override {
    // Being called without provider data is not an error; store_ simply stays null.
    if (!req.ProviderData.has_value()) return;
    // The pointer form of any_cast gives null on a type mismatch instead of throwing, so a wrong
    // type ends in the diagnostic below.
    if (const auto* s = std::any_cast<Store*>(&req.ProviderData)) {
      store_ = *s;
      return;
    }
    resp.Diagnostics.AddError("Unexpected Resource Configure Type", "Expected *Store");
  }
  // Create, Update and Delete do nothing, as the tests here only validate, plan, import and read.
  void Create(const core::Context&, const CreateRequest&, CreateResponse&) override {}
  // Loads the state into a model, looks its id up in the store and writes the whole model back, so
  // fields that are not refreshed keep their values. Needs Configure to have set store_, which is
  // used without a null check.
  void Read(const core::Context& ctx, const ReadRequest& req, ReadResponse& resp) override {
    ItemModel m;
    resp.Diagnostics.Append(req.State.Get(ctx, m));
    auto it = store_->find(m.ID.ValueString());
    if (it == store_->end()) {
      // An id that is not in the store means the object is gone: the state is removed and no error
      // is added.
      resp.State.RemoveResource(ctx);
      return;
    }
    m.Permission = StringValue(it->second);
    m.OrgID = StringValue("1");
    resp.Diagnostics.Append(resp.State.Set(ctx, m));
  }
  void Update(const core::Context&, const UpdateRequest&, UpdateResponse&) override {}
  void Delete(const core::Context&, const DeleteRequest&, DeleteResponse&) override {}
  void ImportState(const core::Context& ctx, const ImportStateRequest& req, ImportStateResponse& resp) override {
    ImportStatePassthroughID(ctx, Path::Root("id"), req, resp);
  }

 private:
  // Not owned: it points at the map of the test that called Configure, which has to outlive the
  // reads.
  Store* store_ = nullptr;
};

Data ConfigOf(const std::shared_ptr<const typed::Schema>& s, schema::Value::Map raw) { return Data(s, std::move(raw)); }

TEST(TypedData, ModelsRoundTripThroughState) {
  Item item;
  auto s = SchemaOf(core::Context::Background(), item);
  Data state(s, {});
  ItemModel m;
  m.ID = StringValue("1:f:role:Editor");
  // OrgID, Permission and FolderUID are left untouched. Set still succeeds, so it does not insist
  // on attributes the schema marks as required.
  m.Role = StringValue("Editor");
  m.Team = StringNull();
  ASSERT_FALSE(state.Set(core::Context::Background(), m).HasError());
  ItemModel back;
  ASSERT_FALSE(state.Get(core::Context::Background(), back).HasError());
  EXPECT_EQ(back.ID.ValueString(), "1:f:role:Editor");
  // An explicit null survives the round trip as null and does not come back as an empty string.
  EXPECT_TRUE(back.Team.IsNull());
  EXPECT_FALSE(back.Role.IsUnknown());

  String role;
  EXPECT_FALSE(state.GetAttribute(core::Context::Background(), Path::Root("role"), role).HasError());
  EXPECT_EQ(role.ValueString(), "Editor");
  // Type checks apply both ways: reading role into an Int64 fails here, and writing an Int64 to it
  // fails below, as does writing to a name outside the schema.
  Int64 wrong;
  EXPECT_TRUE(state.GetAttribute(core::Context::Background(), Path::Root("role"), wrong).HasError());
  EXPECT_TRUE(state.SetAttribute(core::Context::Background(), Path::Root("nope"), StringValue("x")).HasError());
  EXPECT_TRUE(state.SetAttribute(core::Context::Background(), Path::Root("role"), Int64Value(3)).HasError());
}

// The names listed in Fields must match the members of the object type in the schema that the test
// below builds.
struct PanelModel {
  String UID;
  Int64 Version;
  template <class F>
  void Fields(F&& f) {
    f("uid", UID);
    f("version", Version);
  }
};
struct PanelsModel {
  String ID;
  // A vector of models is visited like a single value, and each element is copied through its own
  // Fields.
  std::vector<PanelModel> Panels;
  template <class F>
  void Fields(F&& f) {
    f("id", ID);
    f("panels", Panels);
  }
};

TEST(TypedData, ListsOfModelsBecomeSetsWhereTheSchemaSaysSo) {
  auto s = std::make_shared<const typed::Schema>(typed::Schema{
      .Attributes = {{"id", {.Computed = true}},
                     {"panels", {.Type = SetOf(ObjectOf({{"uid", StringType}, {"version", Int64Type}})),
                                 .Computed = true}}}});
  Data state(s, {});
  PanelsModel m;
  m.ID = StringValue("0");
  // The last two entries are equal. The schema declares a set, so three entries shrink to two when
  // stored, and the model read back has two as well.
  m.Panels = {{StringValue("b"), Int64Value(2)}, {StringValue("a"), Int64Value(1)}, {StringValue("a"), Int64Value(1)}};
  ASSERT_FALSE(state.Set(core::Context::Background(), m).HasError());
  EXPECT_TRUE(state.raw["panels"].IsSet());
  EXPECT_EQ(state.raw["panels"].AsList().size(), 2u);
  PanelsModel back;
  ASSERT_FALSE(state.Get(core::Context::Background(), back).HasError());
  EXPECT_EQ(back.Panels.size(), 2u);
}

TEST(TypedValidate, ReportsEachFault) {
  Item item;
  auto s = SchemaOf(core::Context::Background(), item);
  struct Case {
    const char* what;
    schema::Value::Map config;
    std::string summary, detail_start;
  };
  // Each configuration is built to break one rule. "Admin", for example, still counts as the one
  // target, so only the list of allowed values can object to it. The last row gives a number where
  // a string is expected.
  Case cases[] = {
      {"missing required", {{"permission", schema::Value("View")}, {"role", schema::Value("Editor")}},
       "Missing Configuration for Required Attribute", "Must set a configuration value for the folder_uid attribute"},
      {"read-only", {{"folder_uid", schema::Value("f")}, {"permission", schema::Value("View")},
                     {"role", schema::Value("Editor")}, {"id", schema::Value("x")}},
       "Invalid Configuration for Read-Only Attribute", "Cannot set value for this attribute"},
      {"one of", {{"folder_uid", schema::Value("f")}, {"permission", schema::Value("View")},
                  {"role", schema::Value("Admin")}},
       "Invalid Attribute Value Match", "Attribute role value must be one of: [\"Editor\" \"Viewer\"], got: \"Admin\""},
      {"no target", {{"folder_uid", schema::Value("f")}, {"permission", schema::Value("View")}},
       "Invalid Attribute Combination", "No attribute specified when one (and only one) of [role,team] is required"},
      {"two targets", {{"folder_uid", schema::Value("f")}, {"permission", schema::Value("View")},
                       {"role", schema::Value("Editor")}, {"team", schema::Value("4")}},
       "Invalid Attribute Combination", "2 attributes specified when one (and only one) of [role,team] is required"},
      {"wrong type", {{"folder_uid", schema::Value(3)}, {"permission", schema::Value("View")},
                      {"role", schema::Value("Editor")}},
       "Incorrect attribute value type", "folder_uid: expected a string value, got int64"},
  };
  for (const auto& c : cases) {
    auto d = ValidateConfig(core::Context::Background(), ConfigOf(s, c.config));
    ASSERT_TRUE(d.HasError()) << c.what;
    EXPECT_EQ(d[0].summary, c.summary) << c.what;
    // The expected detail is only compared as a prefix, so any text that follows it may change
    // freely.
    EXPECT_EQ(d[0].detail.substr(0, c.detail_start.size()), c.detail_start) << c.what;
  }
  auto ok = ValidateConfig(core::Context::Background(),
                           ConfigOf(s, {{"folder_uid", schema::Value("f")}, {"permission", schema::Value("View")},
                                        {"team", schema::Value("4")}}));
  // Not even a warning is allowed here, which is stricter than asking for no errors. Giving team
  // alone satisfies the target rule.
  EXPECT_TRUE(ok.empty());
}

TEST(TypedPlan, NewObjectHasUnknownComputedValues) {
  Item item;
  auto s = SchemaOf(core::Context::Background(), item);
  auto config = ConfigOf(s, {{"folder_uid", schema::Value("f")}, {"permission", schema::Value("View")},
                             {"role", schema::Value("Editor")}});
  // A default-built Data as prior state stands for "no object yet".
  auto plan = PlanResourceChange(core::Context::Background(), Data(), config);
  ASSERT_FALSE(plan.Diagnostics.HasError());
  EXPECT_TRUE(plan.Planned.raw["id"].IsUnknown());
  // KeepWhenEmpty has no prior value to restore and must leave the unknown in place.
  EXPECT_TRUE(plan.Planned.raw["org_id"].IsUnknown());
  // folder_uid carries RequiresReplace, but setting it on a new object replaces nothing.
  EXPECT_TRUE(plan.RequiresReplace.empty());
}

TEST(TypedPlan, ModifiersKeepStateAndAskForReplacement) {
  Item item;
  auto s = SchemaOf(core::Context::Background(), item);
  Data prior(s, {{"id", schema::Value("5:f:role:Editor")}, {"org_id", schema::Value("5")},
                 {"folder_uid", schema::Value("f")}, {"permission", schema::Value("View")},
                 {"role", schema::Value("Editor")}});
  // Empty org_id in the configuration: the prior 5 is planned, nothing replaced.
  auto config = ConfigOf(s, {{"org_id", schema::Value("")}, {"folder_uid", schema::Value("f")},
                             {"permission", schema::Value("Edit")}, {"role", schema::Value("Editor")}});
  auto plan = PlanResourceChange(core::Context::Background(), prior, config);
  ASSERT_FALSE(plan.Diagnostics.HasError());
  EXPECT_EQ(plan.Planned.raw["org_id"], schema::Value("5"));
  // The id is not configured; UseStateForUnknown carries the prior one over, although the
  // permission changes from "View" to "Edit".
  EXPECT_EQ(plan.Planned.raw["id"], schema::Value("5:f:role:Editor"));
  EXPECT_TRUE(plan.RequiresReplace.empty());

  auto moved = ConfigOf(s, {{"folder_uid", schema::Value("g")}, {"permission", schema::Value("Edit")},
                            {"role", schema::Value("Editor")}});
  auto replace = PlanResourceChange(core::Context::Background(), prior, moved);
  // Only folder_uid, going from "f" to "g", asks for replacement. The missing org_id must not add
  // a second entry.
  ASSERT_EQ(replace.RequiresReplace.size(), 1u);
  EXPECT_EQ(replace.RequiresReplace[0].Key(), "folder_uid");
}

TEST(TypedImport, ImportThenRead) {
  Item item;
  Store store{{"1:f:role:Editor", "View"}};
  ConfigureResponse cresp;
  // The std::any must hold a Store* to match the cast in Configure, and this call has to come
  // before the import, whose read uses the store.
  item.Configure(core::Context::Background(), ConfigureRequest{std::any(&store)}, cresp);
  ASSERT_FALSE(cresp.Diagnostics.HasError());

  auto found = ImportAndRead(core::Context::Background(), item, "1:f:role:Editor");
  // The message guards against an empty list of diagnostics, because an object that is gone gives
  // no state and no error either.
  ASSERT_TRUE(found.State) << (found.Diagnostics.empty() ? "" : found.Diagnostics[0].summary);
  EXPECT_EQ((*found.State)["permission"], schema::Value("View"));
  EXPECT_EQ((*found.State)["id"], schema::Value("1:f:role:Editor"));

  // Same folder but another role, so the id is not a key of the store. The result is neither state
  // nor error.
  auto gone = ImportAndRead(core::Context::Background(), item, "1:f:role:Viewer");
  EXPECT_FALSE(gone.State);
  EXPECT_FALSE(gone.Diagnostics.HasError());
}

TEST(TypedImport, ResourcesWithoutImportRefuse) {
  class NoImport : public Item {
   public:
    void ImportState(const core::Context& ctx, const ImportStateRequest& req, ImportStateResponse& resp) override {
      // Skips the override in Item and calls the base class version, which is the behaviour a
      // resource gets when it does not define an import.
      Resource::ImportState(ctx, req, resp);
    }
  } r;
  // r was never configured, so the refusal has to come before any read.
  auto result = ImportAndRead(core::Context::Background(), r, "x");
  ASSERT_TRUE(result.Diagnostics.HasError());
  EXPECT_EQ(result.Diagnostics[0].summary, "Resource Import Not Implemented");
}

TEST(TypedConfigure, RefusesOtherProviderData) {
  Item item;
  ConfigureResponse resp;
  // An int is present but is not a Store*, so this must fail, unlike a call with no provider data
  // at all.
  item.Configure(core::Context::Background(), ConfigureRequest{std::any(42)}, resp);
  EXPECT_TRUE(resp.Diagnostics.HasError());
}

TEST(TypedBlock, WalkableFormShowsFlags) {
  Item item;
  BlockInfo b = BlockOf(*SchemaOf(core::Context::Background(), item));
  EXPECT_EQ(b.description, "Manages a single permission item for a folder.");
  EXPECT_TRUE(b.Attribute("folder_uid")->required);
  EXPECT_TRUE(b.Attribute("permission")->sensitive);
  EXPECT_TRUE(b.Attribute("org_id")->optional);
  EXPECT_TRUE(b.Attribute("org_id")->computed);
  // id is computed only, while org_id above is both optional and computed; the block form must
  // keep the two flags apart.
  EXPECT_FALSE(b.Attribute("id")->optional);
}

}  // namespace
}  // namespace schema::typed
