/*
 * Exercises map-based resource definitions from validation through planning, reading, import and
 * state upgrade to the walkable block form, and then the stock validators. Most cases share one
 * sample resource whose attributes each carry rules that some test relies on, so a change to it
 * can move several expectations at once. Configurations and states are plain maps of values:
 * Validate judges a configuration, Plan merges it with an optional prior state, and ResourceData
 * layers set and planned values over that state. A map of objects stands in for the server and
 * reaches the read function as a pointer inside std::any.
 */
#include "schema/schema.h"

#include <gtest/gtest.h>

#include <map>

#include "schema/block.h"
#include "schema/validation.h"

namespace schema {
namespace {

// Objects of a fake server, handed to the operations as provider data.
using Store = std::map<std::string, Value::Map>;

// Answering true drops the difference. Only the new value counts, so an org_id left out of the
// configuration keeps its prior value, while "4" against a prior "3" remains a change.
bool SuppressEmptyNew(const std::string&, const std::string&, const std::string& n, const ResourceData&) {
  return n.empty();
}

std::string Trimmed(const Value& v, const std::any&) {
  // Works on a copy and removes trailing spaces only: "abc  " becomes "abc", leading spaces stay,
  // and a text of nothing but spaces ends up empty.
  std::string s = v.AsString();
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// A resource written as the catalogue's definitions are.
std::shared_ptr<Resource> Widget() {
  // Builds a fresh resource on each call, so a test may replace its importer or add a
  // CustomizeDiff without touching the others. The rules are chosen to be told apart: dashboard_id
  // and slug name each other in ExactlyOneOf, password names token as a conflict while token names
  // nothing, settings is a configurable block of at most one item, and panels has the same kind of
  // element but is computed only.
  auto r = std::make_shared<Resource>();
  r->SchemaVersion = 1;
  r->Schema = {
      {"org_id", Attr({.Type = TypeString, .Optional = true, .ForceNew = true, .DiffSuppressFunc = SuppressEmptyNew})},
      {"uid", Attr({.Type = TypeString, .Computed = true})},
      {"name", Attr({.Type = TypeString,
                     .Required = true,
                     .ValidateFunc = validation::StringMatch("^[a-z]+$", "names are lower-case letters"),
                     .StateFunc = Trimmed})},
      {"limit", Attr({.Type = TypeInt, .Optional = true, .Default = 5000})},
      {"dashboard_id", Attr({.Type = TypeInt, .Optional = true, .ExactlyOneOf = {"dashboard_id", "slug"}})},
      {"slug", Attr({.Type = TypeString, .Optional = true, .ExactlyOneOf = {"dashboard_id", "slug"}})},
      {"password", Attr({.Type = TypeString, .Optional = true, .Sensitive = true, .ConflictsWith = {"token"}})},
      {"token", Attr({.Type = TypeString, .Optional = true, .Sensitive = true})},
      {"tags", Attr({.Type = TypeSet, .Optional = true, .Elem = Attr({.Type = TypeString})})},
      {"headers", Attr({.Type = TypeMap, .Optional = true, .Sensitive = true, .Elem = Attr({.Type = TypeString})})},
      {"settings",
       Attr({.Type = TypeList,
             .Optional = true,
             .Elem = std::make_shared<Resource>(Resource{.Schema = {
                                                             {"mode", Attr({.Type = TypeString,
                                                                            .Required = true,
                                                                            .ValidateFunc = validation::StringInSlice(
                                                                                {"fast", "slow"})})},
                                                             {"depth", Attr({.Type = TypeInt, .Optional = true})},
                                                         }}),
             .MaxItems = 1})},
      {"panels", Attr({.Type = TypeList,
                       .Computed = true,
                       .Elem = std::make_shared<Resource>(
                           Resource{.Schema = {{"title", Attr({.Type = TypeString, .Computed = true})}}})})},
  };
  // Copies the stored object's attributes into d. An id that is not in the store is no error: the
  // id is cleared and the diagnostics stay empty, which ImportAndRead turns into a result without
  // state.
  r->ReadContext = [](const core::Context&, ResourceData& d, const std::any& meta) -> Diagnostics {
    // The cast needs exactly a Store*, so callers pass std::any(&store); any other content makes
    // any_cast throw std::bad_any_cast.
    auto* store = std::any_cast<Store*>(meta);
    auto it = store->find(d.Id());
    if (it == store->end()) {
      d.SetId("");
      return {};
    }
    // Stops at the first attribute that d refuses, for example a key outside the schema or a value
    // of the wrong type, and reports that error. Attributes set before it are not rolled back
    // here.
    for (const auto& [k, v] : it->second)
      if (auto st = d.Set(k, v); !st) return FromErr(st.error());
    return {};
  };
  r->Importer = ImportStatePassthroughContext();
  return r;
}

// The smallest configuration that passes: name is required, and slug satisfies the rule that
// exactly one of dashboard_id and slug is given. Tests add to it, so that only the added argument
// can cause a fault.
Value::Map ValidConfig() {
  return {{"name", Value("abc")}, {"slug", Value("s")}};
}

TEST(SchemaValidate, AcceptsAValidConfiguration) {
  auto r = Widget();
  auto config = ValidConfig();
  config["settings"] = Value(Value::List{Value(Value::Map{{"mode", Value("fast")}})});
  // A set is written as a plain list in a configuration, and Validate has to accept that form.
  config["tags"] = Value(Value::List{Value("a"), Value("b")});
  EXPECT_TRUE(r->Validate(config).empty());
}

// Runs a table of faulty configurations and compares the summary and the path of the first error
// with the expected ones.
TEST(SchemaValidate, ReportsEachFault) {
  auto r = Widget();
  struct Case {
    const char* what;
    Value::Map config;
    std::string summary;  // of the first error
    std::string path;
  };
  // Takes the valid configuration and adds or replaces one top-level argument, which keeps each
  // case down to a single fault.
  auto with = [](std::string k, Value v) {
    auto c = ValidConfig();
    c[k] = std::move(v);
    return c;
  };
  // Nested paths carry the list index, so a fault in the first settings item is reported at
  // settings.0.mode. In the "max items" case both items are valid by themselves, which leaves
  // their number, 2 against a maximum of 1, as the only fault.
  Case cases[] = {
      {"missing required", {{"slug", Value("s")}}, "Missing required argument", "name"},
      {"unknown argument", with("nope", Value(1)), "Unsupported argument", "nope"},
      {"computed only", with("uid", Value("x")), "Value for unconfigurable attribute", "uid"},
      {"wrong type", with("limit", Value("many")), "limit: expected type int, got unconvertible type string", "limit"},
      {"validator", with("name", Value("ABC")), "invalid value for name (names are lower-case letters)", "name"},
      {"exactly one: none", {{"name", Value("abc")}}, "\"dashboard_id\": one of `dashboard_id,slug` must be specified",
       "dashboard_id"},
      {"exactly one: both", with("dashboard_id", Value(3)),
       "\"dashboard_id\": only one of `dashboard_id,slug` can be specified, but `dashboard_id,slug` were specified.",
       "dashboard_id"},
      {"conflicts", [&] {
         // This case needs two extra arguments and the helper adds one, so token is put in by
         // hand. Only password declares the conflict, hence the error is expected at password.
         auto c = with("password", Value("p"));
         c["token"] = Value("t");
         return c;
       }(),
       "\"password\": conflicts with token", "password"},
      {"max items", with("settings", Value(Value::List{Value(Value::Map{{"mode", Value("fast")}}),
                                                        Value(Value::Map{{"mode", Value("slow")}})})),
       "settings: attribute supports 1 item maximum, config has 2 declared", "settings"},
      {"nested validator", with("settings", Value(Value::List{Value(Value::Map{{"mode", Value("odd")}})})),
       "expected settings.0.mode to be one of [\"fast\" \"slow\"], got odd", "settings.0.mode"},
      {"nested required", with("settings", Value(Value::List{Value(Value::Map{})})), "Missing required argument",
       "settings.0.mode"},
  };
  for (const auto& c : cases) {
    Diagnostics d = r->Validate(c.config);
    // ASSERT leaves the whole test, so cases after one without an error do not run; the EXPECT
    // lines below let the loop go on.
    ASSERT_TRUE(d.HasError()) << c.what;
    // Only the first error is compared. A configuration may yield more, for instance when both
    // dashboard_id and slug are set and each declares the rule, so the order of the errors matters
    // here.
    EXPECT_EQ(d[0].summary, c.summary) << c.what;
    EXPECT_EQ(d[0].path.Key(), c.path) << c.what;
  }
}

TEST(SchemaValidate, UnknownValuesSkipChecks) {
  auto r = Widget();
  auto config = ValidConfig();
  // A value not known yet must satisfy the required check and also get past the lower-case
  // pattern, which can only be judged once the value is there.
  config["name"] = Value::Unknown();
  EXPECT_FALSE(r->Validate(config).HasError());
}

TEST(SchemaPlan, NewObjectGetsDefaultsStateFunctionsAndUnknownComputedValues) {
  auto r = Widget();
  auto config = ValidConfig();
  // The two trailing spaces would fail the name pattern in Validate. Plan still succeeds, so it
  // does not repeat that check, and the state function trims the value that is planned.
  config["name"] = Value("abc  ");
  // A null prior state means that the object is to be created.
  auto plan = r->Plan(nullptr, config);
  ASSERT_TRUE(plan) << plan.error().message();
  // The configuration has no limit, so the default fills it in.
  EXPECT_EQ(plan->planned["limit"], Value(5000));
  EXPECT_EQ(plan->planned["name"], Value("abc"));
  // Computed values of a new object are planned as unknown, and so is id, which the schema does
  // not even declare.
  EXPECT_TRUE(plan->planned["uid"].IsUnknown());
  EXPECT_TRUE(plan->planned["id"].IsUnknown());
  // An optional argument that is neither configured nor given a default is left out of the planned
  // map altogether, not stored as an empty value.
  EXPECT_FALSE(plan->planned.count("token"));
  EXPECT_TRUE(plan->requires_replace.empty());
}

TEST(SchemaPlan, ExistingObjectKeepsComputedSuppressesAndReplaces) {
  auto r = Widget();
  // The prior limit equals the default of 5000. With any other number the default filled in by
  // Plan would count as a change and the first half of the test would fail.
  Value::Map prior = {{"id", Value("w1")}, {"uid", Value("u1")}, {"name", Value("abc")}, {"slug", Value("s")},
                      {"limit", Value(5000)}, {"org_id", Value("3")}};
  // Empty planned org_id: suppressed, no change.
  auto same = r->Plan(&prior, ValidConfig());
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->changed);
  EXPECT_EQ(same->planned["uid"], Value("u1"));
  // The suppressed difference leaves the prior "3" in the plan, not the empty new value.
  EXPECT_EQ(same->planned["org_id"], Value("3"));
  EXPECT_EQ(same->planned["id"], Value("w1"));

  auto config = ValidConfig();
  // A new value that is not empty passes the suppress function, so "3" to "4" is a real change,
  // and ForceNew turns it into a replacement.
  config["org_id"] = Value("4");
  auto moved = r->Plan(&prior, config);
  ASSERT_TRUE(moved);
  EXPECT_TRUE(moved->changed);
  EXPECT_EQ(moved->requires_replace, std::vector<std::string>{"org_id"});
}

TEST(SchemaPlan, NestedBlocksGetTheirOwnDefaults) {
  Resource r{.Schema = {{"rule", Attr({.Type = TypeList,
                                       .Optional = true,
                                       .Elem = std::make_shared<Resource>(Resource{
                                           .Schema = {{"x", Attr({.Type = TypeString, .Optional = true, .Default = "d"})}}})})}}};
  // The single rule item is an empty map, so the "d" expected below can only come from the default
  // of the nested schema.
  auto plan = r.Plan(nullptr, {{"rule", Value(Value::List{Value(Value::Map{})})}});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->planned["rule"].AsList()[0]["x"], Value("d"));
}

TEST(SchemaPlan, CustomizeDiffSeesThePlannedValues) {
  auto r = Widget();
  r->CustomizeDiff = [](const core::Context&, const ResourceData& diff, const std::any&) -> core::Status {
    // The ".#" suffix asks for the number of list items and gives 0 when settings is absent. The
    // error returned here has to come out of Plan with its text unchanged.
    if (diff.GetInt("settings.#") != 1) return core::Failf("exactly one setting must be defined, got {}", diff.GetInt("settings.#"));
    return {};
  };
  auto none = r->Plan(nullptr, ValidConfig());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "exactly one setting must be defined, got 0");
  auto config = ValidConfig();
  config["settings"] = Value(Value::List{Value(Value::Map{{"mode", Value("fast")}})});
  EXPECT_TRUE(r->Plan(nullptr, config));
}

