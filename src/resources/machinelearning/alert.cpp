// Alerts on forecasting jobs and outlier detectors: the typed-model
// machine-learning resource. Alerts are never listed.
#include <fmt/format.h>

#include "common/catalogue.h"
#include "common/helpers.h"
#include "mlapi/mlapi.h"
#include "resources/machinelearning/machinelearning.h"
#include "schema/typed.h"

namespace machinelearning {
namespace {

namespace typed = schema::typed;

// The alert as it stands in configuration, plan and state. One of JobID and OutlierID names the
// owner, and an empty JobID is what sends requests to the outlier endpoints. Durations are kept as
// text and converted only when talking to the API.
struct resourceAlertModel {
  typed::String ID;
  typed::String JobID;
  typed::String OutlierID;
  typed::String Title;
  typed::String AnomalyCondition;
  typed::String For;
  typed::String Threshold;
  typed::String Window;
  typed::Map Labels;
  typed::Map Annotations;
  typed::String NoDataState;
  // Pairs each attribute name with its member, so generic code can visit them all. The names must
  // match the keys in alertResource::Schema, and a new attribute has to be added in both places.
  template <class F>
  void Fields(F&& f) {
    f("id", ID);
    f("job_id", JobID);
    f("outlier_id", OutlierID);
    f("title", Title);
    f("anomaly_condition", AnomalyCondition);
    f("for", For);
    f("threshold", Threshold);
    f("window", Window);
    f("labels", Labels);
    f("annotations", Annotations);
    f("no_data_state", NoDataState);
  }
};

// Durations are counted in nanoseconds: 3600 seconds times 10^9 is 3.6e12 for one hour. The LL
// suffix keeps the product in 64 bits, as it would overflow a 32-bit integer.
constexpr std::int64_t kHour = 3600LL * 1000 * 1000 * 1000;

// A Prometheus duration, at most max when max is above 0.
class durationValidator final : public typed::Validator {
 public:
  explicit durationValidator(std::int64_t max) : max_(max) {}
  std::string Description(const core::Context&) const override {
    if (max_ == 0) return "value must be a duration like 5m";
    return fmt::format("value must be a duration less than: {}", mlapi::FormatDuration(max_));
  }
  void Validate(const core::Context& ctx, const typed::ValidateRequest& req, typed::ValidateResponse& resp) const override {
    const auto& v = req.ConfigValue;
    // Null means the attribute was left out, and unknown means its value is not available yet.
    // Neither can be judged here, so both pass.
    if (v.IsNull() || v.IsUnknown()) return;
    auto d = mlapi::ParseDuration(v.AsString());
    // Text that does not parse and a duration above the limit end in the same error below. With a
    // limit of 24 hours "24h" passes and "25h" does not; with 0 every duration that parses is
    // accepted.
    if (d && (max_ <= 0 || *d <= max_)) return;
    resp.Diagnostics.AddError("Invalid Attribute Value",
                              fmt::format("Attribute {} {}, got: {:?}", req.Path.Key(), Description(ctx), v.AsString()),
                              req.Path);
  }

