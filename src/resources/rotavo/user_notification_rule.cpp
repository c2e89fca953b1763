// Personal notification rules: the typed-model rotavo resource.
#include <fmt/format.h>

#include "internal.h"
#include "schema/typed.h"

namespace rotavo {
namespace {

namespace typed = schema::typed;

// Carries a rule between plan, state and the service calls. The names in Fields match the schema
// keys below, and null members are meaningful: a null position or duration means no value was set.
struct ruleModel {
  typed::String ID;
  typed::String UserID;
  typed::Int64 Position;
  typed::Int64 Duration;
  typed::Bool Important;
  typed::String Type;
  template <class F>
  void Fields(F&& f) {
    f("id", ID);
    f("user_id", UserID);
    f("position", Position);
    f("duration", Duration);
    f("important", Important);
    f("type", Type);
  }
};

// "Invalid Attribute Value Match" unless the number is one of the values.
class int64OneOf final : public typed::Validator {
 public:
  explicit int64OneOf(std::vector<std::int64_t> values) : values_(std::move(values)) {}
  // Also forms the middle of the error text in Validate, so its wording has to read well after the
  // attribute name.
  std::string Description(const core::Context&) const override {
    return fmt::format("value must be one of: [{}]", fmt::join(values_, " "));
  }
  void Validate(const core::Context& ctx, const typed::ValidateRequest& req, typed::ValidateResponse& resp) const override {
    // Null means the optional attribute was left out, and unknown means its value is not settled
    // yet, so neither can be compared with the list.
    if (req.ConfigValue.IsNull() || req.ConfigValue.IsUnknown()) return;
    const std::int64_t v = req.ConfigValue.AsInt();
    if (std::find(values_.begin(), values_.end(), v) != values_.end()) return;
    // With allowed values 60 and 300 and an input of 45 for the key duration, the text reads
    // "Attribute duration value must be one of: [60 300], got: 45".
    resp.Diagnostics.AddError("Invalid Attribute Value Match",
                              fmt::format("Attribute {} {}, got: {}", req.Path.Key(), Description(ctx), v), req.Path);
  }

 private:
  std::vector<std::int64_t> values_;
};

// Gives derived resources the shared rotavo client. The client stays null until Configure
// succeeds, so methods that talk to the service have to check it first.
class basePluginFrameworkResource : public typed::Resource {
 public:
  void Configure(const core::Context&, const typed::ConfigureRequest& req, typed::ConfigureResponse& resp) override {
    // Missing provider data is not an error here; the client just stays null. Once a client is
    // set, later calls keep it.
    if (!req.ProviderData.has_value() || client) return;
    // Provider data of another type yields no client, and the message then names the type that was
    // received.
    auto c = common::ClientFromProviderData(req.ProviderData);
    if (!c) {
      resp.Diagnostics.AddError("Unexpected Resource Configure Type",
                                fmt::format("Expected *common.Client, got: {}. Please report this issue to the provider "
                                            "developers.",
                                            req.ProviderData.type().name()));
      return;
    }
    client = c->RotavoClient;
  }

 protected:
  std::shared_ptr<tolvapi::Client> client;
};

// Manages one rule through its whole life. Create and Update send the plan and then reread the
// rule through store, while Read and ImportState use the same readFromID, so state is built from
// service answers in one place.
class userNotificationRuleResource final : public basePluginFrameworkResource {
 public:
  void Metadata(const core::Context&, const typed::MetadataRequest&, typed::MetadataResponse& resp) override {
    resp.TypeName = "orvane_rotavo_user_notification_rule";
  }

