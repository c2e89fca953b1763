// Outgoing webhooks.
#include "common/helpers.h"
#include "internal.h"

namespace rotavo {
namespace {

using schema::Attr;
using schema::Value;

// Fills create and update options alike. It has no type-dependent rules and so, in contrast to
// fillShift, returns nothing and cannot stop the operation.
template <typename O>
void fillWebhook(const schema::ResourceData& d, O& o) {
  o.Name = d.GetString("name");
  o.Team = d.GetString("team_id");
  o.Url = d.GetString("url");
  o.ForwardAll = d.GetBool("forward_whole_payload");
  o.IsWebhookEnabled = d.GetBool("is_webhook_enabled");
  // Treats an unset attribute and an empty string the same way: both give nullopt. A user value of
  // "" is therefore not passed on as an empty username but left absent.
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto [v, set] = d.GetOk(key);
    if (set && !v.AsString().empty()) return v.AsString();
    return std::nullopt;
  };
  o.Data = text("data");
  o.Username = text("user");
  o.Password = text("password");
  o.AuthorizationHeader = text("authorization_header");
  // These two option fields are plain strings, so an absent value has to become "" here. With the
  // schema defaults of escalation and POST in force, that fallback applies mainly when someone
  // writes an empty string.
  o.TriggerType = text("trigger_type").value_or("");
  o.HttpMethod = text("http_method").value_or("");
  o.TriggerTemplate = text("trigger_template");
  o.Headers = text("headers");
  // An empty list leaves IntegrationFilter untouched, so "no filter written" and "filter written
  // as an empty list" lead to the same request. The schema describes both as triggering for any
  // integration.
  if (auto filter = common::ListToStringSlice(d.GetList("integration_filter")); !filter.empty())
    o.IntegrationFilter = std::move(filter);
}

// Refreshes d from the service by its stored id. The password and the authorization header are not
// copied back, so for those two d keeps what it held before, and after an import they are not
// filled from here.
schema::Diagnostics webhookRead(const core::Context& ctx, schema::ResourceData& d, const tolvapi::Client& c) {
  auto w = c.Webhooks.GetWebhook(ctx, d.Id());
  // Leaves before w is dereferenced; a 404 is handled as a missing webhook, and other errors are
  // reported with their message.
  if (!w) return readFailure(w.error(), "outgoing webhook", d);
  (void)d.Set("name", Value(w->Name));
  (void)d.Set("team_id", Value(w->Team));
  (void)d.Set("url", Value(w->Url));
  (void)d.Set("data", opt(w->Data));
  (void)d.Set("user", opt(w->Username));
  (void)d.Set("forward_whole_payload", Value(w->ForwardAll));
  (void)d.Set("is_webhook_enabled", Value(w->IsWebhookEnabled));
  (void)d.Set("trigger_type", Value(w->TriggerType));
  (void)d.Set("http_method", Value(w->HttpMethod));
  (void)d.Set("trigger_template", opt(w->TriggerTemplate));
  (void)d.Set("headers", opt(w->Headers));
  (void)d.Set("integration_filter", strings(w->IntegrationFilter));
  return {};
}

// Sends the webhook and then reads it back, so values the service filled in or changed end up in d
// along with the id.
schema::Diagnostics webhookCreate(const core::Context& ctx, schema::ResourceData& d, const tolvapi::Client& c) {
  tolvapi::CreateWebhookOptions o;
  fillWebhook(d, o);
  auto w = c.Webhooks.CreateWebhook(ctx, o);
  if (!w) return errorDiag(w.error().message());
  // Must come before webhookRead, which finds the webhook through d.Id().
  d.SetId(w->ID);
  return webhookRead(ctx, d, c);
}

// Sends the full set of attributes and not just the changed ones, since fillWebhook does not look
// at what differs from the last state.
schema::Diagnostics webhookUpdate(const core::Context& ctx, schema::ResourceData& d, const tolvapi::Client& c) {
  tolvapi::UpdateWebhookOptions o;
  fillWebhook(d, o);
  auto w = c.Webhooks.UpdateWebhook(ctx, d.Id(), o);
  if (!w) return errorDiag(w.error().message());
  // Takes the id from the answer, so the read that follows asks for the object the service says it
  // updated.
  d.SetId(w->ID);
  return webhookRead(ctx, d, c);
}

// Reports each failure as an error, including a 404, and returns empty diagnostics on success.
schema::Diagnostics webhookDelete(const core::Context& ctx, schema::ResourceData& d, const tolvapi::Client& c) {
  if (auto st = c.Webhooks.DeleteWebhook(ctx, d.Id()); !st) return errorDiag(st.error().message());
  return {};
}

// Hands over one page of webhooks for the shared lister loop. An error is passed on as it came,
// and the loop then ends the whole listing.
core::Result<Page> listWebhooks(const core::Context& ctx, const tolvapi::Client& c, const tolvapi::ListOptions& o) {
  tolvapi::ListWebhookOptions opts;
  opts.Page = o.Page;
  auto page = c.Webhooks.ListWebhooks(ctx, opts);
  if (!page) return core::Fail(page.error());
  return PageOf(*page);
}

}  // namespace

