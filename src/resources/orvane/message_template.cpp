/*
 * Manages message templates, which are addressed by name within an organisation. One function
 * serves both create and update, since the put call takes the name and the full text in either
 * case; it then sets the ID and reads the template back through it. Changes run under the alerting
 * mutex, while plain reads do not take it.
 */
#include "client/provisioning/provisioning_client.h"
#include "core/text.h"
#include "resources/orvane/alerting.h"

namespace orvane {
namespace {

namespace prov = client::provisioning;
using schema::Attr;
using schema::Diagnostics;
using schema::ResourceData;

Diagnostics readMessageTemplate(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromExistingOrgResource(Meta(meta), d.Id());
  auto resp = oc.api->Provisioning->GetTemplateWithParams(
      prov::NewGetTemplateParams().WithName(oc.rest).WithContext(ctx));
  // On stop the result may hold no answer, so the payload is first touched after this return.
  if (auto [diags, stop] = common::CheckReadError("message template", d, ErrOf(resp)); stop) return diags;
  const models::NotificationTemplate t = (*resp)->Payload ? *(*resp)->Payload : models::NotificationTemplate{};
  (void)d.Set("org_id", std::to_string(oc.orgID));
  (void)d.Set("name", t.Name);
  (void)d.Set("template", t.Template);
  return {};
}

Diagnostics putMessageTemplate(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromNewOrgResource(Meta(meta), d);
  const std::string name = d.GetString("name");
  // Status 500 is handed over as the one worth another attempt. The lambda can run more than once,
  // so it builds parameters and body afresh each time; the body is moved into the parameters and
  // could not be reused.
  auto st = RetryAlertingCall(ctx, oc.orgID, {500}, [&]() -> core::Status {
    auto params = prov::NewPutTemplateParams();
    params.SetContext(ctx);
    params.SetName(name);
    auto body = std::make_shared<models::NotificationTemplateContent>();
    body->Template = d.GetString("template");
    params.SetBody(std::move(body));
    SetProvenance(params, d);
    auto resp = oc.api->Provisioning->PutTemplate(params);
    if (!resp) return core::Fail(resp.error());
    return {};
  });
  if (!st) return Diag(st.error());
  // Reached only after a successful put, so a failed create sets no ID. The read below gets the
  // template name from it.
  d.SetId(MakeOrgResourceID(oc.orgID, name));
  return readMessageTemplate(ctx, d, meta);
}

Diagnostics deleteMessageTemplate(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromExistingOrgResource(Meta(meta), d.Id());
  auto resp = oc.api->Provisioning->DeleteTemplateWithParams(
      prov::NewDeleteTemplateParams().WithName(oc.rest).WithContext(ctx));
  return common::CheckReadError("message template", d, ErrOf(resp)).first;
}

}  // namespace

std::shared_ptr<common::Resource> resourceMessageTemplate() {
  auto r = std::make_shared<schema::Resource>();
  r->Description = AlertingDescription("Manages Orvane Alerting message templates.", "notification-templates");
  r->Schema = {
      {"org_id", orgIDAttribute()},
      {"name", NameAttribute("message template")},
      {"template", Attr({.Type = schema::TypeString,
                         .Required = true,
                         .Description = "The content of the message template.",
                         .StateFunc = [](const schema::Value& v, const std::any&) {
                           // Space around the text does not count: "\n{{ x }}\n" is stored as "{{
                           // x }}", so the final newline of a heredoc makes no lasting difference.
                           return std::string(core::TrimUnicodeSpace(v.AsString()));
                         }})},
      {"disable_provenance", DisableProvenanceAttribute("message template", true)},
  };
  r->CreateContext = common::WithAlertingMutex(putMessageTemplate);
  r->UpdateContext = common::WithAlertingMutex(putMessageTemplate);
  r->DeleteContext = common::WithAlertingMutex(deleteMessageTemplate);
  r->ReadContext = readMessageTemplate;
  r->Importer = schema::ImportStatePassthroughContext();
  return AlertingResource(
      "orvane_message_template", OrgNameFormat("name"), r,
      [](const core::Context& ctx, client::OrvaneHTTPAPI& api, int64_t org) -> core::Result<std::vector<std::string>> {
        auto resp = api.Provisioning->GetTemplatesWithParams(prov::NewGetTemplatesParams().WithContext(ctx));
        if (!resp) return std::unexpected(resp.error());
        // The answer holds the whole set without paging; null entries are skipped.
        std::vector<std::string> ids;
        for (const auto& t : (*resp)->Payload)
          if (t) ids.push_back(MakeOrgResourceID(org, t->Name));
        return ids;
      });
}

}  // namespace orvane
