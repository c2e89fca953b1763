/*
 * Connects the cloud resource definitions to a fake portal and runs single operations of one type
 * against it. The session's constructor puts the portal's address, bearer token and CA into one
 * API client and keeps that client in `meta`, which Create and Import pass on to the definition.
 * Create plans before it creates, while Import and Invalid first pick whichever of the two schema
 * kinds the type carries.
 */
#include "portal_session.h"

#include "http/http.h"
#include "orvcom/client.h"
#include "resources/cloud/cloud.h"
#include "schema/typed.h"

namespace portal_session {

Session::Session(fakes::FakePortal::Options options) : portal(std::move(options)) {
  auto cfg = orvcom::NewConfiguration();
  cfg->Servers[0].URL = portal.URL() + "/api";
  cfg->AddDefaultHeader("Authorization", "Bearer " + portal.Token());
  auto tls = std::make_shared<transport::TLSConfig>();
  tls->ca_pem = portal.CAPem();
  cfg->HTTPClient = std::make_shared<transport::HTTPClient>(transport::ClientOptions{.tls = tls});
  client = std::make_shared<common::Client>();
  client->OrvaneCloudAPI = orvcom::NewAPIClient(cfg);
  meta = client;
}

std::vector<fakes::RecordedRequest> Session::Seen(const std::string& method, const std::string& path) const {
  std::vector<fakes::RecordedRequest> out;
  for (auto& r : portal.Requests())
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

// An unknown name throws, so callers use the reference without a check.
const common::Resource& Type(const std::string& name) {
  auto r = cloud::FindResource(name);
  if (!r) throw std::runtime_error("no cloud type " + name);
  return *r;
}

Applied Create(const Session& s, const std::string& type, const schema::Value::Map& config) {
  return Create(s, Type(type), config);
}

Applied Create(const Session& s, const common::Resource& def, const schema::Value::Map& config) {
  const schema::Resource& r = *def.Schema;
  Applied out;
  // The null prior state means a new object. A failed plan comes back as a diagnostic with empty
  // state and id, and nothing is created.
  auto plan = r.Plan(nullptr, config, s.ctx, s.meta);
  if (!plan) {
    out.diags.AddError(plan.error().message());
    return out;
  }
  auto d = r.DataForCreate(plan->planned);
  out.diags = r.Create(s.ctx, d, s.meta);
  // Copied out even when Create reported errors, so a test can see what a failed create left.
  out.state = d.State();
  out.id = d.Id();
  return out;
}

schema::Resource::ReadResult Import(const Session& s, const std::string& type, const std::string& id) {
  const common::Resource& def = Type(type);
  if (def.Schema) return def.Schema->ImportAndRead(s.ctx, id, s.meta);
  auto& r = *def.PluginFrameworkSchema;
  schema::typed::ConfigureResponse configured;
  // This kind receives its client through Configure, which therefore runs before the import.
  r.Configure(s.ctx, schema::typed::ConfigureRequest{s.meta}, configured);
  auto got = schema::typed::ImportAndRead(s.ctx, r, id);
  return {std::move(got.State), std::move(got.Diagnostics)};
}

std::string Invalid(const std::string& type, const schema::Value::Map& config) {
  const common::Resource& def = Type(type);
  schema::Diagnostics d;
  if (def.Schema) {
    d = def.Schema->Validate(config);
  } else {
    auto& r = *def.PluginFrameworkSchema;
    schema::typed::Data data(schema::typed::SchemaOf(core::Context::Background(), r), config, false);
    d = schema::typed::ValidateConfig(core::Context::Background(), data);
  }
  auto e = d.ToError();
  // An empty string means the configuration is valid.
  return e ? e->message() : "";
}

}  // namespace portal_session
