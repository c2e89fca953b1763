/*
 * Translates SLO configuration into service records and back, and builds the orvane_slo resource
 * and the orvane_slos data source on top of that. Writes go through packSloResource, then the API,
 * then a read that refills the state through unpackSlo. The data source uses the same unpackSlo
 * for each SLO it lists, and its item schema is cloned from the resource, so both share one set of
 * attribute names. The operations are wrapped by withClient, which looks up the API client per
 * call. A new attribute therefore touches the schema, the packing, the unpacking and the update
 * check.
 */
#include "resources/slo/slo.h"

#include <fmt/format.h>

#include "common/helpers.h"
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

// Adapts an operation that wants an API client to the signature the schema library calls. The
// client is looked up on each call, not when the resource is built, so building schemas needs no
// configured provider.
schema::OperationFunc withClient(crudWithClientFunc op) {
  return [op = std::move(op)](const core::Context& ctx, ResourceData& d, const std::any& meta) {
    auto c = common::ClientFromProviderData(meta);
    // Covers both provider data without a client and a client without SLO access, so op can use
    // its client argument without a null check.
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
  // No error gives empty diagnostics, which is why resourceSloDelete can return this function's
  // result directly for success as well as failure.
  if (!answer.Err) return d;
  std::string detail = answer.Err->message();
  // When the service answered, its error text and the answer body replace the plain message,
  // because the body can hold the actual reason for a refusal.
  if (answer.Record) detail = answer.Record->Error() + "\n" + answer.Record->Body();
  d.AddError(action, detail);
  return d;
}

// Markdown list shared by the descriptions of the resource and the data source.
constexpr const char* kDocLinks =
    "* [Official documentation](https://docs.orvane.cloud/slo/)\n"
    "* [API documentation](https://docs.orvane.cloud/slo/api/)\n"
    "* [Additional Information On Alerting Rule Annotations and Labels]"
    "(https://prometheus.io/docs/prometheus/latest/configuration/template_examples/)";

// Wraps an attribute map in a Resource, the form in which nested blocks are passed as Elem.
std::shared_ptr<schema::Resource> block(schema::SchemaMap attrs) {
  auto r = std::make_shared<schema::Resource>();
  r->Schema = std::move(attrs);
  return r;
}

// Exactly one of Optional and Required is set, depending on the flag.
std::shared_ptr<schema::Schema> text(bool required, std::string description = {}) {
  return Attr({.Type = schema::TypeString, .Optional = !required, .Required = required,
               .Description = std::move(description)});
}

std::shared_ptr<schema::Resource> labelPairBlock() {
  // Built on the first call and then shared by all label and annotation lists, so a change to this
  // object shows up in each of them.
  static const auto b = block({{"key", text(true, "Key for filtering and identification")},
                               {"value", text(true, "Templatable value")}});
  return b;
}

std::shared_ptr<schema::Schema> keyValueList(std::string description) {
  return Attr({.Type = schema::TypeList, .Optional = true, .Description = std::move(description),
               .Elem = labelPairBlock()});
}

// A single nested block is modelled as a list of at most one entry. That is why packing goes
// through firstBlock and unpacking wraps each block in a one-element list.
std::shared_ptr<schema::Schema> oneBlock(std::shared_ptr<schema::Resource> b, std::string description = {}) {
  return Attr({.Type = schema::TypeList, .Optional = true, .Description = std::move(description), .Elem = std::move(b),
               .MaxItems = 1});
}

// The kind appears only in the descriptions; fast and slow burn blocks have the same shape.
std::shared_ptr<schema::Resource> burn(const char* kind) {
  return block({{"label", keyValueList(fmt::format("Labels to attach only to {} alerts.", kind))},
                {"annotation", keyValueList(fmt::format("Annotations to attach only to {} alerts.", kind))}});
}

// ---- packing

const Value& member(const Value::Map& m, const char* key) {
  // A missing key gives a reference to this shared empty value, which must be static to outlive
  // the call. For a key that is found, the reference points into m, so m has to stay alive while
  // it is used.
  static const Value none;
  auto it = m.find(key);
  return it == m.end() ? none : it->second;
}

// The first block of a list attribute, when it arrives as a mapping.
const Value::Map* firstBlock(const Value& list) {
  // Null covers a value that is no list, an empty list and a first entry that is no mapping.
  // Otherwise the pointer refers into the list, which must outlive it.
  if (!list.IsList() || list.AsList().empty() || !list.AsList().front().IsMap()) return nullptr;
  return &list.AsList().front().AsMap();
}

// Keeps the order and any duplicate keys. The caller makes sure the value is a list.
std::vector<sloapi::SloV00Label> packLabels(const Value& list) {
  std::vector<sloapi::SloV00Label> out;
  for (const auto& e : list.AsList()) {
    sloapi::SloV00Label l;
    l.Key = member(e.AsMap(), "key").AsString();
    l.Value = member(e.AsMap(), "value").AsString();
    out.push_back(std::move(l));
  }
  return out;
}
// Absent when the block holds no such list.
std::optional<std::vector<sloapi::SloV00Label>> packLabelList(const Value::Map& b, const char* key) {
  const auto& v = member(b, key);
  // A list that is present but empty still gives an empty vector, so "no labels" and "not given"
  // stay distinct.
  if (!v.IsList()) return std::nullopt;
  return packLabels(v);
}
// Labels held as an any value: a list of label records, or null when the block holds none.
sloapi::JSON packHeldLabels(const Value::Map* b) {
  if (!b) return sloapi::JSON();
  auto labels = packLabelList(*b, "label");
  if (!labels) return sloapi::JSON();
  // Starting from an explicit array makes an empty label list come out as an empty array, not as
  // null.
  auto out = sloapi::JSON::array();
  // A label with key team and value core becomes an object with the members "key": "team" and
  // "value": "core", the shape unpackLabels looks for when reading back.
  for (const auto& l : *labels) out.push_back({{"key", l.Key}, {"value", l.Value}});
  return out;
}

// Always returns a record. Without a block, the labels are a JSON null and the annotations stay
// absent.
sloapi::SloV00AlertingMetadata packAlertMetadata(const Value& list) {
  sloapi::SloV00AlertingMetadata m;
  const auto* b = firstBlock(list);
  m.Labels = packHeldLabels(b);
  if (b) m.Annotations = packLabelList(*b, "annotation");
  return m;
}

// Labels and annotations differ in type here: labels are held as JSON, annotations as an optional
// vector, hence the two packing helpers.
sloapi::SloV00Alerting packAlerting(const Value::Map& b) {
  sloapi::SloV00Alerting a;
  a.Annotations = packLabelList(b, "annotation");
  a.Labels = packHeldLabels(&b);
  // Both burn records are set even when the configuration has no such block; packAlertMetadata
  // copes with the missing value.
  a.FastBurn = packAlertMetadata(member(b, "fastburn"));
  a.SlowBurn = packAlertMetadata(member(b, "slowburn"));
  // Unlike the burn records, advanced options are sent only when the block is there.
  if (const auto* opts = firstBlock(member(b, "advanced_options"))) {
    sloapi::SloV00AdvancedOptions o;
    o.MinFailures = member(*opts, "min_failures").AsInt();
    a.AdvancedOptions = o;
  }
  return a;
}

// The type decides which nested block is read. The other block is ignored even if it is filled in,
// and a type without its own block is an error, so no query is sent without its content.
core::Result<sloapi::SloV00Query> packQuery(const Value::Map& b) {
  sloapi::SloV00Query q;
  q.Type = member(b, "type").AsString();
  if (q.Type == "freeform") {
    const auto* f = firstBlock(member(b, "freeform"));
    if (!f) return core::Failf("freeform query type requires a freeform block");
    sloapi::SloV00FreeformQuery ff;
    ff.Query = member(*f, "query").AsString();
    q.Freeform = std::move(ff);
    return q;
  }
  if (q.Type == "ratio") {
    const auto* r = firstBlock(member(b, "ratio"));
    if (!r) return core::Failf("ratio query type requires a ratio block");
    sloapi::SloV00RatioQuery ratio;
    ratio.SuccessMetric.PrometheusMetric = member(*r, "success_metric").AsString();
    ratio.TotalMetric.PrometheusMetric = member(*r, "total_metric").AsString();
    std::vector<std::string> groups;
    for (const auto& g : member(*r, "group_by_labels").AsList()) groups.push_back(g.AsString());
    // An empty group list is left out of the record; unpackQuery turns the absent field back into
    // an empty list.
    if (!groups.empty()) ratio.GroupByLabels = std::move(groups);
    q.Ratio = std::move(ratio);
    return q;
  }
  // Types other than freeform and ratio end here, with the type named in the message.
  return core::Failf("{} query type not implemented", q.Type);
}

// Builds the complete record used by both create and update. It fails only through packQuery; the
// other fields are copied or left absent.
core::Result<sloapi::SloV00Slo> packSloResource(const ResourceData& d) {
  sloapi::SloV00Slo s;
  s.Name = d.GetString("name");
  s.Description = d.GetString("description");
  // Kept in a named variable because query points into it and is used after this statement.
  const auto queries = d.Get("query");
  const auto* query = firstBlock(queries);
  // Without a query block an empty map is passed, so packQuery has something to read and the null
  // pointer is not dereferenced.
  auto q = packQuery(query ? *query : Value::Map{});
  if (!q) return core::Fail(q.error());
  s.Query = std::move(*q);
  std::vector<sloapi::SloV00Objective> objectives;
  // Objectives keep their configured order. Their range and format are checked by the schema, not
  // here.
  for (const auto& o : d.GetList("objectives")) {
    sloapi::SloV00Objective obj;
    obj.Value = member(o.AsMap(), "value").AsFloat();
    obj.Window = member(o.AsMap(), "window").AsString();
    objectives.push_back(std::move(obj));
  }
  s.Objectives = std::move(objectives);
  // Set whenever the value is a list, so an empty list is sent as an empty list.
  if (auto labels = d.Get("label"); labels.IsList()) s.Labels = packLabels(labels);
  // On create this runs before SetId, so the new identifier comes from the service's answer; on
  // update it is the identifier of the existing SLO.
  s.Uuid = d.Id();
  if (auto [v, ok] = d.GetOk("search_expression"); ok) s.SearchExpression = v.AsString();
  if (auto [v, ok] = d.GetOk("alerting"); ok) {
    const auto* b = firstBlock(v);
    // An alerting entry that is not a mapping still sends an alerting record, with its default
    // content, instead of leaving alerting out.
    s.Alerting = b ? packAlerting(*b) : sloapi::SloV00Alerting{};
  }
  if (auto [v, ok] = d.GetOk("destination_datasource"); ok) {
    sloapi::SloV00DestinationDatasource dd;
    // An empty uid is not copied, so the record then carries a destination without a Uid.
    // unpackSlo in turn writes the block only when a Uid is present.
    if (const auto* b = firstBlock(v); b && !member(*b, "uid").AsString().empty())
      dd.Uid = member(*b, "uid").AsString();
    s.DestinationDatasource = std::move(dd);
  }
  // The folder goes out with writes only. As unpackSlo never returns it, the state keeps the
  // configured value.
  if (auto [v, ok] = d.GetOk("folder_uid"); ok) {
    sloapi::SloV00Folder f;
    f.Uid = v.AsString();
    s.Folder = std::move(f);
  }
  return s;
}

// ---- unpacking

Value::List unpackLabels(const std::optional<sloapi::JSON>& held) {
  Value::List out;
  // The field can hold any JSON, so absent values and anything but an array read as no labels.
  if (!held || !held->is_array()) return out;
  for (const auto& e : *held) {
    if (!e.is_object()) continue;
    auto k = e.find("key");
    auto v = e.find("value");
    // Entries lacking a string key or a string value are skipped, not reported. An array with a
    // complete label and one holding just a key gives a list of one.
    if (k == e.end() || v == e.end() || !k->is_string() || !v->is_string()) continue;
    out.push_back(Value(Value::Map{{"key", k->get<std::string>()}, {"value", v->get<std::string>()}}));
  }
  return out;
}
// Counterpart for labels held as typed records. The field's type picks the overload: alerting
// labels use the JSON one, annotations and the SLO's own labels this one.
Value::List unpackLabels(const std::optional<std::vector<sloapi::SloV00Label>>& labels) {
  Value::List out;
  if (labels)
    for (const auto& l : *labels) out.push_back(Value(Value::Map{{"key", l.Key}, {"value", l.Value}}));
  return out;
}

// Returns the one-element list that the query block expects, with the nested block wrapped the
// same way. The result is empty when the type is neither freeform nor ratio, or when the matching
// record is absent.
Value::List unpackQuery(const sloapi::SloV00Query& q) {
  if (q.Type == "freeform" && q.Freeform)
    return {Value(Value::Map{{"type", "freeform"}, {"freeform", Value(Value::List{Value(Value::Map{{"query", q.Freeform->Query}})})}})};
  if (q.Type == "ratio" && q.Ratio) {
    Value::List groups;
    // An absent group list becomes an empty list, mirroring packQuery, which leaves out empty
    // ones.
    for (const auto& g : q.Ratio->GroupByLabels.value_or(std::vector<std::string>{})) groups.push_back(Value(g));
    return {Value(Value::Map{{"type", "ratio"},
                             {"ratio", Value(Value::List{Value(Value::Map{
                                           {"success_metric", q.Ratio->SuccessMetric.PrometheusMetric},
                                           {"total_metric", q.Ratio->TotalMetric.PrometheusMetric},
                                           {"group_by_labels", Value(std::move(groups))}})})}})};
  }
  return {};
}

// Always returns one block, possibly an empty one; a key is written only when the answer holds
// that field.
Value::List unpackAlertingMetadata(const sloapi::SloV00AlertingMetadata& m) {
  Value::Map out;
  if (m.Annotations) out["annotation"] = Value(unpackLabels(m.Annotations));
  if (m.HasLabels()) out["label"] = Value(unpackLabels(m.Labels));
  return {Value(std::move(out))};
}

Value::List unpackAlerting(const std::optional<sloapi::SloV00Alerting>& a) {
  // No alerting in the answer means no block at all, which differs from a block with empty lists.
  if (!a) return {};
  // At this level the label and annotation lists are always written, even when empty, unlike in
  // the burn blocks.
  Value::Map out{{"label", Value(unpackLabels(a->Labels))}, {"annotation", Value(unpackLabels(a->Annotations))}};
  if (a->FastBurn) out["fastburn"] = Value(unpackAlertingMetadata(*a->FastBurn));
  if (a->SlowBurn) out["slowburn"] = Value(unpackAlertingMetadata(*a->SlowBurn));
  if (a->AdvancedOptions) {
    Value::List opts;
    // Advanced options without a minimum give an empty list, so no block without content appears.
    // A minimum of 0 is still a value and is written.
    if (a->AdvancedOptions->MinFailures)
      opts.push_back(Value(Value::Map{{"min_failures", *a->AdvancedOptions->MinFailures}}));
    out["advanced_options"] = Value(std::move(opts));
  }
  return {Value(std::move(out))};
}

// The attributes an SLO answer fills, shared by the resource and the data
// source; folder_uid is never read back.
Value::Map unpackSlo(const sloapi::SloV00Slo& s) {
  // The keys must match the schema in resourceSlo, since setTerraformState passes them to Set by
  // name.
  Value::Map out{{"name", s.Name},
                 {"description", s.Description},
                 {"query", Value(unpackQuery(s.Query))},
                 {"label", Value(unpackLabels(s.Labels))},
                 {"alerting", Value(unpackAlerting(s.Alerting))}};
  // An SLO without a destination data source has none to write.
  if (s.DestinationDatasource && s.DestinationDatasource->Uid)
    out["destination_datasource"] = Value(Value::List{Value(Value::Map{{"uid", *s.DestinationDatasource->Uid}})});
  // An answer without objectives gives an empty list, which overwrites whatever the state held.
  Value::List objectives;
  for (const auto& o : s.Objectives.value_or(std::vector<sloapi::SloV00Objective>{}))
    objectives.push_back(Value(Value::Map{{"value", o.Value}, {"window", o.Window}}));
  out["objectives"] = Value(std::move(objectives));
  // Absent in the answer means the key is not written, so setTerraformState leaves the attribute
  // as it was.
  if (s.SearchExpression) out["search_expression"] = *s.SearchExpression;
  return out;
}

// A failed write is not reported and does not stop the others.
void setTerraformState(ResourceData& d, const sloapi::SloV00Slo& s) {
  // unpackSlo returns a fresh map, so its values can be moved out without touching the answer.
  for (auto& [key, value] : unpackSlo(s)) (void)d.Set(key, std::move(value));
}

// Adds the uuid, which unpackSlo leaves out because the resource holds it as its ID and has no
// such attribute.
Value convertDatasourceSlo(const sloapi::SloV00Slo& s) {
  auto out = unpackSlo(s);
  out["uuid"] = s.Uuid;
  return Value(std::move(out));
}

// Refreshes the state by the stored ID. Create and update also end here, so the state shows what
// the service holds, not what was sent.
Diagnostics resourceSloRead(const core::Context& ctx, ResourceData& d, const std::shared_ptr<sloapi::APIClient>& c) {
  auto a = c->DefaultAPI.V1SloIdGet(ctx, d.Id()).Execute();
  if (!a) return apiError("Unable to read SLO - API", a);
  // A successful answer without a body leaves the state untouched.
  if (a.Result) setTerraformState(d, *a.Result);
  return {};
}

// Used when the configuration can't be turned into a record; no write has been sent at that point.
Diagnostics packError(const core::Error& e) {
  Diagnostics d;
  d.AddError("Unable to Pack SLO", e.message());
  return d;
}

// Packs, posts and then rereads. The post's answer is used for its uuid alone.
Diagnostics resourceSloCreate(const core::Context& ctx, ResourceData& d, const std::shared_ptr<sloapi::APIClient>& c) {
  auto s = packSloResource(d);
  if (!s) return packError(s.error());
  auto a = c->DefaultAPI.V1SloPost(ctx).SloV00Slo(*s).Execute();
  if (!a) return apiError("Unable to create SLO - API", a);
  // Without an identifier the object could never be read or removed again.
  if (!a.Result || a.Result->Uuid.empty()) {
    Diagnostics diags;
    diags.AddError("Unable to create SLO - API", "the create answer holds no SLO uuid");
    return diags;
  }
  // Must come before the read, which asks for the SLO by d.Id(). It also means that if the read
  // fails, the new SLO's ID is already recorded.
  d.SetId(a.Result->Uuid);
  return resourceSloRead(ctx, d, c);
}

Diagnostics resourceSloUpdate(const core::Context& ctx, ResourceData& d, const std::shared_ptr<sloapi::APIClient>& c) {
  // These names decide whether a write is sent. An attribute added to the schema has to be added
  // here too, or a change to it alone would skip the PUT and just reread.
  if (d.HasChanges({"name", "description", "query", "label", "objectives", "alerting", "destination_datasource",
                    "folder_uid", "search_expression"})) {
    // The whole record is packed and sent, not only the attributes that changed.
    auto s = packSloResource(d);
    if (!s) return packError(s.error());
    auto a = c->DefaultAPI.V1SloIdPut(ctx, d.Id()).SloV00Slo(*s).Execute();
    if (!a) return apiError("Unable to Update SLO - API", a);
  }
  return resourceSloRead(ctx, d, c);
}

Diagnostics resourceSloDelete(const core::Context& ctx, ResourceData& d, const std::shared_ptr<sloapi::APIClient>& c) {
  return apiError("Unable to Delete SLO - API", c->DefaultAPI.V1SloIdDelete(ctx, d.Id()).Execute());
}

// Builds a new definition on each call. Besides the resource itself, datasourceSlo calls it to get
// a schema to clone.
std::shared_ptr<schema::Resource> resourceSlo() {
  auto r = std::make_shared<schema::Resource>();
  r->Description = "\nResource manages Orvane SLOs. \n\n" + std::string(kDocLinks) + "\n\t\t";
  // The nested blocks are built from the inside out, since each outer block takes the finished
  // inner one as its element.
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
  // The target is a fraction, so 99.5 percent is written as 0.995 and 99.5 is rejected. The window
  // pattern takes one number with one unit: 30d and 60m pass, while 1h30m fails because of its
  // second pair.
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
  // Zero is allowed; only negative counts are rejected.
  auto advanced = block({{"min_failures", Attr({.Type = schema::TypeInt, .Optional = true,
                                                .Description = "Minimum number of failed events to trigger an alert",
                                                .ValidateFunc = schema::validation::IntAtLeast(0)})}});
  // The label and annotation lists here apply to all alerts, and the ones inside the burn blocks
  // to that kind only.
  auto alerting = block(
      {{"label", keyValueList("Labels will be attached to all alerts generated by any of these rules.")},
       {"annotation", keyValueList("Annotations will be attached to all alerts generated by any of these rules.")},
       {"fastburn", oneBlock(burn("Fast Burn"), "Alerting Rules generated for Fast Burn alerts")},
       {"slowburn", oneBlock(burn("Slow Burn"), "Alerting Rules generated for Slow Burn alerts")},
       {"advanced_options", oneBlock(advanced, "Advanced Options for Alert Rules")}});
  // These keys are read by name in packSloResource, written by name in unpackSlo and listed in
  // resourceSloUpdate. A renamed key that misses one of them still compiles.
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
  // The four operations share the wrapper, so a missing SLO client gives the same error for each.
  r->CreateContext = withClient(resourceSloCreate);
  r->ReadContext = withClient(resourceSloRead);
  r->UpdateContext = withClient(resourceSloUpdate);
  r->DeleteContext = withClient(resourceSloDelete);
  // Import takes the given ID as the resource ID; the read that follows fills in the attributes.
  r->Importer = schema::ImportStatePassthroughContext();
  return r;
}

// Lists the uuids of existing SLOs, the same identifier that resourceSloRead expects as the
// resource ID.
core::Result<std::vector<std::string>> listSlos(const core::Context& ctx, const std::shared_ptr<common::Client>& c,
                                                const std::any&) {
  // This function is not wrapped by withClient, so it makes the same two checks itself.
  if (!c || !c->SLOClient) return core::Failf("client not configured for SLO API");
  auto a = c->SLOClient->DefaultAPI.V1SloGet(ctx).Execute();
  if (!a) return core::Fail(*a.Err);
  std::vector<std::string> ids;
  // An answer without a list gives an empty result, not an error.
  if (a.Result && a.Result->Slos)
    for (const auto& s : *a.Result->Slos) ids.push_back(s.Uuid);
  return ids;
}

// Fills the whole list from one call, without a further request per SLO.
Diagnostics datasourceSloRead(const core::Context& ctx, ResourceData& d, const std::shared_ptr<sloapi::APIClient>& c) {
  auto a = c->DefaultAPI.V1SloGet(ctx).Execute();
  if (!a) return apiError("Could not retrieve SLOs", a);
  // The data source covers a collection, so it gets a constant ID.
  d.SetId("slos");
  Value::List slos;
  if (a.Result && a.Result->Slos)
    for (const auto& s : *a.Result->Slos) slos.push_back(convertDatasourceSlo(s));
  (void)d.Set("slos", Value(std::move(slos)));
  return {};
}

// Clones the resource schema and adds uuid, which matches what convertDatasourceSlo produces: the
// unpackSlo attributes plus uuid. Attributes added to the resource reach the data source this way
// too.
std::shared_ptr<common::DataSource> datasourceSlo() {
  auto base = resourceSlo();
  auto item = std::make_shared<schema::Resource>();
  item->Schema = common::CloneResourceSchemaForDatasource(
      *base, {{"uuid", Attr({.Type = schema::TypeString, .Computed = true,
                             .Description = "A unique, random identifier. This value will also be the name of the "
                                            "resource stored in the API server. This value is read-only."})}});
  auto r = std::make_shared<schema::Resource>();
  r->Description = "\nDatasource for retrieving all SLOs.\n\t\t\n" + std::string(kDocLinks) + "\n\t\t\t\t";
  r->Schema = {{"slos", Attr({.Type = schema::TypeList, .Computed = true,
                              .Description = "Returns a list of all SLOs\"", .Elem = item})}};
  r->ReadContext = withClient(datasourceSloRead);
  return common::NewLegacySDKDataSource(common::CategorySLO, "orvane_slos", r);
}

}  // namespace

const std::vector<std::shared_ptr<common::Resource>>& SLOResources() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid and later calls get the same objects.
  static const std::vector<std::shared_ptr<common::Resource>> list = {
      common::NewLegacySDKResource(common::CategorySLO, "orvane_slo",
                                   common::NewResourceID({common::StringIDField("uuid")}), resourceSlo())
          ->WithLister(listSlos),
  };
  return list;
}

const std::vector<std::shared_ptr<common::DataSource>>& SLODataSources() {
  // Held like the resource list above: one shared instance, created on first use.
  static const std::vector<std::shared_ptr<common::DataSource>> list = {datasourceSlo()};
  return list;
}

}  // namespace slo
