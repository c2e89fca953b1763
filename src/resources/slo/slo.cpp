#include "resources/slo/slo.h"

#include <fmt/format.h>

#include "schema/schema.h"
#include "schema/validation.h"
#include "sloapi/sloapi.h"

namespace slo {
namespace {

using schema::Attr;
using schema::Diagnostics;
using schema::ResourceData;
using schema::Value;

using crudWithClientFunc =
    std::function<Diagnostics(const core::Context&, ResourceData&, const std::shared_ptr<sloapi::APIClient>&)>;

schema::OperationFunc withClient(crudWithClientFunc op) {
  return [op = std::move(op)](const core::Context& ctx, ResourceData& d, const std::any& meta) {
    auto c = common::ClientFromProviderData(meta);
    if (!c || !c->SLOClient) {
      Diagnostics diags;
      diags.AddError("the SLO API client is required for this resource. Set the url and auth provider attributes");
      return diags;
    }
    return op(ctx, d, c->SLOClient);
  };
}

// The action as summary; the error (with the answer body for service errors) as detail.
template <typename A>
Diagnostics apiError(const std::string& action, const A& answer) {
  Diagnostics d;
  if (!answer.Err) return d;
  std::string detail = answer.Err->message();
  if (answer.Record) detail = answer.Record->Error() + "\n" + answer.Record->Body();
  d.AddError(action, detail);
  return d;
}

std::shared_ptr<schema::Resource> block(schema::SchemaMap attrs) {
  auto r = std::make_shared<schema::Resource>();
  r->Schema = std::move(attrs);
  return r;
}

std::shared_ptr<schema::Schema> text(bool required, std::string description = {}) {
  return Attr({.Type = schema::TypeString, .Optional = !required, .Required = required,
               .Description = std::move(description)});
}

std::shared_ptr<schema::Resource> labelPairBlock() {
  static const auto b = block({{"key", text(true, "Key for filtering and identification")},
                               {"value", text(true, "Templatable value")}});
  return b;
}

std::shared_ptr<schema::Schema> keyValueList(std::string description) {
  return Attr({.Type = schema::TypeList, .Optional = true, .Description = std::move(description),
               .Elem = labelPairBlock()});
}

std::shared_ptr<schema::Schema> oneBlock(std::shared_ptr<schema::Resource> b, std::string description = {}) {
  return Attr({.Type = schema::TypeList, .Optional = true, .Description = std::move(description), .Elem = std::move(b),
               .MaxItems = 1});
}

std::shared_ptr<schema::Resource> burn(const char* kind) {
  return block({{"label", keyValueList(fmt::format("Labels to attach only to {} alerts.", kind))},
                {"annotation", keyValueList(fmt::format("Annotations to attach only to {} alerts.", kind))}});
}

// ---- unpacking

Value::List unpackLabels(const std::optional<sloapi::JSON>& held) {
  Value::List out;
  if (!held || !held->is_array()) return out;
  for (const auto& e : *held) {
    if (!e.is_object()) continue;
    auto k = e.find("key");
    auto v = e.find("value");
    if (k == e.end() || v == e.end() || !k->is_string() || !v->is_string()) continue;
    out.push_back(Value(Value::Map{{"key", k->get<std::string>()}, {"value", v->get<std::string>()}}));
  }
  return out;
}
Value::List unpackLabels(const std::optional<std::vector<sloapi::SloV00Label>>& labels) {
  Value::List out;
  if (labels)
    for (const auto& l : *labels) out.push_back(Value(Value::Map{{"key", l.Key}, {"value", l.Value}}));
  return out;
}

Value::List unpackQuery(const sloapi::SloV00Query& q) {
  if (q.Type == "freeform" && q.Freeform)
    return {Value(Value::Map{{"type", "freeform"}, {"freeform", Value(Value::List{Value(Value::Map{{"query", q.Freeform->Query}})})}})};
  if (q.Type == "ratio" && q.Ratio) {
    Value::List groups;
    for (const auto& g : q.Ratio->GroupByLabels.value_or(std::vector<std::string>{})) groups.push_back(Value(g));
    return {Value(Value::Map{{"type", "ratio"},
                             {"ratio", Value(Value::List{Value(Value::Map{
                                           {"success_metric", q.Ratio->SuccessMetric.PrometheusMetric},
                                           {"total_metric", q.Ratio->TotalMetric.PrometheusMetric},
                                           {"group_by_labels", Value(std::move(groups))}})})}})};
  }
  return {};
}

Value::List unpackAlertingMetadata(const sloapi::SloV00AlertingMetadata& m) {
  Value::Map out;
  if (m.Annotations) out["annotation"] = Value(unpackLabels(m.Annotations));
  if (m.HasLabels()) out["label"] = Value(unpackLabels(m.Labels));
  return {Value(std::move(out))};
}

Value::List unpackAlerting(const std::optional<sloapi::SloV00Alerting>& a) {
  if (!a) return {};
  Value::Map out{{"label", Value(unpackLabels(a->Labels))}, {"annotation", Value(unpackLabels(a->Annotations))}};
  if (a->FastBurn) out["fastburn"] = Value(unpackAlertingMetadata(*a->FastBurn));
  if (a->SlowBurn) out["slowburn"] = Value(unpackAlertingMetadata(*a->SlowBurn));
  if (a->AdvancedOptions) {
    Value::List opts;
    if (a->AdvancedOptions->MinFailures)
      opts.push_back(Value(Value::Map{{"min_failures", *a->AdvancedOptions->MinFailures}}));
    out["advanced_options"] = Value(std::move(opts));
  }
  return {Value(std::move(out))};
}

void setTerraformState(ResourceData& d, const sloapi::SloV00Slo& s) {
  (void)d.Set("name", s.Name);
  (void)d.Set("description", s.Description);
  (void)d.Set("query", Value(unpackQuery(s.Query)));
  (void)d.Set("label", Value(unpackLabels(s.Labels)));
  // An SLO without a destination data source has none to write.
  if (s.DestinationDatasource && s.DestinationDatasource->Uid)
    (void)d.Set("destination_datasource", Value(Value::List{Value(Value::Map{{"uid", *s.DestinationDatasource->Uid}})}));
  Value::List objectives;
  for (const auto& o : s.Objectives.value_or(std::vector<sloapi::SloV00Objective>{}))
    objectives.push_back(Value(Value::Map{{"value", o.Value}, {"window", o.Window}}));
  (void)d.Set("objectives", Value(std::move(objectives)));
  (void)d.Set("alerting", Value(unpackAlerting(s.Alerting)));
  if (s.SearchExpression) (void)d.Set("search_expression", *s.SearchExpression);
}

Diagnostics resourceSloRead(const core::Context& ctx, ResourceData& d, const std::shared_ptr<sloapi::APIClient>& c) {
  auto a = c->DefaultAPI.V1SloIdGet(ctx, d.Id()).Execute();
  if (!a) return apiError("Unable to read SLO - API", a);
  if (a.Result) setTerraformState(d, *a.Result);
  return {};
}

Diagnostics resourceSloDelete(const core::Context& ctx, ResourceData& d, const std::shared_ptr<sloapi::APIClient>& c) {
  return apiError("Unable to Delete SLO - API", c->DefaultAPI.V1SloIdDelete(ctx, d.Id()).Execute());
}

std::shared_ptr<schema::Resource> resourceSlo() {
  auto r = std::make_shared<schema::Resource>();
  r->Description =
      "\nResource manages Orvane SLOs. \n\n* [Official documentation](https://docs.orvane.cloud/slo/)\n"
      "* [API documentation](https://docs.orvane.cloud/slo/api/)\n"
      "* [Additional Information On Alerting Rule Annotations and Labels]"
      "(https://prometheus.io/docs/prometheus/latest/configuration/template_examples/)\n\t\t";
  auto freeform = block({{"query", text(true, "Freeform Query Field")}});
  auto ratio = block({{"success_metric", text(true, "Counter metric for success events (numerator)")},
                      {"total_metric", text(true, "Metric for total events (denominator)")},
                      {"group_by_labels",
                       Attr({.Type = schema::TypeList, .Optional = true,
                             .Description = "Defines Group By Labels used for per-label alerting. These appear as "
                                            "variables on SLO dashboards to enable filtering and aggregation. Labels "
                                            "must adhere to Prometheus label name schema - "
                                            "\"^[a-zA-Z_][a-zA-Z0-9_]*$\"",
                             .Elem = Attr({.Type = schema::TypeString})})}});
  auto query = block({{"type", Attr({.Type = schema::TypeString, .Required = true,
                                     .Description = "Query type must be one of: \"freeform\", \"query\", \"ratio\", "
                                                    "or \"threshold\"",
                                     .ValidateFunc = schema::validation::StringInSlice(
                                         {"freeform", "query", "ratio", "threshold"})})},
                      {"freeform", oneBlock(freeform)},
                      {"ratio", oneBlock(ratio)}});
  auto objectives = block(
      {{"value", Attr({.Type = schema::TypeFloat, .Required = true,
                       .Description = "Value between 0 and 1. If the value of the query is above the objective, the "
                                      "SLO is met.",
                       .ValidateFunc = schema::validation::FloatBetween(0, 1)})},
       {"window", Attr({.Type = schema::TypeString, .Required = true,
                        .Description = "A Prometheus-parsable time duration string like 24h, 60m. This is the time "
                                       "window the objective is measured over.",
                        .ValidateFunc = schema::validation::StringMatch(
                            "^\\d+(ms|s|m|h|d|w|y)$", "Objective window must be a Prometheus-parsable time duration")})}});
  auto advanced = block({{"min_failures", Attr({.Type = schema::TypeInt, .Optional = true,
                                                .Description = "Minimum number of failed events to trigger an alert",
                                                .ValidateFunc = schema::validation::IntAtLeast(0)})}});
  auto alerting = block(
      {{"label", keyValueList("Labels will be attached to all alerts generated by any of these rules.")},
       {"annotation", keyValueList("Annotations will be attached to all alerts generated by any of these rules.")},
       {"fastburn", oneBlock(burn("Fast Burn"), "Alerting Rules generated for Fast Burn alerts")},
       {"slowburn", oneBlock(burn("Slow Burn"), "Alerting Rules generated for Slow Burn alerts")},
       {"advanced_options", oneBlock(advanced, "Advanced Options for Alert Rules")}});
  r->Schema = {
      {"name", Attr({.Type = schema::TypeString, .Required = true,
                     .Description = "Name should be a short description of your indicator. Consider names like "
                                    "\"API Availability\"",
                     .ValidateFunc = schema::validation::StringLenBetween(0, 128)})},
      {"description", Attr({.Type = schema::TypeString, .Required = true,
                            .Description = "Description is a free-text field that can provide more context to an SLO.",
                            .ValidateFunc = schema::validation::StringLenBetween(0, 1024)})},
      {"folder_uid", text(false, "UID for the SLO folder")},
      {"destination_datasource",
       oneBlock(block({{"uid", text(false, "UID for the Dravin Datasource")}}),
                "Destination Datasource sets the datasource defined for an SLO")},
      {"query", Attr({.Type = schema::TypeList, .Required = true,
                      .Description = "Query describes the indicator that will be measured against the objective. "
                                     "Freeform Query types are currently supported.",
                      .Elem = query})},
      {"label", keyValueList("Additional labels that will be attached to all metrics generated from the query. These "
                             "labels are useful for grouping SLOs in dashboard views that you create by hand. Labels "
                             "must adhere to Prometheus label name schema - \"^[a-zA-Z_][a-zA-Z0-9_]*$\"")},
      {"objectives", Attr({.Type = schema::TypeList, .Required = true,
                           .Description = "Over each rolling time window, the remaining error budget will be "
                                          "calculated, and separate alerts can be generated for each time window "
                                          "based on the SLO burn rate or remaining error budget.",
                           .Elem = objectives})},
      {"alerting", oneBlock(alerting,
                            "Configures the alerting rules that will be generated for each\n\t\t\t\ttime window "
                            "associated with the SLO. Orvane SLOs can generate\n\t\t\t\talerts when the short-term "
                            "error budget burn is very high, the\n\t\t\t\tlong-term error budget burn rate is high, or "
                            "when the remaining\n\t\t\t\terror budget is below a certain threshold. Annotations and "
                            "Labels support templating.")},
      {"search_expression",
       text(false, "The name of a search expression in Orvane Probanza. This is used in the SLO UI to open the "
                   "Probanza RCA workbench and in alerts to link to the RCA workbench.")},
  };
  r->ReadContext = withClient(resourceSloRead);
  r->DeleteContext = withClient(resourceSloDelete);
  r->Importer = schema::ImportStatePassthroughContext();
  return r;
}

core::Result<std::vector<std::string>> listSlos(const core::Context& ctx, const std::shared_ptr<common::Client>& c,
                                                const std::any&) {
  if (!c || !c->SLOClient) return core::Failf("client not configured for SLO API");
  auto a = c->SLOClient->DefaultAPI.V1SloGet(ctx).Execute();
  if (!a) return core::Fail(*a.Err);
  std::vector<std::string> ids;
  if (a.Result && a.Result->Slos)
    for (const auto& s : *a.Result->Slos) ids.push_back(s.Uuid);
  return ids;
}

}  // namespace

const std::vector<std::shared_ptr<common::Resource>>& SLOResources() {
  static const std::vector<std::shared_ptr<common::Resource>> list = {
      common::NewLegacySDKResource(common::CategorySLO, "orvane_slo",
                                   common::NewResourceID({common::StringIDField("uuid")}), resourceSlo())
          ->WithLister(listSlos),
  };
  return list;
}

}  // namespace slo
