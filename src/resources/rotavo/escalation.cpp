// Escalation chains and their steps.
#include <fmt/format.h>

#include "common/helpers.h"
#include "internal.h"
#include "schema/validation.h"

namespace rotavo {
namespace {

using schema::Attr;
using schema::Value;

// ---- chains ----

schema::Diagnostics chainRead(const core::Context& ctx, schema::ResourceData& d, const tolvapi::Client& c) {
  // The lookup goes by the ID held in d, so callers must have set it first: create and update do
  // so just before they end in this read. The error goes to readFailure together with d, because a
  // missing chain changes the resource data and is not reported like other failures.
  auto chain = c.EscalationChains.GetEscalationChain(ctx, d.Id());
  if (!chain) return readFailure(chain.error(), "escalation chain", d);
  (void)d.Set("name", Value(chain->Name));
  (void)d.Set("team_id", Value(chain->TeamId));
  // Empty diagnostics mean success. The results of the Set calls are dropped on purpose with the
  // void casts, so a failed write to state would not show up here.
  return {};
}

// Sends name and team, stores the new ID, then returns whatever chainRead returns. State is thus
// filled from the service's answer and not from the options that were sent.
schema::Diagnostics chainCreate(const core::Context& ctx, schema::ResourceData& d, const tolvapi::Client& c) {
  tolvapi::CreateEscalationChainOptions o;
  o.Name = d.GetString("name");
  o.TeamId = d.GetString("team_id");
  auto chain = c.EscalationChains.CreateEscalationChain(ctx, o);
  // Nothing has been written to d at this point, so a refused create leaves the resource without
  // an ID.
  if (!chain) return errorDiag(chain.error().message());
  // Must come before chainRead, which looks the chain up by d.Id(). It also means that the ID is
  // already recorded if the read that follows fails.
  d.SetId(chain->ID);
  return chainRead(ctx, d, c);
}

// Name and team are both sent whether or not they changed, since the options are built from the
// full resource data. As in create, the closing read refreshes state.
schema::Diagnostics chainUpdate(const core::Context& ctx, schema::ResourceData& d, const tolvapi::Client& c) {
  tolvapi::UpdateEscalationChainOptions o;
  o.Name = d.GetString("name");
  o.TeamId = d.GetString("team_id");
  auto chain = c.EscalationChains.UpdateEscalationChain(ctx, d.Id(), o);
  if (!chain) return errorDiag(chain.error().message());
  // Takes the ID from the answer, so the read that follows asks for the object the service says it
  // updated.
  d.SetId(chain->ID);
  return chainRead(ctx, d, c);
}

// Reports any error, with no special case for a chain that is already gone, unlike the read path.
// The ID in d is left as it is on both outcomes.
schema::Diagnostics chainDelete(const core::Context& ctx, schema::ResourceData& d, const tolvapi::Client& c) {
  if (auto st = c.EscalationChains.DeleteEscalationChain(ctx, d.Id()); !st) return errorDiag(st.error().message());
  return {};
}

// Fetches a single page for rotavoListerFunction, which does the looping. Only the page number is
// carried over from the general list options to the chain-specific ones. An error is passed on
// unchanged, and PageOf reduces a good answer to IDs and the next link.
core::Result<Page> listEscalationChains(const core::Context& ctx, const tolvapi::Client& c,
                                        const tolvapi::ListOptions& o) {
  tolvapi::ListEscalationChainOptions opts;
  opts.Page = o.Page;
  auto page = c.EscalationChains.ListEscalationChains(ctx, opts);
  if (!page) return core::Fail(page.error());
  return PageOf(*page);
}

// ---- steps ----

// A step field, the step type that owns it and the message when another type names it.
struct StepField {
  // Attribute name in the schema; fillStep also compares it as text to pick the option to fill, so
  // both places must spell it the same way.
  const char* key;
  // The one step type that accepts the field. Both time window rows carry the same type, which
  // lets the two be set together.
  const char* type;
  // A fmt pattern whose single placeholder receives the configured type.
  const char* message;
};
// In the order create and update check them.
const StepField kStepFields[] = {
    {"duration", "wait", "duration can not be set with type: {}"},
    {"persons_to_notify", "notify_persons", "persons_to_notify can not be set with type: {}"},
    {"notify_to_team_members", "notify_team_members", "notify_to_team_members can not be set with type: {}"},
    {"notify_on_call_from_schedule", "notify_on_call_from_schedule",
     "notify_on_call_from_schedule can not be set with type: {}"},
    {"persons_to_notify_next_each_time", "notify_person_next_each_time",
     "persons_to_notify_next_each_time can not be set with type: {}"},
    {"group_to_notify", "notify_user_group", "notify_to_group can not be set with type: {}"},
    {"action_to_trigger", "trigger_webhook", "action to trigger can not be set with type: {}"},
    {"notify_if_time_from", "notify_if_time_from_to", "notify_if_time_from can not be set with type: {}"},
    {"notify_if_time_to", "notify_if_time_from_to", "notify_if_time_to can not be set with type: {}"},
};

// Fills the step fields of a create or update; a field of another step type
// refuses the whole request.
template <typename O>
std::optional<std::string> fillStep(const schema::ResourceData& d, O& o) {
  // The return value is the refusal text, and nullopt means the options are complete. On a refusal
  // o may be partly filled, so both callers return before using it. As a template it serves the
  // create and the update options, which are separate types.
  const auto [typeValue, hasType] = d.GetOk("type");
  const std::string type = typeValue.AsString();
  if (hasType) o.Type = type;
  // The first offending row decides the message. With type "wait" and both duration and
  // persons_to_notify set, the duration row matches and fills o.Duration, then the next row wants
  // "notify_persons" and the call returns "persons_to_notify can not be set with type: wait".
  for (const StepField& f : kStepFields) {
    const auto [v, set] = d.GetOk(f.key);
    if (!set) continue;
    // fmt::runtime is needed because the pattern comes from the table and cannot be checked at
    // compile time.
    if (type != f.type) return fmt::format(fmt::runtime(f.message), type);
    // The copy into std::string makes the comparisons below compare characters; two const char
    // pointers would compare addresses.
    const std::string key = f.key;
    // Each table row needs its own branch here. The closing else takes every key not named before
    // it, so a new row without a branch would end up in NotifyIfTimeTo.
    if (key == "duration") o.Duration = v.AsInt();
    else if (key == "persons_to_notify") o.PersonsToNotify = common::SetToStringSlice(v);
    else if (key == "persons_to_notify_next_each_time") {
      // The two option types name this member differently. The check is made at compile time for
      // each O, and the branch that does not fit is discarded, so each type compiles with the name
      // it has.
      if constexpr (requires { o.PersonsToNotifyNextEachTime; }) o.PersonsToNotifyNextEachTime = common::SetToStringSlice(v);
      else o.PersonsToNotifyEachTime = common::SetToStringSlice(v);
    } else if (key == "notify_to_team_members") o.TeamToNotify = v.AsString();
    else if (key == "notify_on_call_from_schedule") o.NotifyOnCallFromSchedule = v.AsString();
    else if (key == "group_to_notify") o.GroupToNotify = v.AsString();
    else if (key == "action_to_trigger") o.ActionToTrigger = v.AsString();
    else if (key == "notify_if_time_from") o.NotifyIfTimeFrom = v.AsString();
    else o.NotifyIfTimeTo = v.AsString();
  }
  // Set on every create and update, next to the explicit position below.
  o.ManualOrder = true;
  // Important and position are read without asking whether they are set, so a false flag and
  // position 0, the first step, are sent as well.
  o.Important = d.GetBool("important");
  o.Position = d.GetInt("position");
  return std::nullopt;
}

// Copies all step fields, whatever the type of the step. Those the service leaves out become null
// through opt and strings, which clears a value left in state from an earlier step type.
schema::Diagnostics stepRead(const core::Context& ctx, schema::ResourceData& d, const tolvapi::Client& c) {
  auto e = c.Escalations.GetEscalation(ctx, d.Id());
  // The ID in d is the step's own, not the chain's; the chain ID is one of the values read back
  // below.
  if (!e) return readFailure(e.error(), "escalation", d);
  (void)d.Set("escalation_chain_id", Value(e->EscalationChainId));
  (void)d.Set("position", Value(e->Position));
  (void)d.Set("type", opt(e->Type));
  (void)d.Set("duration", opt(e->Duration));
  (void)d.Set("notify_on_call_from_schedule", opt(e->NotifyOnCallFromSchedule));
  (void)d.Set("persons_to_notify", strings(e->PersonsToNotify));
  (void)d.Set("persons_to_notify_next_each_time", strings(e->PersonsToNotifyEachTime));
  (void)d.Set("notify_to_team_members", opt(e->TeamToNotify));
  (void)d.Set("group_to_notify", opt(e->GroupToNotify));
  (void)d.Set("action_to_trigger", opt(e->ActionToTrigger));
  (void)d.Set("important", opt(e->Important));
  (void)d.Set("notify_if_time_from", opt(e->NotifyIfTimeFrom));
  (void)d.Set("notify_if_time_to", opt(e->NotifyIfTimeTo));
  // Success, even if one of the ignored Set results was a failure.
  return {};
}

schema::Diagnostics stepCreate(const core::Context& ctx, schema::ResourceData& d, const tolvapi::Client& c) {
  tolvapi::CreateEscalationOptions o;
  // The chain is set here and not in fillStep, because only create sends it.
  o.EscalationChainId = d.GetString("escalation_chain_id");
  // Runs before the request, so a field that does not fit the type is refused without a call to
  // the service.
  if (auto refused = fillStep(d, o)) return errorDiag(*refused);
  auto e = c.Escalations.CreateEscalation(ctx, o);
  if (!e) return errorDiag(e.error().message());
  // Has to precede stepRead, which fetches the step by this ID.
  d.SetId(e->ID);
  return stepRead(ctx, d, c);
}

// Works like create but leaves out the chain ID. The schema marks escalation_chain_id as ForceNew,
// so moving a step to another chain replaces the step and does not pass through here.
schema::Diagnostics stepUpdate(const core::Context& ctx, schema::ResourceData& d, const tolvapi::Client& c) {
  tolvapi::UpdateEscalationOptions o;
  if (auto refused = fillStep(d, o)) return errorDiag(*refused);
  auto e = c.Escalations.UpdateEscalation(ctx, d.Id(), o);
  if (!e) return errorDiag(e.error().message());
  d.SetId(e->ID);
  return stepRead(ctx, d, c);
}

schema::Diagnostics stepDelete(const core::Context& ctx, schema::ResourceData& d, const tolvapi::Client& c) {
  if (auto st = c.Escalations.DeleteEscalation(ctx, d.Id()); !st) return errorDiag(st.error().message());
  return {};
}

// The same single-page adapter as for chains, covering steps. No chain filter is set, so the IDs
// are not narrowed to one chain.
core::Result<Page> listEscalations(const core::Context& ctx, const tolvapi::Client& c, const tolvapi::ListOptions& o) {
  tolvapi::ListEscalationOptions opts;
  opts.Page = o.Page;
  auto page = c.Escalations.ListEscalations(ctx, opts);
  if (!page) return core::Fail(page.error());
  return PageOf(*page);
}

// Every step field but the key itself (and its partner for the time window),
// as the conflict lists name them.
std::vector<std::string> conflicts(std::string_view key, std::vector<std::string> except = {}) {
  // Holds the same nine keys as kStepFields in another order. A new step field has to be added to
  // both, or the schema conflicts and the check in fillStep will disagree.
  static const char* const all[] = {"duration",          "notify_on_call_from_schedule", "persons_to_notify",
                                    "persons_to_notify_next_each_time", "notify_to_team_members",
                                    "action_to_trigger", "group_to_notify", "notify_if_time_from", "notify_if_time_to"};
  std::vector<std::string> out;
  // The key itself must stay out, or an attribute would conflict with itself. For "duration" eight
  // names remain; for "notify_if_time_from" with its two exceptions six remain.
  for (const char* k : all)
    if (k != key && std::find(except.begin(), except.end(), k) == except.end()) out.push_back(k);
  return out;
}

}  // namespace

std::shared_ptr<common::Resource> resourceEscalationChain() {
  auto r = std::make_shared<schema::Resource>();
  r->Schema = {
      {"name", Attr({.Type = schema::TypeString, .Required = true, .Description = "The name of the escalation chain."})},
      {"team_id", Attr({.Type = schema::TypeString, .Optional = true,
                        .Description = "The ID of the rotavo team (the orvane_rotavo_team data source gives it)."})},
  };
  // The CRUD functions take a client as third argument, which the schema's operations do not have.
  // withClient closes that gap, so the functions can rely on getting one.
  r->CreateContext = withClient(chainCreate);
  r->ReadContext = withClient(chainRead);
  r->UpdateContext = withClient(chainUpdate);
  r->DeleteContext = withClient(chainDelete);
  // The import only takes over the given ID; chainRead then fills in the attributes from it.
  r->Importer = schema::ImportStatePassthroughContext();
  r->Description = "Escalation chains of the rotavo on-call service.";
  return common::NewLegacySDKResource(common::CategoryRotavo, "orvane_rotavo_escalation_chain", rotavoID(), r)
      ->WithLister(rotavoListerFunction(listEscalationChains));
}

std::shared_ptr<common::Resource> resourceEscalation() {
  auto r = std::make_shared<schema::Resource>();
  // Builds an optional string field whose conflict list leaves out the key and the exceptions. The
  // key passed in must equal the schema key it is stored under, or the field would list itself as
  // a conflict.
  auto text = [](const char* key, std::string description, std::vector<std::string> except = {}) {
    return Attr({.Type = schema::TypeString, .Optional = true, .Description = std::move(description),
                 .ConflictsWith = conflicts(key, std::move(except))});
  };
  // The same for lists of users. Being sets, they ignore order and duplicates, so reordering the
  // IDs in the configuration is no change.
  auto users = [](const char* key, std::string description) {
    return Attr({.Type = schema::TypeSet, .Optional = true, .Description = std::move(description),
                 .Elem = Attr({.Type = schema::TypeString}), .ConflictsWith = conflicts(key)});
  };
  // The conflict lists stop two step fields from being combined, while fillStep checks the field
  // against the type, which these lists do not cover. The time window fields except each other
  // from their conflicts and require each other through RequiredWith, so they come as a pair or
  // not at all.
  r->Schema = {
      {"escalation_chain_id", Attr({.Type = schema::TypeString, .Required = true, .ForceNew = true,
                                    .Description = "The ID of the escalation chain."})},
      {"position", Attr({.Type = schema::TypeInt, .Required = true,
                         .Description = "The position of the escalation step (starts from 0)."})},
      {"type", Attr({.Type = schema::TypeString, .Required = true,
                     .Description = fmt::format("The type of escalation policy. Can be {}", joined(escalationStepTypes)),
                     .ValidateFunc = schema::validation::StringInSlice(escalationStepTypes)})},
      {"important", Attr({.Type = schema::TypeBool, .Optional = true,
                          .Description = "Will activate \"important\" personal notification rules. Actual for steps: "
                                         "notify_persons, notify_on_call_from_schedule, notify_user_group and "
                                         "notify_team_members"})},
      {"duration", Attr({.Type = schema::TypeInt, .Optional = true,
                         .Description = "The duration of delay for wait type step.",
                         .ConflictsWith = conflicts("duration"),
                         .ValidateFunc = schema::validation::IntInSlice(notificationRuleWaits)})},
      {"notify_on_call_from_schedule", text("notify_on_call_from_schedule", "ID of a Schedule for notify_on_call_from_schedule type step.")},
      {"persons_to_notify", users("persons_to_notify", "The list of ID's of users for notify_persons type step.")},
      {"persons_to_notify_next_each_time",
       users("persons_to_notify_next_each_time", "The list of ID's of users for notify_person_next_each_time type step.")},
      {"notify_to_team_members", text("notify_to_team_members", "The ID of a Team for a notify_team_members type step.")},
      {"action_to_trigger", text("action_to_trigger", "The ID of an Action for trigger_webhook type step.",
                                 {"notify_to_team_members"})},
      {"group_to_notify", text("group_to_notify", "The ID of a User Group for notify_user_group type step.",
                               {"notify_to_team_members"})},
      {"notify_if_time_from", Attr({.Type = schema::TypeString, .Optional = true,
                                    .Description = "The beginning of the time interval for notify_if_time_from_to type "
                                                   "step in UTC (for example 08:00:00Z).",
                                    .ConflictsWith = conflicts("notify_if_time_from", {"notify_if_time_to", "group_to_notify"}),
                                    .RequiredWith = {"notify_if_time_to"}})},
      {"notify_if_time_to", Attr({.Type = schema::TypeString, .Optional = true,
                                  .Description = "The end of the time interval for notify_if_time_from_to type step in "
                                                 "UTC (for example 18:00:00Z).",
                                  .ConflictsWith = conflicts("notify_if_time_to", {"notify_if_time_from", "group_to_notify"}),
                                  .RequiredWith = {"notify_if_time_from"}})},
  };
  r->CreateContext = withClient(stepCreate);
  r->ReadContext = withClient(stepRead);
  r->UpdateContext = withClient(stepUpdate);
  r->DeleteContext = withClient(stepDelete);
  r->Importer = schema::ImportStatePassthroughContext();
  r->Description = "Steps of rotavo escalation chains.";
  return common::NewLegacySDKResource(common::CategoryRotavo, "orvane_rotavo_escalation", rotavoID(), r)
      ->WithLister(rotavoListerFunction(listEscalations));
}

}  // namespace rotavo