  // Changing user_id or important replaces the rule, because Update sends neither of them. The id
  // modifier carries the stored id into the plan, where Update looks for it. The value list for
  // duration feeds both the description and the validator, and so does the one for type, which
  // keeps text and check in step.
  void Schema(const core::Context&, const typed::SchemaRequest&, typed::SchemaResponse& resp) override {
    resp.Schema = typed::Schema{
        .Description = "Personal notification rules of rotavo users.",
        .Attributes = {
            {"id", {.Type = typed::StringType, .Computed = true,
                    .PlanModifiers = {typed::planmodifiers::UseStateForUnknown()}}},
            {"user_id", {.Type = typed::StringType, .Required = true, .Description = "User ID",
                         .PlanModifiers = {typed::planmodifiers::RequiresReplace()}}},
            {"position", {.Type = typed::Int64Type, .Optional = true,
                          .Description = "Personal notification rules execute one after another starting from "
                                         "position=0. A new rule created at an existing position moves the old rule "
                                         "and all following rules one position down."}},
            {"duration", {.Type = typed::Int64Type, .Optional = true,
                          .Description = fmt::format("A time in seconds to wait (when `type=wait`). Can be {}",
                                                     joined(notificationRuleWaits)),
                          .Validators = {std::make_shared<int64OneOf>(notificationRuleWaits)}}},
            {"important", {.Type = typed::BoolType, .Optional = true, .Computed = true,
                           .Description = "Boolean value which indicates if a rule is “important”",
                           .Default = schema::Value(false),
                           .PlanModifiers = {typed::planmodifiers::RequiresReplace()}}},
            {"type", {.Type = typed::StringType, .Required = true,
                      .Description = fmt::format("The type of notification rule. Can be {}. NOTE: `notify_by_msteams` "
                                                 "is only available for Orvane Cloud customers.",
                                                 joined(notificationRuleTypes)),
                      .Validators = {typed::validators::StringOneOf(notificationRuleTypes)}}},
        }};
  }

  // Stops before any service call when the client is missing or the plan can't be decoded, so no
  // rule is created from a half-read model.
  void Create(const core::Context& ctx, const typed::CreateRequest& req, typed::CreateResponse& resp) override {
    if (!client) return noClient(resp.Diagnostics);
    ruleModel m;
    resp.Diagnostics.Append(req.Plan.Get(ctx, m));
    if (resp.Diagnostics.HasError()) return;
    tolvapi::CreateUserNotificationRuleOptions o;
    o.UserId = m.UserID.ValueString();
    o.Type = m.Type.ValueString();
    // Sent with each create and update, together with the position when the plan has one.
    o.ManualOrder = true;
    // Tested for null rather than zero, because 0 is a real position: the first one.
    if (!m.Position.IsNull()) o.Position = m.Position.ValueInt64();
    // Zero counts as no duration and is not sent; readFromID makes the matching choice by turning
    // a zero from the service into null.
    if (m.Duration.ValueInt64() != 0) o.Duration = m.Duration.ValueInt64();
    o.Important = m.Important.ValueBool();
    auto rule = client->UserNotificationRules.CreateUserNotificationRule(ctx, o);
    if (!rule) return resp.Diagnostics.AddError("Unable to Create Resource", rule.error().message());
    // The create answer is used for its ID alone. The stored values come from a fresh read.
    store(ctx, rule->ID, resp.State, resp.Diagnostics, "Unable to read created resource");
  }

  void Read(const core::Context& ctx, const typed::ReadRequest& req, typed::ReadResponse& resp) override {
    ruleModel m;
    resp.Diagnostics.Append(req.State.Get(ctx, m));
    // The old state is kept as the starting point, so a failed read returns with the earlier
    // values still in place.
    resp.State = req.State;
    auto [found, diags] = readFromID(ctx, m.ID.ValueString());
    resp.Diagnostics = std::move(diags);
    if (resp.Diagnostics.HasError()) return;
    // The rule is gone from the service, so it is dropped from state and the next plan can create
    // it again.
    if (!found) return resp.State.RemoveResource(ctx);
    resp.Diagnostics.Append(resp.State.Set(ctx, *found));
  }

  // Sends type, position and duration only. The user and the important flag can't change here
  // because the schema replaces the rule when either one does.
  void Update(const core::Context& ctx, const typed::UpdateRequest& req, typed::UpdateResponse& resp) override {
    if (!client) return noClient(resp.Diagnostics);
    ruleModel m;
    resp.Diagnostics.Append(req.Plan.Get(ctx, m));
    if (resp.Diagnostics.HasError()) return;
    tolvapi::UpdateUserNotificationRuleOptions o;
    o.Type = m.Type.ValueString();
    o.ManualOrder = true;
    if (!m.Position.IsNull()) o.Position = m.Position.ValueInt64();
    if (m.Duration.ValueInt64() != 0) o.Duration = m.Duration.ValueInt64();
    // The rule to change is picked by the ID in the plan, not by anything in the options.
    auto rule = client->UserNotificationRules.UpdateUserNotificationRule(ctx, m.ID.ValueString(), o);
    if (!rule) return resp.Diagnostics.AddError("Unable to Update Resource", rule.error().message());
    // The state begins as the plan. If the reread in store fails, store returns before writing,
    // and the plan's values remain.
    resp.State = req.Plan;
    store(ctx, rule->ID, resp.State, resp.Diagnostics, "Unable to read updated resource");
  }

