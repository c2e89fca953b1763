// On-call shifts: single events, recurring events and rotations.
#include <fmt/format.h>

#include "common/helpers.h"
#include "internal.h"
#include "schema/validation.h"

namespace rotavo {
namespace {

using schema::Attr;
using schema::Value;

// Copies the shift's attributes from d into the options of a create or an update; being a
// template, it serves both option types as long as they share these field names. It returns
// nullopt when all values fit the shift type, otherwise the message for the first one that does
// not. After a refusal o is only partly filled, so callers must drop it and not send it.
template <typename O>
std::optional<std::string> fillShift(const schema::ResourceData& d, O& o, bool timeZoneBeforeRotation) {
  o.TeamId = d.GetString("team_id");
  o.Type = d.GetString("type");
  o.Name = d.GetString("name");
  o.Start = d.GetString("start");
  o.Duration = d.GetInt("duration");
  o.Source = 3;
  o.Level = d.GetInt("level");
  // This is a reference into o, so o.Type must not be moved from or reassigned while the checks
  // below still compare against it.
  const std::string& type = o.Type;
  const bool single = type == "single_event";
  // The recurrence fields from here to by_monthday all refuse single_event. With type single_event
  // and frequency daily, the result is "frequency can not be set with type: single_event", and
  // nothing after that is looked at, so a user with several misplaced fields hears about them one
  // at a time.
  if (auto [v, set] = d.GetOk("frequency"); set) {
    if (single) return fmt::format("frequency can not be set with type: {}", type);
    o.Frequency = v.AsString();
  }
  // Unlike the recurrence fields, users is accepted for single_event and refused only for
  // rolling_users, which names its people through the rolling_users field further down.
  if (auto [v, set] = d.GetOk("users"); set) {
    if (type == "rolling_users")
      return fmt::format("`users` can not be set with type: {}, use `rolling_users` field instead", type);
    o.Users = common::SetToStringSlice(v);
  }
  if (auto [v, set] = d.GetOk("interval"); set) {
    if (single) return fmt::format("interval can not be set with type: {}", type);
    o.Interval = v.AsInt();
  }
  if (auto [v, set] = d.GetOk("week_start"); set) {
    if (single) return fmt::format("week_start can not be set with type: {}", type);
    o.WeekStart = v.AsString();
  }
  if (auto [v, set] = d.GetOk("by_day"); set) {
    if (single) return fmt::format("by_day can not be set with type: {}", type);
    o.ByDay = common::SetToStringSlice(v);
  }
  if (auto [v, set] = d.GetOk("by_month"); set) {
    if (single) return fmt::format("by_month can not be set with type: {}", type);
    o.ByMonth = common::SetToIntSlice(v);
  }
  if (auto [v, set] = d.GetOk("by_monthday"); set) {
    if (single) return fmt::format("by_monthday can not be set with type: {}", type);
    o.ByMonthday = common::SetToIntSlice(v);
  }
  // Setting the time zone never refuses, so the flag decides only whether it is assigned before or
  // after the rolling_users checks. Which message comes back does not depend on it.
  auto timeZone = [&] {
    if (auto [v, set] = d.GetOk("time_zone"); set) o.TimeZone = v.AsString();
  };
  if (timeZoneBeforeRotation) timeZone();
  // This is the mirror image of the users check: groups are accepted for rolling_users only, so
  // users and rolling_users can never both pass for one shift.
  if (auto [v, set] = d.GetOk("rolling_users"); set) {
    if (type != "rolling_users")
      return fmt::format("`rolling_users` can not be set with type: {}, use `users` field instead", type);
    // The outer list keeps its order, because start_rotation_from_user_index counts into it. Each
    // group must have at least one user: groups of {A} and {} are refused as a whole instead of
    // dropping the empty one, which would shift the indexes of the groups behind it.
    auto groups = common::ListOfSetsToStringSlice(v.AsList());
    for (const auto& g : groups)
      if (g.empty()) return std::string("`rolling_users` can not include an empty group");
    o.RollingUsers = std::move(groups);
  }
  if (!timeZoneBeforeRotation) timeZone();
  // The index goes out only for rolling_users. For other types a configured value is left out
  // without a message, unlike the fields above that refuse.
  if (type == "rolling_users") o.StartRotationFromUserIndex = d.GetInt("start_rotation_from_user_index");
  return std::nullopt;
}

// Keeps absent and empty apart: nullopt becomes a null value, an empty vector an empty list, and
// {1, 12} a list of two integers.
schema::Value ints(const std::optional<std::vector<std::int64_t>>& v) {
  if (!v) return Value();
  Value::List l;
  for (auto i : *v) l.push_back(Value(i));
  return Value(std::move(l));
}

// Refreshes d from the service, using the id d already holds. Create and update also end here, so
// the state they leave reflects what the service returned and not what was sent.
schema::Diagnostics shiftRead(const core::Context& ctx, schema::ResourceData& d, const tolvapi::Client& c) {
  auto s = c.OnCallShifts.GetOnCallShift(ctx, d.Id());
  // A 404 takes its own path in readFailure, as a missing shift and not a plain error. The return
  // matters, because s holds no shift to read from below.
  if (!s) return readFailure(s.error(), "on-call shift", d);
  (void)d.Set("team_id", Value(s->TeamId));
  (void)d.Set("name", Value(s->Name));
  (void)d.Set("type", Value(s->Type));
  (void)d.Set("level", Value(s->Level));
  (void)d.Set("start", Value(s->Start));
  (void)d.Set("duration", Value(s->Duration));
  (void)d.Set("frequency", opt(s->Frequency));
  (void)d.Set("week_start", opt(s->WeekStart));
  (void)d.Set("interval", opt(s->Interval));
  (void)d.Set("users", strings(s->Users));
  // Stays null when the service sends no groups. Otherwise each inner vector becomes a set, while
  // the outer list keeps the order that the start index relies on.
  Value rolling;
  if (s->RollingUsers) {
    Value::List groups;
    for (const auto& g : *s->RollingUsers) groups.push_back(common::StringSliceToSet(g));
    rolling = Value(std::move(groups));
  }
  (void)d.Set("rolling_users", rolling);
  (void)d.Set("by_day", strings(s->ByDay));
  (void)d.Set("by_month", ints(s->ByMonth));
  (void)d.Set("by_monthday", ints(s->ByMonthday));
  (void)d.Set("time_zone", opt(s->TimeZone));
  (void)d.Set("start_rotation_from_user_index", opt(s->StartRotationFromUserIndex));
  return {};
}

// Validates and fills the options before any request, so a refused combination of type and fields
// creates nothing on the service.
schema::Diagnostics shiftCreate(const core::Context& ctx, schema::ResourceData& d, const tolvapi::Client& c) {
  tolvapi::CreateOnCallShiftOptions o;
  if (auto refused = fillShift(d, o, false)) return errorDiag(*refused);
  auto s = c.OnCallShifts.CreateOnCallShift(ctx, o);
  if (!s) return errorDiag(s.error().message());
  // The id has to be stored before the read, which looks the shift up by d.Id(). It also means d
  // already knows the new shift if that read fails.
  d.SetId(s->ID);
  return shiftRead(ctx, d, c);
}

// Runs the same checks as create, so a change of type that no longer fits the remaining fields is
// refused before the request. The type itself can change in place, since its attribute does not
// force a new resource.
schema::Diagnostics shiftUpdate(const core::Context& ctx, schema::ResourceData& d, const tolvapi::Client& c) {
  tolvapi::UpdateOnCallShiftOptions o;
  if (auto refused = fillShift(d, o, true)) return errorDiag(*refused);
  auto s = c.OnCallShifts.UpdateOnCallShift(ctx, d.Id(), o);
  if (!s) return errorDiag(s.error().message());
  d.SetId(s->ID);
  return shiftRead(ctx, d, c);
}

// Each failure becomes an error diagnostic, a 404 included; the special treatment of a missing
// shift belongs to the read alone.
schema::Diagnostics shiftDelete(const core::Context& ctx, schema::ResourceData& d, const tolvapi::Client& c) {
  if (auto st = c.OnCallShifts.DeleteOnCallShift(ctx, d.Id()); !st) return errorDiag(st.error().message());
  return {};
}

// Fetches a single page. The loop in rotavoListerFunction supplies the page number and decides
// whether to go on, so only Page is carried over into the shift-specific options.
core::Result<Page> listShifts(const core::Context& ctx, const tolvapi::Client& c, const tolvapi::ListOptions& o) {
  tolvapi::ListOnCallShiftOptions opts;
  opts.Page = o.Page;
  auto page = c.OnCallShifts.ListOnCallShifts(ctx, opts);
  if (!page) return core::Fail(page.error());
  return PageOf(*page);
}

}  // namespace

// Declares the attributes and connects them to the operations above. Rules that hold for one value
// sit in the schema, while rules that depend on the shift type are left to fillShift and show up
// only when a create or update runs.
std::shared_ptr<common::Resource> resourceOnCallShift() {
  auto r = std::make_shared<schema::Resource>();
  // The validator applies to each element and not to the set. It is empty by default, which is how
  // users takes arbitrary ids while by_day is held to the weekDays list.
  auto stringSet = [](std::string description, schema::SchemaValidateFunc each = {}) {
    return Attr({.Type = schema::TypeSet, .Optional = true, .Description = std::move(description),
                 .Elem = Attr({.Type = schema::TypeString, .ValidateFunc = std::move(each)})});
  };
  // Both bounds are checked per element: by_month passes 1 and 12, so a set of 3 and 13 fails
  // because of the 13.
  auto intSet = [](std::string description, int64_t min, int64_t max) {
    return Attr({.Type = schema::TypeSet, .Optional = true, .Description = std::move(description),
                 .Elem = Attr({.Type = schema::TypeInt, .ValidateFunc = schema::validation::IntBetween(min, max)})});
  };
  // Keys here must match the strings used in fillShift and shiftRead exactly, as nothing ties them
  // together at compile time. frequency and interval name each other in RequiredWith, so a
  // configuration has both or neither.
  r->Schema = {
      {"team_id", Attr({.Type = schema::TypeString, .Optional = true,
                        .Description = "The ID of the rotavo team (the orvane_rotavo_team data source gives it)."})},
      {"name", Attr({.Type = schema::TypeString, .Required = true, .Description = "The shift's name.",
                     .ValidateFunc = schema::validation::StringIsNotEmpty()})},
      {"type", Attr({.Type = schema::TypeString, .Required = true,
                     .Description = fmt::format("The shift's type. Can be {}", joined(shiftTypes)),
                     .ValidateFunc = schema::validation::StringInSlice(shiftTypes)})},
      {"level", Attr({.Type = schema::TypeInt, .Optional = true,
                      .Description = "The priority level. The higher the value, the higher the priority."})},
      {"start", Attr({.Type = schema::TypeString, .Required = true,
                      .Description = "The start time of the on-call shift. This parameter takes a date format as "
                                     "yyyy-MM-dd'T'HH:mm:ss (for example \"2020-09-05T08:00:00\")",
                      .ValidateFunc = schema::validation::StringIsNotEmpty()})},
      {"duration", Attr({.Type = schema::TypeInt, .Required = true, .Description = "The duration of the event.",
                         .ValidateFunc = schema::validation::IntAtLeast(0)})},
      {"frequency", Attr({.Type = schema::TypeString, .Optional = true,
                          .Description = fmt::format("The frequency of the event. Can be {}", joined(shiftFrequencies)),
                          .RequiredWith = {"interval"}, .ValidateFunc = schema::validation::StringInSlice(shiftFrequencies)})},
      {"users", stringSet("The list of on-call users (for single_event and recurrent_event event type).")},
      {"rolling_users", Attr({.Type = schema::TypeList, .Optional = true,
                              .Description = "The list of lists with on-call users (for rolling_users event type)",
                              .Elem = Attr({.Type = schema::TypeSet, .Elem = Attr({.Type = schema::TypeString})})})},
      {"interval", Attr({.Type = schema::TypeInt, .Optional = true,
                         .Description = "The positive integer representing at which intervals the recurrence rule repeats.",
                         .RequiredWith = {"frequency"}, .ValidateFunc = schema::validation::IntAtLeast(1)})},
      {"week_start", Attr({.Type = schema::TypeString, .Optional = true,
                           .Description = fmt::format("Start day of the week in iCal format. Can be {}", joined(weekDays)),
                           .ValidateFunc = schema::validation::StringInSlice(weekDays)})},
      {"by_day", stringSet(fmt::format("This parameter takes a list of days in iCal format. Can be {}", joined(weekDays)),
                           schema::validation::StringInSlice(weekDays))},
      {"by_month", intSet("This parameter takes a list of months. Valid values are 1 to 12", 1, 12)},
      {"by_monthday", intSet("This parameter takes a list of days of the month.  Valid values are 1 to 31 or -31 to -1",
                             -31, 31)},
      {"time_zone", Attr({.Type = schema::TypeString, .Optional = true,
                          .Description = "The shift's timezone.  Overrides schedule's timezone.",
                          .ValidateFunc = schema::validation::StringIsNotEmpty()})},
      {"start_rotation_from_user_index",
       Attr({.Type = schema::TypeInt, .Optional = true,
             .Description = "The index of the list of users in rolling_users, from which on-call rotation starts.",
             .ValidateFunc = schema::validation::IntAtLeast(0)})},
  };
  // Each operation is wrapped so that it runs only once a Rotavo client is known to exist; the
  // functions above therefore take the client by reference and do not test it.
  r->CreateContext = withClient(shiftCreate);
  r->ReadContext = withClient(shiftRead);
  r->UpdateContext = withClient(shiftUpdate);
  r->DeleteContext = withClient(shiftDelete);
  r->Importer = schema::ImportStatePassthroughContext();
  r->Description = "On-call shifts of the rotavo on-call service.";
  return common::NewLegacySDKResource(common::CategoryRotavo, "orvane_rotavo_on_call_shift", rotavoID(), r)
      ->WithLister(rotavoListerFunction(listShifts));
}

}  // namespace rotavo
