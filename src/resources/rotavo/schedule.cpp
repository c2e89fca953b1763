// Schedules of both types.
#include <fmt/format.h>

#include "common/helpers.h"
#include "internal.h"
#include "schema/validation.h"

namespace rotavo {
namespace {

using schema::Attr;
using schema::Value;

// Feeds the description and the validator of type, while fillTyped compares against the same names
// as literals; change them together.
const std::vector<std::string> kScheduleTypes = {"ical", "calendar"};

// Collects the Slack block into one record. Without a block, or with empty strings in it, the ids
// stay unset, yet the callers still send the record.
tolvapi::SlackSchedule slackOf(const schema::ResourceData& d) {
  tolvapi::SlackSchedule s;
  for (const Value& e : d.GetList("slack")) {
    // An entry can be null, for instance for a block with nothing in it, and has no keys to look
    // up.
    if (e.IsNull()) continue;
    if (!e["channel_id"].AsString().empty()) s.ChannelId = e["channel_id"].AsString();
    if (!e["user_group_id"].AsString().empty()) s.UserGroupId = e["user_group_id"].AsString();
  }
  return s;
}

// The type-dependent values in the given order; the first one the type
// refuses ends the operation.
template <typename O>
std::optional<std::string> fillTyped(const schema::ResourceData& d, const std::string& type, O& o,
                                     std::initializer_list<const char*> keys) {
  // Copying each key into a std::string makes the comparisons below compare text; with const char*
  // they would compare addresses.
  for (std::string key : keys) {
    const auto [v, set] = d.GetOk(key);
    // Values that are not set are skipped before the type check, so an ical schedule is refused
    // only for shifts or time_zone that someone actually gave.
    if (!set) continue;
    if (key == "ical_url_primary") {
      if (type != "ical") return fmt::format("ical_url_primary can not be set with type: {}", type);
      o.ICalUrlPrimary = v.AsString();
    } else if (key == "ical_url_overrides") {
      // Has no type check, so overrides from a URL are accepted for ical and calendar schedules
      // alike, unlike the primary URL above.
      o.ICalUrlOverrides = v.AsString();
    } else if (key == "enable_web_overrides") {
      o.EnableWebOverrides = true;
    } else if (key == "shifts") {
      // The calendar-only pair is shifts and time_zone. For type ical the message reads "shifts
      // can not be set with type: ical", and the request is not sent.
      if (type != "calendar") return fmt::format("shifts can not be set with type: {}", type);
      o.Shifts = common::SetToStringSlice(v);
    } else if (key == "time_zone") {
      if (type != "calendar") return fmt::format("time_zone can not be set with type: {}", type);
      o.TimeZone = v.AsString();
    }
  }
  return std::nullopt;
}

// Reads the schedule by the id in d and copies it over. Create and update finish here too, so d
// ends up with the service's view of the schedule.
schema::Diagnostics scheduleRead(const core::Context& ctx, schema::ResourceData& d, const tolvapi::Client& c) {
  auto s = c.Schedules.GetSchedule(ctx, d.Id());
  if (!s) return readFailure(s.error(), "schedule", d);
  (void)d.Set("name", Value(s->Name));
  (void)d.Set("team_id", Value(s->TeamId));
  (void)d.Set("type", Value(s->Type));
  (void)d.Set("ical_url_primary", opt(s->ICalUrlPrimary));
  (void)d.Set("ical_url_overrides", opt(s->ICalUrlOverrides));
  (void)d.Set("enable_web_overrides", Value(s->EnableWebOverrides));
  (void)d.Set("time_zone", Value(s->TimeZone));
  (void)d.Set("shifts", strings(s->Shifts));
  // Starts empty and is stored even so, which removes a block that the service no longer backs
  // with any id.
  Value::List slack;
  // A record with neither id counts as no block. This matches slackOf, whose record is sent even
  // when no block was written, and keeps an empty block from appearing in d. With just a channel,
  // the block has channel_id and no user_group_id key.
  if (s->Slack && (s->Slack->ChannelId || s->Slack->UserGroupId)) {
    Value::Map m;
    if (s->Slack->ChannelId) m["channel_id"] = Value(*s->Slack->ChannelId);
    if (s->Slack->UserGroupId) m["user_group_id"] = Value(*s->Slack->UserGroupId);
    slack.push_back(Value(std::move(m)));
  }
  (void)d.Set("slack", Value(std::move(slack)));
  return {};
}

// Fills the plain fields, then the type-dependent ones, and makes the request only if none is
// refused. Type has to be set before fillTyped, which is given o.Type to check against.
schema::Diagnostics scheduleCreate(const core::Context& ctx, schema::ResourceData& d, const tolvapi::Client& c) {
  tolvapi::CreateScheduleOptions o;
  o.Name = d.GetString("name");
  o.TeamId = d.GetString("team_id");
  o.Type = d.GetString("type");
  o.Slack = slackOf(d);
  if (auto refused = fillTyped(d, o.Type, o, {"ical_url_primary", "ical_url_overrides", "enable_web_overrides",
                                              "shifts", "time_zone"}))
    return errorDiag(*refused);
  auto s = c.Schedules.CreateSchedule(ctx, o);
  if (!s) return errorDiag(s.error().message());
  // Stored ahead of the read, which depends on d.Id().
  d.SetId(s->ID);
  return scheduleRead(ctx, d, c);
}

// Works like create but does not send the type: the attribute is ForceNew, so an existing schedule
// keeps its type and a change replaces it.
schema::Diagnostics scheduleUpdate(const core::Context& ctx, schema::ResourceData& d, const tolvapi::Client& c) {
  tolvapi::UpdateScheduleOptions o;
  o.Name = d.GetString("name");
  o.TeamId = d.GetString("team_id");
  o.Slack = slackOf(d);
  // The type comes from d because the update options are not given one. The key order differs from
  // create and decides the message: for an ical schedule with both shifts and time_zone set,
  // create complains about shifts and update about time_zone.
  if (auto refused = fillTyped(d, d.GetString("type"), o, {"ical_url_primary", "ical_url_overrides",
                                                          "enable_web_overrides", "time_zone", "shifts"}))
    return errorDiag(*refused);
  auto s = c.Schedules.UpdateSchedule(ctx, d.Id(), o);
  if (!s) return errorDiag(s.error().message());
  d.SetId(s->ID);
  return scheduleRead(ctx, d, c);
}

// A failed delete is an error whatever its status, so a 404 is not taken as success.
schema::Diagnostics scheduleDelete(const core::Context& ctx, schema::ResourceData& d, const tolvapi::Client& c) {
  if (auto st = c.Schedules.DeleteSchedule(ctx, d.Id()); !st) return errorDiag(st.error().message());
  return {};
}

// Serves one page to the loop in rotavoListerFunction, which counts pages from 1 and stops on its
// own.
core::Result<Page> listSchedules(const core::Context& ctx, const tolvapi::Client& c, const tolvapi::ListOptions& o) {
  tolvapi::ListScheduleOptions opts;
  opts.Page = o.Page;
  auto page = c.Schedules.ListSchedules(ctx, opts);
  if (!page) return core::Fail(page.error());
  return PageOf(*page);
}

// Quotes each type before joining, so the description follows kScheduleTypes when a type is added.
std::string typesInBackticks() {
  std::vector<std::string> quoted;
  for (const auto& t : kScheduleTypes) quoted.push_back("`" + t + "`");
  return joined(quoted);
}

}  // namespace

// Puts together the schema, operations and lister of the schedule type. Which attributes go with
// which type is not expressed in the schema; fillTyped checks it during create and update.
std::shared_ptr<common::Resource> resourceSchedule() {
  auto r = std::make_shared<schema::Resource>();
  // Shorthand for optional strings without a validator, also used for the two ids inside the Slack
  // block.
  auto text = [](std::string description) {
    return Attr({.Type = schema::TypeString, .Optional = true, .Description = std::move(description)});
  };
  // shifts is a set, so the order in which shift ids are written carries no meaning. The keys must
  // match the literals in fillTyped, where an unknown key falls through all branches without a
  // message.
  r->Schema = {
      {"name", Attr({.Type = schema::TypeString, .Required = true, .Description = "The schedule's name.",
                     .ValidateFunc = schema::validation::StringIsNotEmpty()})},
      {"team_id", text("The ID of the rotavo team (the orvane_rotavo_team data source gives it).")},
      {"type", Attr({.Type = schema::TypeString, .Required = true, .ForceNew = true,
                     .Description = "The schedule's type. Valid values are " + typesInBackticks() + ".",
                     .ValidateFunc = schema::validation::StringInSlice(kScheduleTypes)})},
      {"time_zone", text("The schedule's time zone.")},
      {"ical_url_primary", text("The URL of the external calendar iCal file.")},
      {"ical_url_overrides", text("The URL of external iCal calendar which override primary events.")},
      {"enable_web_overrides", Attr({.Type = schema::TypeBool, .Optional = true,
                                     .Description = "Enable overrides via web UI (it will ignore ical_url_overrides)."})},
      {"slack", singleBlock({{"channel_id", text("Slack channel id. Reminder about schedule shifts will be directed to this channel in Slack.")},
                             {"user_group_id", text("Slack user group id. Members of user group will be updated when on-call users change.")}},
                            false, "The Slack-specific settings for a schedule.")},
      {"shifts", Attr({.Type = schema::TypeSet, .Optional = true, .Description = "The list of ID's of on-call shifts.",
                       .Elem = Attr({.Type = schema::TypeString})})},
  };
  // The wrapper supplies the client and reports an error itself when none is configured, before
  // any of these functions runs.
  r->CreateContext = withClient(scheduleCreate);
  r->ReadContext = withClient(scheduleRead);
  r->UpdateContext = withClient(scheduleUpdate);
  r->DeleteContext = withClient(scheduleDelete);
  r->Importer = schema::ImportStatePassthroughContext();
  r->Description = "Schedules of the rotavo on-call service.";
  return common::NewLegacySDKResource(common::CategoryRotavo, "orvane_rotavo_schedule", rotavoID(), r)
      ->WithLister(rotavoListerFunction(listSchedules));
}

}  // namespace rotavo
