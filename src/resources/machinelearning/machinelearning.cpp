/*
 * Defines the job, holiday and outlier detector resources of the machine learning API and gathers
 * them, with the alert record, into one list. For each of the three, a make function turns the
 * configured attributes into a request struct and a read function copies the service's answer back
 * into the attributes. Create and update send the former and finish with the latter, so the stored
 * state reflects what the service kept, not what was typed. Their operations run behind a check
 * that the API client exists, while listing makes the same check itself.
 */
#include "resources/machinelearning/machinelearning.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "common/helpers.h"
#include "core/tz.h"
#include "mlapi/mlapi.h"
#include "schema/validation.h"

namespace machinelearning {
namespace {

using schema::Attr;
using schema::Diagnostics;
using schema::ResourceData;
using schema::Value;

constexpr const char* kNoClient =
    "the ML API client is required for this resource. Set the url and auth provider attributes";

// Null when the provider data holds no client, or a client without the ML API. The read functions
// and the create, update and delete lambdas dereference the result unchecked, so they must be
// registered through checkClient.
std::shared_ptr<mlapi::Client> mlOf(const std::any& meta) {
  auto c = common::ClientFromProviderData(meta);
  return c ? c->MLAPI : nullptr;
}
// Falls back to an empty string when there is no client, instead of dereferencing null.
std::string serverURL(const std::any& meta) {
  auto c = common::ClientFromProviderData(meta);
  return c ? c->OrvaneAPIURL : std::string();
}

// Only the message text is carried over, so callers up the line can no longer tell errors apart by
// status or kind.
Diagnostics errorDiag(const core::Error& e) {
  Diagnostics d;
  d.AddError(e.message());
  return d;
}

// Every operation of the package checks for the client first.
schema::OperationFunc checkClient(schema::OperationFunc op) {
  // The operation is moved into the closure because the returned function is stored in the
  // resource and outlives this call.
  return [op = std::move(op)](const core::Context& ctx, ResourceData& d, const std::any& meta) {
    if (!mlOf(meta)) {
      Diagnostics diags;
      diags.AddError(kNoClient);
      return diags;
    }
    return op(ctx, d, meta);
  };
}

// Pointer to a const client method that takes a context and returns a list. It lets one lister
// template serve Jobs, Holidays and OutlierDetectors.
template <typename T>
using ListFn = core::Result<std::vector<T>> (mlapi::Client::*)(const core::Context&) const;

// Turns a list method of the client into a function that returns just the IDs, in the order the
// service gave them. An empty list is a success with no IDs. T must have an ID member that fits in
// a string.
template <typename T>
common::ResourceListIDsFunc lister(ListFn<T> list) {
  return [list](const core::Context& ctx, const std::shared_ptr<common::Client>& client,
                const std::any&) -> core::Result<std::vector<std::string>> {
    // Listing gets the client itself and not the provider data, so it cannot go through
    // checkClient and repeats the check with the same message.
    if (!client || !client->MLAPI) return core::Failf("{}", kNoClient);
    // std::shared_ptr has no ->* operator, so the pointer is dereferenced first and the member
    // pointer applied with .* instead.
    auto items = ((*client->MLAPI).*list)(ctx);
    if (!items) return core::Fail(items.error());
    std::vector<std::string> ids;
    for (const auto& item : *items) ids.push_back(item.ID);
    return ids;
  };
}

// Mappings of text: service values that are not text are kept as their JSON.
Value textMapValue(const mlapi::JSON& j) {
  // Strings are taken as they are, because dump() would wrap them in quotes. For example
  // {"expr":"up","step":15} becomes expr = up and step = 15, both as text. Anything but an object,
  // null included, gives an empty map.
  Value::Map m;
  if (j.is_object())
    for (auto it = j.begin(); it != j.end(); ++it)
      m[it.key()] = it.value().is_string() ? it.value().get<std::string>() : it.value().dump();
  return Value(std::move(m));
}
// Each value goes out as a JSON string, so a 15 that textMapValue read as text is sent as "15".
// Starting from object() means an absent or null map is sent as {} and not as null.
mlapi::JSON jsonOfTextMap(const Value& v) {
  mlapi::JSON j = mlapi::JSON::object();
  if (v.kind() == Value::Kind::Map)
    for (const auto& [k, e] : v.AsMap()) j[k] = e.AsString();
  return j;
}

// Adds what the three resources share: a computed id and an importer that takes the given ID as it
// stands. It changes the resource passed in and returns the same pointer, so it can wrap the
// make_shared call.
std::shared_ptr<schema::Resource> ID(std::shared_ptr<schema::Resource> r) {
  r->Schema["id"] = Attr({.Type = schema::TypeString, .Computed = true});
  r->Importer = schema::ImportStatePassthroughContext();
  return r;
}

// ---- job

mlapi::Job makeMLJob(const ResourceData& d, const std::any& meta) {
  mlapi::Job j;
  // Update relies on this ID to name its target. On create it is read before the service has
  // assigned one, since SetId is called only after NewJob succeeds.
  j.ID = d.Id();
  j.Name = d.GetString("name");
  j.Metric = d.GetString("metric");
  j.Description = d.GetString("description");
  // Comes from the provider configuration and has no attribute of its own, so readJob does not
  // store it.
  j.OrvaneURL = serverURL(meta);
  j.DatasourceUID = d.GetString("datasource_uid");
  j.DatasourceType = d.GetString("datasource_type");
  j.QueryParams = jsonOfTextMap(d.Get("query_params"));
  j.HyperParams = jsonOfTextMap(d.Get("hyper_params"));
  j.CustomLabels = jsonOfTextMap(d.Get("custom_labels"));
  // The schema holds signed integers and the request unsigned ones; readJob casts back the other
  // way.
  j.Interval = static_cast<std::uint64_t>(d.GetInt("interval"));
  j.TrainingWindow = static_cast<std::uint64_t>(d.GetInt("training_window"));
  // The training frequency and the algorithm are fixed here. Neither has an attribute, so a user
  // cannot set them and readJob does not report them.
  j.TrainingFrequency = 86400;
  j.Algorithm = "orvane_prophet_1_0_1";
  j.Holidays = common::ListToStringSlice(d.GetList("holidays"));
  return j;
}

// Fetches the job by the ID in d and overwrites the attributes with the answer. An empty
// datasource UID is stored as null, and a missing holiday list as an empty list. Create and update
// call this last, so a failure here is reported even though the change itself went through.
Diagnostics readJob(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto job = mlOf(meta)->GetJob(ctx, d.Id());
  // error() may only be read when the result holds no value, so success is passed as an empty
  // optional. The stop flag must be honoured before job is dereferenced below.
  if (auto [diags, stop] = common::CheckReadError("job", d, job ? std::optional<core::Error>() : job.error()); stop)
    return diags;
  (void)d.Set("name", job->Name);
  (void)d.Set("metric", job->Metric);
  (void)d.Set("description", job->Description);
  (void)d.Set("datasource_uid", job->DatasourceUID.empty() ? Value::Null() : Value(job->DatasourceUID));
  (void)d.Set("datasource_type", job->DatasourceType);
  (void)d.Set("query_params", textMapValue(job->QueryParams));
  (void)d.Set("interval", static_cast<int64_t>(job->Interval));
  (void)d.Set("hyper_params", textMapValue(job->HyperParams));
  (void)d.Set("custom_labels", textMapValue(job->CustomLabels));
  (void)d.Set("training_window", static_cast<int64_t>(job->TrainingWindow));
  (void)d.Set("holidays", common::StringSliceToList(job->Holidays.value_or(std::vector<std::string>{})));
  return {};
}

// Builds the job schema and ties the four operations to it. An attribute added here also needs a
// line in makeMLJob to be sent and one in readJob to be stored.
std::shared_ptr<schema::Resource> resourceJob() {
  auto r = ID(std::make_shared<schema::Resource>());
  r->Description = "A job defines the queries and model parameters for a machine learning task.";
  // Optional is derived from required, so the two flags can never both be set or both be clear.
  auto text = [](bool required) {
    return Attr({.Type = schema::TypeString, .Optional = !required, .Required = required});
  };
  // Leaving out the second argument gives an empty optional, meaning no default at all, which
  // differs from a default of an empty map.
  auto textMap = [](bool required, std::optional<Value> def = {}) {
    return Attr({.Type = schema::TypeMap, .Optional = !required, .Required = required, .Default = std::move(def),
                 .Elem = Attr({.Type = schema::TypeString})});
  };
  r->Schema["name"] = text(true);
  r->Schema["metric"] = text(true);
  r->Schema["description"] = text(false);
  r->Schema["datasource_uid"] = text(true);
  r->Schema["datasource_type"] = Attr({.Type = schema::TypeString,
                                       .Required = true,
                                       .Description = common::AllowedValuesDescription(
                                           "The type of datasource being queried.",
                                           {"prometheus", "graphite", "sylvo", "postgres", "datadog"})});
  r->Schema["query_params"] = textMap(true);
  r->Schema["custom_labels"] = textMap(false);
  r->Schema["interval"] = Attr({.Type = schema::TypeInt, .Optional = true, .Default = Value(300)});
  // When omitted this is an empty map, which jsonOfTextMap sends as {}.
  r->Schema["hyper_params"] = textMap(false, Value(Value::Map{}));
  r->Schema["training_window"] = Attr({.Type = schema::TypeInt, .Optional = true, .Default = Value(7776000)});
  r->Schema["holidays"] =
      Attr({.Type = schema::TypeList, .Optional = true, .Elem = Attr({.Type = schema::TypeString})});
  r->ReadContext = checkClient(readJob);
  r->CreateContext = checkClient([](const core::Context& ctx, ResourceData& d, const std::any& meta) {
    auto job = mlOf(meta)->NewJob(ctx, makeMLJob(d, meta));
    if (!job) return errorDiag(job.error());
    // Must come before readJob, which looks the job up by d.Id().
    d.SetId(job->ID);
    return readJob(ctx, d, meta);
  });
  r->UpdateContext = checkClient([](const core::Context& ctx, ResourceData& d, const std::any& meta) {
    auto job = mlOf(meta)->UpdateJob(ctx, makeMLJob(d, meta));
    if (!job) return errorDiag(job.error());
    return readJob(ctx, d, meta);
  });
  r->DeleteContext = checkClient([](const core::Context& ctx, ResourceData& d, const std::any& meta) {
    if (auto st = mlOf(meta)->DeleteJob(ctx, d.Id()); !st) return errorDiag(st.error());
    return Diagnostics{};
  });
  return r;
}

// ---- holiday

core::Result<mlapi::Holiday> makeMLHoliday(const ResourceData& d) {
  // An unreadable period time makes the whole conversion fail, so create and update return the
  // error before any request is sent.
  mlapi::Holiday h;
  h.ID = d.Id();
  h.Name = d.GetString("name");
  h.Description = d.GetString("description");
  // An empty string counts as not set and leaves the optional field empty. readHoliday does the
  // reverse and stores null for a missing value.
  if (auto u = d.GetString("ical_url"); !u.empty()) h.ICalURL = u;
  if (auto z = d.GetString("ical_timezone"); !z.empty()) h.ICalTimeZone = z;
  for (const auto& block : d.GetList("custom_periods")) {
    const auto& m = block.AsMap();
    // A missing key reads as empty text. That gives a period without a name an empty one, and
    // hands an empty string to the parser for a missing time.
    auto get = [&](const char* k) { return m.contains(k) ? m.at(k).AsString() : std::string(); };
    mlapi::CustomPeriod p;
    p.Name = get("name");
    // The first bad time ends the loop, and the message quotes the text as configured along with
    // the parser's reason.
    auto start = orvcom::DateTime::Parse(get("start_time"));
    if (!start) return core::Failf("failed to parse start_time {}: {}", get("start_time"), start.error().message());
    auto end = orvcom::DateTime::Parse(get("end_time"));
    if (!end) return core::Failf("failed to parse end_time {}: {}", get("end_time"), end.error().message());
    p.StartTime = *start;
    p.EndTime = *end;
    h.CustomPeriods.push_back(std::move(p));
  }
  return h;
}

// Whole seconds with the offset the service sent.
std::string wholeSeconds(orvcom::DateTime t) {
  // The time is a copy, so the caller's period is untouched. Fractions are cut off and not
  // rounded: 10:00:00.9 is stored as 10:00:00. A time that cannot be formatted becomes an empty
  // string.
  t.nanos = 0;
  return t.Format().value_or("");
}

// Fetches the holiday by the ID in d and rewrites its attributes, with null for a calendar URL or
// time zone the service did not send.
Diagnostics readHoliday(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto h = mlOf(meta)->GetHoliday(ctx, d.Id());
  if (auto [diags, stop] = common::CheckReadError("holiday", d, h ? std::optional<core::Error>() : h.error()); stop)
    return diags;
  (void)d.Set("name", h->Name);
  (void)d.Set("description", h->Description);
  (void)d.Set("ical_url", h->ICalURL ? Value(*h->ICalURL) : Value::Null());
  (void)d.Set("ical_timezone", h->ICalTimeZone ? Value(*h->ICalTimeZone) : Value::Null());
  // Rebuilt from the answer in the service's order; no periods gives an empty list, not null.
  Value::List periods;
  for (const auto& p : h->CustomPeriods)
    periods.push_back(Value(Value::Map{{"name", p.Name},
                                       {"start_time", wholeSeconds(p.StartTime)},
                                       {"end_time", wholeSeconds(p.EndTime)}}));
  (void)d.Set("custom_periods", Value(std::move(periods)));
  return {};
}

// Builds the holiday schema, whose rules link attributes: ical_url and ical_timezone must be given
// together, and at least one of ical_url and custom_periods is needed. Giving a calendar as well
// as custom periods is allowed.
std::shared_ptr<schema::Resource> resourceHoliday() {
  auto r = ID(std::make_shared<schema::Resource>());
  r->Description = "A holiday describes time periods where a time series is expected to behave differently.";
  auto period = std::make_shared<schema::Resource>();
  period->Schema["name"] = Attr({.Type = schema::TypeString, .Optional = true});
  // Both ends of a period are required and must be RFC 3339 times, which catches most bad input
  // before makeMLHoliday parses it.
  for (const char* k : {"start_time", "end_time"})
    period->Schema[k] =
        Attr({.Type = schema::TypeString, .Required = true, .ValidateFunc = schema::validation::IsRFC3339Time()});
  r->Schema["name"] = Attr({.Type = schema::TypeString, .Required = true});
  r->Schema["description"] = Attr({.Type = schema::TypeString, .Optional = true});
  r->Schema["ical_url"] = Attr({.Type = schema::TypeString,
                                .Optional = true,
                                .AtLeastOneOf = {"custom_periods", "ical_url"},
                                .RequiredWith = {"ical_timezone"},
                                .ValidateFunc = schema::validation::IsURLWithHTTPorHTTPS()});
  r->Schema["ical_timezone"] = Attr(
      {.Type = schema::TypeString, .Optional = true, .RequiredWith = {"ical_url"}, .ValidateFunc = validateIANATimeZone});
  r->Schema["custom_periods"] = Attr({.Type = schema::TypeList,
                                      .Optional = true,
                                      .Elem = period,
                                      .AtLeastOneOf = {"custom_periods", "ical_url"}});
  r->ReadContext = checkClient(readHoliday);
  r->CreateContext = checkClient([](const core::Context& ctx, ResourceData& d, const std::any& meta) {
    // Converted first, so a time that does not parse is reported without contacting the service.
    auto h = makeMLHoliday(d);
    if (!h) return errorDiag(h.error());
    auto made = mlOf(meta)->NewHoliday(ctx, *h);
    if (!made) return errorDiag(made.error());
    // readHoliday fetches by this ID, so it has to be set first.
    d.SetId(made->ID);
    return readHoliday(ctx, d, meta);
  });
  r->UpdateContext = checkClient([](const core::Context& ctx, ResourceData& d, const std::any& meta) {
    auto h = makeMLHoliday(d);
    if (!h) return errorDiag(h.error());
    if (auto made = mlOf(meta)->UpdateHoliday(ctx, *h); !made) return errorDiag(made.error());
    return readHoliday(ctx, d, meta);
  });
  r->DeleteContext = checkClient([](const core::Context& ctx, ResourceData& d, const std::any& meta) {
    if (auto st = mlOf(meta)->DeleteHoliday(ctx, d.Id()); !st) return errorDiag(st.error());
    return Diagnostics{};
  });
  return r;
}

// ---- outlier detector

const std::vector<std::string> kDatasourceTypes = {"prometheus", "graphite", "sylvo", "postgres", "datadog"};

// Fails only for a dbscan algorithm without exactly one config block; other gaps fall back to
// empty text or zero.
core::Result<mlapi::OutlierDetector> makeMLOutlier(const ResourceData& d, const std::any& meta) {
  mlapi::OutlierDetector o;
  o.ID = d.Id();
  o.Name = d.GetString("name");
  o.Metric = d.GetString("metric");
  o.Description = d.GetString("description");
  o.OrvaneURL = serverURL(meta);
  o.DatasourceUID = d.GetString("datasource_uid");
  o.DatasourceType = d.GetString("datasource_type");
  o.QueryParams = jsonOfTextMap(d.Get("query_params"));
  o.Interval = static_cast<std::uint64_t>(d.GetInt("interval"));
  auto algorithms = d.GetList("algorithm");
  // front() on an empty list is undefined, hence the fallback to an empty map. The map is a copy,
  // and each [] below is guarded by contains, so no empty entries are added by looking.
  Value::Map block = algorithms.empty() ? Value::Map{} : algorithms.front().AsMap();
  std::string name = block.contains("name") ? block["name"].AsString() : "";
  // Lower-casing lets DBSCAN match the comparison below and sends the service one spelling. The
  // lambda takes unsigned char because std::tolower is undefined for negative values.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  o.Algorithm.Name = name;
  o.Algorithm.Sensitivity = block.contains("sensitivity") ? block["sensitivity"].AsFloat() : 0;
  // Only dbscan carries a config; any other name leaves Config unset.
  if (name == "dbscan") {
    Value::List configs = block.contains("config") ? block["config"].AsList() : Value::List{};
    // The schema caps config at one block but cannot make it depend on the algorithm name, so a
    // dbscan without one is caught here.
    if (configs.size() != 1) return core::Failf("DBSCAN algorithm requires a single \"config\" block");
    const auto& c = configs.front().AsMap();
    o.Algorithm.Config = mlapi::OutlierAlgorithmConfig{c.contains("epsilon") ? c.at("epsilon").AsFloat() : 0};
  }
  return o;
}

// Fetches the detector by the ID in d and puts the flat algorithm data back into the nested blocks
// the schema expects.
Diagnostics readOutlier(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto o = mlOf(meta)->GetOutlierDetector(ctx, d.Id());
  if (auto [diags, stop] =
          common::CheckReadError("outlier detector", d, o ? std::optional<core::Error>() : o.error());
      stop)
    return diags;
  (void)d.Set("name", o->Name);
  (void)d.Set("metric", o->Metric);
  (void)d.Set("description", o->Description);
  (void)d.Set("datasource_uid", o->DatasourceUID);
  (void)d.Set("datasource_type", o->DatasourceType);
  (void)d.Set("query_params", textMapValue(o->QueryParams));
  (void)d.Set("interval", static_cast<int64_t>(o->Interval));
  // Holds one entry or none, matching the optional block. A detector with epsilon 0.5 gives a
  // single block with epsilon 0.5, and one without a config gives an empty list.
  Value::List config;
  if (o->Algorithm.Config) config.push_back(Value(Value::Map{{"epsilon", o->Algorithm.Config->Epsilon}}));
  (void)d.Set("algorithm", Value(Value::List{Value(Value::Map{{"name", o->Algorithm.Name},
                                                               {"sensitivity", o->Algorithm.Sensitivity},
                                                               {"config", Value(std::move(config))}})}));
  return {};
}

// Builds the detector schema from the inside out, since config is the element of algorithm and
// algorithm is the element of the resource.
std::shared_ptr<schema::Resource> resourceOutlierDetector() {
  auto r = ID(std::make_shared<schema::Resource>());
  r->Description = "An outlier detector monitors the results of a query and reports when its values are outside normal bands.";
  auto config = std::make_shared<schema::Resource>();
  config->Schema["epsilon"] =
      Attr({.Type = schema::TypeFloat, .Required = true, .ValidateFunc = schema::validation::FloatAtLeast(0)});
  auto algorithm = std::make_shared<schema::Resource>();
  algorithm->Schema["name"] = Attr({.Type = schema::TypeString,
                                    .Required = true,
                                    .ValidateFunc = schema::validation::StringInSlice({"mad", "dbscan"})});
  // Limited to the range 0 to 1, while epsilon above has only a lower bound of 0.
  algorithm->Schema["sensitivity"] =
      Attr({.Type = schema::TypeFloat, .Required = true, .ValidateFunc = schema::validation::FloatBetween(0, 1)});
  algorithm->Schema["config"] = Attr({.Type = schema::TypeSet, .Optional = true, .Elem = config, .MaxItems = 1});
  for (const char* k : {"name", "metric", "datasource_uid"})
    r->Schema[k] = Attr({.Type = schema::TypeString, .Required = true});
  r->Schema["description"] = Attr({.Type = schema::TypeString, .Optional = true});
  r->Schema["datasource_type"] = Attr({.Type = schema::TypeString,
                                       .Required = true,
                                       .ValidateFunc = schema::validation::StringInSlice(kDatasourceTypes)});
  r->Schema["query_params"] =
      Attr({.Type = schema::TypeMap, .Required = true, .Elem = Attr({.Type = schema::TypeString})});
  r->Schema["interval"] = Attr({.Type = schema::TypeInt, .Optional = true, .Default = Value(300)});
  // Required with at most one item, so a valid configuration has exactly one algorithm block, the
  // one makeMLOutlier takes from the front.
  r->Schema["algorithm"] = Attr({.Type = schema::TypeSet, .Required = true, .Elem = algorithm, .MaxItems = 1});
  r->ReadContext = checkClient(readOutlier);
  r->CreateContext = checkClient([](const core::Context& ctx, ResourceData& d, const std::any& meta) {
    // Run before the request, so a dbscan without its config never reaches the service.
    auto o = makeMLOutlier(d, meta);
    if (!o) return errorDiag(o.error());
    auto made = mlOf(meta)->NewOutlierDetector(ctx, *o);
    if (!made) return errorDiag(made.error());
    // readOutlier needs the new ID to fetch the detector.
    d.SetId(made->ID);
    return readOutlier(ctx, d, meta);
  });
  r->UpdateContext = checkClient([](const core::Context& ctx, ResourceData& d, const std::any& meta) {
    auto o = makeMLOutlier(d, meta);
    if (!o) return errorDiag(o.error());
    if (auto made = mlOf(meta)->UpdateOutlierDetector(ctx, *o); !made) return errorDiag(made.error());
    return readOutlier(ctx, d, meta);
  });
  r->DeleteContext = checkClient([](const core::Context& ctx, ResourceData& d, const std::any& meta) {
    if (auto st = mlOf(meta)->DeleteOutlierDetector(ctx, d.Id()); !st) return errorDiag(st.error());
    return Diagnostics{};
  });
  return r;
}

// The three resources share this format: a single text field, with no organisation part.
std::shared_ptr<const common::ResourceID> idFormat() {
  return common::NewResourceID({common::StringIDField("id")});
}

}  // namespace

// An empty result means the name is valid. The {:?} format puts quotes around the key, so a bad
// ical_timezone of Mars/Base begins: expected "ical_timezone" to be a valid IANA Time Zone, got
// Mars/Base. The reason from the zone lookup follows.
schema::ValidateResult validateIANATimeZone(const schema::Value& v, const std::string& key) {
  const std::string& name = v.AsString();
  auto zone = core::tz::Load(name);
  if (zone) return {};
  schema::ValidateResult r;
  r.errors.push_back(core::Error(fmt::format("expected {:?} to be a valid IANA Time Zone, got {}: {}", key, name,
                                             zone.error().message())));
  return r;
}

// The static list is built on the first call, which C++ makes thread-safe, and later calls return
// a reference to the same vector. Each lister must be given the client method that matches its
// resource.
const std::vector<std::shared_ptr<common::Resource>>& MachineLearningResources() {
  static const std::vector<std::shared_ptr<common::Resource>> list = {
      common::NewLegacySDKResource(common::CategoryMachineLearning, "orvane_machine_learning_job", idFormat(),
                                   resourceJob())
          ->WithLister(lister<mlapi::Job>(&mlapi::Client::Jobs)),
      common::NewLegacySDKResource(common::CategoryMachineLearning, "orvane_machine_learning_holiday", idFormat(),
                                   resourceHoliday())
          ->WithLister(lister<mlapi::Holiday>(&mlapi::Client::Holidays)),
      common::NewLegacySDKResource(common::CategoryMachineLearning, "orvane_machine_learning_outlier_detector",
                                   idFormat(), resourceOutlierDetector())
          ->WithLister(lister<mlapi::OutlierDetector>(&mlapi::Client::OutlierDetectors)),
      alertRecord(),
  };
  return list;
}

}  // namespace machinelearning