TEST(ResourceData, GetAnswersZeroValuesAndNestedKeys) {
  auto r = Widget();
  ResourceData d = r->Data({{"id", Value("w1")},
                            {"settings", Value(Value::List{Value(Value::Map{{"mode", Value("fast")}})})}});
  EXPECT_EQ(d.Id(), "w1");
  // Reading does not apply defaults: limit has the default 5000, yet an unset limit reads as 0.
  // Plan is what fills defaults in.
  EXPECT_EQ(d.Get("limit"), Value(0));
  EXPECT_EQ(d.Get("name"), Value(""));
  EXPECT_TRUE(d.Get("tags").IsSet());
  EXPECT_EQ(d.GetString("settings.0.mode"), "fast");
  EXPECT_EQ(d.Get("settings.0.depth"), Value(0));        // filled with the zero value
  EXPECT_EQ(d.Get("settings").AsList()[0]["depth"], Value(0));
  EXPECT_EQ(d.GetInt("settings.#"), 1);
  // The second part of GetOk tells an unset value from a set one, which Get cannot do because it
  // answers 0 for an unset limit.
  EXPECT_FALSE(d.GetOk("limit").second);
  EXPECT_TRUE(d.GetOk("settings").second);
}

TEST(ResourceData, SetChecksAndConvertsValues) {
  auto r = Widget();
  ResourceData d = r->Data();
  // A floating-point number without a fraction is accepted for an int attribute and is stored as
  // an int, so 7.0 reads back as 7.
  EXPECT_TRUE(d.Set("limit", Value(7.0)));
  EXPECT_TRUE(d.Get("limit").IsInt());
  // The list becomes a set on the way in, so b, a, b keeps two elements.
  EXPECT_TRUE(d.Set("tags", Value(Value::List{Value("b"), Value("a"), Value("b")})));
  EXPECT_TRUE(d.Get("tags").IsSet());
  EXPECT_EQ(d.Get("tags").AsList().size(), 2u);

  auto bad_type = d.Set("name", Value(3));
  ASSERT_FALSE(bad_type);
  EXPECT_EQ(bad_type.error().message(), "name: expected type string, got unconvertible type int");
  auto bad_key = d.Set("nope", Value("x"));
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().message(), "Invalid address to set: \"nope\"");
  // The faulty key sits inside a block, so the reported address includes the list index: settings,
  // item 0, other.
  auto bad_nested = d.Set("settings", Value(Value::List{Value(Value::Map{{"other", Value(1)}})}));
  ASSERT_FALSE(bad_nested);
  EXPECT_EQ(bad_nested.error().message(), "Invalid address to set: \"settings.0.other\"");
}

