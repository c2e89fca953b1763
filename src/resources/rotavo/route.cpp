// Routes of integrations.
#include <fmt/format.h>

#include "internal.h"
#include "schema/validation.h"

namespace rotavo {
namespace {

using schema::Attr;
using schema::Value;

// The three messenger records, made whether or not their block is written.
template <typename O>
void fillMessengers(const schema::ResourceData& d, O& o) {
  // Copies one messenger block into its record. Null entries, empty channels and values of another
  // type are skipped, leaving the record's own defaults. The setter is passed in because the Slack
  // record calls its field ChannelId while the other two use Id.
  auto fill = [&](const char* key, const char* channelKey, auto& record, auto setChannel) {
    for (const Value& e : d.GetList(key)) {
      if (e.IsNull()) continue;
      if (e[channelKey].IsString() && !e[channelKey].AsString().empty()) setChannel(record, e[channelKey].AsString());
      if (e["enabled"].IsBool()) record.Enabled = e["enabled"].AsBool();
    }
  };
  tolvapi::SlackRoute slack;
  tolvapi::TelegramRoute telegram;
  tolvapi::MSTeamsRoute msteams;
  fill("slack", "channel_id", slack, [](auto& r, const std::string& v) { r.ChannelId = v; });
  fill("telegram", "id", telegram, [](auto& r, const std::string& v) { r.Id = v; });
  fill("msteams", "id", msteams, [](auto& r, const std::string& v) { r.Id = v; });
  // Assigned without a condition, so the request carries all three records even when no block is
  // written; such a record has just its default contents.
  o.Slack = slack;
  o.Telegram = telegram;
  o.MSTeams = msteams;
}

// Writes one messenger record back as a block of a single element, the reverse of fillMessengers.
template <typename R>
void storeMessenger(schema::ResourceData& d, const char* key, const char* channelKey, const std::optional<R>& r) {
  // A block that d does not hold is left alone. Since fillMessengers sends a record for each
  // messenger, the service may return settings nobody wrote, and storing them would show up as a
  // difference from the configuration.
  Value held = d.Get(key);
  if (!held.IsList() || held.AsList().empty()) return;
  // The block was held but the service has no record, so it is emptied to make the loss visible.
  if (!r) {
    (void)d.Set(key, Value(Value::List{}));
    return;
  }
  Value::Map m;
  // Chosen at compile time by whether the record has a ChannelId. The branch not taken is not
  // instantiated, so a record needs only one of the two fields.
  if constexpr (requires { r->ChannelId; }) m[channelKey] = opt(r->ChannelId);
  else m[channelKey] = opt(r->Id);
  m["enabled"] = Value(r->Enabled);
  (void)d.Set(key, Value(Value::List{Value(std::move(m))}));
}

// Refreshes d by its stored id. The order matters in one respect: storeMessenger looks at what d
// held before, so nothing may clear the messenger blocks ahead of it.
schema::Diagnostics routeRead(const core::Context& ctx, schema::ResourceData& d, const tolvapi::Client& c) {
  auto r = c.Routes.GetRoute(ctx, d.Id());
  if (!r) return readFailure(r.error(), "route", d);
  (void)d.Set("integration_id", Value(r->IntegrationId));
  (void)d.Set("escalation_chain_id", Value(r->EscalationChainId));
  (void)d.Set("routing_type", Value(r->RoutingType));
  (void)d.Set("routing_regex", Value(r->RoutingRegex));
  (void)d.Set("position", Value(r->Position));
  storeMessenger(d, "slack", "channel_id", r->SlackRoute);
  storeMessenger(d, "telegram", "id", r->TelegramRoute);
  storeMessenger(d, "msteams", "id", r->MSTeamsRoute);
  return {};
}

// Covers the fields that create and update have in common. The integration is missing on purpose
// of the schema: it is fixed at creation, so routeCreate sets it itself.
template <typename O>
void fillRoute(const schema::ResourceData& d, O& o) {
  o.EscalationChainId = d.GetString("escalation_chain_id");
  o.RoutingType = d.GetString("routing_type");
  o.RoutingRegex = d.GetString("routing_regex");
  o.Position = d.GetInt("position");
  // Set on each request together with the explicit Position, and not exposed as an attribute.
  o.ManualOrder = true;
  fillMessengers(d, o);
}

// Creates the route, stores its id and reads it back; the id has to be in d before routeRead can
// find the route.
schema::Diagnostics routeCreate(const core::Context& ctx, schema::ResourceData& d, const tolvapi::Client& c) {
  tolvapi::CreateRouteOptions o;
  o.IntegrationId = d.GetString("integration_id");
  fillRoute(d, o);
  auto r = c.Routes.CreateRoute(ctx, o);
  if (!r) return errorDiag(r.error().message());
  d.SetId(r->ID);
  return routeRead(ctx, d, c);
}

// Does not send integration_id, because ForceNew on that attribute replaces the route when it
// changes and no update takes place.
schema::Diagnostics routeUpdate(const core::Context& ctx, schema::ResourceData& d, const tolvapi::Client& c) {
  tolvapi::UpdateRouteOptions o;
  fillRoute(d, o);
  auto r = c.Routes.UpdateRoute(ctx, d.Id(), o);
  if (!r) return errorDiag(r.error().message());
  d.SetId(r->ID);
  return routeRead(ctx, d, c);
}

// Each failure is returned as an error, a 404 too; success gives empty diagnostics.
schema::Diagnostics routeDelete(const core::Context& ctx, schema::ResourceData& d, const tolvapi::Client& c) {
  if (auto st = c.Routes.DeleteRoute(ctx, d.Id()); !st) return errorDiag(st.error().message());
  return {};
}

// Fetches the one page asked for. No integration is passed as a filter, so the request is not
// narrowed to the routes of one integration.
core::Result<Page> listRoutes(const core::Context& ctx, const tolvapi::Client& c, const tolvapi::ListOptions& o) {
  tolvapi::ListRouteOptions opts;
  opts.Page = o.Page;
  auto page = c.Routes.ListRoutes(ctx, opts);
  if (!page) return core::Fail(page.error());
  return PageOf(*page);
}

// Builds the optional block for one messenger. The channel key is a parameter and must equal the
// one given to fillMessengers and storeMessenger: channel_id for Slack, id for the others. A block
// written without enabled counts as enabled through the default.
std::shared_ptr<schema::Schema> messenger(const char* channelKey, std::string description) {
  return singleBlock({{channelKey, Attr({.Type = schema::TypeString, .Optional = true})},
                      {"enabled", Attr({.Type = schema::TypeBool, .Optional = true, .Default = Value(true)})}},
                     false, std::move(description));
}

}  // namespace

// Assembles the schema, the operations and the lister of the route type. routeTypes feeds both the
// description and the validator of routing_type, so the two cannot drift apart.
std::shared_ptr<common::Resource> resourceRoute() {
  auto r = std::make_shared<schema::Resource>();
  r->Schema = {
      {"integration_id", Attr({.Type = schema::TypeString, .Required = true, .ForceNew = true,
                               .Description = "The ID of the integration."})},
      {"escalation_chain_id", Attr({.Type = schema::TypeString, .Required = true,
                                    .Description = "The ID of the escalation chain."})},
      {"position", Attr({.Type = schema::TypeInt, .Required = true,
                         .Description = "The position of the route (starts from 0)."})},
      {"routing_type", Attr({.Type = schema::TypeString, .Optional = true, .Default = Value("regex"),
                             .Description = fmt::format("The type of route. Can be {}", joined(routeTypes)),
                             .ValidateFunc = schema::validation::StringInSlice(routeTypes)})},
      {"routing_regex", Attr({.Type = schema::TypeString, .Required = true,
                              .Description = "Python Regex query. Route is chosen for an alert if there is a match "
                                             "inside the alert payload."})},
      {"slack", messenger("channel_id", "Slack-specific settings for a route.")},
      {"telegram", messenger("id", "Telegram-specific settings for a route.")},
      {"msteams", messenger("id", "MS teams-specific settings for a route.")},
  };
  r->CreateContext = withClient(routeCreate);
  r->ReadContext = withClient(routeRead);
  r->UpdateContext = withClient(routeUpdate);
  r->DeleteContext = withClient(routeDelete);
  // With an import only the id is known, and since d then holds no messenger blocks,
  // storeMessenger leaves them out.
  r->Importer = schema::ImportStatePassthroughContext();
  r->Description = "Routes of rotavo integrations.";
  return common::NewLegacySDKResource(common::CategoryRotavo, "orvane_rotavo_route", rotavoID(), r)
      ->WithLister(rotavoListerFunction(listRoutes));
}

}  // namespace rotavo