 private:
  std::int64_t max_;
};

// Converts a map attribute for the API and keeps "not set" apart from "set but empty": a null or
// unknown map gives nullopt, while an empty map gives an empty std::map.
core::Result<std::optional<std::map<std::string, std::string>>> mapToLabels(const typed::Map& m) {
  if (m.IsNull() || m.IsUnknown()) return std::optional<std::map<std::string, std::string>>{};
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : m.Elements()) {
    // A key without a value is kept and sent as an empty string, so {team = null} becomes team="".
    if (v.IsNull()) {
      out[k] = "";
      continue;
    }
    // One value of another type fails the whole conversion, and the error names the key at fault.
    if (!v.IsString()) return core::Failf("invalid label value for {}: {}", k, v.ToJSON());
    out[k] = v.AsString();
  }
  return std::optional(std::move(out));
}

// The way back from mapToLabels. No labels become a null map and an empty set becomes an empty
// map, so an attribute the user left out does not come back as an empty one.
typed::Map labelsToMapValue(const std::optional<std::map<std::string, std::string>>& labels) {
  if (!labels) return typed::MapNull();
  schema::Value::Map m;
  for (const auto& [k, v] : *labels) m[k] = v;
  return typed::MapValue(std::move(m));
}

// Empty text counts as zero and is never passed to the parser. Other text can still fail to parse,
// and that error goes to the caller.
core::Result<std::int64_t> durationOf(const typed::String& s) {
  if (s.ValueString().empty()) return std::int64_t{0};
  return mlapi::ParseDuration(s.ValueString());
}

// Builds the request body. All four conversions that can fail run before the alert is filled in,
// so the caller gets either a complete alert or the first error. The owner is not part of the
// body; write passes it as a separate argument.
core::Result<mlapi::Alert> alertFromModel(const resourceAlertModel& m) {
  auto forDuration = durationOf(m.For);
  if (!forDuration) return core::Fail(forDuration.error());
  auto window = durationOf(m.Window);
  if (!window) return core::Fail(window.error());
  auto labels = mapToLabels(m.Labels);
  if (!labels) return core::Fail(labels.error());
  auto annotations = mapToLabels(m.Annotations);
  if (!annotations) return core::Fail(annotations.error());
  mlapi::Alert a;
  a.ID = m.ID.ValueString();
  a.Title = m.Title.ValueString();
  a.AnomalyCondition = m.AnomalyCondition.ValueString();
  a.For = *forDuration;
  a.Threshold = m.Threshold.ValueString();
  a.Window = *window;
  a.Labels = std::move(*labels);
  a.Annotations = std::move(*annotations);
  a.NoDataState = m.NoDataState.ValueString();
  return a;
}

// The API model holds plain strings, where an unset option shows up as empty. Mapping empty to
// null lets an optional attribute missing from the configuration match what is read back.
typed::String textOrNull(const std::string& s) { return s.empty() ? typed::StringNull() : typed::StringValue(s); }

// Create and Update share write, while Read and ImportState share read, which write also calls at
// the end. State is therefore always filled from the API's view of the alert. Configure has to
// supply the API client first, and each operation checks for it before use.
class alertResource final : public typed::Resource {
 public:
  void Metadata(const core::Context&, const typed::MetadataRequest&, typed::MetadataResponse& resp) override {
    resp.TypeName = "orvane_machine_learning_alert";
  }

  void Configure(const core::Context&, const typed::ConfigureRequest& req, typed::ConfigureResponse& resp) override {
    // Without provider data the client stays null, and the operations report that themselves. Once
    // a client is set, later calls leave it alone.
    if (!req.ProviderData.has_value() || mlapi_) return;
    auto c = common::ClientFromProviderData(req.ProviderData);
    if (!c) {
      resp.Diagnostics.AddError("Unexpected resource configure type",
                                fmt::format("Expected *common.Client, got: {}. Please report this issue to the provider "
                                            "developers.",
                                            common::TypeName(req.ProviderData)));
      return;
    }
    // Can still be null if the provider has no machine-learning client, hence the checks in
    // Delete, read and write.
    mlapi_ = c->MLAPI;
  }

  void Schema(const core::Context&, const typed::SchemaRequest&, typed::SchemaResponse& resp) override {
    using typed::validators::ConflictsWith;
    using typed::validators::ExactlyOneOf;
    using typed::validators::StringOneOf;
    // The same validator is attached to both owner attributes, so setting both or neither is
    // rejected. The rest of the class relies on this when it picks the endpoint by looking at
    // job_id alone.
    const auto owner = ExactlyOneOf({schema::Path::Root("job_id"), schema::Path::Root("outlier_id")});
    const auto text = [](std::string description, bool required = false) {
      return typed::Attribute{.Type = typed::StringType, .Required = required, .Optional = !required,
                              .Description = std::move(description)};
    };
    auto jobID = text("The forecast this alert belongs to.");
    jobID.Validators = {owner};
    // The owner is part of every request that addresses an alert, so a change of owner is done by
    // replacing the alert, not by updating it.
    jobID.PlanModifiers = {typed::planmodifiers::RequiresReplace()};
    auto outlierID = text("The forecast this alert belongs to.");
    outlierID.Validators = {owner};
    outlierID.PlanModifiers = {typed::planmodifiers::RequiresReplace()};
    auto anomaly = text("The condition for when to consider a point as anomalous.");
    // The condition applies to forecasts only: it takes one of three words and may not be combined
    // with outlier_id.
    anomaly.Validators = {StringOneOf({"any", "low", "high"}),
                          ConflictsWith({schema::Path::Root("outlier_id")})};
    // Shared by "for" and "window". The attribute is computed as well as optional because it has a
    // default: left out, it is planned as "0s" and not as null. A max of 0 means no upper limit.
    auto duration = [&](std::string description, std::int64_t max) {
      auto a = text(std::move(description));
      a.Computed = true;
      a.Default = schema::Value("0s");
      a.Validators = {std::make_shared<durationValidator>(max)};
      return a;
    };
    auto noData = text("How the alert should be processed when no data is returned by the underlying series");
    noData.Validators = {StringOneOf({"Alerting", "NoData", "OK"})};
    auto textMap = [](std::string description) {
      return typed::Attribute{.Type = typed::MapOf(typed::StringType), .Optional = true,
                              .Description = std::move(description)};
    };
    resp.Schema = typed::Schema{
        .Description = "Alerts on machine-learning forecasts and outlier detectors.",
        .Attributes = {
            {"id", {.Type = typed::StringType, .Computed = true, .Description = "The ID of the alert.",
                    .PlanModifiers = {typed::planmodifiers::UseStateForUnknown()}}},
            {"job_id", jobID},
            {"outlier_id", outlierID},
            {"title", text("The title of the alert.", true)},
            {"anomaly_condition", anomaly},
            {"for", duration("How long values must be anomalous before firing an alert.", 0)},
            {"threshold", text("The threshold of points over the window that need to be anomalous to alert.")},
            {"window", duration("How much time to average values over", 24 * kHour)},
            {"labels", textMap("Labels to add to the alert generated in Orvane.")},
            {"annotations", textMap("Annotations to add to the alert generated in Orvane.")},
            {"no_data_state", noData},
        }};
  }