TEST(ResourceData, ChangesCompareWithThePriorState) {
  auto r = Widget();
  // The map given here is the prior state, against which later changes are measured.
  ResourceData d = r->Data({{"id", Value("w1")}, {"name", Value("abc")}});
  EXPECT_FALSE(d.HasChange("name"));
  ASSERT_TRUE(d.Set("name", Value("xyz")));
  EXPECT_TRUE(d.HasChange("name"));
  // One changed name is enough for a true answer; limit was never touched.
  EXPECT_TRUE(d.HasChanges({"limit", "name"}));
  auto [o, n] = d.GetChange("name");
  EXPECT_EQ(o, Value("abc"));
  EXPECT_EQ(n, Value("xyz"));
  // The result merges both layers: id comes from the prior state, name from the Set call.
  auto state = d.State();
  EXPECT_EQ(state["id"], Value("w1"));
  EXPECT_EQ(state["name"], Value("xyz"));
  // Clearing the id leaves an empty string under "id" in the state; the key itself stays.
  d.SetId("");
  EXPECT_EQ(d.State()["id"], Value(""));
}

TEST(ResourceData, PlannedValuesComeBeforeThePriorState) {
  auto r = Widget();
  // The third argument is the planned layer. It wins for name, which then also counts as changed,
  // while id is absent from it and is taken from the prior state.
  ResourceData d(r.get(), {{"id", Value("w1")}, {"name", Value("old")}}, Value::Map{{"name", Value("new")}});
  EXPECT_EQ(d.GetString("name"), "new");
  EXPECT_TRUE(d.HasChange("name"));
  EXPECT_EQ(d.Id(), "w1");
}

