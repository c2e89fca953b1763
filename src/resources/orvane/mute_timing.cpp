/*
 * Manages mute timings and translates their interval blocks to and from the API's model.
 * unpackIntervals builds the request and packIntervals the state, and both keep a missing list
 * apart from an empty one, so a read after a write shows no false change. Create and update end in
 * readMuteTiming, which finds the timing by the name in the ID. Delete first takes the name out of
 * the notification policy tree and then removes the timing itself. Changes run under the alerting
 * mutex.
 */
#include "client/provisioning/provisioning_client.h"
#include "resources/orvane/alerting.h"

namespace orvane {

namespace prov = client::provisioning;
using schema::Attr;
using schema::Diagnostics;
using schema::ResourceData;
using schema::Value;

namespace {

// A missing or null key gives no list, while an empty list gives a list without entries. The
// request keeps the two apart, so they must not be merged here.
std::optional<std::vector<std::string>> OptionalTexts(const Value::Map& block, const std::string& key) {
  auto it = block.find(key);
  if (it == block.end() || it->second.IsNull()) return std::nullopt;
  return Texts(it->second);
}

Diagnostics readMuteTiming(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromExistingOrgResource(Meta(meta), d.Id());
  auto resp =
      oc.api->Provisioning->GetMuteTimingWithParams(prov::NewGetMuteTimingParams().WithName(oc.rest).WithContext(ctx));
  if (auto [diags, stop] = common::CheckReadError("mute timing", d, ErrOf(resp)); stop) return diags;
  const models::MuteTimeInterval mt = (*resp)->Payload ? *(*resp)->Payload : models::MuteTimeInterval{};
  d.SetId(MakeOrgResourceID(oc.orgID, mt.Name));
  (void)d.Set("org_id", std::to_string(oc.orgID));
  (void)d.Set("name", mt.Name);
  (void)d.Set("intervals", packIntervals(mt.TimeIntervals));
  return {};
}

// The name is a parameter because its source differs: create passes the attribute, update the name
// held in the ID.
std::shared_ptr<models::MuteTimeInterval> MuteTimingBody(const ResourceData& d, const std::string& name) {
  auto body = std::make_shared<models::MuteTimeInterval>();
  body->Name = name;
  auto [intervals, set] = d.GetOkExists("intervals");
  // An attribute that is not set becomes null, which unpackIntervals turns into no value at all; a
  // list that is set but empty is sent as an empty list.
  body->TimeIntervals = unpackIntervals(set ? intervals : Value::Null());
  return body;
}

Diagnostics createMuteTiming(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromNewOrgResource(Meta(meta), d);
  std::string created;
  // Creation hands over 404 as well as 500 as worth another attempt. Parameters and body are
  // rebuilt from the attributes on each run of the lambda.
  auto st = RetryAlertingCall(ctx, oc.orgID, {500, 404}, [&]() -> core::Status {
    auto params = prov::NewPostMuteTimingParams();
    params.SetContext(ctx);
    params.SetBody(MuteTimingBody(d, d.GetString("name")));
    SetProvenance(params, d);
    auto resp = oc.api->Provisioning->PostMuteTiming(params);
    if (!resp) return core::Fail(resp.error());
    // Filled by the attempt that succeeds; the ID below is built from the name the server
    // answered.
    created = (*resp)->Payload ? (*resp)->Payload->Name : std::string();
    return {};
  });
  if (!st) return Diag(st.error());
  d.SetId(MakeOrgResourceID(oc.orgID, created));
  return readMuteTiming(ctx, d, meta);
}

Diagnostics updateMuteTiming(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromExistingOrgResource(Meta(meta), d.Id());
  auto params = prov::NewPutMuteTimingParams();
  params.SetContext(ctx);
  params.SetName(oc.rest);
  // Path and body both take the name from the ID, so an update changes the intervals and cannot
  // rename the timing.
  params.SetBody(MuteTimingBody(d, oc.rest));
  SetProvenance(params, d);
  auto resp = oc.api->Provisioning->PutMuteTiming(params);
  if (!resp) return Diag(resp.error());
  return readMuteTiming(ctx, d, meta);
}

Diagnostics deleteMuteTiming(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromExistingOrgResource(Meta(meta), d.Id());
  auto tree = oc.api->Provisioning->GetPolicyTreeWithParams(prov::NewGetPolicyTreeParams().WithContext(ctx));
  if (!tree) return Diag(tree.error());
  // Routes must stop naming the timing before it is deleted. The fetched tree is edited in place
  // and sent back whole, but only if a name was removed, so a timing that no route uses causes no
  // write. If the delete below then fails, the routes have already lost the name.
  if ((*tree)->Payload && removeMuteTimingFromRoute(oc.rest, *(*tree)->Payload)) {
    auto params = prov::NewPutPolicyTreeParams();
    params.SetContext(ctx);
    params.SetBody((*tree)->Payload);
    auto put = oc.api->Provisioning->PutPolicyTree(params);
    if (!put) return Diag(put.error());
  }
  auto params = prov::NewDeleteMuteTimingParams();
  params.SetContext(ctx);
  params.SetName(oc.rest);
  auto resp = oc.api->Provisioning->DeleteMuteTiming(params);
  return common::CheckReadError("mute timing", d, ErrOf(resp)).first;
}

std::shared_ptr<schema::Resource> muteTimingSchema() {
  auto times = std::make_shared<schema::Resource>();
  times->Schema = {
      {"start", Attr({.Type = schema::TypeString,
                      .Required = true,
                      .Description = "The time, in hh:mm format, of when the interval should begin inclusively."})},
      {"end", Attr({.Type = schema::TypeString,
                    .Required = true,
                    .Description = "The time, in hh:mm format, of when the interval should end exclusively."})},
  };
  // The suppress function goes to the element and not to the list, so it compares one text at a
  // time. Only months passes one.
  auto texts = [](std::string description, schema::SchemaDiffSuppressFunc suppress = nullptr) {
    return Attr({.Type = schema::TypeList,
                 .Optional = true,
                 .Description = std::move(description),
                 .Elem = Attr({.Type = schema::TypeString, .DiffSuppressFunc = std::move(suppress)})});
  };
  auto interval = std::make_shared<schema::Resource>();
  interval->Schema = {
      {"times",
       Attr({.Type = schema::TypeList,
             .Optional = true,
             .Description = "The time ranges, represented in minutes, during which to mute in a given day.",
             .Elem = times})},
      {"weekdays", texts("An inclusive range of weekdays, e.g. \"monday\" or \"tuesday:thursday\".")},
      {"days_of_month",
       texts("An inclusive range of days, 1-31, within a month, e.g. \"1\" or \"14:16\". Negative values can be "
             "used to represent days counting from the end of a month, e.g. \"-1\".")},
      {"months", texts("An inclusive range of months, either numerical or full calendar month, e.g. \"1:3\", "
                       "\"december\", or \"may:august\".",
                       suppressMonthDiff)},
      {"years", texts("A positive inclusive range of years, e.g. \"2030\" or \"2025:2026\".")},
      {"location", Attr({.Type = schema::TypeString,
                         .Optional = true,
                         .Description = "Provides the time zone for the time interval. Must be a location in the "
                                        "IANA time zone database, e.g \"America/New_York\""})},
  };
  auto r = std::make_shared<schema::Resource>();
  r->Description = AlertingDescription("Manages Orvane Alerting mute timings.", "mute-timings");
  r->Schema = {
      {"org_id", orgIDAttribute()},
      {"name", NameAttribute("mute timing")},
      {"disable_provenance", DisableProvenanceAttribute("mute timing", true)},
      {"intervals",
       Attr({.Type = schema::TypeList,
             .Optional = true,
             .Description =
                 "The time intervals at which to mute notifications. Use an empty block to mute all the time.",
             .Elem = interval})},
  };
  r->CreateContext = common::WithAlertingMutex(createMuteTiming);
  r->UpdateContext = common::WithAlertingMutex(updateMuteTiming);
  // The delete reads the policy tree, edits it and writes it back, so a policy change made in
  // between would be overwritten. The mutex keeps the wrapped operations of this provider from
  // interleaving there.
  r->DeleteContext = common::WithAlertingMutex(deleteMuteTiming);
  r->ReadContext = readMuteTiming;
  r->Importer = schema::ImportStatePassthroughContext();
  return r;
}

}  // namespace

// Treats a month's name and its number as the same value, also inside a range: "may:august"
// becomes "5:8" and so equals a stored "5:8". Names match in lower case only.
bool suppressMonthDiff(const std::string&, const std::string& oldValue, const std::string& newValue,
                       const ResourceData&) {
  static const std::pair<const char*, const char*> months[] = {
      {"january", "1"}, {"february", "2"}, {"march", "3"},     {"april", "4"},    {"may", "5"},       {"june", "6"},
      {"july", "7"},    {"august", "8"},   {"september", "9"}, {"october", "10"}, {"november", "11"}, {"december", "12"},
  };
  auto numbers = [](std::string s) {
    // After a replacement the search goes on at the same offset. Digits contain no month name, so
    // each pass leaves one name fewer and the loop ends.
    for (const auto& [name, number] : months)
      for (size_t at = s.find(name); at != std::string::npos; at = s.find(name, at))
        s.replace(at, std::string_view(name).size(), number);
    return s;
  };
  return numbers(oldValue) == numbers(newValue);
}

Value packIntervals(const std::optional<std::vector<std::shared_ptr<models::TimeIntervalItem>>>& items) {
  // No list in the answer stays null and does not become an empty list.
  if (!items) return Value::Null();
  Value::List out;
  for (const auto& item : *items) {
    if (!item) continue;  // a null entry of the answer
    Value::Map block;
    if (item->Times) {
      Value::List times;
      for (const auto& t : *item->Times)
        if (t) times.push_back(Value::Map{{"start", t->StartTime}, {"end", t->EndTime}});
      block["times"] = Value(std::move(times));
    }
    auto texts = [&](const char* key, const std::optional<std::vector<std::string>>& v) {
      // A key is written only if the answer had the field, so a block that sets just weekdays does
      // not come back with empty months or years.
      if (v) block[key] = TextList(*v);
    };
    texts("weekdays", item->Weekdays);
    texts("days_of_month", item->DaysOfMonth);
    texts("months", item->Months);
    texts("years", item->Years);
    // An empty location is left out, which matches unpackIntervals leaving the field at its
    // default when the key is absent.
    if (!item->Location.empty()) block["location"] = item->Location;
    out.emplace_back(std::move(block));
  }
  return Value(std::move(out));
}

std::optional<std::vector<std::shared_ptr<models::TimeIntervalItem>>> unpackIntervals(const Value& intervals) {
  // The counterpart of the null returned by packIntervals: no attribute, no field in the request.
  if (intervals.IsNull()) return std::nullopt;
  std::vector<std::shared_ptr<models::TimeIntervalItem>> out;
  for (const auto& entry : intervals.AsList()) {
    const Value::Map& block = entry.AsMap();  // null: an empty block
    // An empty block still yields an item, with none of its fields set; this is how muting all the
    // time is expressed.
    auto item = std::make_shared<models::TimeIntervalItem>();
    if (auto it = block.find("times"); it != block.end() && !it->second.IsNull()) {
      // Makes the list present even when no range follows, so an empty times list is not taken for
      // a missing one.
      item->Times.emplace();
      for (const auto& t : it->second.AsList()) {
        auto range = std::make_shared<models::TimeIntervalTimeRange>();
        range->StartTime = t["start"].AsString();
        range->EndTime = t["end"].AsString();
        item->Times->push_back(std::move(range));
      }
    }
    item->Weekdays = OptionalTexts(block, "weekdays");
    item->DaysOfMonth = OptionalTexts(block, "days_of_month");
    item->Months = OptionalTexts(block, "months");
    item->Years = OptionalTexts(block, "years");
    // The type test also rules out null, so AsString is called on text alone.
    if (auto it = block.find("location"); it != block.end() && it->second.IsString())
      item->Location = it->second.AsString();
    out.push_back(std::move(item));
  }
  return out;
}

bool removeMuteTimingFromRoute(const std::string& name, models::Route& route) {
  bool changed = false;
  // std::erase removes duplicates too and returns how many went: erasing "a" from ["a","b","a"]
  // leaves ["b"] and counts 2, so changed is true.
  if (route.MuteTimeIntervals) changed = std::erase(*route.MuteTimeIntervals, name) > 0;
  // The same timing can be named at several depths, so the walk covers the whole subtree. The |=
  // still calls the function when changed is already true; a short-circuiting || would skip the
  // remaining children.
  if (route.Routes)
    for (auto& child : *route.Routes)
      if (child) changed |= removeMuteTimingFromRoute(name, *child);
  return changed;
}

std::shared_ptr<common::Resource> resourceMuteTiming() {
  return AlertingResource(
      "orvane_mute_timing", OrgNameFormat("name"), muteTimingSchema(),
      [](const core::Context& ctx, client::OrvaneHTTPAPI& api, int64_t org) -> core::Result<std::vector<std::string>> {
        auto resp = api.Provisioning->GetMuteTimingsWithParams(prov::NewGetMuteTimingsParams().WithContext(ctx));
        if (!resp) return std::unexpected(resp.error());
        std::vector<std::string> ids;
        // One ID per non-null entry; the set comes in a single answer, so there is no page loop.
        for (const auto& mt : (*resp)->Payload)
          if (mt) ids.push_back(MakeOrgResourceID(org, mt->Name));
        return ids;
      });
}

}  // namespace orvane
