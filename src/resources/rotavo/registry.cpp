/*
 * Holds what the Rotavo resource types share: the permitted values for their schemas, the adapters
 * between the resource framework and the API client, and small converters for values and errors.
 * An operation enters through withClient, which finds the client and passes it to a resource's own
 * function, and a listing enters through rotavoListerFunction, which calls a resource's page
 * function until the pages run out. The catalogue functions near the end gather the resource types
 * and data sources into lists that are built on first use and kept for the life of the program.
 */
#include <set>

#include <fmt/format.h>

#include "common/helpers.h"
#include "internal.h"
#include "rotavo.h"

namespace rotavo {

const std::vector<std::string> escalationStepTypes = {
    "wait",          "notify_persons",        "notify_person_next_each_time", "notify_on_call_from_schedule",
    "trigger_webhook", "notify_user_group",   "resolve",                      "notify_whole_channel",
    "notify_if_time_from_to", "repeat_escalation", "notify_team_members"};
const std::vector<std::string> integrationTypes = {
    "orvane",    "orvane_alerting", "webhook",     "alertmanager",      "kapacitor", "fabric",     "newrelic",
    "datadog",   "pagerduty",       "pingdom",     "elastalert",        "amazon_sns", "curler",    "sentry",
    "formatted_webhook", "heartbeat", "demo",      "manual",            "stackdriver", "uptimerobot",
    "sentry_platform", "zabbix",    "prtg",        "slack_channel",     "inbound_email", "direct_paging", "jira"};
const std::vector<std::string> routeTypes = {"jinja2", "regex"};
// fillShift compares against these names as string literals, so a type renamed or added here needs
// a matching change there.
const std::vector<std::string> shiftTypes = {"rolling_users", "recurrent_event", "single_event"};
const std::vector<std::string> shiftFrequencies = {"hourly", "daily", "weekly", "monthly"};
// Serves both week_start and the elements of by_day in the shift schema.
const std::vector<std::string> weekDays = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
const std::vector<std::string> notificationRuleTypes = {
    "wait",           "notify_by_slack",      "notify_by_msteams",    "notify_by_sms",
    "notify_by_phone_call", "notify_by_telegram", "notify_by_email", "notify_by_mobile_app",
    "notify_by_mobile_app_critical"};
const std::vector<std::int64_t> notificationRuleWaits = {60, 300, 900, 1800, 3600};

// Turns a value list into text for descriptions, in list order: routeTypes gives "jinja2, regex".
// An empty list gives an empty string.
std::string joined(const std::vector<std::string>& values) { return fmt::format("{}", fmt::join(values, ", ")); }
std::string joined(const std::vector<std::int64_t>& values) { return fmt::format("{}", fmt::join(values, ", ")); }

// One shared object describes the id of all resources that ask for it. The function-local static
// is created on the first call, and C++ makes that initialisation happen once even with several
// threads.
const std::shared_ptr<const common::ResourceID>& rotavoID() {
  static const std::shared_ptr<const common::ResourceID> id = common::NewResourceID({common::StringIDField("id")});
  return id;
}

// Turns a function that fetches one page into one that returns all ids. The returned closure owns
// the lister, so it can outlive this call.
common::ResourceListIDsFunc rotavoListerFunction(listerFunc lister) {
  return [lister = std::move(lister)](const core::Context& ctx, const std::shared_ptr<common::Client>& client,
                                      const std::any&) -> core::Result<std::vector<std::string>> {
    if (!client || !client->RotavoClient) return core::Failf("client not configured for Orvane Rotavo API");
    std::vector<std::string> ids;
    // Used only to notice progress, not to filter: an id that turns up on two pages is still
    // returned twice.
    std::set<std::string> seen;
    for (std::int64_t page = 1;; ++page) {
      tolvapi::ListOptions options;
      options.Page = page;
      auto p = lister(ctx, *client->RotavoClient, options);
      // A failure on a later page discards the ids gathered so far, so a caller never takes a
      // partial list for a complete one.
      if (!p) return core::Fail(p.error());
      // Becomes true if the page brings at least one unseen id. With pages [a, b], [b, c] and [c],
      // the third brings nothing new and ends the loop even if it announces a next page; an empty
      // page does the same.
      bool fresh = false;
      for (auto& id : p->ids) {
        // The insert copies the id and has to run before the move on the next line empties it.
        fresh |= seen.insert(id).second;
        ids.push_back(std::move(id));
      }
      // A server that ignores the page number would repeat itself forever.
      if (!p->next || !fresh) return ids;
    }
  };
}

// Adapts a function that wants a client to the framework's signature. The client is looked up on
// each call and not when the resource is built, because the catalogue can exist before the
// provider is configured.
schema::OperationFunc withClient(crudWithClientFunc op) {
  return [op = std::move(op)](const core::Context& ctx, schema::ResourceData& d, const std::any& meta) {
    auto client = common::ClientFromProviderData(meta);
    if (!client || !client->RotavoClient)
      return errorDiag("the Rotavo client is required for this resource. Set the rotavo_access_token provider attribute");
    return op(ctx, d, *client->RotavoClient);
  };
}

schema::Diagnostics errorDiag(const std::string& text) {
  schema::Diagnostics diags;
  diags.AddError(text);
  return diags;
}

// Separates "gone" from "could not be read". Only a 404 goes to WarnMissing; any other status must
// stay an error, or a passing fault would look like a deleted object.
schema::Diagnostics readFailure(const core::Error& err, std::string_view label, schema::ResourceData& d) {
  if (err.status() == 404) return common::WarnMissing(label, d);
  return errorDiag(err.message());
}

// The overloads map nullopt to null and keep real values as they are, so 0 and false stay distinct
// from absent.
schema::Value opt(const std::optional<std::string>& v) { return v ? schema::Value(*v) : schema::Value(); }
schema::Value opt(const std::optional<std::int64_t>& v) { return v ? schema::Value(*v) : schema::Value(); }
schema::Value opt(const std::optional<bool>& v) { return v ? schema::Value(*v) : schema::Value(); }
schema::Value strings(const std::optional<std::vector<std::string>>& v) {
  return v ? schema::Value(common::StringSliceToList(*v)) : schema::Value();
}

// The result points into holder, so the caller must keep holder alive and unchanged while using
// it. Null comes back for a non-list, an empty list or a null first element.
const schema::Value* firstBlock(const schema::ResourceData& d, std::string_view key, schema::Value& holder) {
  holder = d.Get(key);
  if (!holder.IsList() || holder.AsList().empty() || holder.AsList()[0].IsNull()) return nullptr;
  return &holder.AsList()[0];
}

// Models a single nested block as a list of at most one element, which is why code reading such a
// block loops over a list or takes its first entry. Exactly one of Optional and Required is true.
std::shared_ptr<schema::Schema> singleBlock(schema::SchemaMap inner, bool required, std::string description) {
  auto block = std::make_shared<schema::Resource>();
  block->Schema = std::move(inner);
  return schema::Attr({.Type = schema::TypeList,
                       .Optional = !required,
                       .Required = required,
                       .Description = std::move(description),
                       .Elem = block,
                       .MaxItems = 1});
}

// The order written here is the catalogue order. Because the schemas read namespace-scope lists
// from several files, a first call from another file's static initialiser could come before those
// lists are built.
const std::vector<std::shared_ptr<common::Resource>>& RotavoResources() {
  static const std::vector<std::shared_ptr<common::Resource>> list = {
      resourceIntegration(), resourceRoute(),    resourceEscalationChain(), resourceEscalation(),
      resourceOnCallShift(), resourceSchedule(), resourceOutgoingWebhook(), resourceUserNotificationRule()};
  return list;
}

const std::vector<std::shared_ptr<common::DataSource>>& RotavoDataSources() {
  static const std::vector<std::shared_ptr<common::DataSource>> list = dataSources();
  return list;
}

// Scans the catalogue in order and builds it if this is the first use. Callers must test the
// result, as an unknown name gives null.
std::shared_ptr<common::Resource> FindResource(std::string_view type) {
  for (const auto& r : RotavoResources())
    if (r->Name == type) return r;
  return nullptr;
}

}  // namespace rotavo