  void Create(const core::Context& ctx, const typed::CreateRequest& req, typed::CreateResponse& resp) override {
    // The last argument selects the API's create calls; Update passes true.
    write(ctx, req.Plan, resp.State, resp.Diagnostics, false);
  }

  void Read(const core::Context& ctx, const typed::ReadRequest& req, typed::ReadResponse& resp) override {
    resourceAlertModel m;
    resp.Diagnostics.Append(req.State.Get(ctx, m));
    // The old state is copied first, so a failed read leaves the response holding what was known
    // before.
    resp.State = req.State;
    auto [read_model, diags] = read(ctx, m);
    if (!diags.empty()) {
      resp.Diagnostics = std::move(diags);
      return;
    }
    resp.Diagnostics.Append(resp.State.Set(ctx, read_model));
  }

  void Update(const core::Context& ctx, const typed::UpdateRequest& req, typed::UpdateResponse& resp) override {
    write(ctx, req.Plan, resp.State, resp.Diagnostics, true);
  }

  void Delete(const core::Context& ctx, const typed::DeleteRequest& req, typed::DeleteResponse& resp) override {
    if (!mlapi_) return resp.Diagnostics.AddError("Client not configured", "Client not configured");
    resourceAlertModel m;
    resp.Diagnostics.Append(req.State.Get(ctx, m));
    if (resp.Diagnostics.HasError()) return;
    // As in read and write, an empty job ID means the alert belongs to an outlier detector. Both
    // calls need the owner's ID besides the alert's own.
    auto st = m.JobID.ValueString().empty()
                  ? mlapi_->DeleteOutlierAlert(ctx, m.OutlierID.ValueString(), m.ID.ValueString())
                  : mlapi_->DeleteJobAlert(ctx, m.JobID.ValueString(), m.ID.ValueString());
    if (!st) resp.Diagnostics.AddError("Unable to Delete Resource", st.error().message());
  }

