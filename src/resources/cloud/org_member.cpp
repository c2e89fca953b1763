/*
 * Manages one user's membership of an organization as a plugin-framework resource, and lists an
 * organization's members for discovery. Create and Update both go through write, which sends the
 * request and then reads the member back, so the state is filled from the API and not just from
 * the plan. Read, ImportState and write share readFromID, which reports an absent member as no
 * model and no diagnostics and leaves its meaning to the caller. The ID joins the organization and
 * the user, in that order, and reading and deleting take their path arguments from it. The client
 * comes from the base class's Configure and may still be unset, so it is tested before use.
 */
#include <fmt/format.h>

#include "resources/cloud/internal.h"

namespace cloud {
namespace {

namespace typed = schema::typed;

// Shared by Metadata and the registration below, so that the type name the framework sees and the
// one in the catalogue stay equal.
constexpr const char* kOrgMemberType = "orvane_cloud_org_member";

// The resource's values as they are held in plan and state. The names in Fields have to match the
// attribute keys in Schema, so a new attribute needs an entry in both.
struct resourceOrgMemberModel {
  typed::String ID, Org, User, Role;
  typed::Bool ReceiveBillingEmails;
  // Hands the members over as lvalues, so one visitor can read the model and another can fill it.
  template <class F>
  void Fields(F&& f) {
    f("id", ID);
    f("org", Org);
    f("user", User);
    f("role", Role);
    f("receive_billing_emails", ReceiveBillingEmails);
  }
};

class orgMemberResource : public basePluginFrameworkResource {
 public:
  void Metadata(const core::Context&, const typed::MetadataRequest&, typed::MetadataResponse& resp) override {
    resp.TypeName = kOrgMemberType;
  }

  void Schema(const core::Context&, const typed::SchemaRequest&, typed::SchemaResponse& resp) override {
    resp.Schema.Description = "Manages the membership of a user in an organization.";
    // The organization and the user make up the ID, so a change to either replaces the resource;
    // role and billing change in place through Update. Leaving receive_billing_emails out plans
    // false, which write sends as 0.
    resp.Schema.Attributes = {
        {"id", {.Type = typed::StringType, .Computed = true}},
        {"org",
         {.Type = typed::StringType,
          .Required = true,
          .Description = "The slug or ID of the organization.",
          .PlanModifiers = {typed::planmodifiers::RequiresReplace()}}},
        {"user",
         {.Type = typed::StringType,
          .Required = true,
          .Description = "Username or ID of the user to add to the org's members.",
          .PlanModifiers = {typed::planmodifiers::RequiresReplace()}}},
        {"role",
         {.Type = typed::StringType,
          .Required = true,
          .Description = "The role to assign to the user in the organization.",
          .Validators = {typed::validators::StringOneOf({"Admin", "Editor", "Viewer", "None"})}}},
        {"receive_billing_emails",
         {.Type = typed::BoolType,
          .Optional = true,
          .Computed = true,
          .Description = "Whether the user should receive billing emails.",
          .Default = schema::Value(false)}},
    };
  }

  // (model or none, diagnostics)
  std::pair<std::optional<resourceOrgMemberModel>, schema::Diagnostics> readFromID(const core::Context& ctx,
                                                                                   const std::string& id) {
    // There are three outcomes: a model without diagnostics, no model with diagnostics on failure,
    // and no model without diagnostics when the member does not exist. Callers therefore test the
    // diagnostics first and the model second.
    schema::Diagnostics d;
    if (!client) {
      d.AddError("client not configured", "client not configured");
      return {std::nullopt, d};
    }
    auto parts = SplitTexts(OrgMemberID(), id);
    if (!parts) {
      d.AddError("Unable to split ID", parts.error().message());
      return {std::nullopt, d};
    }
    auto a = client->OrgsAPI.GetOrgMember(ctx, (*parts)[0], (*parts)[1]).Execute();
    // Has to come before Require, which would turn the 404 into an error and hide the difference
    // between an absent member and a failed read.
    if (a.Err && a.Err->status() == 404) return {std::nullopt, d};
    auto m = Require(std::move(a), "GetOrgMember");
    if (!m) {
      d.AddError("Unable to read resource", m.error().message());
      return {std::nullopt, d};
    }
    resourceOrgMemberModel model;
    // ID, Org and User keep the spelling of the given ID rather than that of the answer. An
    // organization addressed by its numeric ID stays that way in state, so the next plan sees no
    // change that would force a replacement.
    model.ID = typed::StringValue(id);
    model.Org = typed::StringValue((*parts)[0]);
    model.User = typed::StringValue((*parts)[1]);
    model.Role = typed::StringValue(m->Role);
    // The API carries the flag as a number: 1 becomes true and any other value false.
    model.ReceiveBillingEmails = typed::BoolValue(m->Billing == 1);
    return {model, d};
  }

  void ImportState(const core::Context& ctx, const typed::ImportStateRequest& req,
                   typed::ImportStateResponse& resp) override {
    // Checks the format up front so that a malformed import ID gets its own message, before the
    // client or the API is involved.
    if (!OrgMemberID().Split(req.ID)) {
      resp.Diagnostics.AddError("Invalid ID", "Unable to decode ID");
      return;
    }
    auto [model, diags] = readFromID(ctx, req.ID);
    if (!diags.empty()) {
      resp.Diagnostics = diags;
      return;
    }
    // An import needs an existing member, so absence is an error here, while Read takes it as a
    // reason to drop the resource.
    if (!model) {
      resp.Diagnostics.AddError("Resource not found", "Resource not found");
      return;
    }
    resp.Diagnostics.Append(resp.State.Set(ctx, *model));
  }

