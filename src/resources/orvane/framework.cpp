/*
 * Gives typed-model resources and data sources an API client for the right organisation, and lists
 * library panels through one. ConfigureFrom stores the provider's client; the two clientFrom
 * functions clone it per call and switch the clone, so the stored client keeps its own
 * organisation. Until configuration has succeeded they return an error. The plan modifiers keep an
 * organisation missing from the configuration from showing up as a change. The panels data source
 * runs the whole path: clone, walk the panels, write the state.
 */
#include "resources/orvane/framework.h"

#include <fmt/format.h>

#include <charconv>

#include "client/library_elements/library_elements_client.h"
#include "common/helpers.h"
#include "client/transport_config.h"
#include "resources/orvane/internal.h"

namespace orvane {

namespace typed = schema::typed;

typed::Attribute pluginFrameworkOrgIDAttribute() {
  return typed::Attribute{
      .Type = typed::StringType,
      .Optional = true,
      .Computed = true,
      .Description =
          "The Organization ID. If not set, the default organization is used for basic authentication, "
          "or the one that owns your service account for token authentication.",
      .PlanModifiers = {typed::planmodifiers::RequiresReplace(), std::make_shared<orgIDAttributePlanModifier>()},
  };
}

std::string orgIDAttributePlanModifier::Description(const core::Context&) const {
  return "Ignores the org_id attribute when it is empty, and uses the provider's org_id instead.";
}

// Looks at org_id in the whole plan instead of the value in the request. With "3" in the state, an
// empty plan becomes "3", while a planned "5" stays. With a null state there is nothing to carry
// over and the plan is left alone, as it is when reading the plan fails.
void orgIDAttributePlanModifier::PlanModifyString(const core::Context& ctx, const typed::StringPlanModifyRequest& req,
                                                  typed::StringPlanModifyResponse& resp) const {
  typed::String planned;
  if (req.Plan) {
    auto diags = req.Plan->GetAttribute(ctx, schema::Path::Root("org_id"), planned);
    resp.Diagnostics.Append(diags);
    if (diags.HasError()) return;
  }
  if ((planned.IsNull() || planned.ValueString().empty()) && !req.StateValue.IsNull()) {
    resp.PlanValue = req.StateValue;
  }
}

std::string orgScopedAttributePlanModifier::Description(const core::Context&) const {
  return "Ignores the orgID part of a resource ID.";
}

void orgScopedAttributePlanModifier::PlanModifyString(const core::Context&, const typed::StringPlanModifyRequest& req,
                                                      typed::StringPlanModifyResponse& resp) const {
  auto stateRest = SplitOrgResourceID(req.StateValue.ValueString()).second;
  auto planRest = SplitOrgResourceID(req.PlanValue.ValueString()).second;
  // Putting the state's text back makes the two values equal, so a plan of "abc" against a state
  // holding "abc" under an organisation prefix shows no difference. The empty check keeps two
  // identifiers without a remainder from counting as a match.
  if (!stateRest.empty() && stateRest == planRest) resp.PlanValue = req.StateValue;
}

void basePluginFrameworkBase::ConfigureFrom(const typed::ConfigureRequest& req, typed::ConfigureResponse& resp) {
  // Missing provider data is no error: the call returns and a later one can still configure. Once
  // client_ is set, later calls change nothing, so client and configuration come from the same
  // provider object.
  if (!req.ProviderData.has_value() || client_) return;
  auto c = common::ClientFromProviderData(req.ProviderData);
  if (!c) {
    resp.Diagnostics.AddError("Unexpected Resource Configure Type",
                              fmt::format("Expected *common.Client, got: {}. Please report this issue to the "
                                          "provider developers.",
                                          TypeName(req.ProviderData)));
    return;
  }
  client_ = c->OrvaneAPI;
  config_ = c->OrvaneAPIConfig;
}

core::Result<FrameworkOrgClient> basePluginFrameworkBase::clientFromNewOrgResource(const std::string& orgID) const {
  if (!client_) return core::Failf("client not configured");
  // The clone matters because WithOrgID changes the object it is called on; switching client_
  // itself would redirect the other calls made through it.
  auto api = client_->Clone();
  int64_t org = 0;
  auto [p, ec] = std::from_chars(orgID.data(), orgID.data() + orgID.size(), org);
  // from_chars has already written 12 when it stops inside "12x", so the value must be reset to 0.
  // Empty text ends up as 0 too, and 0 selects the client's own organisation below.
  if (ec != std::errc() || p != orgID.data() + orgID.size()) org = 0;
  if (org == 0) return FrameworkOrgClient{api, api->OrgID()};
  if (org > 0) api->WithOrgID(org);
  return FrameworkOrgClient{api, org};
}

// The format must name the organisation as its first field. With a two-field format, an ID that
// splits into one part has no organisation and that part is the rest; two parts give the
// organisation followed by the rest.
core::Result<basePluginFrameworkResource::Existing> basePluginFrameworkResource::clientFromExistingOrgResource(
    const common::ResourceID& format, const std::string& id) const {
  if (!client_) return core::Failf("client not configured");
  auto api = client_->Clone();
  auto parts = format.Split(id);
  if (!parts) return std::unexpected(parts.error());
  if (parts->size() < format.Fields().size()) return Existing{api, api->OrgID(), std::move(*parts)};
  // A leading part that is not held as an integer counts as 0. Unlike clientFromNewOrgResource,
  // this path switches the clone even for 0.
  int64_t org = std::holds_alternative<int64_t>(parts->front()) ? std::get<int64_t>(parts->front()) : 0;
  api->WithOrgID(org);
  return Existing{api, org, std::vector<common::IDPart>(parts->begin() + 1, parts->end())};
}

namespace {

// Fields pairs attribute names with members for the typed conversion, so the names must agree with
// the member object in Schema below.
struct libraryPanelsDataSourcePanelModel {
  typed::String Name, UID, Description, FolderUID, ModelJSON;
  template <class F>
  void Fields(F&& f) {
    f("name", Name);
    f("uid", UID);
    f("description", Description);
    f("folder_uid", FolderUID);
    f("model_json", ModelJSON);
  }
};

struct libraryPanelsDataSourceModel {
  typed::String ID, OrgID;
  std::vector<libraryPanelsDataSourcePanelModel> Panels;
  template <class F>
  void Fields(F&& f) {
    f("id", ID);
    f("org_id", OrgID);
    f("panels", Panels);
  }
};

class libraryPanelsDataSource : public basePluginFrameworkDataSource {
 public:
  void Metadata(const core::Context&, const typed::MetadataRequest&, typed::MetadataResponse& resp) override {
    resp.TypeName = "orvane_library_panels";
  }

