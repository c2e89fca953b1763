/*
 * Manages library panels as a resource and looks up single ones as a data source. Create and
 * update send a command built from the attributes, set the ID from the answer and finish with
 * readLibraryPanel, which fills the state from the server. The data source first resolves a name
 * to a uid, then ends in the same read. That read takes organisation and uid from the ID, so the
 * ID has to be set before it is called. Model JSON goes through one normal form both when
 * configured and when read, which keeps the two comparable.
 */
#include <fmt/format.h>

#include <set>

#include "client/library_elements/library_elements_client.h"
#include "resources/orvane/internal.h"
#include "schema/quote.h"

namespace orvane {
namespace {

using schema::Attr;
using schema::Diagnostics;
using schema::ResourceData;
using schema::Value;

// The model with "description" and "type" present, in normal form.
core::Result<std::string> normalizeLibraryPanelModel(nlohmann::json m) {
  // Empty defaults make a model that omits these keys equal to one that spells them out:
  // {"title":"A"} and {"title":"A","type":"","description":""} give the same text. A null model
  // gets no keys and is passed on as null.
  if (m.is_object()) {
    if (!m.contains("description")) m["description"] = "";
    if (!m.contains("type")) m["type"] = "";
  }
  return NormalJSON(m);
}

// Serves as the state function of model_json, which has no way to report an error, so text that
// does not parse is returned unchanged. validateLibraryPanelModelJSON is what turns such text into
// an error.
std::string normalizeLibraryPanelModelJSON(const std::string& text) {
  auto m = UnmarshalJSONObject(text);
  if (!m) return text;
  auto normal = normalizeLibraryPanelModel(std::move(*m));
  return normal ? std::move(*normal) : text;
}

// Accepts just what UnmarshalJSONObject accepts: an object or "null" passes, while an array such
// as [1] or broken text gives one error.
schema::ValidateResult validateLibraryPanelModelJSON(const Value& v, const std::string&) {
  auto m = UnmarshalJSONObject(v.AsString());
  if (!m) return {.errors = {m.error()}};
  return {};
}

// folder_uid may be written with or without an organisation part; the API is sent only what
// follows it. The diff suppression in the schema compares the same part.
std::string FolderRest(const ResourceData& d) { return SplitOrgResourceID(d.GetString("folder_uid")).second; }

std::shared_ptr<models::CreateLibraryElementCommand> makeLibraryPanel(const ResourceData& d) {
  auto cmd = std::make_shared<models::CreateLibraryElementCommand>();
  cmd->UID = d.GetString("uid");
  cmd->Name = d.GetString("name");
  auto model = UnmarshalJSONObject(d.GetString("model_json"));
  cmd->Model = model ? *model : nlohmann::json();
  // The same kind that EveryLibraryPanel filters by, so the lister finds the panels created here.
  cmd->Kind = 1;
  cmd->FolderUID = FolderRest(d);
  return cmd;
}

Diagnostics createLibraryPanel(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  // There is no ID yet, so the client is made from the planned attributes; update, read and delete
  // make theirs from the ID.
  auto oc = OAPIClientFromNewOrgResource(Meta(meta), d);
  auto resp = oc.api->LibraryElements->CreateLibraryElementWithParams(
      client::library_elements::NewCreateLibraryElementParams().WithBody(makeLibraryPanel(d)).WithContext(ctx));
  if (!resp) return Diag(resp.error());
  const auto& p = (*resp)->Payload;
  if (!p || !p->Result) return schema::Errorf("the server answered no library panel");
  // uid is optional and may have been left for the server to generate, so the ID is built from the
  // answer and not from the attributes.
  d.SetId(MakeOrgResourceID(p->Result->OrgID, p->Result->UID));
  return readLibraryPanel(ctx, d, meta);
}

Diagnostics updateLibraryPanel(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromExistingOrgResource(Meta(meta), d.Id());
  auto cmd = std::make_shared<models::PatchLibraryElementCommand>();
  cmd->Name = d.GetString("name");
  auto model = UnmarshalJSONObject(d.GetString("model_json"));
  // Stops before any request is sent, so the panel on the server keeps its old model.
  if (!model) return Diag(model.error());
  cmd->Model = *model;
  cmd->Kind = 1;
  // The version that readLibraryPanel last stored goes along with the patch: if the state holds 3,
  // 3 is sent. The read at the end stores the version the server has then, ready for the next
  // update.
  cmd->Version = d.GetInt("version");
  cmd->FolderUID = FolderRest(d);
  auto resp =
      oc.api->LibraryElements->UpdateLibraryElementWithParams(client::library_elements::NewUpdateLibraryElementParams()
                                                                  .WithLibraryElementUID(oc.rest)
                                                                  .WithBody(cmd)
                                                                  .WithContext(ctx));
  if (!resp) return Diag(resp.error());
  const auto& p = (*resp)->Payload;
  if (!p || !p->Result) return schema::Errorf("the server answered no library panel");
  d.SetId(MakeOrgResourceID(p->Result->OrgID, p->Result->UID));
  return readLibraryPanel(ctx, d, meta);
}

Diagnostics deleteLibraryPanel(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromExistingOrgResource(Meta(meta), d.Id());
  auto resp = oc.api->LibraryElements->DeleteLibraryElementByUIDWithParams(
      client::library_elements::NewDeleteLibraryElementByUIDParams().WithLibraryElementUID(oc.rest).WithContext(ctx));
  // Nothing follows the delete, so the stop flag of CheckReadError is dropped and its diagnostics
  // are the whole result.
  return common::CheckReadError("library panel", d, ErrOf(resp)).first;
}

Diagnostics dataSourceLibraryPanelRead(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromNewOrgResource(Meta(meta), d);
  std::string uid = d.GetString("uid");
  // uid wins when both are given; name is looked up only when uid is empty.
  if (uid.empty()) {
    std::string name = d.GetString("name");
    if (name.empty()) return schema::Errorf("either name or uid must be specified");
    auto resp = oc.api->LibraryElements->GetLibraryElementByNameWithParams(
        client::library_elements::NewGetLibraryElementByNameParams().WithLibraryElementName(name).WithContext(ctx));
    if (!resp) return Diag(resp.error());
    const auto& p = (*resp)->Payload;
    size_t n = p && p->Result ? p->Result->size() : 0;
    // A name has to match exactly one panel. Two panels called "CPU" end in an error that says
    // "got 2", and a missing payload or result counts as 0. Taking the first of several would make
    // the outcome depend on the order of the answer.
    if (n != 1 || !(*p->Result)[0]) {
      return schema::Errorf("expected 1 library panel with name {}, got {}", schema::Quote(name), n);
    }
    uid = (*p->Result)[0]->UID;
  }
  // readLibraryPanel looks at the ID and not at the uid attribute, so a uid found by name reaches
  // it this way.
  d.SetId(MakeOrgResourceID(oc.orgID, uid));
  return readLibraryPanel(ctx, d, meta);
}

core::Result<std::vector<std::string>> listLibraryPanels(const core::Context& ctx,
                                                         const std::shared_ptr<client::OrvaneHTTPAPI>& api,
                                                         int64_t org) {
  std::vector<std::string> ids;
  auto st = EveryLibraryPanel(
      ctx, *api, [&](const models::LibraryElementDTO& el) { ids.push_back(MakeOrgResourceID(org, el.UID)); });
  // An error on a later page drops the IDs already collected, so the caller gets the full list or
  // an error, not a part of it.
  if (!st) return std::unexpected(st.error());
  return ids;
}

}  // namespace

core::Status EveryLibraryPanel(const core::Context& ctx, client::OrvaneHTTPAPI& api,
                               const std::function<void(const models::LibraryElementDTO&)>& f) {
  // Uids met so far, across pages. An element that shows up again, for example because the list
  // shifted between two requests, is passed to f once only.
  std::set<std::string> seen;
  return EveryPage([&](int64_t page) -> core::Result<bool> {
    auto resp = api.LibraryElements->GetLibraryElements(client::library_elements::NewGetLibraryElementsParams()
                                                            .WithKind(1)
                                                            .WithPage(page)
                                                            .WithPerPage(kLibraryElementsPerPage)
                                                            .WithContext(ctx));
    if (!resp) return std::unexpected(resp.error());
    const auto& p = (*resp)->Payload;
    bool added = false;
    if (p && p->Result && p->Result->Elements) {
      for (const auto& el : *p->Result->Elements) {
        if (!el || !seen.insert(el->UID).second) continue;
        // f gets a reference into this page's answer, so it has to copy what it wants to keep, as
        // the lister does with the uid.
        f(*el);
        added = true;
      }
    }
    int64_t total = p && p->Result ? p->Result->TotalCount : 0;
    // Stops when a page brought nothing new or the announced total is reached. With 250 panels and
    // 100 per page, page 3 brings the count to 250 and ends the walk without asking for page 4. If
    // no total is given (0), one more page is fetched, and its lack of new uids ends the walk.
    return added && !(total > 0 && static_cast<int64_t>(seen.size()) >= total);
  });
}

Diagnostics readLibraryPanel(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromExistingOrgResource(Meta(meta), d.Id());
  auto resp = oc.api->LibraryElements->GetLibraryElementByUIDWithParams(
      client::library_elements::NewGetLibraryElementByUIDParams().WithLibraryElementUID(oc.rest).WithContext(ctx));
  // Has to come before the payload is touched, since a failed result holds none.
  if (auto [diags, stop] = common::CheckReadError("library panel", d, ErrOf(resp)); stop) return diags;
  const auto& p = (*resp)->Payload;
  if (!p || !p->Result) return schema::Errorf("the server answered no library panel for {}", oc.rest);
  const models::LibraryElementDTO& el = *p->Result;
  // A default object stands in for missing metadata, so the folder and timestamp attributes below
  // can be set without further tests.
  models::LibraryElementDTOMeta m = el.Meta ? *el.Meta : models::LibraryElementDTOMeta{};

  // Rewritten from its parsed parts, so an ID that was imported without the optional organisation
  // ends up in the same form as one set by create.
  d.SetId(MakeOrgResourceID(oc.orgID, oc.rest));
  (void)d.Set("uid", el.UID);
  (void)d.Set("panel_id", el.ID);
  (void)d.Set("org_id", std::to_string(el.OrgID));
  (void)d.Set("folder_uid", m.FolderUID);
  (void)d.Set("description", el.Description);
  (void)d.Set("type", el.Type);
  (void)d.Set("name", el.Name);
  // A model that is not an object is treated as an empty one, which then holds just an empty
  // description and type.
  auto model_json = normalizeLibraryPanelModel(el.Model.is_object() ? el.Model : nlohmann::json::object());
  if (!model_json) return Diag(model_json.error());
  (void)d.Set("model_json", *model_json);
  (void)d.Set("version", el.Version);
  (void)d.Set("folder_name", m.FolderName);
  (void)d.Set("created", m.Created.String());
  (void)d.Set("updated", m.Updated.String());

  auto conns = oc.api->LibraryElements->GetLibraryElementConnectionsWithParams(
      client::library_elements::NewGetLibraryElementConnectionsParams().WithLibraryElementUID(oc.rest).WithContext(
          ctx));
  // The connections come from a second request. If it fails, the attributes above are already set,
  // but the read as a whole reports the error.
  if (!conns) return Diag(conns.error());
  Value::List ids;
  const auto& cp = (*conns)->Payload;
  // No connections give an empty list and not null; null entries are skipped.
  if (cp && cp->Result) {
    for (const auto& c : *cp->Result) {
      if (c) ids.push_back(Value(c->ConnectionID));
    }
  }
  (void)d.Set("dashboard_ids", Value(std::move(ids)));
  return {};
}

std::shared_ptr<schema::Resource> libraryPanelSchema() {
  auto r = std::make_shared<schema::Resource>();
  r->Description = "Manages Orvane library panels.";
  r->Schema = {
      {"org_id", orgIDAttribute()},
      {"uid", Attr({.Type = schema::TypeString,
                    .Optional = true,
                    .Computed = true,
                    .Description = "The unique identifier (UID) of a library panel uniquely identifies library "
                                   "panels between multiple Orvane installs. It's automatically generated unless "
                                   "you specify it during library panel creation."})},
      {"panel_id", Attr({.Type = schema::TypeInt,
                         .Computed = true,
                         .Description = "The numeric ID of the library panel computed by Orvane."})},
      {"folder_uid", Attr({.Type = schema::TypeString,
                           .Optional = true,
                           .Description = "Unique ID (UID) of the folder containing the library panel.",
                           .ValidateFunc = folderUIDValidation(),
                           .DiffSuppressFunc =
                               [](const std::string&, const std::string& o, const std::string& n, const ResourceData&) {
                                 // The read stores the bare folder uid, while the configuration
                                 // may carry an organisation part. Comparing only what follows
                                 // that part keeps such a pair from showing as a change.
                                 return SplitOrgResourceID(o).second == SplitOrgResourceID(n).second;
                               }})},
      {"name", Attr({.Type = schema::TypeString, .Required = true, .Description = "Name of the library panel."})},
      {"description", common::ComputedStringWithDescription("Description of the library panel.")},
      {"type", common::ComputedStringWithDescription("Type of the library panel (eg. text).")},
      {"model_json", Attr({.Type = schema::TypeString,
                           .Required = true,
                           .Description = "The JSON model for the library panel.",
                           .ValidateFunc = validateLibraryPanelModelJSON,
                           .StateFunc = [](const Value& v, const std::any&) { return normalizeLibraryPanelModelJSON(v.AsString()); }})},
      {"version", common::ComputedIntWithDescription("Version of the library panel.")},
      {"folder_name", common::ComputedStringWithDescription("Name of the folder containing the library panel.")},
      {"created", common::ComputedStringWithDescription("Timestamp when the library panel was created.")},
      {"updated", common::ComputedStringWithDescription("Timestamp when the library panel was last modified.")},
      {"dashboard_ids", Attr({.Type = schema::TypeList,
                              .Computed = true,
                              .Description = "Numerical IDs of Orvane dashboards containing the library panel.",
                              .Elem = Attr({.Type = schema::TypeInt})})},
  };
  r->CreateContext = createLibraryPanel;
  r->ReadContext = readLibraryPanel;
  r->UpdateContext = updateLibraryPanel;
  r->DeleteContext = deleteLibraryPanel;
  // An import takes over just the ID; the read can fill in the rest because it needs no other
  // attribute.
  r->Importer = schema::ImportStatePassthroughContext();
  return r;
}

std::shared_ptr<common::Resource> resourceLibraryPanel() {
  return common::NewLegacySDKResource(common::CategoryOrvaneOSS, "orvane_library_panel", OrgUIDFormat(),
                                      libraryPanelSchema())
      ->WithLister(listerFunction(listerFunctionOrgResource(listLibraryPanels)));
}

std::shared_ptr<common::DataSource> datasourceLibraryPanel() {
  auto base = libraryPanelSchema();
  auto r = std::make_shared<schema::Resource>();
  r->Description = "Data source for retrieving a single library panel by name or uid.";
  // The clone turns the resource's attributes into computed ones, and the overrides make these
  // three inputs again. name loses its Required flag because a uid alone is enough;
  // dataSourceLibraryPanelRead reports the case where both are empty.
  r->Schema = common::CloneResourceSchemaForDatasource(
      *base,
      {{"org_id", orgIDAttribute()},
       {"name", Attr({.Type = schema::TypeString, .Optional = true, .Description = "Name of the library panel."})},
       {"uid", Attr({.Type = schema::TypeString,
                     .Optional = true,
                     .Description = "The unique identifier (UID) of the library panel."})}});
  r->ReadContext = dataSourceLibraryPanelRead;
  return common::NewLegacySDKDataSource(common::CategoryOrvaneOSS, "orvane_library_panel", r);
}

}  // namespace orvane