  void ImportState(const core::Context& ctx, const typed::ImportStateRequest& req,
                   typed::ImportStateResponse& resp) override {
    // Leading slashes are dropped before splitting, so "/jobs/abc/alerts/42" and
    // "jobs/abc/alerts/42" are the same. Both give the parts jobs, abc, alerts and 42.
    std::string_view id = req.ID;
    while (id.starts_with('/')) id.remove_prefix(1);
    std::vector<std::string> parts;
    for (size_t start = 0;;) {
      auto slash = id.find('/', start);
      // For the last part slash is npos, and substr then takes everything up to the end. A
      // trailing slash thus yields an extra empty part, which the count check below turns down.
      parts.emplace_back(id.substr(start, slash == std::string_view::npos ? slash : slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    if (parts.size() != 4 || (parts[0] != "jobs" && parts[0] != "outliers") || parts[2] != "alerts")
      return resp.Diagnostics.AddError("Invalid import ID format",
                                       "Import ID must be in the format '/(jobs|outliers)/<jobID>/alerts/<alertID>'");
    // Only the alert ID and one owner are known at import. That is enough for read, which fetches
    // all the other attributes.
    resourceAlertModel m;
    m.ID = typed::StringValue(parts[3]);
    (parts[0] == "jobs" ? m.JobID : m.OutlierID) = typed::StringValue(parts[1]);
    auto [read_model, diags] = read(ctx, m);
    if (!diags.empty()) {
      resp.Diagnostics = std::move(diags);
      return;
    }
    resp.Diagnostics.Append(resp.State.Set(ctx, read_model));
  }

 private:
  // Fetches the alert named by the ID and owner in the given model. On failure it returns that
  // model unchanged along with the diagnostics, so callers must look at those before using the
  // model.
  std::pair<resourceAlertModel, schema::Diagnostics> read(const core::Context& ctx, const resourceAlertModel& in) const {
    schema::Diagnostics d;
    if (!mlapi_) {
      d.AddError("client not configured", "client not configured");
      return {in, d};
    }
    auto a = in.JobID.ValueString().empty()
                 ? mlapi_->OutlierAlert(ctx, in.OutlierID.ValueString(), in.ID.ValueString())
                 : mlapi_->JobAlert(ctx, in.JobID.ValueString(), in.ID.ValueString());
    if (!a) {
      d.AddError("Unable to read resource", a.error().message());
      return {in, d};
    }
    resourceAlertModel m;
    // The ID and both owner fields are carried over from the input, since they are what the
    // request was addressed with. Everything after them comes from the answer.
    m.ID = in.ID;
    m.JobID = in.JobID;
    m.OutlierID = in.OutlierID;
    m.Title = typed::StringValue(a->Title);
    m.AnomalyCondition = textOrNull(a->AnomalyCondition);
    // Durations are stored in the API's own formatting, which may spell a value differently from
    // the configuration.
    m.For = typed::StringValue(mlapi::FormatDuration(a->For));
    m.Threshold = textOrNull(a->Threshold);
    m.Window = typed::StringValue(mlapi::FormatDuration(a->Window));
    m.Labels = labelsToMapValue(a->Labels);
    m.Annotations = labelsToMapValue(a->Annotations);
    m.NoDataState = textOrNull(a->NoDataState);
    return {m, d};
  }

  // Create and Update: send the planned alert, then read it back into state.
  void write(const core::Context& ctx, const typed::Data& plan, typed::Data& state, schema::Diagnostics& diags,
             bool update) const {
    if (!mlapi_) return diags.AddError("Client not configured", "Client not configured");
    resourceAlertModel m;
    diags.Append(plan.Get(ctx, m));
    if (diags.HasError()) return;
    auto alert = alertFromModel(m);
    if (!alert) return diags.AddError("Unable to make alert structure", alert.error().message());
    const bool job = !m.JobID.ValueString().empty();
    // Validation has made sure that one of the two is set, so when there is no job this is the
    // outlier detector's ID.
    const auto& owner = job ? m.JobID.ValueString() : m.OutlierID.ValueString();
    core::Result<mlapi::Alert> sent = update ? (job ? mlapi_->UpdateJobAlert(ctx, owner, *alert)
                                                    : mlapi_->UpdateOutlierAlert(ctx, owner, *alert))
                                             : (job ? mlapi_->NewJobAlert(ctx, owner, *alert)
                                                    : mlapi_->NewOutlierAlert(ctx, owner, *alert));
    if (!sent)
      return diags.AddError(update ? "Unable to Update Resource" : "Unable to create resource", sent.error().message());
    // A new alert gets its ID from the answer. If the answer has none, the planned ID is kept.
    // Either way this must happen before the read below, which looks the alert up by it.
    if (!sent->ID.empty()) m.ID = typed::StringValue(sent->ID);
    auto [read_model, read_diags] = read(ctx, m);
    if (!read_diags.empty()) {
      diags = std::move(read_diags);
      return;
    }
    // The plan is copied in first as the base, and then the values read back are written over it.
    state = plan;
    diags.Append(state.Set(ctx, read_model));
  }

  std::shared_ptr<mlapi::Client> mlapi_;
};

}  // namespace

// Registers the alert under its single string "id". Import does not use that alone but the longer
// path with the owner, which ImportState takes apart.
std::shared_ptr<common::Resource> alertRecord() {
  return common::NewResource(common::CategoryMachineLearning, "orvane_machine_learning_alert",
                             common::NewResourceID({common::StringIDField("id")}), std::make_shared<alertResource>());
}

}  // namespace machinelearning