  void Read(const core::Context& ctx, const typed::ReadDataSourceRequest& req,
            typed::ReadDataSourceResponse& resp) override {
    libraryPanelsDataSourceModel model;
    resp.Diagnostics.Append(req.Config.Get(ctx, model));
    auto oc = clientFromNewOrgResource(model.OrgID.ValueString());
    if (!oc) {
      resp.Diagnostics.AddError("Failed to create client", oc.error().message());
      return;
    }
    // Drops whatever the configuration decoded into, so the list holds just the panels from this
    // walk.
    model.Panels.clear();
    // The callback returns nothing and cannot stop the walk, so the first normalisation error is
    // kept here until the walk ends; later ones are ignored.
    core::Status normal;
    auto st = EveryLibraryPanel(ctx, *oc->api, [&](const models::LibraryElementDTO& el) {
      auto model_json = NormalJSON(el.Model);
      if (!model_json && normal) normal = core::Fail(model_json.error());
      // The braces fill the struct by position, so the order must follow its declaration: name,
      // UID, description, folder UID, JSON. All are strings, so a swap would still compile.
      model.Panels.push_back({typed::StringValue(el.Name), typed::StringValue(el.UID),
                              typed::StringValue(el.Description), typed::StringValue(el.Meta ? el.Meta->FolderUID : ""),
                              typed::StringValue(model_json ? *model_json : std::string())});
    });
    // An error from the walk itself takes precedence over a panel whose JSON could not be
    // normalised. Either one fails the read before any state is written.
    if (st && !normal) st = normal;
    if (!st) {
      resp.Diagnostics.AddError("Failed to get library panels", st.error().message());
      return;
    }
    model.ID = typed::StringValue(model.OrgID.ValueString());
    // The state begins as a copy of the configuration, and Set then writes the completed model
    // over it, so this order matters.
    resp.State = req.Config;
    resp.Diagnostics.Append(resp.State.Set(ctx, model));
  }

  void Schema(const core::Context&, const typed::SchemaRequest&, typed::SchemaResponse& resp) override {
    auto member = typed::ObjectOf({{"name", typed::StringType},
                                   {"uid", typed::StringType},
                                   {"description", typed::StringType},
                                   {"folder_uid", typed::StringType},
                                   {"model_json", typed::StringType}});
    resp.Schema.Attributes = {
        {"id", typed::Attribute{.Type = typed::StringType, .Computed = true}},
        {"org_id", pluginFrameworkOrgIDAttribute()},
        {"panels", typed::Attribute{.Type = typed::SetOf(member), .Computed = true}},
    };
  }
};

}  // namespace

std::shared_ptr<typed::DataSource> newLibraryPanelsDataSource() { return std::make_shared<libraryPanelsDataSource>(); }

}  // namespace orvane