// Builds the webhook's schema and ties it to the operations and the lister above. The attribute
// names are the contract with fillWebhook and webhookRead, so renaming one means changing it in
// all three places.
std::shared_ptr<common::Resource> resourceOutgoingWebhook() {
  auto r = std::make_shared<schema::Resource>();
  // Shorthand for the optional strings. The sensitive flag is off unless asked for, so a new
  // attribute that carries credentials must pass true, as password and authorization_header do.
  auto text = [](std::string description, bool sensitive = false) {
    return Attr({.Type = schema::TypeString, .Optional = true, .Sensitive = sensitive,
                 .Description = std::move(description)});
  };
  // The defaults of trigger_type, http_method and is_webhook_enabled belong here and not in
  // fillWebhook, which only copies what d reports. The trigger types are listed in the description
  // alone; no validator compares against them.
  r->Schema = {
      {"name", Attr({.Type = schema::TypeString, .Required = true, .Description = "The name of the outgoing webhook."})},
      {"team_id", text("The ID of the rotavo team (the orvane_rotavo_team data source gives it).")},
      {"url", Attr({.Type = schema::TypeString, .Required = true, .Description = "The webhook URL."})},
      {"data", text("The data of the webhook.")},
      {"user", text("Username to use when making the outgoing webhook request.")},
      {"password", text("The auth data of the webhook. Used for Basic authentication", true)},
      {"authorization_header", text("The auth data of the webhook. Used in Authorization header instead of user/password auth.", true)},
      {"forward_whole_payload", Attr({.Type = schema::TypeBool, .Optional = true,
                                      .Description = "Toggle to send the entire webhook payload instead of using the "
                                                     "values in the Data field."})},
      {"trigger_type", Attr({.Type = schema::TypeString, .Optional = true, .Default = Value("escalation"),
                             .Description = "The type of event that will cause this outgoing webhook to execute. The "
                                            "types of triggers are: `escalation`, `alert group created`, "
                                            "`acknowledge`, `resolve`, `silence`, `unsilence`, `unresolve`, "
                                            "`unacknowledge`."})},
      {"http_method", Attr({.Type = schema::TypeString, .Optional = true, .Default = Value("POST"),
                            .Description = "The HTTP method used in the request made by the outgoing webhook."})},
      {"trigger_template", text("A template used to dynamically determine whether the webhook should execute based on the content of the payload.")},
      {"headers", text("Headers to add to the outgoing webhook request.")},
      {"integration_filter", Attr({.Type = schema::TypeList, .Optional = true,
                                   .Description = "Restricts the outgoing webhook to only trigger if the event came "
                                                  "from a selected integration. If no integrations are selected the "
                                                  "outgoing webhook will trigger for any integration.",
                                   .Elem = Attr({.Type = schema::TypeString})})},
      {"is_webhook_enabled", Attr({.Type = schema::TypeBool, .Optional = true, .Default = Value(true),
                                   .Description = "Controls whether the outgoing webhook will trigger or is ignored."})},
  };
  // withClient checks for a configured client first, so these functions can assume one.
  r->CreateContext = withClient(webhookCreate);
  r->ReadContext = withClient(webhookRead);
  r->UpdateContext = withClient(webhookUpdate);
  r->DeleteContext = withClient(webhookDelete);
  // An import supplies just the id; webhookRead then fills the other attributes from the service.
  r->Importer = schema::ImportStatePassthroughContext();
  r->Description = "Outgoing webhooks of the rotavo on-call service.";
  return common::NewLegacySDKResource(common::CategoryRotavo, "orvane_rotavo_outgoing_webhook", rotavoID(), r)
      ->WithLister(rotavoListerFunction(listWebhooks));
}

}  // namespace rotavo
