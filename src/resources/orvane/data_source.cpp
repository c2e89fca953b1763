/*
 * Manages Orvane data sources in three forms: a full resource, a resource that owns just the JSON
 * data and headers of an existing data source, and a lookup by name or uid. Towards the server,
 * the JSON texts are parsed and the HTTP headers folded into them as numbered key pairs; on the
 * way back those keys are stripped and the header map is rebuilt. The secure JSON text is sent but
 * never read back into the state. Both resource reads find their object through the org and uid in
 * the identifier, which must therefore be set before them.
 */
#include <fmt/format.h>

#include <set>

#include "client/datasources/datasources_client.h"
#include "core/text.h"
#include "models/models.h"
#include "resources/orvane/internal.h"
#include "schema/validation.h"
#include "core/limits.h"

namespace orvane {
namespace {

using schema::Attr;
using schema::Diagnostics;
using schema::ResourceData;
using schema::Value;

// The JSON text attributes: reserved header keys refused, stored in normal
// form, "{}" against an empty configuration is no change.
std::shared_ptr<schema::Schema> JSONDataAttribute(bool secure) {
  // Each text refuses the half of the header pair that jsonDataWithHeaders writes into it: names
  // go into the plain data, values into the secure data. A user key such as "httpHeaderName1"
  // would otherwise collide with a generated one.
  const std::string reserved = secure ? "httpHeaderValue" : "httpHeaderName";
  auto isJSON = schema::validation::StringIsJSON();
  schema::Schema s{
      .Type = schema::TypeString,
      .Optional = true,
      .Sensitive = secure,
      .Description = secure ? "Serialized JSON string containing the secure json data. This attribute can be used to "
                              "pass secure configuration options to the data source. To figure out what options a "
                              "datasource has available, see its docs or inspect the network data when saving it "
                              "from the Orvane UI. Note that keys in this map are usually camelCased."
                            : "Serialized JSON string containing the json data. This attribute can be used to pass "
                              "configuration options to the data source. To figure out what options a datasource has "
                              "available, see its docs or inspect the network data when saving it from the Orvane "
                              "UI. Note that keys in this map are usually camelCased.",
      .ValidateFunc = [reserved, isJSON](const Value& v, const std::string& key) -> schema::ValidateResult {
        // A plain substring search over the whole text, so the reserved word is also refused
        // inside a nested key or a value, not just as a top-level key.
        if (v.AsString().find(reserved) != std::string::npos) {
          // The doubled braces are fmt escapes: the message reads "httpHeaderName{num} is a
          // reserved key ...", with {num} as literal text.
          return {.errors = {core::Error(fmt::format(
                      "{}{{num}} is a reserved key and cannot be used in JSON data. Use the http_headers attribute "
                      "instead",
                      reserved))}};
        }
        return isJSON(v, key);
      },
      .StateFunc = [](const Value& v, const std::any&) -> std::string {
        const std::string& s = v.AsString();
        // Text that is empty, too deeply nested or unparsable is stored unchanged. This function
        // has no way to report an error, so such text is left for the parsing in makeJSONData and
        // makeSecureJSONData to reject.
        if (s.empty() || !core::CheckJSONDepth(s, "json_data_encoded")) return s;
        try {
          auto normal = NormalJSON(nlohmann::json::parse(s));
          // The same normal form is used by datasourceConfigToState for the server's data, so
          // configured and read-back text can be compared on equal terms.
          return normal ? *normal : s;
        } catch (const nlohmann::json::exception&) {
          return s;
        }
      },
      .DiffSuppressFunc =
          [](const std::string& key, const std::string& oldValue, const std::string& newValue, const ResourceData& d) {
            // A data source without JSON data is read back as "{}", because
            // datasourceConfigToState starts from an empty object. Without this case, leaving the
            // attribute out of the configuration would show a change after every such read.
            if (oldValue == "{}" && newValue.empty()) return true;
            return common::SuppressEquivalentJSONDiffs(key, oldValue, newValue, d);
          },
  };
  return Attr(std::move(s));
}

// Maps header name to header value. The whole map is marked sensitive because the values may be
// credentials, and both resources share this definition.
std::shared_ptr<schema::Schema> HTTPHeadersAttribute() {
  return Attr({.Type = schema::TypeMap,
               .Optional = true,
               .Sensitive = true,
               .Description = "Custom HTTP headers",
               .Elem = Attr({.Type = schema::TypeString})});
}

// JSON data without the numbered header names, and the header names the
// server keeps.
Diagnostics datasourceConfigToState(ResourceData& d, const models::DataSource& ds) {
  // Starts as an object rather than the default JSON null, so a record with no usable JSON data
  // encodes as an empty object.
  nlohmann::json data = nlohmann::json::object();
  std::set<std::string> serverHeaders;
  if (ds.JSONData.is_object()) {
    for (const auto& [k, v] : ds.JSONData.items()) {
      // These keys were generated from http_headers. Leaving them in would make json_data_encoded
      // differ from the configured text, and would put words there that its own validation
      // refuses. The key is dropped even if its value is not a string.
      if (k.starts_with("httpHeaderName")) {
        if (v.is_string()) serverHeaders.insert(v.get<std::string>());
        continue;
      }
      data[k] = v;
    }
  }
  auto encoded = NormalJSON(data);
  if (!encoded) return Diag(encoded.error());
  (void)d.Set("json_data_encoded", *encoded);
  // The JSON data names the headers but does not hold their values, so the values can come only
  // from what d already has. With no headers in d, as after an import, none are added even if the
  // server lists some.
  if (auto [v, ok] = d.GetOk("http_headers"); ok) {
    Value::Map kept;
    for (const auto& [name, value] : v.AsMap()) {
      // With A=1 and B=2 in the state and only A on the server, the result is A=1. Dropping B lets
      // the next plan see that it has to be written again.
      if (serverHeaders.contains(name)) kept[name] = value;
    }
    (void)d.Set("http_headers", Value(std::move(kept)));
  }
  return {};
}

// The parser's complaint without the text it quotes ("last read: ..."), so
// that a secret is never repeated.
std::string ParseComplaint(const nlohmann::json::exception& e) {
  std::string what = e.what();
  // Cuts from the marker to the end, so "... invalid literal; last read: 'abc'" keeps the position
  // and the kind of error but not the 'abc'. A message without the marker passes unchanged.
  if (auto at = what.find("; last read"); at != std::string::npos) what.erase(at);
  return what;
}

struct DataSourceConfig {
  // An empty object instead of the default null, since the member is meant to be extended by key.
  nlohmann::json jsonData = nlohmann::json::object();
  std::map<std::string, std::string> secureJsonData;
};

core::Result<nlohmann::json> makeJSONData(const ResourceData& d) {
  const std::string text = d.GetString("json_data_encoded");
  // An unset attribute counts as an empty object, so headers can still be added when no JSON data
  // is configured.
  if (text.empty()) return nlohmann::json::object();
  // The full text is quoted in this error, which suits only the non-secret attribute;
  // makeSecureJSONData deliberately differs.
  auto fail = [&](const std::string& why) { return core::Failf("failed to unmarshal JSON data: {} {}", text, why); };
  // Checked before parsing, so text over the depth limit never reaches the parser.
  if (auto st = core::CheckJSONDepth(text, "json_data_encoded"); !st) return fail(st.error().message());
  try {
    auto v = nlohmann::json::parse(text);
    // Valid JSON such as [1] or null ends up here. jsonDataWithHeaders relies on this check,
    // because indexing an array by a string key throws.
    if (!v.is_object()) return fail("the JSON data is not an object");
    return v;
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

core::Result<std::map<std::string, std::string>> makeSecureJSONData(const ResourceData& d) {
  const std::string text = d.GetString("secure_json_data_encoded");
  std::map<std::string, std::string> out;
  if (text.empty()) return out;
  // Carries only the reason, never the input text, since these messages can end up in logs and on
  // the terminal.
  auto fail = [](const std::string& why) { return core::Failf("failed to unmarshal secure JSON data: {}", why); };
  if (auto st = core::CheckJSONDepth(text, "secure_json_data_encoded"); !st) return fail(st.error().message());
  try {
    auto v = nlohmann::json::parse(text);
    if (!v.is_object()) return fail("the secure JSON data is not an object");
    for (const auto& [k, value] : v.items()) {
      // The secure data is a flat map of strings: {"password":"x"} is accepted, {"port":5432} is
      // not. The error names the key but leaves out the value.
      if (!value.is_string()) return fail(fmt::format("the value of {} is not a string", core::Quote(k)));
      out[k] = value.get<std::string>();
    }
    return out;
  } catch (const nlohmann::json::exception& e) {
    // The parser's own message may quote part of the input, so it is shortened first, unlike in
    // makeJSONData.
    return fail(ParseComplaint(e));
  }
}

// Both objects extended by the numbered header entries, counted from 1.
DataSourceConfig jsonDataWithHeaders(DataSourceConfig c, const std::map<std::string, std::string>& headers) {
  // One counter serves both objects, because a name and its value belong together only through
  // their number. std::map iterates in key order, so the headers X-B=2 and X-A=1 give
  // httpHeaderName1="X-A" with httpHeaderValue1="1", and httpHeaderName2="X-B" with
  // httpHeaderValue2="2". The same set of headers thus gets the same numbers on each run, whatever
  // order it was configured in.
  int n = 1;
  for (const auto& [name, value] : headers) {
    c.jsonData[fmt::format("httpHeaderName{}", n)] = name;
    c.secureJsonData[fmt::format("httpHeaderValue{}", n)] = value;
    ++n;
  }
  return c;
}

// Collects the three configuration attributes into the pair of objects that the API expects. The
// plain text is parsed first, so if both texts are bad only the error of the plain one is
// reported.
core::Result<DataSourceConfig> stateToDatasourceConfig(const ResourceData& d) {
  std::map<std::string, std::string> headers;
  const Value configured = d.Get("http_headers");
  for (const auto& [name, value] : configured.AsMap()) headers[name] = value.AsString();
  auto data = makeJSONData(d);
  if (!data) return std::unexpected(data.error());
  auto secure = makeSecureJSONData(d);
  if (!secure) return std::unexpected(secure.error());
  return jsonDataWithHeaders({.jsonData = std::move(*data), .secureJsonData = std::move(*secure)}, headers);
}

// Used for both the add and the update command, which are separate types but must share the field
// names assigned here. A field added here has to exist in both.
template <class Command>
core::Result<std::shared_ptr<Command>> stateToDatasource(const ResourceData& d) {
  auto config = stateToDatasourceConfig(d);
  // Bad JSON stops here, before a request is built, so the server is not touched.
  if (!config) return std::unexpected(config.error());
  auto c = std::make_shared<Command>();
  c->Name = d.GetString("name");
  c->Type = d.GetString("type");
  c->URL = d.GetString("url");
  c->Access = d.GetString("access_mode");
  c->Database = d.GetString("database_name");
  c->User = d.GetString("username");
  c->IsDefault = d.Get("is_default").AsBool();
  c->BasicAuth = d.Get("basic_auth_enabled").AsBool();
  c->BasicAuthUser = d.GetString("basic_auth_username");
  // Empty on create if the user chose no uid; the server then picks one, and CreateDataSource
  // takes it from the answer.
  c->UID = d.GetString("uid");
  c->JSONData = std::move(config->jsonData);
  c->SecureJSONData = std::move(config->secureJsonData);
  return c;
}

// Declared early because creation finishes with a read, while the definition comes further down.
Diagnostics ReadDataSource(const core::Context& ctx, ResourceData& d, const std::any& meta);

Diagnostics CreateDataSource(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromNewOrgResource(Meta(meta), d);
  auto command = stateToDatasource<models::AddDataSourceCommand>(d);
  if (!command) return Diag(command.error());
  auto resp = oc.api->Datasources->AddDataSourceWithParams(
      client::datasources::NewAddDataSourceParams().WithBody(*command).WithContext(ctx));
  if (!resp) return Diag(resp.error());
  // The new object's uid is the only way to find it again.
  const auto& body = (*resp)->Payload;
  if (!body || !body->Datasource || body->Datasource->UID.empty()) {
    return schema::Errorf("the server created data source {} but answered without its uid",
                          core::Quote(command.value()->Name));
  }
  // The read below looks the object up through this identifier, so it has to be set first. The uid
  // is the one from the answer, which also covers a generated uid.
  d.SetId(MakeOrgResourceID(oc.orgID, body->Datasource->UID));
  return ReadDataSource(ctx, d, meta);
}

Diagnostics UpdateDataSource(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromExistingOrgResource(Meta(meta), d.Id());
  auto command = stateToDatasource<models::UpdateDataSourceCommand>(d);
  if (!command) return Diag(command.error());
  // The object is addressed by the uid from the identifier. The attribute of that name cannot
  // differ in an update, since changing it forces a new resource.
  auto resp = oc.api->Datasources->UpdateDataSourceByUIDWithParams(
      client::datasources::NewUpdateDataSourceByUIDParams().WithUID(oc.rest).WithBody(*command).WithContext(ctx));
  if (!resp) return Diag(resp.error());
  // No read follows here, unlike after a create, so d keeps the values that were sent.
  return {};
}

Diagnostics DeleteDataSource(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromExistingOrgResource(Meta(meta), d.Id());
  auto resp = oc.api->Datasources->DeleteDataSourceByUIDWithParams(
      client::datasources::NewDeleteDataSourceByUIDParams().WithUID(oc.rest).WithContext(ctx));
  // Failures go through the same check as in the reads. Only its diagnostics matter here; the stop
  // flag is dropped because nothing follows.
  return common::CheckReadError("datasource", d, ErrOf(resp)).first;
}

// Writes the configuration onto the server's record of `uid`, everything else
// as the server has it.
Diagnostics updateOrvaneDataSourceConfig(const core::Context& ctx, ResourceData& d, const std::string& uid,
                                         client::OrvaneHTTPAPI& api) {
  // The command sent below carries the whole data source, not just its configuration, so the
  // current record is fetched first to supply the rest.
  auto got = api.Datasources->GetDataSourceByUIDWithParams(
      client::datasources::NewGetDataSourceByUIDParams().WithUID(uid).WithContext(ctx));
  if (!got) return Diag(got.error());
  if (!(*got)->Payload) return schema::Errorf("empty answer for data source {}", uid);
  const auto& ds = *(*got)->Payload;
  // Taken from the server's record, which gives a first-time configuration its identifier for the
  // read that follows.
  d.SetId(MakeOrgResourceID(ds.OrgID, ds.UID));
  auto config = stateToDatasourceConfig(d);
  if (!config) return Diag(config.error());
  auto c = std::make_shared<models::UpdateDataSourceCommand>();
  // Plain copies of the server's values. A field missing from this list would be sent with the
  // command's default instead of its present value.
  c->Access = ds.Access;
  c->BasicAuth = ds.BasicAuth;
  c->BasicAuthUser = ds.BasicAuthUser;
  c->Database = ds.Database;
  c->IsDefault = ds.IsDefault;
  c->Name = ds.Name;
  c->Type = ds.Type;
  c->UID = ds.UID;
  c->URL = ds.URL;
  c->User = ds.User;
  c->WithCredentials = ds.WithCredentials;
  // Replaces the JSON data rather than merging into it: a key that the server has but the
  // configuration lacks is not in the command.
  c->JSONData = std::move(config->jsonData);
  c->SecureJSONData = std::move(config->secureJsonData);
  auto resp = api.Datasources->UpdateDataSourceByUIDWithParams(
      client::datasources::NewUpdateDataSourceByUIDParams().WithUID(uid).WithBody(c).WithContext(ctx));
  if (!resp) return Diag(resp.error());
  return {};
}

Diagnostics ReadDataSourceConfig(const core::Context& ctx, ResourceData& d, const std::any& meta);

// Serves as both create and update, because the data source itself must already exist and in
// either case only its configuration is written.
Diagnostics UpdateDataSourceConfig(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  // Works from the resource data and its uid attribute instead of d.Id(), which is still empty
  // when this runs as a create.
  auto oc = OAPIClientFromNewOrgResource(Meta(meta), d);
  auto diags = updateOrvaneDataSourceConfig(ctx, d, d.GetString("uid"), *oc.api);
  // The read needs the identifier that the helper sets, so it runs only after a successful write.
  if (diags.HasError()) return diags;
  return ReadDataSourceConfig(ctx, d, meta);
}

// The data source stays; its JSON data is emptied.
Diagnostics DeleteDataSourceConfig(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromExistingOrgResource(Meta(meta), d.Id());
  (void)d.Set("json_data_encoded", std::string());
  return updateOrvaneDataSourceConfig(ctx, d, oc.rest, *oc.api);
}

Diagnostics ReadDataSource(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromExistingOrgResource(Meta(meta), d.Id());
  auto resp = oc.api->Datasources->GetDataSourceByUIDWithParams(
      client::datasources::NewGetDataSourceByUIDParams().WithUID(oc.rest).WithContext(ctx));
  // When the check says stop, its diagnostics are the result. Past this line resp holds an answer
  // and may be dereferenced.
  if (auto [diags, stop] = common::CheckReadError("datasource", d, ErrOf(resp)); stop) return diags;
  if (!(*resp)->Payload) return schema::Errorf("empty answer for data source {}", oc.rest);
  return datasourceToState(d, *(*resp)->Payload);
}

// Acts as a gate only: it sets no attributes and leaves the identifier as given, and the read
// after the import fills in the state.
core::Status ImportDataSource(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromExistingOrgResource(Meta(meta), d.Id());
  // Tested before the first call, which would otherwise go through a null pointer.
  if (!oc.api) return core::Failf("client not configured for Orvane API");
  auto resp = oc.api->Datasources->GetDataSourceByUIDWithParams(
      client::datasources::NewGetDataSourceByUIDParams().WithUID(oc.rest).WithContext(ctx));
  if (!resp) return std::unexpected(resp.error());
  // listDatasources skips the same objects, so what it offers for import is not turned down here.
  // An answer without a payload passes and is left to the read.
  if ((*resp)->Payload && (*resp)->Payload->ReadOnly) {
    return core::Failf(
        "this Orvane data source is read-only. It cannot be imported as a resource. Use the "
        "`data_orvane_data_source` data source instead");
  }
  return {};
}

Diagnostics ReadDataSourceConfig(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromExistingOrgResource(Meta(meta), d.Id());
  auto resp = oc.api->Datasources->GetDataSourceByUIDWithParams(
      client::datasources::NewGetDataSourceByUIDParams().WithUID(oc.rest).WithContext(ctx));
  if (auto [diags, stop] = common::CheckReadError("datasource", d, ErrOf(resp)); stop) return diags;
  // Both branches yield a temporary object, which the const reference keeps alive to the end of
  // the function. A missing payload therefore acts as a default-constructed record.
  const auto& ds = (*resp)->Payload ? *(*resp)->Payload : models::DataSource{};
  (void)d.Set("uid", ds.UID);
  (void)d.Set("org_id", std::to_string(ds.OrgID));
  // Only the configuration goes into the state. The name, URL and other fields belong to the full
  // data source resource and have no attributes in this schema.
  return datasourceConfigToState(d, ds);
}

Diagnostics datasourceDatasourceRead(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromNewOrgResource(Meta(meta), d);
  std::string name = d.GetString("name");
  std::string uid = d.GetString("uid");
  // Starts out as the error to report if neither branch below runs, that is, when both name and
  // uid are empty.
  core::Result<std::shared_ptr<models::DataSource>> ds = core::Failf("name or uid must be set");
  // The name wins if both are given; the uid is then not used for the lookup.
  if (!name.empty()) {
    auto resp = oc.api->Datasources->GetDataSourceByNameWithParams(
        client::datasources::NewGetDataSourceByNameParams().WithName(name).WithContext(ctx));
    ds = resp ? core::Result<std::shared_ptr<models::DataSource>>((*resp)->Payload) : std::unexpected(resp.error());
  } else if (!uid.empty()) {
    auto resp = oc.api->Datasources->GetDataSourceByUIDWithParams(
        client::datasources::NewGetDataSourceByUIDParams().WithUID(uid).WithContext(ctx));
    ds = resp ? core::Result<std::shared_ptr<models::DataSource>>((*resp)->Payload) : std::unexpected(resp.error());
  }
  if (!ds) return Diag(ds.error());
  // Separate from the error check above, since a successful request can still carry a null
  // payload.
  if (!*ds) return schema::Errorf("empty answer for data source");
  return datasourceToState(d, **ds);
}

// Supplies the identifiers of existing data sources to the lister registered in
// resourceDataSource.
core::Result<std::vector<std::string>> listDatasources(const core::Context& ctx,
                                                       const std::shared_ptr<client::OrvaneHTTPAPI>& api, int64_t org) {
  auto resp =
      api->Datasources->GetDataSourcesWithParams(client::datasources::NewGetDataSourcesParams().WithContext(ctx));
  if (!resp) return std::unexpected(resp.error());
  std::vector<std::string> ids;
  for (const auto& ds : (*resp)->Payload) {
    // Read-only data sources are left out because ImportDataSource refuses them. Null entries are
    // skipped as well.
    if (ds && !ds->ReadOnly) ids.push_back(MakeOrgResourceID(org, ds->UID));
  }
  return ids;
}

}  // namespace

// Writes a whole server record into the state, for the resource read as well as for the lookup. It
// also sets the identifier, which is how the lookup by name gets one.
Diagnostics datasourceToState(ResourceData& d, const models::DataSource& ds) {
  d.SetId(MakeOrgResourceID(ds.OrgID, ds.UID));
  (void)d.Set("access_mode", std::string(ds.Access));
  (void)d.Set("database_name", ds.Database);
  (void)d.Set("is_default", ds.IsDefault);
  (void)d.Set("name", ds.Name);
  (void)d.Set("type", ds.Type);
  (void)d.Set("url", ds.URL);
  (void)d.Set("username", ds.User);
  (void)d.Set("uid", ds.UID);
  (void)d.Set("org_id", std::to_string(ds.OrgID));
  (void)d.Set("basic_auth_enabled", ds.BasicAuth);
  (void)d.Set("basic_auth_username", ds.BasicAuthUser);
  // The JSON data and headers need filtering against what d already holds, so they are handled by
  // the function shared with the config resource.
  return datasourceConfigToState(d, ds);
}

// Builds a new object on each call, so the resource and the lookup derived from it do not share
// one that either could alter.
std::shared_ptr<schema::Resource> dataSourceSchema() {
  auto r = std::make_shared<schema::Resource>();
  r->Description =
      "Manages Orvane data sources. The required arguments for this resource vary depending on the type of data "
      "source selected (via the 'type' argument).";
  r->SchemaVersion = 1;
  // Changing uid forces a new data source, because the identifier is built from it. For
  // is_default, a stored "true" against a configured "false" is not reported as a change, while
  // "false" to "true" is, so a data source that is already the default is not demoted just because
  // the configuration says false.
  r->Schema = {
      {"org_id", orgIDAttribute()},
      {"uid", Attr({.Type = schema::TypeString,
                    .Optional = true,
                    .Computed = true,
                    .ForceNew = true,
                    .Description = "Unique identifier. If unset, this will be automatically generated."})},
      {"name",
       Attr({.Type = schema::TypeString, .Required = true, .Description = "A unique name for the data source."})},
      {"type", Attr({.Type = schema::TypeString,
                     .Required = true,
                     .Description = "The data source type. Must be one of the supported data source keywords."})},
      {"access_mode", Attr({.Type = schema::TypeString,
                            .Optional = true,
                            .Default = Value("proxy"),
                            .Description = "The method by which Orvane will access the data source: `proxy` or "
                                           "`direct`."})},
      {"basic_auth_enabled", Attr({.Type = schema::TypeBool,
                                   .Optional = true,
                                   .Default = Value(false),
                                   .Description = "Whether to enable basic auth for the data source."})},
      {"basic_auth_username", Attr({.Type = schema::TypeString,
                                    .Optional = true,
                                    .Default = Value(""),
                                    .Description = "Basic auth username."})},
      {"database_name", Attr({.Type = schema::TypeString,
                              .Optional = true,
                              .Default = Value(""),
                              .Description = "(Required by some data source types) The name of the database to use "
                                             "on the selected data source server."})},
      {"http_headers", HTTPHeadersAttribute()},
      {"is_default",
       Attr({.Type = schema::TypeBool,
             .Optional = true,
             .Default = Value(false),
             .Description = "Whether to set the data source as default. This should only be `true` to "
                            "a single data source.",
             .DiffSuppressFunc = [](const std::string&, const std::string& o, const std::string& n,
                                    const ResourceData&) { return (o == "true" && n == "false") || o == n; }})},
      {"url", Attr({.Type = schema::TypeString, .Optional = true, .Description = "The URL for the data source."})},
      {"username", Attr({.Type = schema::TypeString,
                         .Optional = true,
                         .Default = Value(""),
                         .Description = "(Required by some data source types) The username to use to authenticate to "
                                        "the data source."})},
      {"json_data_encoded", JSONDataAttribute(false)},
      {"secure_json_data_encoded", JSONDataAttribute(true)},
  };
  r->CreateContext = CreateDataSource;
  r->ReadContext = ReadDataSource;
  r->UpdateContext = UpdateDataSource;
  r->DeleteContext = DeleteDataSource;
  // A custom importer instead of the plain passthrough, in order to turn down read-only data
  // sources.
  r->Importer = ImportDataSource;
  return r;
}

// The lister is attached to this resource alone; the config resource has none, although both use
// the same identifier format.
std::shared_ptr<common::Resource> resourceDataSource() {
  return common::NewLegacySDKResource(common::CategoryOrvaneOSS, "orvane_data_source", OrgUIDFormat(),
                                      dataSourceSchema())
      ->WithLister(listerFunction(listerFunctionOrgResource(listDatasources)));
}

std::shared_ptr<common::Resource> resourceDataSourceConfig() {
  auto r = std::make_shared<schema::Resource>();
  r->Description =
      "Manages the JSON data, secure JSON data and HTTP headers of an existing data source. Use it for data "
      "sources whose JSON data refer to each other; the matching orvane_data_source resources must then ignore "
      "their `json_data_encoded` and `http_headers`, or the two keep overwriting each other.";
  r->Schema = {
      {"org_id", orgIDAttribute()},
      {"uid", Attr({.Type = schema::TypeString,
                    .Optional = true,
                    .Computed = true,
                    .ForceNew = true,
                    .Description = "Unique identifier of the data source to configure."})},
      {"http_headers", HTTPHeadersAttribute()},
      {"json_data_encoded", JSONDataAttribute(false)},
      {"secure_json_data_encoded", JSONDataAttribute(true)},
  };
  // One function for create and update, as both write onto an existing data source.
  r->CreateContext = UpdateDataSourceConfig;
  r->ReadContext = ReadDataSourceConfig;
  r->UpdateContext = UpdateDataSourceConfig;
  r->DeleteContext = DeleteDataSourceConfig;
  // Unlike the full resource, no read-only check takes place on import; the identifier is taken as
  // given.
  r->Importer = schema::ImportStatePassthroughContext();
  return common::NewLegacySDKResource(common::CategoryOrvaneOSS, "orvane_data_source_config", OrgUIDFormat(), r);
}

std::shared_ptr<common::DataSource> datasourceDatasource() {
  auto base = dataSourceSchema();
  auto r = std::make_shared<schema::Resource>();
  r->Description = "Get details about an Orvane data source by its name or uid.";
  // Starts from the resource's schema and overrides single attributes. The lookup has no values
  // for the two entries set to null: the secure data is never read back, and header values can
  // come only from an existing state. The name and uid become optional inputs, at least one of
  // them required, and whichever is missing is filled in from the record found.
  r->Schema = common::CloneResourceSchemaForDatasource(
      *base,
      {{"secure_json_data_encoded", nullptr},
       {"http_headers", nullptr},
       {"org_id", orgIDAttribute()},
       {"name",
        Attr({.Type = schema::TypeString, .Optional = true, .Computed = true, .AtLeastOneOf = {"name", "uid"}})},
       {"uid",
        Attr({.Type = schema::TypeString, .Optional = true, .Computed = true, .AtLeastOneOf = {"name", "uid"}})}});
  r->ReadContext = datasourceDatasourceRead;
  return common::NewLegacySDKDataSource(common::CategoryOrvaneOSS, "orvane_data_source", r);
}

}  // namespace orvane
