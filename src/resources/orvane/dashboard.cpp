/*
 * Manages dashboards through their JSON model and offers two data sources, one for a single
 * dashboard and one for a search. Create and update both go through Save, which posts the command
 * built by makeDashboard, sets the identifier from the UID in the answer and then calls
 * ReadDashboard. The configured JSON and the model read back are both normalised under the
 * client's StoreDashboardSha256 setting, so that the stored and the configured value can be
 * compared. listDashboardOrFolder collects identifiers page by page and takes the search type as a
 * parameter, so it is not tied to dashboards.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/evp.h>

#include <set>

#include "client/dashboards/dashboards_client.h"
#include "client/search/search_client.h"
#include "resources/orvane/internal.h"

namespace orvane {
namespace {

using schema::Attr;
using schema::Diagnostics;
using schema::ResourceData;
using schema::Value;

// The folder reference compares by its rest: "1:abc" equals "abc", "0" equals "".
bool SuppressFolder(const std::string&, const std::string& oldValue, const std::string& newValue, const ResourceData&) {
  // Both sides lose their organisation prefix before the comparison, and "0" and the empty text
  // count as the same in either direction: "1:0" against "" shows no difference.
  auto o = SplitOrgResourceID(oldValue).second;
  auto n = SplitOrgResourceID(newValue).second;
  return o == n || (o == "0" && n.empty()) || (o.empty() && n == "0");
}

// Only checks that the text parses, with the same parser that makeDashboard uses later. What the
// model contains is not judged.
schema::ValidateResult validateDashboardConfigJSON(const Value& v, const std::string&) {
  auto parsed = UnmarshalJSONObject(v.AsString());
  if (!parsed) return {.errors = {parsed.error()}};
  return {};
}

core::Result<std::shared_ptr<models::SaveDashboardCommand>> makeDashboard(const ResourceData& d) {
  auto cmd = std::make_shared<models::SaveDashboardCommand>();
  // The folder may be given with an organisation prefix; the command takes only the rest, so
  // "1:abc" is sent as "abc".
  cmd->FolderUID = SplitOrgResourceID(d.GetString("folder")).second;
  cmd->Overwrite = d.GetBool("overwrite");
  cmd->Message = d.GetString("message");
  auto model = UnmarshalJSONObject(d.GetString("config_json"));
  if (!model) return std::unexpected(model.error());
  // A numeric id in the configured model, for instance from an exported dashboard, must not reach
  // the server on a create; Save puts the known id back on an update. The test for an object is
  // needed because erasing by key throws on other JSON values.
  if (model->is_object()) model->erase("id");
  cmd->Dashboard = std::move(*model);
  return cmd;
}

// Resolves a numeric id to a search hit, from which the caller takes the UID that the dashboard
// call needs.
core::Result<std::shared_ptr<models::Hit>> getDashboardByID(const core::Context& ctx, client::OrvaneHTTPAPI& api,
                                                            int64_t id) {
  auto params = client::search::NewSearchParams().WithType("dash-db").WithDashboardIds({id}).WithContext(ctx);
  auto resp = api.Search->Search(params);
  if (!resp) return std::unexpected(resp.error());
  for (const auto& hit : (*resp)->Payload) {
    // The id is compared again, so a search that answers more than was asked for cannot yield a
    // different dashboard. Null hits are skipped.
    if (hit && hit->ID == id) return hit;
  }
  return core::Failf("no dashboard with id {}", id);
}

// Gives 0 for a missing key and for a value that is not a number. The number passes through a
// double and loses its fraction, so 3 and 3.0 both give 3; integers beyond 2^53 may be rounded.
int64_t Int(const nlohmann::json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_number() ? static_cast<int64_t>(it->get<double>()) : 0;
}
// A missing key, a null and a number all give the empty text, so the readers below need no checks
// of their own.
std::string Text(const nlohmann::json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : "";
}

Diagnostics ReadDashboard(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  const auto& c = Meta(meta);
  auto oc = OAPIClientFromExistingOrgResource(c, d.Id());
  auto resp = oc.api->Dashboards->GetDashboardByUIDWithParams(
      client::dashboards::NewGetDashboardByUIDParams().WithUID(oc.rest).WithContext(ctx));
  // Ends the read before the answer is dereferenced if the call failed.
  if (auto [diags, stop] = common::CheckReadError("dashboard", d, ErrOf(resp)); stop) return diags;
  if (!(*resp)->Payload) return schema::Errorf("the server answered no dashboard for {}", oc.rest);
  const auto& full = *(*resp)->Payload;
  // Anything but an object is replaced by an empty one, so the attributes below become 0 or empty
  // instead of the JSON access failing.
  const nlohmann::json model = full.Dashboard.is_object() ? full.Dashboard : nlohmann::json::object();
  models::DashboardMeta metaRec = full.Meta ? *full.Meta : models::DashboardMeta{};

  // Writes the identifier in its full form, so one that came without an organisation has it from
  // now on.
  d.SetId(MakeOrgResourceID(oc.orgID, oc.rest));
  (void)d.Set("org_id", std::to_string(oc.orgID));
  (void)d.Set("uid", Text(model, "uid"));
  (void)d.Set("dashboard_id", Int(model, "id"));
  (void)d.Set("version", Int(model, "version"));
  (void)d.Set("url", c.OrvaneSubpath(metaRec.URL));
  (void)d.Set("folder", metaRec.FolderUID);

  // Only this copy loses its uid below; the attributes above come from the untouched model.
  nlohmann::json copy = model;
  // Has to be read before config_json is set below, because it tells whether the user's own JSON
  // names a uid.
  std::string configured = d.GetString("config_json");
  // An empty value, as after an import, or a stored hash cannot tell whether a uid was configured.
  // In both cases the uid stays in the model.
  if (!configured.empty() && !common::MatchesSHA256HexPattern(configured)) {
    auto cfg = UnmarshalJSONObject(configured);
    if (!cfg) return Diag(cfg.error());
    // A uid that the configuration does not name was given by the server and would otherwise show
    // up as a change. With {"title":"A"} configured and {"title":"A","uid":"x1"} answered, the uid
    // is removed. The object test comes first because the key lookup would throw on an array or a
    // text.
    if (!cfg->is_object() || !(*cfg)["uid"].is_string()) copy.erase("uid");
  }
  // Takes the same setting as the state function of config_json, so both sides end up in the same
  // form, whether text or hash.
  auto normal = NormalizeDashboardModel(std::move(copy), c.StoreDashboardSha256);
  if (!normal) return Diag(normal.error());
  (void)d.Set("config_json", *normal);
  return {};
}

// The whole difference between create and update lies in the flag; the call, the identifier and
// the final read are the same.
Diagnostics Save(const core::Context& ctx, ResourceData& d, const std::any& meta, bool update) {
  auto oc = OAPIClientFromNewOrgResource(Meta(meta), d);
  auto cmd = makeDashboard(d);
  if (!cmd) return Diag(cmd.error());
  // An update names the dashboard by its known numeric id and overwrites whatever `overwrite`
  // says. On a create no id is sent and the attribute decides.
  if (update) {
    // A key can be set only on an object (or a null), so any other model is replaced before the id
    // goes in.
    if (!(*cmd)->Dashboard.is_object()) (*cmd)->Dashboard = nlohmann::json::object();
    (*cmd)->Dashboard["id"] = d.GetInt("dashboard_id");
    (*cmd)->Overwrite = true;
  }
  auto resp = oc.api->Dashboards->PostDashboardWithParams(
      client::dashboards::NewPostDashboardParams().WithBody(*cmd).WithContext(ctx));
  if (!resp) return Diag(resp.error());
  const auto& body = (*resp)->Payload;
  // The UID comes from the answer, since the server generates one when the model has none. It must
  // be set before the read, which takes organisation and UID from the identifier.
  d.SetId(MakeOrgResourceID(oc.orgID, body && body->UID ? *body->UID : std::string()));
  return ReadDashboard(ctx, d, meta);
}

Diagnostics DeleteDashboard(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromExistingOrgResource(Meta(meta), d.Id());
  auto resp = oc.api->Dashboards->DeleteDashboardByUIDWithParams(
      client::dashboards::NewDeleteDashboardByUIDParams().WithUID(oc.rest).WithContext(ctx));
  // The result goes through the same check as in a read, but only the diagnostics are kept, as no
  // step follows.
  return common::CheckReadError("dashboard", d, ErrOf(resp)).first;
}

// Works in two stages: a dashboard given by number is first resolved to its UID by a search, then
// both ways share the fetch by UID.
Diagnostics dataSourceDashboardRead(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  const auto& c = Meta(meta);
  auto oc = OAPIClientFromNewOrgResource(c, d);
  int64_t id = d.GetInt("dashboard_id");
  std::string uid = d.GetString("uid");
  if (uid.empty()) {
    // The schema's default of -1 stands for no id, and 0 is refused as well. A given uid wins, and
    // the id is then not looked at.
    if (id <= 0) return schema::Errorf("must specify either `dashboard_id` or `uid`");
    auto hit = getDashboardByID(ctx, *oc.api, id);
    if (!hit) return Diag(hit.error());
    uid = (*hit)->UID;
  }
  auto resp = oc.api->Dashboards->GetDashboardByUIDWithParams(
      client::dashboards::NewGetDashboardByUIDParams().WithUID(uid).WithContext(ctx));
  // Each failure is returned as an error here, without the CheckReadError step that the resource's
  // read has.
  if (!resp) return Diag(resp.error());
  if (!(*resp)->Payload) return schema::Errorf("the server answered no dashboard for {}", uid);
  const auto& full = *(*resp)->Payload;
  const nlohmann::json model = full.Dashboard.is_object() ? full.Dashboard : nlohmann::json::object();
  models::DashboardMeta metaRec = full.Meta ? *full.Meta : models::DashboardMeta{};
  // Built from the UID that was asked for or found, not from the one inside the model.
  d.SetId(MakeOrgResourceID(oc.orgID, uid));
  (void)d.Set("uid", Text(model, "uid"));
  (void)d.Set("dashboard_id", Int(model, "id"));
  // The model goes in whole: unlike in ReadDashboard, no uid is taken out and the hash setting
  // plays no part.
  auto normal = NormalJSON(model);
  if (!normal) return Diag(normal.error());
  (void)d.Set("config_json", *normal);
  (void)d.Set("version", Int(model, "version"));
  (void)d.Set("title", Text(model, "title"));
  (void)d.Set("folder_uid", metaRec.FolderUID);
  (void)d.Set("is_starred", metaRec.IsStarred);
  (void)d.Set("slug", metaRec.Slug);
  (void)d.Set("url", c.OrvaneSubpath(metaRec.URL));
  return {};
}

// Puts a list into the digest text: a and b give "[a b]".
std::string Bracketed(const std::vector<std::string>& v) { return fmt::format("[{}]", fmt::join(v, " ")); }

Diagnostics dataSourceReadDashboards(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromNewOrgResource(Meta(meta), d);
  int64_t limit = d.GetInt("limit");
  auto params = client::search::NewSearchParams().WithType("dash-db").WithLimit(limit).WithContext(ctx);
  // The identifier of this data source is a digest of the query, not of the result, so the same
  // limit and filters give the same identifier. A limit of 5000 with folders a and b and tag prod
  // is hashed as "5000[a b][prod]".
  std::string digestInput = std::to_string(limit);
  // An empty list counts as no filter: it is neither sent nor added to the digest, so leaving the
  // attribute out and giving an empty list have the same identifier.
  if (auto [v, ok] = d.GetOk("folder_uids"); ok && !v.AsList().empty()) {
    auto uids = common::ListToStringSlice(v.AsList());
    params.SetFolderUIDs(uids);
    digestInput += Bracketed(uids);
  }
  if (auto [v, ok] = d.GetOk("tags"); ok && !v.AsList().empty()) {
    auto tags = common::ListToStringSlice(v.AsList());
    params.SetTag(tags);
    digestInput += Bracketed(tags);
  }
  // Large enough for any digest OpenSSL offers. The call stores the real length in len, which is
  // 32 for SHA-256, so the loop below produces 64 hex digits.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(digestInput.data(), digestInput.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  d.SetId(MakeOrgResourceID(oc.orgID, hex));

  // One call without paging, so the result holds no more than the server returns for this limit.
  auto resp = oc.api->Search->Search(params);
  if (!resp) return Diag(resp.error());
  Value::List out;
  for (const auto& hit : (*resp)->Payload) {
    if (!hit) continue;
    // The keys must match those of hitSchema in datasourceDashboards, which describes each entry
    // of the list.
    out.push_back(Value::Map{{"title", hit->Title}, {"uid", hit->UID}, {"folder_title", hit->FolderTitle}});
  }
  if (auto st = d.Set("dashboards", Value(std::move(out))); !st) {
    return schema::Errorf("error setting dashboards attribute: {}", st.error().message());
  }
  return {};
}

// The computed attributes here are the ones ReadDashboard fills. Since `overwrite` and `message`
// only travel with a save, the read leaves them alone.
schema::SchemaMap DashboardAttributes() {
  return {
      {"org_id", orgIDAttribute()},
      {"uid", Attr({.Type = schema::TypeString,
                    .Computed = true,
                    .Description = "The unique identifier of a dashboard. This is used to construct its URL. "
                                   "It's automatically generated if not provided when creating a dashboard."})},
      {"dashboard_id", Attr({.Type = schema::TypeInt,
                             .Computed = true,
                             .Description = "The numeric ID of the dashboard computed by Orvane."})},
      {"url", Attr({.Type = schema::TypeString, .Computed = true, .Description = "The full URL of the dashboard."})},
      {"version", Attr({.Type = schema::TypeInt,
                        .Computed = true,
                        .Description = "Whenever you save a version of your dashboard, a copy of that version is "
                                       "saved so that previous versions of your dashboard are not lost."})},
      {"folder", Attr({.Type = schema::TypeString,
                       .Optional = true,
                       .Description = "The id or UID of the folder to save the dashboard in.",
                       .DiffSuppressFunc = SuppressFolder})},
      {"config_json", Attr({.Type = schema::TypeString,
                            .Required = true,
                            .Description = "The complete dashboard model JSON.",
                            .ValidateFunc = validateDashboardConfigJSON,
                            .StateFunc =
                                [](const Value& v, const std::any& meta) {
                                  // There may be no client yet, in which case the pointer is null
                                  // and the JSON is normalised without hashing. The value stored
                                  // is the normal form, so a change in layout alone is no
                                  // difference.
                                  auto c = common::ClientFromProviderData(meta);
                                  return NormalizeDashboardConfigJSON(v.AsString(), c && c->StoreDashboardSha256);
                                }})},
      {"overwrite", Attr({.Type = schema::TypeBool,
                          .Optional = true,
                          .Description = "Set to true if you want to overwrite existing dashboard with newer version, "
                                         "same dashboard title in folder or same dashboard uid."})},
      {"message", Attr({.Type = schema::TypeString,
                        .Optional = true,
                        .Description = "Set a commit message for the version history."})},
  };
}

}  // namespace

// Returns identifiers in the order of the search. If one page fails, the identifiers gathered so
// far are dropped and the error is returned.
core::Result<std::vector<std::string>> listDashboardOrFolder(const core::Context& ctx, client::OrvaneHTTPAPI& api,
                                                             int64_t orgID, const std::string& searchType) {
  std::vector<std::string> ids;
  std::set<std::string> seen;
  // Every page: the server caps each one.
  auto st = EveryPage([&](int64_t page) -> core::Result<bool> {
    auto resp = api.Search->Search(client::search::NewSearchParams()
                                       .WithType(searchType)
                                       .WithLimit(kSearchPageLimit)
                                       .WithPage(page)
                                       .WithContext(ctx));
    if (!resp) return std::unexpected(resp.error());
    bool added = false;
    for (const auto& hit : (*resp)->Payload) {
      // A UID already seen on an earlier page is skipped, which keeps identifiers unique even if
      // results shift between two calls.
      if (!hit || !seen.insert(hit->UID).second) continue;
      ids.push_back(MakeOrgResourceID(orgID, hit->UID));
      added = true;
    }
    // Tells whether the page brought anything new. If page one gives a and b and page two only b
    // again, the second returns false, as does an empty page.
    return added;
  });
  if (!st) return std::unexpected(st.error());
  return ids;
}

std::shared_ptr<common::Resource> resourceDashboard() {
  auto r = std::make_shared<schema::Resource>();
  r->Description = "Manages Orvane dashboards.";
  r->SchemaVersion = 1;
  r->Schema = DashboardAttributes();
  // Create and update differ only in the last argument to Save, which decides on the id and the
  // forced overwrite.
  r->CreateContext = [](const core::Context& ctx, ResourceData& d, const std::any& m) {
    return Save(ctx, d, m, false);
  };
  r->ReadContext = ReadDashboard;
  r->UpdateContext = [](const core::Context& ctx, ResourceData& d, const std::any& m) { return Save(ctx, d, m, true); };
  r->DeleteContext = DeleteDashboard;
  r->Importer = schema::ImportStatePassthroughContext();
  // The lister fixes the search type to "dash-db", the type getDashboardByID and the dashboards
  // data source use too.
  return common::NewLegacySDKResource(common::CategoryOrvaneOSS, "orvane_dashboard", OrgUIDFormat(), r)
      ->WithLister(listerFunction(
          listerFunctionOrgResource([](const core::Context& ctx, const std::shared_ptr<client::OrvaneHTTPAPI>& api,
                                       int64_t org) { return listDashboardOrFolder(ctx, *api, org, "dash-db"); })));
}

// The defaults of the two selectors, -1 and the empty text, are what dataSourceDashboardRead takes
// as not given. A change to either has to be made in both places.
std::shared_ptr<common::DataSource> datasourceDashboard() {
  auto r = std::make_shared<schema::Resource>();
  r->Description = "Reads one Orvane dashboard by UID or numeric ID.";
  r->Schema = {
      {"org_id", orgIDAttribute()},
      {"dashboard_id", Attr({.Type = schema::TypeInt,
                             .Optional = true,
                             .Default = Value(-1),
                             .Description = "The numerical ID of the Orvane dashboard. Specify either this or `uid`.",
                             .ExactlyOneOf = {"dashboard_id", "uid"}})},
      {"uid", Attr({.Type = schema::TypeString,
                    .Optional = true,
                    .Default = Value(""),
                    .Description = "The uid of the Orvane dashboard. Specify either this or `dashboard_id`.",
                    .ExactlyOneOf = {"dashboard_id", "uid"}})},
      {"config_json", common::ComputedStringWithDescription("The complete dashboard model JSON.")},
      {"version", common::ComputedIntWithDescription("The numerical version of the Orvane dashboard.")},
      {"title", common::ComputedStringWithDescription("The title of the Orvane dashboard.")},
      {"folder_uid",
       common::ComputedStringWithDescription("The UID of the folder where the Orvane dashboard is found.")},
      {"is_starred", Attr({.Type = schema::TypeBool,
                           .Computed = true,
                           .Description = "Whether or not the Orvane dashboard is starred. Starred Dashboards will "
                                          "show up on your own Home Dashboard by default, and are a convenient way "
                                          "to mark Dashboards that you're interested in."})},
      {"slug", common::ComputedStringWithDescription("URL slug of the dashboard (deprecated).")},
      {"url", common::ComputedStringWithDescription("The full URL of the dashboard.")},
  };
  r->ReadContext = dataSourceDashboardRead;
  return common::NewLegacySDKDataSource(common::CategoryOrvaneOSS, "orvane_dashboard", r);
}

std::shared_ptr<common::DataSource> datasourceDashboards() {
  auto r = std::make_shared<schema::Resource>();
  r->Description = "Datasource for retrieving all dashboards. Specify list of folder IDs to search in for dashboards.";
  auto hitSchema = std::make_shared<schema::Resource>();
  // Declares the three texts that dataSourceReadDashboards writes for each hit; a key added there
  // has to be added here too.
  hitSchema->Schema = {{"title", common::ComputedString()},
                       {"uid", common::ComputedString()},
                       {"folder_title", common::ComputedString()}};
  // The limit is part of the hashed identifier, so a new default would change the identifier of
  // each data source that does not set a limit.
  r->Schema = {
      {"org_id", orgIDAttribute()},
      {"folder_uids", Attr({.Type = schema::TypeList,
                            .Optional = true,
                            .Description = "UIDs of Orvane folders containing dashboards. Specify to filter for "
                                           "dashboards by folder (eg. `[\"General\"]` for General folder), or leave "
                                           "blank to get all dashboards in all folders.",
                            .Elem = Attr({.Type = schema::TypeString})})},
      {"limit", Attr({.Type = schema::TypeInt,
                      .Optional = true,
                      .Default = Value(5000),
                      .Description = "Maximum number of dashboard search results to return."})},
      {"tags", Attr({.Type = schema::TypeList,
                     .Optional = true,
                     .Description = "List of string Orvane dashboard tags to search for, eg. `[\"prod\"]`. Used only "
                                    "as search input, i.e., attribute value will remain unchanged.",
                     .Elem = Attr({.Type = schema::TypeString})})},
      {"dashboards", Attr({.Type = schema::TypeList, .Computed = true, .Elem = hitSchema})},
  };
  r->ReadContext = dataSourceReadDashboards;
  return common::NewLegacySDKDataSource(common::CategoryOrvaneOSS, "orvane_dashboards", r);
}

}  // namespace orvane
