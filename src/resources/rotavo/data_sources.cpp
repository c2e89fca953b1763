// Data sources that look rotavo objects up by name, handle or ID.
#include <chrono>

#include <fmt/format.h>

#include "core/text.h"
#include "internal.h"
#include "schema/retry.h"

namespace rotavo {
namespace {

using schema::Attr;
using schema::Value;

// Both helpers build string attributes only. This one marks an input the configuration must
// supply, here the lookup key.
std::shared_ptr<schema::Schema> required(std::string description = {}) {
  return Attr({.Type = schema::TypeString, .Required = true, .Description = std::move(description)});
}
// Marks an output that the read function fills in.
std::shared_ptr<schema::Schema> computed(std::string description = {}) {
  return Attr({.Type = schema::TypeString, .Computed = true, .Description = std::move(description)});
}

// The one entry of a first page, or the message for none or several.
template <typename P>
core::Result<const typename decltype(P::Results)::value_type::value_type*> single(const P& page, const std::string& none,
                                                                                  const std::string& several) {
  // Collects pointers into the page rather than copies, so the page must outlive the result. Empty
  // entries are skipped first: a page of {empty, A} yields A, while {A, B} gives the "several"
  // error.
  std::vector<const typename decltype(P::Results)::value_type::value_type*> found;
  for (const auto& e : page.Results)
    if (e) found.push_back(&*e);
  if (found.empty()) return core::Fail(core::Error(none));
  if (found.size() > 1) return core::Fail(core::Error(several));
  return found[0];
}

// Sets the pattern most lookups here follow: filter the list by the configured key, insist on
// exactly one match through single(), then store its ID. The name or handle must therefore be
// unique among the results.
schema::Diagnostics escalationChainRead(const core::Context& ctx, schema::ResourceData& d, const tolvapi::Client& c) {
  const std::string name = d.GetString("name");
  tolvapi::ListEscalationChainOptions o;
  o.Name = name;
  auto page = c.EscalationChains.ListEscalationChains(ctx, o);
  if (!page) return errorDiag(page.error().message());
  auto one = single(*page, fmt::format("couldn't find an escalation chain matching: {}", name),
                    fmt::format("more than one escalation chain found matching: {}", name));
  if (!one) return errorDiag(one.error().message());
  (void)d.Set("name", Value((*one)->Name));
  // The ID is set only after every check has passed, so a failed lookup does not set one.
  d.SetId((*one)->ID);
  return {};
}

schema::Diagnostics scheduleRead(const core::Context& ctx, schema::ResourceData& d, const tolvapi::Client& c) {
  const std::string name = d.GetString("name");
  tolvapi::ListScheduleOptions o;
  o.Name = name;
  auto page = c.Schedules.ListSchedules(ctx, o);
  if (!page) return errorDiag(page.error().message());
  auto one = single(*page, fmt::format("couldn't find a schedule matching: {}", name),
                    fmt::format("more than one schedule found matching: {}", name));
  if (!one) return errorDiag(one.error().message());
  // Only the type is written back; the name stays as configured.
  d.SetId((*one)->ID);
  (void)d.Set("type", Value((*one)->Type));
  return {};
}

// Unlike the other lookups, this uses the channel's Slack ID as the data source ID, and exposes
// the same value as slack_id.
schema::Diagnostics slackChannelRead(const core::Context& ctx, schema::ResourceData& d, const tolvapi::Client& c) {
  const std::string name = d.GetString("name");
  tolvapi::ListSlackChannelOptions o;
  o.ChannelName = name;
  auto page = c.SlackChannels.ListSlackChannels(ctx, o);
  if (!page) return errorDiag(page.error().message());
  auto one = single(*page, fmt::format("couldn't find a slack_channel matching: {}", name),
                    fmt::format("more than one slack_channel found matching: {}", name));
  if (!one) return errorDiag(one.error().message());
  d.SetId((*one)->SlackId);
  (void)d.Set("name", Value((*one)->Name));
  (void)d.Set("slack_id", Value((*one)->SlackId));
  return {};
}

schema::Diagnostics outgoingWebhookRead(const core::Context& ctx, schema::ResourceData& d, const tolvapi::Client& c) {
  const std::string name = d.GetString("name");
  tolvapi::ListWebhookOptions o;
  o.Name = name;
  auto page = c.Webhooks.ListWebhooks(ctx, o);
  if (!page) return errorDiag(page.error().message());
  auto one = single(*page, fmt::format("couldn't find an outgoing webhook matching: {}", name),
                    fmt::format("more than one outgoing webhook found matching: {}", name));
  if (!one) return errorDiag(one.error().message());
  // The ID comes from the matched webhook, and the name is then replaced by the server's own
  // spelling.
  d.SetId((*one)->ID);
  (void)d.Set("name", Value((*one)->Name));
  return {};
}

// Searches by Slack handle instead of name. The ID is the user group's own, while slack_id comes
// from the nested Slack record and is an empty string when that record is absent.
schema::Diagnostics userGroupRead(const core::Context& ctx, schema::ResourceData& d, const tolvapi::Client& c) {
  const std::string handle = d.GetString("slack_handle");
  tolvapi::ListUserGroupOptions o;
  o.SlackHandle = handle;
  auto page = c.UserGroups.ListUserGroups(ctx, o);
  if (!page) return errorDiag(page.error().message());
  auto one = single(*page, fmt::format("couldn't find a user group matching: {}", handle),
                    fmt::format("more than one user group found matching: {}", handle));
  if (!one) return errorDiag(one.error().message());
  d.SetId((*one)->ID);
  (void)d.Set("slack_id", Value((*one)->SlackUserGroup ? (*one)->SlackUserGroup->ID : std::string()));
  return {};
}

// Retries for up to 60 seconds while no team matches, so a team that appears a little late is
// still found. A failed request or several matches end the attempt at once, as waiting would not
// settle them.
schema::Diagnostics teamRead(const core::Context& ctx, schema::ResourceData& d, const tolvapi::Client& c) {
  const std::string name = d.GetString("name");
  // Declared outside the lambda because each attempt's page dies with that attempt; the match is
  // copied here before the pointer into the page becomes invalid.
  tolvapi::Team team;
  auto st = schema::RetryContext(ctx, std::chrono::seconds(60), [&]() -> std::optional<schema::RetryError> {
    tolvapi::ListTeamOptions o;
    o.Name = name;
    auto page = c.Teams.ListTeams(ctx, o);
    if (!page) return schema::NonRetryableError(page.error());
    auto one = single(*page, fmt::format("couldn't find a team matching: {}", name),
                      fmt::format("more than one team found matching: {}", name));
    if (!one) {
      // single() reports none and several through the same error type, so the page is checked
      // again to tell them apart. An empty page, or one with only empty entries, gives true and is
      // retried; two teams give false and stop.
      const bool none = std::none_of(page->Results.begin(), page->Results.end(), [](const auto& e) { return e.has_value(); });
      return none ? schema::RetryableError(one.error()) : schema::NonRetryableError(one.error());
    }
    team = **one;
    // An empty optional means success and ends the retry loop.
    return std::nullopt;
  });
  if (!st) return errorDiag(st.error().message());
  (void)d.Set("name", Value(team.Name));
  (void)d.Set("email", Value(team.Email));
  (void)d.Set("avatar_url", Value(team.AvatarUrl));
  // Uses the copied team, which is filled only when the retry succeeded; the error return above
  // covers the other outcomes.
  d.SetId(team.ID);
  return {};
}

// Fetches directly by ID, so single() is not needed.
schema::Diagnostics integrationRead(const core::Context& ctx, schema::ResourceData& d, const tolvapi::Client& c) {
  const std::string id = d.GetString("id");
  auto i = c.Integrations.GetIntegration(ctx, id);
  if (!i) {
    // A 404 gets a message naming the requested ID; other failures pass on the client's own text.
    if (i.error().status() == 404) return errorDiag(fmt::format("no integration exists with ID {}", core::Quote(id)));
    return errorDiag(i.error().message());
  }
  d.SetId(i->ID);
  (void)d.Set("id", Value(i->ID));
  (void)d.Set("name", Value(i->Name));
  return {};
}

// Wraps a read function and its attributes into a data source. withClient adapts the
// three-argument read, which takes a ready client, to the ReadContext signature.
std::shared_ptr<common::DataSource> dataSource(std::string name, schema::SchemaMap attrs, crudWithClientFunc read,
                                               std::string description = "Looks a rotavo object up.") {
  auto r = std::make_shared<schema::Resource>();
  r->Schema = std::move(attrs);
  r->ReadContext = withClient(std::move(read));
  r->Description = std::move(description);
  return common::NewLegacySDKDataSource(common::CategoryRotavo, std::move(name), r);
}

}  // namespace

// Each entry pairs a schema with its read function. The attribute keys must match the names that
// function passes to GetString and Set, so rename them in both places. The team entry passes an
// empty description to override the default one.
std::vector<std::shared_ptr<common::DataSource>> dataSources() {
  return {
      dataSource("orvane_rotavo_escalation_chain", {{"name", required("The escalation chain name.")}},
                 escalationChainRead),
      dataSource("orvane_rotavo_schedule",
                 {{"name", required("The schedule name.")}, {"type", computed("The schedule type.")}}, scheduleRead),
      dataSource("orvane_rotavo_slack_channel",
                 {{"name", required("The Slack channel name.")}, {"slack_id", computed("The Slack ID of the channel.")}},
                 slackChannelRead),
      dataSource("orvane_rotavo_outgoing_webhook", {{"name", required("The outgoing webhook name.")}},
                 outgoingWebhookRead),
      dataSource("orvane_rotavo_user_group", {{"slack_handle", required()}, {"slack_id", computed()}}, userGroupRead),
      dataSource("orvane_rotavo_team",
                 {{"name", required("The team name.")}, {"email", computed()}, {"avatar_url", computed()}}, teamRead,
                 ""),
      dataSource("orvane_rotavo_integration",
                 {{"id", required("The integration ID.")}, {"name", computed("The integration name.")}},
                 integrationRead),
  };
}

}  // namespace rotavo