TEST(SchemaImport, ReadsTheImportedObject) {
  auto r = Widget();
  // The stored object has no "id" entry, so the id expected in the result must come from the
  // import step and not from the read.
  Store store{{"w1", {{"name", Value("abc")}, {"uid", Value("u1")}, {"password", Value("p")}}}};
  auto result = r->ImportAndRead(core::Context::Background(), "w1", std::any(&store));
  ASSERT_TRUE(result.state);
  EXPECT_FALSE(result.diagnostics.HasError());
  EXPECT_EQ((*result.state)["id"], Value("w1"));
  EXPECT_EQ((*result.state)["uid"], Value("u1"));
  // Being marked sensitive does not keep a value out of the state.
  EXPECT_EQ((*result.state)["password"], Value("p"));
}

TEST(SchemaImport, GoneObjectsAndRefusingImportersYieldNoState) {
  auto r = Widget();
  Store store;
  // The store is empty, so the read clears the id. That has to give neither a state nor an error.
  auto gone = r->ImportAndRead(core::Context::Background(), "w9", std::any(&store));
  EXPECT_FALSE(gone.state);
  EXPECT_FALSE(gone.diagnostics.HasError());

  // Replaces the importer with one that refuses. Its message must become the summary of the
  // diagnostic, and no state may result.
  r->Importer = [](const core::Context&, ResourceData&, const std::any&) -> core::Status {
    return core::Failf("this object is read-only");
  };
  auto refused = r->ImportAndRead(core::Context::Background(), "w1", std::any(&store));
  EXPECT_FALSE(refused.state);
  ASSERT_TRUE(refused.diagnostics.HasError());
  EXPECT_EQ(refused.diagnostics[0].summary, "this object is read-only");
}

