/*
 * Maps a group of alert rules between configuration blocks and the provisioning API. The unpack
 * functions turn blocks into API models and the pack functions do the reverse. A write runs
 * putStep under AlertingRetry and then calls readAlertRuleGroup, so the state ends up with what
 * the server returns. The steps are linked by the resource ID, made of organization, folder UID
 * and group title: putStep sets it, and reading and deleting start from it. Query models are
 * normalized on their way into the state, so that settings equal to known defaults do not show up
 * as differences.
 */
#include <fmt/format.h>

#include <set>
#include <sstream>

#include "client/provisioning/provisioning_client.h"
#include "core/duration.h"
#include "core/limits.h"
#include "resources/orvane/alerting.h"
#include "schema/validation.h"

namespace orvane {
namespace {

namespace prov = client::provisioning;
using schema::Attr;
using schema::Diagnostics;
using schema::ResourceData;
using schema::Value;

// Built once on first use and shared by its callers. splitGroup relies on the field order too, as
// it expects the folder UID ahead of the title.
const std::shared_ptr<const common::ResourceID>& ruleGroupFormat() {
  static const auto format = common::NewResourceID(
      {common::OptionalIntIDField("orgID"), common::StringIDField("folderUID"), common::StringIDField("title")});
  return format;
}

void Log(const std::string& line) { common::LogLine(line); }

// The rest of an identifier cut into folder UID and group name.
core::Result<std::pair<std::string, std::string>> splitGroup(const std::string& rest) {
  // Cuts at the first colon only, so a title may itself contain colons: "abc:cpu:high" gives
  // folder "abc" and group "cpu:high". Text without a colon is refused.
  auto colon = rest.find(':');
  if (colon == std::string::npos) return core::Failf("invalid ID {:?}", rest);
  return std::pair{rest.substr(0, colon), rest.substr(colon + 1)};
}

// Turns API queries into data blocks for the state. Null entries are skipped, while a model that
// cannot be written as JSON fails the whole list, so that no query is lost silently.
core::Result<Value> packRuleData(const std::vector<std::shared_ptr<models::AlertQuery>>& queries) {
  Value::List out;
  for (const auto& q : queries) {
    if (!q) continue;
    auto model = NormalJSON(q->Model);
    if (!model) return std::unexpected(model.error());
    // The schema requires a relative_time_range block, so a query that came without a range gets
    // one from a default-constructed RelativeTimeRange.
    const models::RelativeTimeRange range = q->RelativeTimeRange ? *q->RelativeTimeRange : models::RelativeTimeRange{};
    // The model gets the same normalization as in the schema's StateFunc, so the text from the
    // server can be compared with the text from the configuration.
    out.push_back(Value::Map{{"ref_id", q->RefID},
                             {"datasource_uid", q->DatasourceUID},
                             {"query_type", q->QueryType},
                             {"relative_time_range", Value::List{Value::Map{{"from", range.From}, {"to", range.To}}}},
                             {"model", normalizeModelJSON(*model)}});
  }
  return Value(std::move(out));
}

// Reverse of packRuleData, used for writing. The first query with a bad model ends the work, and
// no partial list is returned.
core::Result<std::vector<std::shared_ptr<models::AlertQuery>>> unpackRuleData(const Value& blocks) {
  std::vector<std::shared_ptr<models::AlertQuery>> out;
  for (const auto& b : blocks.AsList()) {
    auto q = std::make_shared<models::AlertQuery>();
    q->RefID = b["ref_id"].AsString();
    q->QueryType = b["query_type"].AsString();
    q->DatasourceUID = b["datasource_uid"].AsString();
    // The schema allows one block at most, hence the index 0. Without a block the query is left
    // with no range.
    if (const auto& range = b["relative_time_range"].AsList(); !range.empty()) {
      q->RelativeTimeRange = std::make_shared<models::RelativeTimeRange>();
      q->RelativeTimeRange->From = range[0]["from"].AsInt();
      q->RelativeTimeRange->To = range[0]["to"].AsInt();
    }
    const std::string& text = b["model"].AsString();
    // Has to come before the parse: the depth is judged on the text, so a model nested too deeply
    // is refused before a JSON tree is built from it.
    if (auto st = core::CheckJSONDepth(text, "model"); !st) return std::unexpected(st.error());
    // With exceptions turned off, bad JSON gives a discarded value instead of a throw, and the
    // check below turns that into an error naming the query.
    q->Model = nlohmann::json::parse(text, nullptr, false);
    if (q->Model.is_discarded()) return core::Failf("the model of query {:?} is not valid JSON", q->RefID);
    out.push_back(std::move(q));
  }
  return out;
}

// Null stands for no settings at all, and packAlertRule then leaves the key out. Empty optional
// values are left out as well, so they read as not configured rather than as empty text or lists.
Value packNotificationSettings(const std::shared_ptr<models::AlertRuleNotificationSettings>& s) {
  if (!s) return Value::Null();
  Value::Map b{{"contact_point", s->Receiver.value_or("")}};
  if (s->GroupBy && !s->GroupBy->empty()) b["group_by"] = TextList(*s->GroupBy);
  if (s->MuteTimeIntervals && !s->MuteTimeIntervals->empty()) b["mute_timings"] = TextList(*s->MuteTimeIntervals);
  if (!s->GroupWait.empty()) b["group_wait"] = s->GroupWait;
  if (!s->GroupInterval.empty()) b["group_interval"] = s->GroupInterval;
  if (!s->RepeatInterval.empty()) b["repeat_interval"] = s->RepeatInterval;
  return Value::List{Value(std::move(b))};
}

// Reverse of packNotificationSettings. No block gives a null pointer, so the rule carries no
// settings of its own. An empty group_by counts as not given, while mute_timings is passed on
// whenever it is not null, even as an empty list.
std::shared_ptr<models::AlertRuleNotificationSettings> unpackNotificationSettings(const Value& blocks) {
  if (blocks.AsList().empty()) return nullptr;
  const Value& b = blocks.AsList()[0];
  auto s = std::make_shared<models::AlertRuleNotificationSettings>();
  s->Receiver = b["contact_point"].AsString();
  if (!b["group_by"].AsList().empty()) s->GroupBy = Texts(b["group_by"]);
  if (!b["mute_timings"].IsNull()) s->MuteTimeIntervals = Texts(b["mute_timings"]);
  s->GroupWait = b["group_wait"].AsString();
  s->GroupInterval = b["group_interval"].AsString();
  s->RepeatInterval = b["repeat_interval"].AsString();
  return s;
}

Value StringMap(const std::map<std::string, std::string>& m) {
  Value::Map out;
  for (const auto& [k, v] : m) out[k] = v;
  return Value(std::move(out));
}

// Builds the state block of one rule. Optional fields the server left unset become empty text, so
// the one thing that can fail here is the conversion of the queries.
core::Result<Value> packAlertRule(const models::ProvisionedAlertRule& r) {
  auto data = packRuleData(r.Data.value_or(std::vector<std::shared_ptr<models::AlertQuery>>{}));
  if (!data) return data;
  Value::Map b{
      {"uid", r.UID},
      {"name", r.Title.value_or("")},
      {"for", r.For ? core::FormatDuration(*r.For) : std::string()},
      {"no_data_state", r.NoDataState.value_or("")},
      {"exec_err_state", r.ExecErrState.value_or("")},
      {"condition", r.Condition.value_or("")},
      {"data", std::move(*data)},
      {"labels", StringMap(r.Labels)},
      {"annotations", StringMap(r.Annotations)},
      {"is_paused", r.IsPaused},
  };
  if (auto ns = packNotificationSettings(r.NotificationSettings); !ns.IsNull()) b["notification_settings"] = ns;
  return Value(std::move(b));
}

// Group, folder and organization come from the caller, because the configuration gives them once
// for the group and not in the rule block. Duration and queries are converted first, so an error
// in either returns before a rule is created.
core::Result<std::shared_ptr<models::ProvisionedAlertRule>> unpackAlertRule(const Value& b, const std::string& group,
                                                                            const std::string& folder, int64_t orgID) {
  std::string forText = b["for"].AsString();
  // packAlertRule stores empty text for a rule without a duration, so empty text has to be
  // accepted here and is parsed as "0".
  auto forValue = core::ParseDurationWithDays(forText.empty() ? "0" : forText);
  if (!forValue) return std::unexpected(forValue.error());
  auto data = unpackRuleData(b["data"]);
  if (!data) return std::unexpected(data.error());
  auto r = std::make_shared<models::ProvisionedAlertRule>();
  r->UID = b["uid"].AsString();
  r->Title = b["name"].AsString();
  r->FolderUID = folder;
  r->RuleGroup = group;
  r->OrgID = orgID;
  r->For = *forValue;
  r->NoDataState = b["no_data_state"].AsString();
  r->ExecErrState = b["exec_err_state"].AsString();
  r->Condition = b["condition"].AsString();
  r->Data = std::move(*data);
  r->Labels = common::UnpackStringMap(b["labels"]);
  r->Annotations = common::UnpackStringMap(b["annotations"]);
  r->IsPaused = b["is_paused"].AsBool();
  r->NotificationSettings = unpackNotificationSettings(b["notification_settings"]);
  return r;
}

// Refreshes the state from the server and needs the ID in d to be set. The group's answer serves
// as the list of rules; each listed rule is then fetched by its UID, and its block, provenance and
// organization are taken from that second answer.
Diagnostics readAlertRuleGroup(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromExistingOrgResource(Meta(meta), d.Id());
  auto parts = splitGroup(oc.rest);
  if (!parts) return Diag(parts.error());
  const auto& [folder, title] = *parts;
  auto resp = oc.api->Provisioning->GetAlertRuleGroupWithParams(
      prov::NewGetAlertRuleGroupParams().WithGroup(title).WithFolderUID(folder).WithContext(ctx));
  // Has to come before the payload is used, since a failed response has none.
  if (auto [diags, stop] = common::CheckReadError("rule group", d, ErrOf(resp)); stop) return diags;
  const models::AlertRuleGroup g = (*resp)->Payload ? *(*resp)->Payload : models::AlertRuleGroup{};
  (void)d.Set("name", g.Title);
  (void)d.Set("folder_uid", g.FolderUID);
  (void)d.Set("interval_seconds", g.Interval);
  Value::List rules;
  bool provenance = false;
  for (const auto& listed : g.Rules.value_or(std::vector<std::shared_ptr<models::ProvisionedAlertRule>>{})) {
    if (!listed) continue;
    auto rule = oc.api->Provisioning->GetAlertRuleWithParams(
        prov::NewGetAlertRuleParams().WithUID(listed->UID).WithContext(ctx));
    // A rule that cannot be fetched fails the whole read. Skipping it would make the state show a
    // group with fewer rules than the server listed.
    if (!rule) return Diag(rule.error());
    const models::ProvisionedAlertRule r = (*rule)->Payload ? *(*rule)->Payload : models::ProvisionedAlertRule{};
    // The rules share this one attribute, so the last rule with an organization decides it. If
    // none has one, org_id is left as it was.
    if (r.OrgID) (void)d.Set("org_id", std::to_string(*r.OrgID));
    // One rule with a provenance is enough: for "", "api" and "" the flag becomes true and
    // disable_provenance false. If the values are all empty, or the group has no rules,
    // disable_provenance becomes true.
    provenance |= !r.Provenance.empty();
    auto packed = packAlertRule(r);
    if (!packed) return Diag(packed.error());
    rules.push_back(std::move(*packed));
  }
  (void)d.Set("disable_provenance", !provenance);
  (void)d.Set("rule", Value(std::move(rules)));
  // The organization part of an ID is optional, so an imported ID may lack it. Writing the ID
  // again puts it into its full form.
  auto id = ruleGroupFormat()->Make({oc.orgID, folder, title});
  if (id) d.SetId(*id);
  return {};
}

// One attempt of the group's write.
std::optional<schema::RetryError> putStep(const core::Context& ctx, ResourceData& d, client::OrvaneHTTPAPI& api,
                                          int64_t orgID) {
  // The flag says whether another attempt is worthwhile. Errors in the configuration and a failed
  // listing are final, while a title held by another group and a failed write may be tried again.
  auto fail = [](core::Error e, bool retry) { return schema::RetryError{std::move(e), retry}; };
  const std::string group = d.GetString("name");
  const std::string folder = d.GetString("folder_uid");
  // Fetched anew on each attempt, so a retry judges by the rules the server has now. The request
  // names no folder or group, because the title check below must also see rules of other groups.
  auto all = api.Provisioning->GetAlertRulesWithParams(prov::NewGetAlertRulesParams().WithContext(ctx));
  if (!all) return fail(all.error(), false);
  const auto& existing = (*all)->Payload;
  // Applies to creation alone, since an update is expected to find its own group on the server.
  // Without it, creating a group would write to one of the same name that already exists in the
  // folder.
  if (d.IsNewResource())
    for (const auto& r : existing)
      if (r && r->RuleGroup.value_or("") == group && r->FolderUID.value_or("") == folder)
        return fail(core::Error(fmt::format("rule group with name {:?} already exists", group)), false);
  std::vector<std::shared_ptr<models::ProvisionedAlertRule>> rules;
  std::set<std::string> titles;
  for (const auto& block : d.GetList("rule")) {
    auto rule = unpackAlertRule(block, group, folder, orgID);
    if (!rule) return fail(rule.error(), false);
    const std::string title = (*rule)->Title.value_or("");
    // insert reports false for a title it already holds, so two blocks both named "cpu" fail here
    // before anything is sent.
    if (!titles.insert(title).second)
      return fail(core::Error(fmt::format("rule with name {:?} is defined more than once", title)), false);
    for (const auto& r : existing) {
      // Looks for the title within the same folder. A match in this group is the rule being
      // updated, and the search ends there. A match in another group may be a rule that is moving
      // between groups, so that error is marked for retry: a later attempt passes once the other
      // group no longer has the title.
      if (!r || r->Title.value_or("") != title || r->FolderUID.value_or("") != folder) continue;
      if (r->RuleGroup.value_or("") != group)
        return fail(core::Error(fmt::format("rule with name {:?} already exists in the folder", title)), true);
      break;
    }
    rules.push_back(std::move(*rule));
  }
  // The body carries the group's complete list of rules in the order of the configuration, not
  // just the changed ones.
  auto body = std::make_shared<models::AlertRuleGroup>();
  body->FolderUID = folder;
  body->Interval = d.GetInt("interval_seconds");
  body->Rules = std::move(rules);
  body->Title = group;
  auto params = prov::NewPutAlertRuleGroupParams();
  params.SetContext(ctx);
  params.SetFolderUID(folder);
  params.SetGroup(group);
  params.SetBody(body);
  SetProvenance(params, d);
  auto resp = api.Provisioning->PutAlertRuleGroup(params);
  if (!resp) return fail(resp.error(), true);
  const models::AlertRuleGroup g = (*resp)->Payload ? *(*resp)->Payload : models::AlertRuleGroup{};
  // Must be set before returning, because putAlertRuleGroup goes straight on to
  // readAlertRuleGroup, which finds the group through d.Id().
  if (auto id = ruleGroupFormat()->Make({orgID, g.FolderUID, g.Title}); id) d.SetId(*id);
  return std::nullopt;
}

// Serves both create and update; IsNewResource in putStep is what tells them apart. The closing
// read picks up values that only the server knows, such as the UIDs of new rules.
Diagnostics putAlertRuleGroup(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromNewOrgResource(Meta(meta), d);
  auto st = AlertingRetry(ctx, [&] { return putStep(ctx, d, *oc.api, oc.orgID); });
  if (!st) return Diag(st.error());
  return readAlertRuleGroup(ctx, d, meta);
}

// Removes the group rule by rule: the group is fetched for its list, and one delete call is made
// for each UID. If the loop stops at an error, the rules deleted up to then stay deleted.
Diagnostics deleteAlertRuleGroup(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromExistingOrgResource(Meta(meta), d.Id());
  auto parts = splitGroup(oc.rest);
  if (!parts) return Diag(parts.error());
  auto resp = oc.api->Provisioning->GetAlertRuleGroupWithParams(
      prov::NewGetAlertRuleGroupParams().WithGroup(parts->second).WithFolderUID(parts->first).WithContext(ctx));
  if (!resp) return Diag(resp.error());
  const auto* group = (*resp)->Payload.get();
  // A null payload or an absent list counts as an empty group, which leaves nothing to delete.
  for (const auto& r : group && group->Rules ? *group->Rules : std::vector<std::shared_ptr<models::ProvisionedAlertRule>>{}) {
    if (!r) continue;
    auto params = prov::NewDeleteAlertRuleParams();
    params.SetContext(ctx);
    params.SetUID(r->UID);
    auto del = oc.api->Provisioning->DeleteAlertRule(params);
    if (auto [diags, stop] = common::CheckReadError("rule group", d, ErrOf(del)); stop) return diags;
  }
  return {};
}

// Builds the schema from the inside out, since an outer attribute takes the finished inner
// resource as its Elem: range goes into data, data and settings go into rule, and rule goes into
// the group. The keys must match those in the pack and unpack functions, which look them up as
// plain text.
std::shared_ptr<schema::Resource> ruleGroupSchema() {
  // One flag drives both Optional and Required, so the two cannot contradict each other.
  auto text = [](bool required, std::string description) {
    return Attr({.Type = schema::TypeString,
                 .Optional = !required,
                 .Required = required,
                 .Description = std::move(description)});
  };
  auto texts = [](std::string description) {
    return Attr({.Type = schema::TypeList,
                 .Optional = true,
                 .Description = std::move(description),
                 .Elem = Attr({.Type = schema::TypeString})});
  };
  // With an empty map as default, leaving the attribute out equals giving no entries. This agrees
  // with StringMap, which returns an empty map for a rule that has none.
  auto stringMap = [](std::string description) {
    return Attr({.Type = schema::TypeMap,
                 .Optional = true,
                 .Default = Value(Value::Map{}),
                 .Description = std::move(description),
                 .Elem = Attr({.Type = schema::TypeString})});
  };
  auto range = std::make_shared<schema::Resource>();
  range->Schema = {
      {"from", Attr({.Type = schema::TypeInt,
                     .Required = true,
                     .Description = "The number of seconds in the past, relative to when the rule is evaluated, at "
                                    "which the time range begins."})},
      {"to", Attr({.Type = schema::TypeInt,
                   .Required = true,
                   .Description = "The number of seconds in the past, relative to when the rule is evaluated, at "
                                  "which the time range ends."})},
  };
  auto data = std::make_shared<schema::Resource>();
  // StringIsJSON checks the model at validation, yet unpackRuleData parses it again, because it
  // needs the parsed tree and also limits the depth.
  data->Schema = {
      {"ref_id", text(true, "A unique string to identify this query stage within a rule.")},
      {"datasource_uid", text(true, "The UID of the datasource being queried, or \"-100\" if this stage is an "
                                    "expression stage.")},
      {"query_type", Attr({.Type = schema::TypeString,
                           .Optional = true,
                           .Default = Value(""),
                           .Description = "An optional identifier for the type of query being executed."})},
      {"model", Attr({.Type = schema::TypeString,
                      .Required = true,
                      .Description = "Custom JSON data to send to the specified datasource when querying.",
                      .ValidateFunc = schema::validation::StringIsJSON(),
                      .StateFunc = [](const Value& v, const std::any&) { return normalizeModelJSON(v.AsString()); }})},
      {"relative_time_range",
       Attr({.Type = schema::TypeList,
             .Required = true,
             .Description = "The time range, relative to when the query is executed, across which to query.",
             .Elem = range,
             .MaxItems = 1})},
  };
  auto settings = std::make_shared<schema::Resource>();
  settings->Schema = {
      {"contact_point", text(true, "The contact point to route notifications that match this rule to.")},
      {"group_by", texts("A list of alert labels to group alerts into notifications by. Use the special label `...` "
                         "to group alerts by all labels, effectively disabling grouping. If empty, no grouping is "
                         "used. If specified, requires labels 'alertname' and 'orvane_folder' to be included.")},
      {"mute_timings", texts("A list of mute timing names to apply to alerts that match this policy.")},
      {"group_wait", text(false, "Time to wait to buffer alerts of the same group before sending a notification. "
                                 "Default is 30 seconds.")},
      {"group_interval",
       text(false, "Minimum time interval between two notifications for the same group. Default is 5 minutes.")},
      {"repeat_interval", text(false, "Minimum time interval for re-sending a notification if an alert is still "
                                      "firing. Default is 4 hours.")},
  };
  // uid is computed and cannot be set in a configuration; its value comes from packAlertRule when
  // the group is read.
  auto rule = std::make_shared<schema::Resource>();
  rule->Schema = {
      {"uid", Attr({.Type = schema::TypeString, .Computed = true, .Description = "The unique identifier of the alert rule."})},
      {"name", text(true, "The name of the alert rule.")},
      {"for", Attr({.Type = schema::TypeString,
                    .Optional = true,
                    .Default = Value("0"),
                    .Description = "The amount of time for which the rule must be breached for the rule to be "
                                   "considered to be Firing. Before this time has elapsed, the rule is only "
                                   "considered to be Pending.",
                    .ValidateDiagFunc = common::ValidateDurationWithDays,
                    .DiffSuppressFunc = [](const std::string&, const std::string& oldValue,
                                           const std::string& newValue, const ResourceData&) {
                      // Compares lengths of time instead of text, because the state holds what
                      // FormatDuration writes, which need not be the spelling used in the
                      // configuration. Text that does not parse counts as zero and so equals the
                      // default "0".
                      auto a = core::ParseDurationWithDays(oldValue);
                      auto b = core::ParseDurationWithDays(newValue);
                      return (a ? *a : std::chrono::nanoseconds(0)) == (b ? *b : std::chrono::nanoseconds(0));
                    }})},
      {"no_data_state", Attr({.Type = schema::TypeString,
                              .Optional = true,
                              .Default = Value("NoData"),
                              .Description = "Describes what state to enter when the rule's query returns No Data. "
                                             "Options are OK, NoData, KeepLast, and Alerting."})},
      {"exec_err_state", Attr({.Type = schema::TypeString,
                               .Optional = true,
                               .Default = Value("Alerting"),
                               .Description = "Describes what state to enter when the rule's query is invalid and the "
                                              "rule cannot be executed. Options are OK, Error, KeepLast, and "
                                              "Alerting."})},
      {"condition", text(true, "The `ref_id` of the query node in the `data` field to use as the alert condition.")},
      {"data", Attr({.Type = schema::TypeList,
                     .Required = true,
                     .Description = "A sequence of stages that describe the contents of the rule.",
                     .Elem = data,
                     .MinItems = 1,
                     .DiffSuppressFunc = diffSuppressJSON})},
      {"labels", stringMap("Key-value pairs to attach to the alert rule that can be used in matching, grouping, and "
                           "routing.")},
      {"annotations", stringMap("Key-value pairs of metadata to attach to the alert rule that may add user-defined "
                                "context, but cannot be used for matching, grouping, or routing.")},
      {"is_paused", Attr({.Type = schema::TypeBool,
                          .Optional = true,
                          .Default = Value(false),
                          .Description = "Sets whether the alert should be paused or not."})},
      {"notification_settings",
       Attr({.Type = schema::TypeList,
             .Optional = true,
             .Description = "Notification settings for the rule. If specified, it overrides the notification "
                            "policies. Available since Orvane 10.4, requires feature flag "
                            "'alertingSimplifiedRouting' enabled.",
             .Elem = settings,
             .MaxItems = 1})},
  };
  auto r = std::make_shared<schema::Resource>();
  r->Description = AlertingDescription("Manages Orvane Alerting rule groups.", "alert-rules");
  // A changed folder_uid forces a new resource. The folder is part of the ID, and an update in
  // place would write the group to the new folder and leave the old one behind.
  r->Schema = {
      {"org_id", orgIDAttribute()},
      {"name", NameAttribute("rule group")},
      {"folder_uid", Attr({.Type = schema::TypeString,
                           .Required = true,
                           .ForceNew = true,
                           .Description = "The UID of the folder that the group belongs to.",
                           .ValidateFunc = folderUIDValidation()})},
      {"interval_seconds", Attr({.Type = schema::TypeInt,
                                 .Required = true,
                                 .Description = "The interval, in seconds, at which all rules in the group are "
                                                "evaluated. If a group contains many rules, the rules are evaluated "
                                                "sequentially."})},
      {"disable_provenance", DisableProvenanceAttribute("rule group", false)},
      {"rule", Attr({.Type = schema::TypeList,
                     .Required = true,
                     .Description = "The rules within the group.",
                     .Elem = rule,
                     .MinItems = 1})},
  };
  // The importer just carries the given ID over, and the read then fills in the attributes from
  // it.
  r->CreateContext = putAlertRuleGroup;
  r->UpdateContext = putAlertRuleGroup;
  r->ReadContext = readAlertRuleGroup;
  r->DeleteContext = deleteAlertRuleGroup;
  r->Importer = schema::ImportStatePassthroughContext();
  return r;
}

}  // namespace

// Drops two settings when they equal their defaults and writes the rest in normal form. For
// {"refId":"A","intervalMs":1000,"maxDataPoints":500}, intervalMs goes and maxDataPoints stays.
// Text that is not a JSON object, or cannot be written out again, is returned unchanged, so
// callers have no error to handle.
std::string normalizeModelJSON(const std::string& model) {
  auto object = UnmarshalJSONObject(model);
  if (!object) {
    Log(fmt::format("[ERROR] Unexpected unmarshal failure for model: {}", object.error().message()));
    return model;
  }
  nlohmann::json& parsed = *object;
  // The value must be a number: for intervalMs both 1000 and 1000.0 match, while the text "1000"
  // is kept. Keys are looked up at the top level of the model, not in nested objects.
  auto strip = [&](const char* key, double defaultValue) {
    auto it = parsed.find(key);
    if (it != parsed.end() && it->is_number() && it->get<double>() == defaultValue) {
      Log(fmt::format("[DEBUG] Removing {} from state due to being set to default value ({:f})", key, defaultValue));
      parsed.erase(it);
    }
  };
  strip("maxDataPoints", 43200);
  strip("intervalMs", 1000);
  auto text = NormalJSON(parsed);
  return text ? *text : model;
}

// Returning true hides the difference. Parsed values are compared, so spacing and the order of
// object keys do not count: {"a":1,"b":2} equals {"b":2, "a":1}. The order of array elements does
// count.
bool diffSuppressJSON(const std::string&, const std::string& oldValue, const std::string& newValue,
                      const ResourceData&) {
  // The stream operator throws on bad JSON. Turning that into a discarded value lets both sides be
  // parsed first and judged together below.
  auto first = [](const std::string& s) {
    nlohmann::json j;
    try {
      std::istringstream in(s);
      in >> j;
    } catch (const nlohmann::json::exception&) {
      return nlohmann::json(nlohmann::json::value_t::discarded);
    }
    return j;
  };
  auto a = first(oldValue), b = first(newValue);
  // Text that is not JSON, such as a ref_id of A, is not judged equal here, so its difference
  // stays visible.
  if (a.is_discarded() || b.is_discarded()) return false;
  return a == b;
}

// Besides format and schema, the registration gets a function that lists the IDs of the groups
// existing in an organization.
std::shared_ptr<common::Resource> resourceRuleGroup() {
  return AlertingResource(
      "orvane_rule_group", ruleGroupFormat(), ruleGroupSchema(),
      [](const core::Context& ctx, client::OrvaneHTTPAPI& api, int64_t org) -> core::Result<std::vector<std::string>> {
        auto resp = api.Provisioning->GetAlertRulesWithParams(prov::NewGetAlertRulesParams().WithContext(ctx));
        if (!resp) return std::unexpected(resp.error());
        // The server lists rules and not groups, so a group turns up once for each of its rules
        // and the set keeps a single ID. Two rules in group a and one in group b yield two IDs,
        // which come out sorted.
        std::set<std::string> ids;
        for (const auto& r : (*resp)->Payload) {
          // Folder and group are required of a listed rule; one without them names no group.
          if (!r || r->FolderUID.value_or("").empty() || r->RuleGroup.value_or("").empty()) continue;
          if (auto id = ruleGroupFormat()->Make({org, *r->FolderUID, *r->RuleGroup}); id) ids.insert(*id);
        }
        return std::vector<std::string>(ids.begin(), ids.end());
      });
}

}  // namespace orvane
