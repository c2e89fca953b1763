/*
 * Defines two resource types, one as a schema map with callbacks and one as a class with a typed
 * model. In both, the importer puts the import id into the state, and the read then takes it from
 * there, asks the server API for the object and copies the answer back. Provider data must supply
 * the client before a read can succeed. TestLookup builds both definitions once and hands them out
 * by type name.
 */
#include "definitions.h"

#include "client/annotations/annotations_client.h"
#include "client/folders/folders_client.h"
#include "client/orvane_http_api.h"
#include "common/catalogue.h"
#include "common/helpers.h"
#include "models/annotations.h"
#include "models/folders.h"
#include "schema/schema.h"
#include "schema/typed.h"

namespace standin_test {
namespace {

using schema::Attr;

std::shared_ptr<common::Resource> folder() {
  auto r = std::make_shared<schema::Resource>();
  r->Schema = {
      {"uid", Attr({.Type = schema::TypeString, .Optional = true, .Computed = true})},
      {"title", Attr({.Type = schema::TypeString, .Required = true})},
      {"parent_folder_uid", Attr({.Type = schema::TypeString, .Optional = true})},
      {"org_id", Attr({.Type = schema::TypeString, .Optional = true, .Computed = true})},
      {"url", Attr({.Type = schema::TypeString, .Computed = true})},
  };
  // Expects the id to be set already, which the importer below does. The client comes out of the
  // provider data on each call.
  r->ReadContext = [](const core::Context& ctx, schema::ResourceData& d, const std::any& meta) {
    auto client = common::ClientFromProviderData(meta);
    if (!client || !client->OrvaneAPI) return schema::Errorf("the server API client is not configured");
    auto params = client::folders::NewGetFolderByUIDParams().WithFolderUID(d.Id()).WithContext(ctx);
    auto got = client->OrvaneAPI->Folders->GetFolderByUIDWithParams(params);
    // CheckReadError gets the resource data as well as the error, and the diagnostics in the first
    // half of its answer become the result of the read.
    if (!got) return common::CheckReadError("folder", d, got.error()).first;
    // The organisation number is stored as text to match its declared type. The url gets the
    // server's address in front, so "/dashboards/f/f2/dev" becomes a full address.
    const auto& f = *(*got)->Payload;
    (void)d.Set("uid", f.UID);
    (void)d.Set("title", f.Title);
    // A folder without a parent leaves the attribute unset, so it is rendered as null and not as
    // an empty string.
    if (!f.ParentUID.empty()) (void)d.Set("parent_folder_uid", f.ParentUID);
    (void)d.Set("org_id", std::to_string(f.OrgID));
    (void)d.Set("url", client->OrvaneSubpath(f.URL));
    return schema::Diagnostics{};
  };
  // Uses the import id unchanged as the resource id, so "f1" is the uid that the read asks for.
  r->Importer = schema::ImportStatePassthroughContext();
  return common::NewLegacySDKResource(common::CategoryOrvaneOSS, "orvane_folder", nullptr, r);
}

namespace typed = schema::typed;

// Fields ties each member to its attribute name, and State.Get and State.Set go through it. The
// names and types must agree with those that Annotation::Schema declares.
struct AnnotationModel {
  typed::String ID;
  typed::String Text;
  typed::Set Tags;
  typed::String DashboardUID;
  typed::Int64 PanelID;
  template <class F>
  void Fields(F&& f) {
    f("id", ID);
    f("text", Text);
    f("tags", Tags);
    f("dashboard_uid", DashboardUID);
    f("panel_id", PanelID);
  }
};

class Annotation final : public typed::Resource {
 public:
  void Metadata(const core::Context&, const typed::MetadataRequest&, typed::MetadataResponse& resp) override {
    resp.TypeName = "orvane_annotation";
  }
  void Schema(const core::Context&, const typed::SchemaRequest&, typed::SchemaResponse& resp) override {
    // An attribute declared without .Type belongs to a typed::String member of the model; the set
    // and the integer name their types.
    resp.Schema = typed::Schema{.Attributes = {
                                    {"id", {.Computed = true}},
                                    {"text", {.Required = true}},
                                    {"tags", {.Type = typed::SetOf(typed::StringType), .Optional = true}},
                                    {"dashboard_uid", {.Optional = true}},
                                    {"panel_id", {.Type = typed::Int64Type, .Optional = true}},
                                }};
  }
  void Configure(const core::Context&, const typed::ConfigureRequest& req, typed::ConfigureResponse& resp) override {
    // A call without provider data is accepted and leaves the client empty. Read dereferences the
    // client, so a call with the data has to come before it.
    if (!req.ProviderData.has_value()) return;
    client_ = common::ClientFromProviderData(req.ProviderData);
    if (!client_) resp.Diagnostics.AddError("Unexpected Resource Configure Type", "Expected a provider client");
  }
  void Create(const core::Context&, const typed::CreateRequest&, typed::CreateResponse&) override {}
  void Read(const core::Context& ctx, const typed::ReadRequest& req, typed::ReadResponse& resp) override {
    AnnotationModel m;
    // Needed for the id; the other members are overwritten from the server's answer below.
    resp.Diagnostics.Append(req.State.Get(ctx, m));
    auto params =
        client::annotations::NewGetAnnotationByIDParams().WithAnnotationID(m.ID.ValueString()).WithContext(ctx);
    auto got = client_->OrvaneAPI->Annotations->GetAnnotationByIDWithParams(params);
    if (!got) {
      // A missing object is not reported as an error here. The state is removed instead, and the
      // caller can tell from this that the object does not exist.
      if (common::IsNotFoundError(got.error())) {
        resp.State.RemoveResource(ctx);
        return;
      }
      resp.Diagnostics.AddError("Failed to read annotation", got.error().message());
      return;
    }
    const auto& a = *(*got)->Payload;
    m.Text = typed::StringValue(a.Text);
    schema::Value::List tags;
    for (const auto& t : a.Tags.value_or(std::vector<std::string>{})) tags.emplace_back(t);
    // Keeps an absent list apart from an empty one: no tags in the answer gives a null set, while
    // [] gives an empty set.
    m.Tags = a.Tags ? typed::SetValue(std::move(tags)) : typed::SetNull();
    // The empty text and, below, the number 0 stand for an annotation without a dashboard or
    // panel, so they become null instead of being written as values.
    m.DashboardUID = a.DashboardUID.empty() ? typed::StringNull() : typed::StringValue(a.DashboardUID);
    m.PanelID = a.PanelID ? typed::Int64Value(a.PanelID) : typed::Int64Null();
    // Writes the whole model back, with the id still as the import gave it.
    resp.Diagnostics.Append(resp.State.Set(ctx, m));
  }
  void Update(const core::Context&, const typed::UpdateRequest&, typed::UpdateResponse&) override {}
  void Delete(const core::Context&, const typed::DeleteRequest&, typed::DeleteResponse&) override {}
  void ImportState(const core::Context& ctx, const typed::ImportStateRequest& req,
                   typed::ImportStateResponse& resp) override {
    // Puts the import id under "id", where Read looks for it.
    typed::ImportStatePassthroughID(ctx, schema::Path::Root("id"), req, resp);
  }

 private:
  std::shared_ptr<common::Client> client_;
};

}  // namespace

standin::ResourceLookup TestLookup() {
  // Static locals are built on the first call and shared by every lookup, and the lambda can use
  // them without capturing them.
  static const auto folderDef = folder();
  static const auto annotationDef =
      common::NewResource(common::CategoryOrvaneOSS, "orvane_annotation", nullptr, std::make_shared<Annotation>());
  return [](std::string_view type) -> std::shared_ptr<const common::Resource> {
    if (type == "orvane_folder") return folderDef;
    if (type == "orvane_annotation") return annotationDef;
    return nullptr;
  };
}

}  // namespace standin_test