TEST(SchemaOperations, MissingOperationsAnswerAnError) {
  // A resource with no operations at all: calling one must produce a diagnostic, and the data must
  // still count as new afterwards.
  Resource r;
  ResourceData d = r.Data();
  auto diags = r.Create(core::Context::Background(), d, {});
  ASSERT_TRUE(diags.HasError());
  EXPECT_TRUE(d.IsNewResource());
}

TEST(SchemaUpgrade, RunsUpgradersInOrder) {
  Resource r;
  r.SchemaVersion = 2;
  // Builds an upgrader for version v that appends its own number to "trail", so the final text
  // shows which steps ran and in what order.
  auto step = [](int v) {
    return StateUpgrader{v, [v](const core::Context&, Value::Map raw, const std::any&) -> core::Result<Value::Map> {
                           raw["trail"] = Value(raw["trail"].AsString() + std::to_string(v));
                           return raw;
                         }};
  };
  // Listed in reverse on purpose: the expected "01" shows that steps are picked by version, 0 and
  // then 1, not by position. With version 2 as the target no further step is needed.
  r.StateUpgraders = {step(1), step(0)};
  auto up = r.UpgradeState(core::Context::Background(), {}, 0, {});
  ASSERT_TRUE(up);
  EXPECT_EQ((*up)["trail"], Value("01"));
  // No upgrader starts at -1, so the upgrade must fail and name that version instead of skipping
  // ahead to 0.
  auto missing = r.UpgradeState(core::Context::Background(), {}, -1, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing state upgrader for version -1");
}

TEST(SchemaBlock, WalkableFormShowsFlagsAndBlocks) {
  auto r = Widget();
  BlockInfo b = BlockOf(*r);
  EXPECT_EQ(b.version, 1);
  const AttributeInfo* name = b.Attribute("name");
  ASSERT_TRUE(name);
  EXPECT_TRUE(name->required);
  EXPECT_EQ(name->type.kind, AttrType::String);
  const AttributeInfo* limit = b.Attribute("limit");
  ASSERT_TRUE(limit);
  EXPECT_TRUE(limit->has_default);
  EXPECT_EQ(*limit->default_value, Value(5000));
  EXPECT_TRUE(b.Attribute("password")->sensitive);
  EXPECT_TRUE(b.Attribute("uid")->computed);
  EXPECT_EQ(b.Attribute("tags")->type.kind, AttrType::Set);
  EXPECT_EQ(b.Attribute("headers")->type.element->kind, AttrType::String);
  // The schema does not declare id, yet the block form has to list it.
  ASSERT_TRUE(b.Attribute("id"));

  // A configurable list whose element is a resource becomes a nested block, with its item limit
  // carried over.
  const NestedBlockInfo* settings = b.Block("settings");
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->nesting, NestedBlockInfo::List);
  EXPECT_EQ(settings->max_items, 1);
  EXPECT_TRUE(settings->block->Attribute("mode")->required);

  // A computed-only list of objects is an attribute, not a block.
  EXPECT_FALSE(b.Block("panels"));
  const AttributeInfo* panels = b.Attribute("panels");
  ASSERT_TRUE(panels);
  EXPECT_EQ(panels->type.kind, AttrType::List);
  EXPECT_EQ(panels->type.element->kind, AttrType::Object);
}

}  // namespace
}  // namespace schema