  void Create(const core::Context& ctx, const typed::CreateRequest& req, typed::CreateResponse& resp) override {
    write(ctx, req.Plan, resp.State, resp.Diagnostics, false);
  }

  void Update(const core::Context& ctx, const typed::UpdateRequest& req, typed::UpdateResponse& resp) override {
    write(ctx, req.Plan, resp.State, resp.Diagnostics, true);
  }

  void Read(const core::Context& ctx, const typed::ReadRequest& req, typed::ReadResponse& resp) override {
    resourceOrgMemberModel state;
    resp.Diagnostics.Append(req.State.Get(ctx, state));
    if (resp.Diagnostics.HasError()) return;
    // Only the ID is taken from the old state; the other values are replaced by what the API
    // reports.
    auto [model, diags] = readFromID(ctx, state.ID.ValueString());
    if (!diags.empty()) {
      resp.Diagnostics.Append(diags);
      return;
    }
    if (!model) {
      // The member was removed elsewhere. Dropping it from the state lets the next plan propose to
      // create it again.
      resp.State.RemoveResource(ctx);
      return;
    }
    resp.State = req.State;
    resp.Diagnostics.Append(resp.State.Set(ctx, *model));
  }

  void Delete(const core::Context& ctx, const typed::DeleteRequest& req, typed::DeleteResponse& resp) override {
    if (!client) {
      resp.Diagnostics.AddError("client not configured", "client not configured");
      return;
    }
    resourceOrgMemberModel state;
    resp.Diagnostics.Append(req.State.Get(ctx, state));
    if (resp.Diagnostics.HasError()) return;
    // The stored ID, not the org and user attributes, selects the member to delete.
    auto parts = SplitTexts(OrgMemberID(), state.ID.ValueString());
    if (!parts) {
      resp.Diagnostics.AddError("Unable to split ID", parts.error().message());
      return;
    }
    auto a = client->OrgsAPI.DeleteOrgMember(ctx, (*parts)[0], (*parts)[1]).XRequestId(ClientRequestID()).Execute();
    if (a.Err) resp.Diagnostics.AddError("Unable to Delete Resource", a.Err->message());
  }

 private:
  // Common body of Create and Update. The flag update selects the request and the wording of the
  // errors; the state is written only after the request and the read-back have both succeeded.
  void write(const core::Context& ctx, const typed::Data& planData, typed::Data& stateOut, schema::Diagnostics& diags,
             bool update) {
    if (!client) {
      diags.AddError("client not configured", "client not configured");
      return;
    }
    resourceOrgMemberModel plan;
    diags.Append(planData.Get(ctx, plan));
    if (diags.HasError()) return;
    // Built from the planned texts, so the read-back asks for the member under the same names as
    // the configuration uses.
    const std::string id = MakeID(OrgMemberID(), {plan.Org.ValueString(), plan.User.ValueString()});
    const int32_t billing = plan.ReceiveBillingEmails.ValueBool() ? 1 : 0;
    // The answer's record is not used (the member is read back), but a success
    // body that does not decode is the client's error; an empty one is none.
    std::optional<core::Error> err;
    // An update names the member in its path and sends role and billing in the body. A creation
    // posts to the organization and names the user in the body instead.
    if (update) {
      orvcom::PostOrgMemberRequest body;
      body.Role = plan.Role.ValueString();
      body.Billing = billing;
      auto a = client->OrgsAPI.PostOrgMember(ctx, plan.Org.ValueString(), plan.User.ValueString())
                   .XRequestId(ClientRequestID())
                   .PostOrgMemberRequest(std::move(body))
                   .Execute();
      err = a.Err;
    } else {
      orvcom::PostOrgMembersRequest body;
      body.Username = plan.User.ValueString();
      body.Role = plan.Role.ValueString();
      body.Billing = billing;
      auto a = client->OrgsAPI.PostOrgMembers(ctx, plan.Org.ValueString())
                   .XRequestId(ClientRequestID())
                   .PostOrgMembersRequest(std::move(body))
                   .Execute();
      err = a.Err;
    }
    if (err) {
      diags.AddError(update ? "Unable to Update Resource" : "Unable to Create Resource", err->message());
      return;
    }
    auto [model, readDiags] = readFromID(ctx, id);
    if (!readDiags.empty()) {
      diags.Append(readDiags);
      return;
    }
    // Absence straight after an accepted write is a failure, and stateOut is left as it was.
    if (!model) {
      diags.AddError(update ? "Unable to read updated resource" : "Unable to read created resource",
                     "Resource not found");
      return;
    }
    stateOut = planData;
    diags.Append(stateOut.Set(ctx, *model));
  }
};

// A failed request returns its error and no IDs. The IDs are built from the slug and the username,
// so they split back into the two arguments that readFromID needs.
core::Result<std::vector<std::string>> listOrgMembers(const core::Context& ctx, const orvcom::APIClient& api,
                                                      ListerData& data) {
  auto members = Require(api.OrgsAPI.GetOrgMembers(ctx, data.OrgSlug()).Execute(), "GetOrgMembers");
  if (!members) return std::unexpected(members.error());
  std::vector<std::string> ids;
  for (const auto& m : members->GetItems()) ids.push_back(MakeID(OrgMemberID(), {data.OrgSlug(), m.UserUsername}));
  return ids;
}

}  // namespace

std::shared_ptr<common::Resource> resourceOrgMember() {
  // SharedID passes on the very format object that OrgMemberID returns, so registration and the
  // methods above agree on how an ID is laid out.
  return common::NewResource(common::CategoryCloud, kOrgMemberType, SharedID(OrgMemberID()),
                             std::make_shared<orgMemberResource>())
      ->WithLister(cloudListerFunction(listOrgMembers));
}

}  // namespace cloud
