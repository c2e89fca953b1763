// Integrations with their default route and templates.
#include <fmt/format.h>

#include "common/helpers.h"
#include "internal.h"
#include "schema/validation.h"

namespace rotavo {
namespace {

using schema::Attr;
using schema::Value;

// Treats an empty string like a missing one, so a text attribute set to "" becomes an absent
// option. Values that are not strings, null included, also give nullopt.
std::optional<std::string> nonEmpty(const Value& v) {
  if (v.IsString() && !v.AsString().empty()) return v.AsString();
  return std::nullopt;
}

// A messenger template from its block list: present whenever the key is.
template <typename T>
std::optional<T> expandMessenger(const Value& block, const char* key) {
  const Value& list = block[key];
  // Null and empty differ here: null gives no template at all, while a list without usable items
  // still returns a T whose fields are absent.
  if (list.IsNull()) return std::nullopt;
  T t;
  for (const Value& e : list.AsList()) {
    // A block written without any content can arrive as a null item; there is nothing to read from
    // it.
    if (e.IsNull()) continue;
    // Each messenger type has its own subset of title, message and image. The requires checks drop
    // the assignments a type lacks at compile time, so TitleTemplate only gets the title and one
    // function serves all of them.
    if constexpr (requires { t.Title; }) t.Title = nonEmpty(e["title"]);
    if constexpr (requires { t.Message; }) t.Message = nonEmpty(e["message"]);
    if constexpr (requires { t.ImageURL; }) t.ImageURL = nonEmpty(e["image_url"]);
  }
  return t;
}

}  // namespace

// Turns the templates block into the API structure; create and update both send the result. An
// empty list, or one with just a null block, returns a structure with no field set.
tolvapi::Templates expandTemplates(const Value::List& list) {
  tolvapi::Templates t;
  for (const Value& b : list) {
    if (b.IsNull()) continue;
    // Each pass assigns every field, absent ones included, so with several blocks the last
    // non-null one would win outright and not be merged. The schema admits one block at most.
    t.GroupingKey = nonEmpty(b["grouping_key"]);
    t.ResolveSignal = nonEmpty(b["resolve_signal"]);
    t.AcknowledgeSignal = nonEmpty(b["acknowledge_signal"]);
    t.SourceLink = nonEmpty(b["source_link"]);
    // The template type chosen here must match the fields that messengerTemplate declares for the
    // same key: all three for slack, title only for phone_call, title and message for email.
    t.Slack = expandMessenger<tolvapi::TitleMessageImageTemplate>(b, "slack");
    t.Web = expandMessenger<tolvapi::TitleMessageImageTemplate>(b, "web");
    t.MSTeams = expandMessenger<tolvapi::TitleMessageImageTemplate>(b, "microsoft_teams");
    t.Telegram = expandMessenger<tolvapi::TitleMessageImageTemplate>(b, "telegram");
    t.PhoneCall = expandMessenger<tolvapi::TitleTemplate>(b, "phone_call");
    t.SMS = expandMessenger<tolvapi::TitleTemplate>(b, "sms");
    t.Email = expandMessenger<tolvapi::TitleMessageTemplate>(b, "email");
  }
  return t;
}

namespace {

// Reverse of expandMessenger. The key is added to out only if at least one text came back, so a
// template that is present but has no fields leaves no trace in state.
template <typename T>
void flattenMessenger(const std::optional<T>& t, const char* key, Value::Map& out) {
  if (!t) return;
  Value::Map m;
  // The outer test is made at compile time for the type, the inner one at run time for the value.
  // Without the outer one, types that lack the member would not compile.
  if constexpr (requires { t->Title; })
    if (t->Title) m["title"] = Value(*t->Title);
  if constexpr (requires { t->Message; })
    if (t->Message) m["message"] = Value(*t->Message);
  if constexpr (requires { t->ImageURL; })
    if (t->ImageURL) m["image_url"] = Value(*t->ImageURL);
  // A block is a list in state, so the map is wrapped in a list of one item.
  if (!m.empty()) out[key] = Value(Value::List{Value(std::move(m))});
}

}  // namespace

// Produces either no block or exactly one. If the service returns only a grouping key "g", the
// result is a single block holding just grouping_key, with the other keys left out and not set to
// null.
Value::List flattenTemplates(const std::optional<tolvapi::Templates>& t) {
  if (!t) return {};
  Value::Map m;
  // Leaves out absent values, which keeps the emptiness test at the end meaningful.
  auto text = [&](const char* key, const std::optional<std::string>& v) {
    if (v) m[key] = Value(*v);
  };
  text("grouping_key", t->GroupingKey);
  text("resolve_signal", t->ResolveSignal);
  text("acknowledge_signal", t->AcknowledgeSignal);
  text("source_link", t->SourceLink);
  flattenMessenger(t->Slack, "slack", m);
  flattenMessenger(t->Web, "web", m);
  flattenMessenger(t->MSTeams, "microsoft_teams", m);
  flattenMessenger(t->Telegram, "telegram", m);
  flattenMessenger(t->Email, "email", m);
  flattenMessenger(t->PhoneCall, "phone_call", m);
  flattenMessenger(t->SMS, "sms", m);
  // A structure without any text counts as no templates, so state gets an empty list and not an
  // empty block.
  if (m.empty()) return {};
  return {Value(std::move(m))};
}

namespace {

// A messenger route from its block list: present whenever the key is.
template <typename R>
std::optional<R> expandRoute(const Value& list, const char* channelKey) {
  // No block means no route in the request, whereas an empty list gives a route with R's initial
  // values.
  if (list.IsNull()) return std::nullopt;
  R r;
  for (const Value& e : list.AsList()) {
    if (e.IsNull()) continue;
    // Routes store their target in ChannelId or in Id depending on the type. channelKey is the
    // matching schema key, "channel_id" for Slack and "id" for the other two.
    if constexpr (requires { r.ChannelId; }) r.ChannelId = nonEmpty(e[channelKey]);
    else r.Id = nonEmpty(e[channelKey]);
    // Copied only when it is a real boolean; otherwise the initial value of R stays in place.
    if (e["enabled"].IsBool()) r.Enabled = e["enabled"].AsBool();
  }
  return r;
}

// Unlike flattenMessenger, a present route yields a block even when its channel is absent: the
// channel is then null and enabled is still written. An absent route gives an empty list.
template <typename R>
Value flattenRoute(const std::optional<R>& r, const char* channelKey) {
  if (!r) return Value(Value::List{});
  Value::Map m;
  if constexpr (requires { r->ChannelId; }) m[channelKey] = opt(r->ChannelId);
  else m[channelKey] = opt(r->Id);
  m["enabled"] = Value(r->Enabled);
  return Value(Value::List{Value(std::move(m))});
}

}  // namespace

tolvapi::DefaultRoute expandDefaultRoute(const Value::List& list) {
  tolvapi::DefaultRoute r;
  for (const Value& b : list) {
    if (b.IsNull()) continue;
    // The id is computed by the service and kept in state, so an update sends back the one stored
    // by the last read. Unlike the texts below, it is not turned into an absent value when empty.
    r.ID = b["id"].AsString();
    r.EscalationChainId = nonEmpty(b["escalation_chain_id"]);
    r.SlackRoute = expandRoute<tolvapi::SlackRoute>(b["slack"], "channel_id");
    r.TelegramRoute = expandRoute<tolvapi::TelegramRoute>(b["telegram"], "id");
    r.MSTeamsRoute = expandRoute<tolvapi::MSTeamsRoute>(b["msteams"], "id");
  }
  return r;
}

// Returns one block in every case, since default_route is a required block. Without a route from
// the service, the id is an empty string and the chain is null.
Value::List flattenDefaultRoute(const std::optional<tolvapi::DefaultRoute>& r, const schema::ResourceData& d) {
  Value::Map m;
  m["id"] = Value(r ? r->ID : std::string());
  m["escalation_chain_id"] = r ? opt(r->EscalationChainId) : Value();
  // Looks at the resource data as it was before this read, because integrationRead evaluates this
  // function before its result is set. A messenger is written back only if its block is already
  // there: a Telegram route returned for a resource with only a slack block is left out, so it
  // does not appear as a difference.
  auto has = [&](const char* key) {
    Value v = d.Get(key);
    return v.IsList() && !v.AsList().empty();
  };
  const std::optional<tolvapi::DefaultRoute> none;
  // The empty constant gives both arms of the conditional the same type and value category, so the
  // reference binds directly and the route is not copied.
  const auto& route = r ? r : none;
  if (has("default_route.0.slack"))
    m["slack"] = flattenRoute(route ? route->SlackRoute : std::nullopt, "channel_id");
  if (has("default_route.0.telegram"))
    m["telegram"] = flattenRoute(route ? route->TelegramRoute : std::nullopt, "id");
  if (has("default_route.0.msteams"))
    m["msteams"] = flattenRoute(route ? route->MSTeamsRoute : std::nullopt, "id");
  return {Value(std::move(m))};
}

// Returning true hides the difference. The attribute key is ignored and the whole templates block
// is compared, so the verdict does not depend on which nested attribute is being asked about.
bool suppressTemplatesDiff(const std::string&, const std::string& oldValue, const std::string& newValue,
                           const schema::ResourceData& d) {
  // A value that appears or disappears is shown without looking further. For "" against "x" the
  // function returns false here; for "x" against "y" the blocks decide.
  if (oldValue.empty() != newValue.empty()) return false;
  const auto [before, after] = d.GetChange("templates");
  // Reduces a list to its first block. A missing list, an empty one and a null block all become an
  // empty map, so they compare as equal to each other.
  auto first = [](const Value& v) {
    if (!v.IsList() || v.AsList().empty() || !v.AsList()[0].IsMap()) return Value::Map{};
    return v.AsList()[0].AsMap();
  };
  const Value::Map o = first(before), n = first(after);
  // The loop below only visits the old keys. Without the size check, old {slack} against new
  // {slack, web} would pass as equal and the added web block would be hidden.
  if (o.size() != n.size()) return false;
  for (const auto& [k, v] : o) {
    auto it = n.find(k);
    // Nested blocks are compared through their JSON text, so a difference at any depth counts.
    if (it == n.end() || it->second.ToJSON() != v.ToJSON()) return false;
  }
  return true;
}

namespace {

schema::Diagnostics integrationRead(const core::Context& ctx, schema::ResourceData& d, const tolvapi::Client& c) {
  auto i = c.Integrations.GetIntegration(ctx, d.Id());
  // A failed lookup returns before the first Set, so the attributes in d are not overwritten with
  // partial data.
  if (!i) return readFailure(i.error(), "integration", d);
  (void)d.Set("team_id", Value(i->TeamId));
  (void)d.Set("default_route", Value(flattenDefaultRoute(i->DefaultRoute, d)));
  (void)d.Set("name", Value(i->Name));
  (void)d.Set("type", Value(i->Type));
  (void)d.Set("templates", Value(flattenTemplates(i->Templates)));
  (void)d.Set("link", Value(i->Link));
  return {};
}

schema::Diagnostics integrationCreate(const core::Context& ctx, schema::ResourceData& d, const tolvapi::Client& c) {
  tolvapi::CreateIntegrationOptions o;
  o.TeamId = d.GetString("team_id");
  o.Name = d.GetString("name");
  o.Type = d.GetString("type");
  // An unset templates block still sends a structure, only without fields, as expandTemplates
  // returns a value and not an optional.
  o.Templates = expandTemplates(d.GetList("templates"));
  o.DefaultRoute = expandDefaultRoute(d.GetList("default_route"));
  auto i = c.Integrations.CreateIntegration(ctx, o);
  if (!i) return errorDiag(i.error().message());
  // integrationRead needs this ID. The same d still holds the configured default_route, which
  // decides the messenger routes that the read writes back.
  d.SetId(i->ID);
  return integrationRead(ctx, d, c);
}

// The type is not sent: it is ForceNew in the schema, so a changed type leads to a new
// integration. All other configurable attributes are sent in full, changed or not.
schema::Diagnostics integrationUpdate(const core::Context& ctx, schema::ResourceData& d, const tolvapi::Client& c) {
  tolvapi::UpdateIntegrationOptions o;
  o.Name = d.GetString("name");
  o.TeamId = d.GetString("team_id");
  o.Templates = expandTemplates(d.GetList("templates"));
  o.DefaultRoute = expandDefaultRoute(d.GetList("default_route"));
  auto i = c.Integrations.UpdateIntegration(ctx, d.Id(), o);
  if (!i) return errorDiag(i.error().message());
  d.SetId(i->ID);
  return integrationRead(ctx, d, c);
}

schema::Diagnostics integrationDelete(const core::Context& ctx, schema::ResourceData& d, const tolvapi::Client& c) {
  if (auto st = c.Integrations.DeleteIntegration(ctx, d.Id()); !st) return errorDiag(st.error().message());
  return {};
}

// One page per call, with the page number chosen by rotavoListerFunction. Errors end the call with
// the service's own error.
core::Result<Page> listIntegrations(const core::Context& ctx, const tolvapi::Client& c, const tolvapi::ListOptions& o) {
  tolvapi::ListIntegrationOptions opts;
  opts.Page = o.Page;
  auto page = c.Integrations.ListIntegrations(ctx, opts);
  if (!page) return core::Fail(page.error());
  return PageOf(*page);
}

// Without an argument the description is empty, which is how the nested title, message and image
// fields use it.
std::shared_ptr<schema::Schema> text(std::string description = {}) {
  return Attr({.Type = schema::TypeString, .Optional = true, .Description = std::move(description)});
}

// The title is common to all messengers, and the flags add the other two. They have to agree with
// the type named in expandTemplates, since a field declared here but missing from that type would
// be accepted and then not sent.
std::shared_ptr<schema::Schema> messengerTemplate(bool message, bool image) {
  schema::SchemaMap m{{"title", text()}};
  if (message) m["message"] = text();
  if (image) m["image_url"] = text();
  return singleBlock(std::move(m));
}

// Enabled defaults to true, so a route block that names only a channel is switched on. The channel
// key must be the one given to expandRoute and flattenRoute for the same messenger.
std::shared_ptr<schema::Schema> messengerRoute(const char* channelKey) {
  return singleBlock({{channelKey, text()},
                      {"enabled", Attr({.Type = schema::TypeBool, .Optional = true, .Default = Value(true)})}});
}

}  // namespace

std::shared_ptr<common::Resource> resourceIntegration() {
  auto r = std::make_shared<schema::Resource>();
  // Built ahead of the schema map because the diff function has to be attached to the finished
  // block before it is stored.
  auto templates = singleBlock(
      {
          {"grouping_key", text("Template for the key by which alerts are grouped.")},
          {"resolve_signal", text("Template for sending a signal to resolve the Incident.")},
          {"acknowledge_signal", text("Template for sending a signal to acknowledge the Incident.")},
          {"source_link", text("Template for a source link.")},
          {"slack", messengerTemplate(true, true)},
          {"web", messengerTemplate(true, true)},
          {"telegram", messengerTemplate(true, true)},
          {"microsoft_teams", messengerTemplate(true, true)},
          {"phone_call", messengerTemplate(false, false)},
          {"sms", messengerTemplate(false, false)},
          {"email", messengerTemplate(true, false)},
      },
      false, "Jinja2 templates for Alert payload. An empty templates block will be ignored.");
  // Set on the block as a whole, which fits a function that compares the whole block and
  // disregards the key.
  templates->DiffSuppressFunc = suppressTemplatesDiff;
  r->Schema = {
      {"name", Attr({.Type = schema::TypeString, .Required = true, .Description = "The name of the service integration.",
                     .ValidateFunc = schema::validation::StringIsNotEmpty()})},
      {"team_id", text("The ID of the rotavo team (the orvane_rotavo_team data source gives it).")},
      {"type", Attr({.Type = schema::TypeString, .Required = true, .ForceNew = true,
                     .Description = fmt::format("The type of integration. Can be {}.", joined(integrationTypes)),
                     .ValidateFunc = schema::validation::StringInSlice(integrationTypes)})},
      {"default_route", singleBlock({{"id", common::ComputedString()},
                                     {"escalation_chain_id", text("The ID of the escalation chain.")},
                                     {"slack", messengerRoute("channel_id")},
                                     {"telegram", messengerRoute("id")},
                                     {"msteams", messengerRoute("id")}},
                                    true, "The Default route for all alerts from the given integration")},
      {"link", Attr({.Type = schema::TypeString, .Computed = true,
                     .Description = "The link for using in an integrated tool."})},
      {"templates", templates},
  };
  r->CreateContext = withClient(integrationCreate);
  r->ReadContext = withClient(integrationRead);
  r->UpdateContext = withClient(integrationUpdate);
  r->DeleteContext = withClient(integrationDelete);
  // Only the ID is known after an import, so the first read finds no messenger blocks in d and
  // flattenDefaultRoute writes just the id and the escalation chain.
  r->Importer = schema::ImportStatePassthroughContext();
  r->Description = "Integrations of the rotavo on-call service.";
  return common::NewLegacySDKResource(common::CategoryRotavo, "orvane_rotavo_integration", rotavoID(), r)
      ->WithLister(rotavoListerFunction(listIntegrations));
}

}  // namespace rotavo