  void Delete(const core::Context& ctx, const typed::DeleteRequest& req, typed::DeleteResponse& resp) override {
    if (!client) return noClient(resp.Diagnostics);
    ruleModel m;
    resp.Diagnostics.Append(req.State.Get(ctx, m));
    if (resp.Diagnostics.HasError()) return;
    // Any failed delete is reported, whatever its status.
    if (auto st = client->UserNotificationRules.DeleteUserNotificationRule(ctx, m.ID.ValueString()); !st)
      resp.Diagnostics.AddError("Unable to Delete Resource", st.error().message());
  }

  // The import ID is the service's own rule ID. Unlike Read, a missing rule is an error here,
  // since there is no earlier state to remove.
  void ImportState(const core::Context& ctx, const typed::ImportStateRequest& req,
                   typed::ImportStateResponse& resp) override {
    auto [found, diags] = readFromID(ctx, req.ID);
    resp.Diagnostics = std::move(diags);
    if (resp.Diagnostics.HasError()) return;
    if (!found) return resp.Diagnostics.AddError("Resource not found", "Resource not found");
    resp.Diagnostics.Append(resp.State.Set(ctx, *found));
  }

 private:
  // Shared by the methods that need the client, so they fail with the same message instead of
  // using a null pointer.
  static void noClient(schema::Diagnostics& d) { d.AddError("client not configured", "client not configured"); }

  // The rule, none when the service has no such rule, or diagnostics.
  std::pair<std::optional<ruleModel>, schema::Diagnostics> readFromID(const core::Context& ctx, const std::string& id) {
    schema::Diagnostics d;
    if (!client) {
      noClient(d);
      return {std::nullopt, d};
    }
    auto rule = client->UserNotificationRules.GetUserNotificationRule(ctx, id);
    if (!rule) {
      // A 404 gives no rule and no diagnostics, which leaves the meaning to the caller: Read
      // removes the resource, while store and ImportState report an error. Other failures become
      // diagnostics.
      if (rule.error().status() == 404) return {std::nullopt, d};
      d.AddError("Unable to read resource", rule.error().message());
      return {std::nullopt, d};
    }
    ruleModel m;
    // The ID is the one asked for, not one taken from the answer.
    m.ID = typed::StringValue(id);
    m.UserID = typed::StringValue(rule->UserId);
    m.Position = typed::Int64Value(rule->Position);
    // A zero from the service becomes null, so a rule configured without a duration doesn't show a
    // difference after a read. A value of 300 stays 300.
    m.Duration = rule->Duration != 0 ? typed::Int64Value(rule->Duration) : typed::Int64Null();
    m.Important = typed::BoolValue(rule->Important);
    m.Type = typed::StringValue(rule->Type);
    return {m, d};
  }

  // Rereads a rule just written and puts the result in state. A rule that can't be found right
  // after a write is an error, with notFound as its title so that create and update can be told
  // apart.
  void store(const core::Context& ctx, const std::string& id, typed::Data& state, schema::Diagnostics& out,
             const char* notFound) {
    auto [found, diags] = readFromID(ctx, id);
    out = std::move(diags);
    if (out.HasError()) return;
    if (!found) return out.AddError(notFound, "Resource not found");
    out.Append(state.Set(ctx, *found));
  }
};

// Fetches one page of rules for the lister. Only the page number is taken over from the general
// list options.
core::Result<Page> listUserNotificationRules(const core::Context& ctx, const tolvapi::Client& c,
                                             const tolvapi::ListOptions& o) {
  tolvapi::ListUserNotificationRuleOptions opts;
  opts.Page = o.Page;
  auto page = c.UserNotificationRules.ListUserNotificationRules(ctx, opts);
  if (!page) return core::Fail(page.error());
  return PageOf(*page);
}

}  // namespace

std::shared_ptr<common::Resource> resourceUserNotificationRule() {
  // The type name must be the same string that Metadata returns.
  return common::NewResource(common::CategoryRotavo, "orvane_rotavo_user_notification_rule", rotavoID(),
                             std::make_shared<userNotificationRuleResource>())
      ->WithLister(rotavoListerFunction(listUserNotificationRules));
}

}  // namespace rotavo