namespace schema {
namespace {

// Runs each validator alone with the attribute name "k" and compares the full error text. An empty
// expected text means that the value must pass.
TEST(Validators, Table) {
  struct Case {
    const char* what;
    SchemaValidateFunc f;
    Value v;
    std::string error;  // empty: passes
  };
  // The date cases differ by leap year: 29 February exists in 2024 and passes, but not in 2023.
  // Wrong types are part of the table too, as with the number 1 given to a string check.
  Case cases[] = {
      {"in slice", validation::StringInSlice({"a", "b"}), Value("a"), ""},
      {"not in slice", validation::StringInSlice({"a", "b"}), Value("c"), "expected k to be one of [\"a\" \"b\"], got c"},
      {"ignore case", validation::StringInSlice({"Proxy"}, true), Value("proxy"), ""},
      {"not a string", validation::StringInSlice({"a"}), Value(1), "expected type of k to be string"},
      {"match", validation::StringMatch("^[a-zA-Z0-9\\-\\_]+$", "only letters"), Value("a-b_C9"), ""},
      {"no match", validation::StringMatch("^[a-zA-Z0-9\\-\\_]+$", "only letters"), Value("a.b"),
       "invalid value for k (only letters)"},
      {"empty text does not match +", validation::StringMatch("^[a-z]+$", "m"), Value(""), "invalid value for k (m)"},
      {"json", validation::StringIsJSON(), Value("{\"a\":1}"), ""},
      {"rfc3339", validation::IsRFC3339Time(), Value("2024-02-29T10:00:00.5+01:00"), ""},
      {"rfc3339 zulu", validation::IsRFC3339Time(), Value("2023-01-01T00:00:00Z"), ""},
      {"rfc3339 bad day", validation::IsRFC3339Time(), Value("2023-02-29T00:00:00Z"),
       "expected \"k\" to be a valid RFC3339 date, got \"2023-02-29T00:00:00Z\": parsing time \"2023-02-29T00:00:00Z\" "
       "as \"2006-01-02T15:04:05Z07:00\": invalid date-time"},
      {"at least", validation::IntAtLeast(1), Value(0), "expected k to be at least (1), got 0"},
      {"between", validation::IntBetween(1, 3), Value(2), ""},
      {"in int slice", validation::IntInSlice({1, 2}), Value(5), "expected k to be one of [1 2], got 5"},
      {"length", validation::StringLenBetween(1, 2), Value("abc"), "expected length of k to be in the range (1 - 2), got abc"},
      {"not empty", validation::StringIsNotEmpty(), Value(""), "expected \"k\" to not be an empty string"},
  };
  for (const auto& c : cases) {
    auto r = c.f(c.v, "k");
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so errors[0] is read
      // only if there is an error.
      EXPECT_TRUE(r.errors.empty()) << c.what << ": " << r.errors[0].message();
    } else {
      ASSERT_EQ(r.errors.size(), 1u) << c.what;
      EXPECT_EQ(r.errors[0].message(), c.error) << c.what;
    }
  }
  // Kept out of the table because only the start of this message is compared; the text after the
  // colon is left open. A result of 0 from rfind at position 0 means "starts with".
  auto json = validation::StringIsJSON()(Value("{"), "k");
  ASSERT_EQ(json.errors.size(), 1u);
  EXPECT_EQ(json.errors[0].message().rfind("\"k\" contains an invalid JSON: ", 0), 0u);
}

}  // namespace
}  // namespace schema
