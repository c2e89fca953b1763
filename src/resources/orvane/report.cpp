/*
 * Moves a scheduled report between configuration and the HTTP API, and decides which differences
 * in its dates count as changes. Field validators run on single values, while rules that join
 * several fields, such as date with time zone, are applied when schemaToReport builds the request
 * body. Create and update send that body and then finish through ReadReport, so the state ends up
 * holding what the server answered. Both validation and date comparison rest on the same parser,
 * ParseTime. The resource id ties the calls together: create sets it, and read, update and delete
 * take the client and the report number from it.
 */
#include <fmt/format.h>

#include <regex>

#include "client/reports/reports_client.h"
#include "core/text.h"
#include "core/tz.h"
#include "models/reports.h"
#include "resources/orvane/internal.h"
#include "resources/orvane/report_rules.h"
#include "schema/validation.h"

namespace orvane {

using schema::Attr;
using schema::Diagnostics;
using schema::ResourceData;
using schema::Value;

namespace report {
namespace {

using TimePoint = models::DateTime::TimePoint;

// Date, "T", time with seconds and an optional fraction; the zone part is
// the second group (empty in the plain form).
const std::regex& TimePattern() {
  // Groups 1 to 6 hold the date and time numbers, group 7 the fraction with its dot and group 8
  // the zone. ParseTime picks them by number, so adding a group here shifts the indexes there. The
  // static local compiles the expression once, on first use.
  static const std::regex re(R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(\.\d+)?(Z|z|[+-]\d{2}:\d{2})?$)");
  return re;
}

// For text with a zone, utc is the instant after the offset is taken off. For text without one the
// written clock time is stored as if it were UTC, and zoned is what tells the two apart.
struct Parsed {
  TimePoint utc;
  int offset_minutes = 0;
  bool zoned = false;
};

// Gives nullopt both for text of the wrong shape and for numbers out of range, such as month 13 or
// February 30. The pattern match must come first, because it guarantees digits for the stoi calls
// below.
std::optional<Parsed> ParseTime(const std::string& text) {
  std::smatch m;
  if (!std::regex_match(text, m, TimePattern())) return std::nullopt;
  auto num = [&](int i) { return std::stoi(m[i].str()); };
  std::chrono::year_month_day ymd{std::chrono::year(num(1)), std::chrono::month(unsigned(num(2))),
                                  std::chrono::day(unsigned(num(3)))};
  int h = num(4), mi = num(5), s = num(6);
  // ymd.ok() knows the length of each month and leap years. Second 60 is let through for leap
  // seconds and simply carries over in the sum: 23:59:60 becomes 00:00:00 of the next day.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  int64_t micros = 0;
  if (m[7].matched) {
    std::string frac = m[7].str().substr(1);
    // Padding on the right turns the fraction into microseconds: ".5" becomes "500000", which is
    // 500000 micros. Further digits are cut, not rounded, so ".1234567" gives 123456.
    frac.resize(6, '0');
    micros = std::stoll(frac.substr(0, 6));
  }
  Parsed p;
  TimePoint local = std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
                    std::chrono::seconds(s) + std::chrono::microseconds(micros);
  if (m[8].matched) {
    p.zoned = true;
    std::string z = m[8].str();
    if (z != "Z" && z != "z") {
      // The zone has a fixed layout of sign, two digits, colon, two digits, hence positions 1 and
      // 4. "+05:30" gives 5 * 60 + 30 = 330 minutes and "-03:00" gives -180.
      int off = std::stoi(z.substr(1, 2)) * 60 + std::stoi(z.substr(4, 2));
      if (std::stoi(z.substr(1, 2)) > 23 || std::stoi(z.substr(4, 2)) > 59) return std::nullopt;
      p.offset_minutes = z[0] == '-' ? -off : off;
    }
  }
  // A positive offset is ahead of UTC, so it is subtracted: 12:00 at +02:00 is 10:00 UTC. Without
  // a zone the offset is 0 and the clock time stays as written.
  p.utc = local - std::chrono::minutes(p.offset_minutes);
  return p;
}

// Together with Zoned this splits parsed texts into two kinds that exclude each other. A text for
// which both give nullopt is empty or malformed, and checkDateTime relies on that.
std::optional<TimePoint> Plain(const std::string& text) {
  auto p = ParseTime(text);
  if (!p || p->zoned) return std::nullopt;
  return p->utc;
}

// A "Z" counts as a zone here, even though its offset is 0 just as for plain text.
std::optional<TimePoint> Zoned(const std::string& text) {
  auto p = ParseTime(text);
  if (!p || !p->zoned) return std::nullopt;
  return p->utc;
}

// Earlier than any real date, equal only to itself.
constexpr TimePoint kZeroInstant = TimePoint::min();

}  // namespace

// Used twice: by the field validator to report errors early, and by schemaToReport to get the two
// values. "2 weeks" gives {2, "weeks"}.
core::Result<std::pair<int64_t, std::string>> parseCustomReportInterval(const std::string& value) {
  auto fail = [] {
    return core::Failf(
        "custom_interval must be in format `<number> <unit>` where unit is one of `hours`, `days`, `weeks`, "
        "`months`");
  };
  auto space = value.find(' ');
  // A second blank is refused wherever it stands, so "2  weeks" and "2 weeks " both fail instead
  // of giving a unit with a blank in it.
  if (space == std::string::npos || value.find(' ', space + 1) != std::string::npos) return fail();
  auto amount = ParseID(std::string_view(value).substr(0, space));
  std::string unit = value.substr(space + 1);
  // Units are compared exactly, so the singular "1 month" or a capital letter is refused. The unit
  // goes to the API as written here.
  if (!amount || (unit != "hours" && unit != "days" && unit != "weeks" && unit != "months")) return fail();
  return std::pair{*amount, unit};
}

// The result has one part more than the text has commas: "a,,b" gives "a", "" and "b". Empty text
// therefore gives one empty part, not an empty list, and callers who want no entries must handle
// that themselves.
std::vector<std::string> SplitComma(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    // At the last part comma is npos, so the length becomes a huge number, which substr cuts down
    // to the end of the text.
    out.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// An empty list gives empty text. SplitComma gets the same parts back only if the list was not
// empty and no part contains a comma itself.
std::string JoinComma(const std::vector<std::string>& parts) { return fmt::format("{}", fmt::join(parts, ",")); }

// Handles the date texts that Plain turned down. Parsing again separates malformed text, which
// gets a parse error, from a date with its own offset, which conflicts with a report zone other
// than GMT.
core::Result<models::DateTime> checkTimezoneFormatDate(const std::string& text, const core::tz::Zone& zone) {
  auto p = ParseTime(text);
  if (!p || !p->zoned) return core::Failf("parsing time {}: not RFC 3339", core::Quote(text));
  // Keeps the instant but drops the written offset: 12:00:00+02:00 becomes 10:00 UTC with offset
  // 0. The comparison is by zone name, so another zone that is also at offset 0 is still refused.
  if (zone.Name() == "GMT") return models::DateTime(p->utc, 0);
  return core::Failf(
      "date formatted with timezone isn't compatible: {}. Please, remove timezone from the date if you want to set a "
      "timezone",
      text);
}

// Fails in two cases: when the text is no date, and when it carries an offset while the zone is
// not GMT. schemaToReport passes either error on and sends nothing.
core::Result<models::DateTime> formatDate(const std::string& text, const core::tz::Zone& zone) {
  if (auto t = Plain(text)) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
    // The zone reports its offset in seconds while DateTime takes minutes. The offset is asked for
    // at this very instant, so dates on either side of a clock change can differ. With a zone at
    // 3600 seconds, 12:00:00 is kept as 12:00 UTC with offset 60, which WholeSeconds writes as
    // 13:00:00+01:00.
    return models::DateTime(*t, zone.OffsetAt(secs) / 60);
  }
  return checkTimezoneFormatDate(text, zone);
}

// Gives the text form in which ReadReport stores start and end. It always ends in a zone, so
// stored dates written by it fall under Zoned when checkDateTime compares them.
std::string WholeSeconds(const models::DateTime& t) {
  // The offset is added first to get the local clock time. floor rounds towards the past also for
  // instants before 1970, where a plain cast would round up and could leave a negative time of
  // day.
  auto local = std::chrono::floor<std::chrono::seconds>(t.utc() + std::chrono::minutes(t.offset_minutes()));
  auto days = std::chrono::floor<std::chrono::days>(local);
  std::chrono::year_month_day ymd(days);
  std::chrono::hh_mm_ss hms(local - days);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()), unsigned(ymd.month()),
                                unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(),
                                hms.seconds().count());
  int off = t.offset_minutes();
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken out before dividing, since -90 / 60 and -90 % 60 would each carry a minus of
  // their own. With it removed, -90 prints as "-01:30".
  off = off < 0 ? -off : off;
  return fmt::format("{}{}{:02}:{:02}", out, sign, off / 60, off % 60);
}

// Compares by instant rather than by text, so 12:00:00+01:00 and 11:00:00Z of the same day come
// out equal. Absent or malformed dates become kZeroInstant, which equals no parsed date but does
// equal itself.
DateTimes checkDateTime(const std::string& stored, const std::string& next) {
  auto s = Zoned(stored);
  auto n = Zoned(next);
  // Neither text has a zone, so both are read as plain clock times. Two empty texts both give
  // kZeroInstant and so count as equal.
  if (!s && !n) return {Plain(stored).value_or(kZeroInstant), Plain(next).value_or(kZeroInstant), false};
  // If the stored text has no zone but the new one has, the stored side is kZeroInstant and the
  // two differ, even when the clock times match.
  if (n) return {s.value_or(kZeroInstant), *n, false};
  // From here on s is set and n is not, which makes the dereference of s valid. A plain new date
  // against a zoned stored one is not compared; skip tells the callers to treat it as unchanged.
  if (Plain(next)) return {*s, kZeroInstant, true};
  // The new text is empty or malformed here, so a real instant stands against kZeroInstant and the
  // removal shows as a difference.
  return {*s, kZeroInstant, false};
}

// True means the difference is to be hidden. The current time is a parameter, so the result
// depends on nothing but the arguments.
bool checkStartTimeDiff(const std::string& stored, const std::string& next, TimePoint now) {
  auto [s, n, skip] = checkDateTime(stored, next);
  if (skip) return true;
  // Dropping the start time from the configuration is no change once the stored start has passed.
  // If it still lies in the future, the comparison below reports the removal.
  if (next.empty() && s < now) return true;
  return s == n;
}

// Unlike the start time, an end time has no rule for dates in the past: taking out a stored end
// date counts as a change whenever it was.
bool checkEndTimeDiff(const std::string& stored, const std::string& next) {
  auto [s, n, skip] = checkDateTime(stored, next);
  return skip || s == n;
}

bool IsTimeText(const std::string& text) { return ParseTime(text).has_value(); }

}  // namespace report

namespace {

const std::vector<std::string> kLayouts = {"simple", "grid"};
const std::vector<std::string> kOrientations = {"landscape", "portrait"};
const std::vector<std::string> kFormats = {"pdf", "csv", "image"};
// These texts are also written out in WorkdaysFrequency and in the branches of schemaToReport, so
// a frequency added or renamed here has to be followed up in both.
const std::vector<std::string> kFrequencies = {"never", "once", "hourly", "daily", "weekly", "monthly", "custom"};

// Shared by schemaToReport, which sends workdays_only for these frequencies, and by the diff rule
// of that field, which hides changes for the others. Both must use the same list, or a change
// would be planned that is never sent.
bool WorkdaysFrequency(const std::string& f) { return f == "hourly" || f == "daily" || f == "custom"; }

// Renders a value for an error message. Integers are asked for before numbers in general so that
// they print without going through a float; a value of none of these kinds prints as "<nil>".
std::string GoValue(const Value& v) {
  if (v.IsInt()) return std::to_string(v.AsInt());
  if (v.IsBool()) return v.AsBool() ? "true" : "false";
  if (v.IsNumber()) return fmt::format("{}", v.AsFloat());
  if (v.IsString()) return core::Quote(v.AsString());
  return "<nil>";
}

// Looks at the date alone and refuses empty text too. Whether an offset fits the report's time
// zone cannot be seen from here and comes out later, in formatDate.
Diagnostics validateDate(const Value& v, const schema::Path&) {
  if (!v.IsString()) return schema::Errorf("time should be a string");
  if (!report::IsTimeText(v.AsString()))
    return schema::Errorf("time format should be {} or {}", "2006-01-02T15:04:05Z07:00", "2006-01-02T15:04:05");
  return {};
}

Diagnostics validateTimezone(const Value& v, const schema::Path&) {
  // The zone is loaded just to find out whether that works, and is then dropped; schemaToReport
  // loads it again for its own use.
  if (auto z = core::tz::Load(v.IsString() ? v.AsString() : std::string()); !z) return Diag(z.error());
  return {};
}

// A missing map is fine. Otherwise the first value that is not a string ends the check, and its
// content is put into the message.
Diagnostics validateReportVariables(const Value& v, const schema::Path&) {
  if (v.IsNull()) return {};
  if (!v.IsMap()) return schema::Errorf("report_variables schema should be a map of strings separated by commas");
  for (const auto& [_, value] : v.AsMap()) {
    if (!value.IsString()) return schema::Errorf("value {} isn't a string", GoValue(value));
  }
  return {};
}

Diagnostics validateCustomInterval(const Value& v, const schema::Path&) {
  // Empty text passes because the field is needed for one frequency only. With frequency "custom"
  // it still fails, in schemaToReport, where the empty text has no blank to split at.
  if (!v.IsString() || v.AsString().empty()) return {};
  if (auto p = report::parseCustomReportInterval(v.AsString()); !p) return Diag(p.error());
  return {};
}

// Builds the full body for create and update alike. Fields that do not apply to the chosen
// frequency are left at their defaults instead of being refused, so a leftover end_time under
// "once" is silently not sent. A null pointer is never returned as success.
core::Result<std::shared_ptr<models::CreateOrUpdateReport>> schemaToReport(const ResourceData& d) {
  const std::string frequency = d.GetString("schedule.0.frequency");
  const std::string timezone = d.GetString("schedule.0.timezone");
  std::vector<std::string> recipients;
  for (const auto& r : d.GetList("recipients")) recipients.push_back(r.IsString() ? r.AsString() : "");

  auto body = std::make_shared<models::CreateOrUpdateReport>();
  body->Name = d.GetString("name");
  // The API takes the recipients as one text with commas; ReadReport splits it again into the
  // list.
  body->Recipients = report::JoinComma(recipients);
  body->ReplyTo = d.GetString("reply_to");
  body->Message = d.GetString("message");
  body->EnableDashboardURL = d.GetBool("include_dashboard_link");
  body->EnableCSV = d.GetBool("include_table_csv");
  body->Options = std::make_shared<models::ReportOptions>();
  body->Options->Layout = d.GetString("layout");
  body->Options->Orientation = d.GetString("orientation");
  body->Schedule = std::make_shared<models::ReportSchedule>();
  auto& schedule = *body->Schedule;
  schedule.Frequency = frequency;
  schedule.TimeZone = timezone;
  // Stands when no formats are configured and is replaced further down when some are. ReadReport
  // takes this default into account by not storing formats that were not configured.
  body->Formats = std::vector<std::string>{"pdf"};

  for (const auto& block : d.GetList("dashboards")) {
    auto entry = std::make_shared<models::ReportDashboard>();
    entry->Dashboard = std::make_shared<models::ReportDashboardID>();
    entry->Dashboard->UID = block["uid"].IsString() ? block["uid"].AsString() : "";
    // Created even without a time_range block, so that From and To are sent as empty texts rather
    // than the range being absent.
    entry->TimeRange = std::make_shared<models::ReportTimeRange>();
    if (block["time_range"].IsList() && !block["time_range"].AsList().empty()) {
      const Value& range = block["time_range"].AsList()[0];
      if (range["from"].IsString()) entry->TimeRange->From = range["from"].AsString();
      if (range["to"].IsString()) entry->TimeRange->To = range["to"].AsString();
    }
    if (block["report_variables"].IsMap()) {
      nlohmann::json vars = nlohmann::json::object();
      for (const auto& [name, value] : block["report_variables"].AsMap())
        vars[name] = report::SplitComma(value.IsString() ? value.AsString() : "");
      entry->ReportVariables = std::move(vars);
    }
    // Dashboards stays unset until the first block arrives, which keeps "none configured" distinct
    // from an empty list.
    if (!body->Dashboards) body->Dashboards.emplace();
    body->Dashboards->push_back(std::move(entry));
  }

  if (auto formats = d.GetList("formats"); !formats.empty()) {
    body->Formats = std::vector<std::string>{};
    for (const auto& f : formats) body->Formats->push_back(f.AsString());
  }

  // Loaded for every frequency, even for "never", which uses no dates. An unknown zone therefore
  // fails the call in that case too.
  auto zone = core::tz::Load(timezone);
  if (!zone) return std::unexpected(zone.error());
  if (frequency != "never") {
    if (auto start = d.GetString("schedule.0.start_time"); !start.empty()) {
      auto t = report::formatDate(start, **zone);
      if (!t) return std::unexpected(t.error());
      schedule.StartDate = *t;
    }
  }
  // A report sent once has no end, and one never sent has neither date, so this condition is
  // narrower than the one for the start.
  if (frequency != "once" && frequency != "never") {
    if (auto end = d.GetString("schedule.0.end_time"); !end.empty()) {
      auto t = report::formatDate(end, **zone);
      if (!t) return std::unexpected(t.error());
      schedule.EndDate = *t;
    }
  }
  // DayOfMonth is set for this one case; ReadReport turns the text "last" back into
  // last_day_of_month = true.
  if (frequency == "monthly" && d.GetBool("schedule.0.last_day_of_month")) schedule.DayOfMonth = "last";
  if (WorkdaysFrequency(frequency)) schedule.WorkdaysOnly = d.GetBool("schedule.0.workdays_only");
  if (frequency == "custom") {
    // The interval was validated as a single field, but an empty one got through there. Here it is
    // required, so the parse error is passed on.
    auto interval = report::parseCustomReportInterval(d.GetString("schedule.0.custom_interval"));
    if (!interval) return std::unexpected(interval.error());
    schedule.IntervalAmount = interval->first;
    schedule.IntervalFrequency = interval->second;
  }
  return body;
}

// Serves the error messages of create and update. If encoding fails, the text is left empty so
// that the API's own error still gets reported.
std::string BodyJSON(const models::CreateOrUpdateReport& body) {
  auto text = body.MarshalBinary();
  return text ? std::string(text->begin(), text->end()) : std::string();
}

// Fills the state from the server. It runs as the refresh, after an import, and as the last step
// of create and update, and needs nothing beforehand but an id in d.
Diagnostics ReadReport(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromExistingOrgResource(Meta(meta), d.Id());
  auto id = ParseID(oc.rest);
  if (!id) return Diag(id.error());
  auto resp = oc.api->Reports->GetReport(*id, Ctx(ctx));
  // Must come before resp is dereferenced below, since a failed call holds no answer. When stop is
  // set, the diagnostics are the final result.
  if (auto [diags, stop] = common::CheckReadError("report", d, ErrOf(resp)); stop) return diags;
  // Absent parts read as empty values.
  const models::Report r = (*resp)->Payload ? *(*resp)->Payload : models::Report{};
  const models::ReportOptions options = r.Options ? *r.Options : models::ReportOptions{};
  const models::ReportSchedule sched = r.Schedule ? *r.Schedule : models::ReportSchedule{};

  // The organisation is the one named in the answer, not the one the incoming id was resolved to.
  d.SetId(MakeOrgResourceID(r.OrgID, *id));
  Value::List recipients;
  for (auto& part : report::SplitComma(r.Recipients)) recipients.push_back(std::move(part));
  // SplitComma turns empty text into one empty part, which would show up as a recipient with no
  // address, so the list is emptied.
  if (r.Recipients.empty()) recipients.clear();
  Value::Map block{{"frequency", sched.Frequency},
                   {"workdays_only", sched.WorkdaysOnly},
                   {"timezone", sched.TimeZone},
                   {"last_day_of_month", sched.DayOfMonth == "last"}};
  // Both halves are needed to form the text that parseCustomReportInterval accepts, such as "2
  // weeks" from 2 and "weeks". If one is missing the key is left out.
  if (sched.IntervalAmount != 0 && !sched.IntervalFrequency.empty())
    block["custom_interval"] = fmt::format("{} {}", sched.IntervalAmount, sched.IntervalFrequency);
  if (sched.StartDate) block["start_time"] = report::WholeSeconds(*sched.StartDate);
  if (sched.EndDate) block["end_time"] = report::WholeSeconds(*sched.EndDate);

  Value::List dashboards;
  for (const auto& entry : r.Dashboards.value_or(std::vector<std::shared_ptr<models::ReportDashboard>>{})) {
    if (!entry) continue;
    Value::Map range;
    // One range is stored for each dashboard even if the server sent none. The diff rule on
    // time_range in resourceReport makes up for this when the configuration has no such block.
    if (entry->TimeRange) range = Value::Map{{"from", entry->TimeRange->From}, {"to", entry->TimeRange->To}};
    else range = Value::Map{{"from", ""}, {"to", ""}};
    Value::Map vars;
    if (entry->ReportVariables.is_object()) {
      for (const auto& [name, values] : entry->ReportVariables.items()) {
        std::vector<std::string> parts;
        if (values.is_array()) {
          // Array items that are not strings are kept as their JSON text, so the number 5 becomes
          // "5".
          for (const auto& v : values) parts.push_back(v.is_string() ? v.get<std::string>() : v.dump());
        } else if (values.is_string()) {
          // A bare string is taken as a single value. A value that is neither an array nor a
          // string leaves parts empty, and the variable is stored with empty text.
          parts.push_back(values.get<std::string>());
        }
        vars[name] = report::JoinComma(parts);
      }
    }
    Value::Map dash{{"uid", entry->Dashboard ? entry->Dashboard->UID : std::string()},
                    {"time_range", Value(Value::List{Value(std::move(range))})}};
    // Left out when empty, so that a dashboard configured without variables does not appear to
    // have gained an empty map.
    if (!vars.empty()) dash["report_variables"] = Value(std::move(vars));
    dashboards.push_back(Value(std::move(dash)));
  }

  std::vector<std::pair<const char*, Value>> values = {
      {"name", r.Name},
      {"recipients", Value(std::move(recipients))},
      {"reply_to", r.ReplyTo},
      {"message", r.Message},
      {"include_dashboard_link", r.EnableDashboardURL},
      {"include_table_csv", r.EnableCSV},
      {"layout", options.Layout},
      {"orientation", options.Orientation},
      {"org_id", std::to_string(r.OrgID)},
      {"schedule", Value(Value::List{Value(std::move(block))})},
      {"dashboards", Value(std::move(dashboards))},
  };
  // Formats are stored only if d already has some. Without this a report with none configured
  // would read back the "pdf" that schemaToReport sends by default and show a difference. It also
  // means that an import leaves formats unset.
  if (!d.GetList("formats").empty()) {
    Value::List formats;
    for (const auto& f : r.Formats.value_or(std::vector<std::string>{})) formats.push_back(f);
    values.emplace_back("formats", Value(std::move(formats)));
  }
  for (auto& [key, value] : values) {
    // The first field that cannot be stored ends the read; those before it in the list have
    // already been set.
    if (auto st = d.Set(key, std::move(value)); !st) return Diag(st.error());
  }
  return {};
}

// Nothing is sent if the body cannot be built. If the API refuses the report, the message includes
// the JSON of the body, which shows how the configuration was translated.
Diagnostics CreateReport(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromNewOrgResource(Meta(meta), d);
  auto body = schemaToReport(d);
  if (!body) return Diag(body.error());
  auto resp = oc.api->Reports->CreateReport(*body, Ctx(ctx));
  if (!resp)
    return schema::Errorf("error creating the following report:\n{}\n{}", BodyJSON(**body), resp.error().message());
  const int64_t id = (*resp)->Payload ? (*resp)->Payload->ID : 0;
  // The id has to be set before ReadReport, which takes both the client and the report number from
  // it.
  d.SetId(MakeOrgResourceID(oc.orgID, id));
  return ReadReport(ctx, d, meta);
}

// Sends the complete body, not just the changed fields, so a field removed from the configuration
// goes out with its empty or default value.
Diagnostics UpdateReport(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromExistingOrgResource(Meta(meta), d.Id());
  auto id = ParseID(oc.rest);
  if (!id) return Diag(id.error());
  auto body = schemaToReport(d);
  if (!body) return Diag(body.error());
  auto resp = oc.api->Reports->UpdateReport(*id, *body, Ctx(ctx));
  if (!resp)
    return schema::Errorf("error updating the following report:\n{}\n{}", BodyJSON(**body), resp.error().message());
  return ReadReport(ctx, d, meta);
}

Diagnostics DeleteReport(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromExistingOrgResource(Meta(meta), d.Id());
  auto id = ParseID(oc.rest);
  if (!id) return Diag(id.error());
  auto resp = oc.api->Reports->DeleteReport(*id, Ctx(ctx));
  // The outcome goes through the same check as a read. The stop flag is dropped because there is
  // nothing left to do after a delete.
  return common::CheckReadError("report", d, ErrOf(resp)).first;
}

// A server without reports answers the list with 404.
core::Result<std::vector<std::string>> listReports(const core::Context& ctx,
                                                   const std::shared_ptr<client::OrvaneHTTPAPI>& api, int64_t org) {
  auto resp = api->Reports->GetReports(Ctx(ctx));
  if (!resp) {
    if (NotFound(resp.error())) return std::vector<std::string>{};
    return std::unexpected(resp.error());
  }
  std::vector<std::string> ids;
  for (const auto& r : (*resp)->Payload) {
    // Null entries are passed over. The id is made the same way as the one ReadReport stores.
    if (r) ids.push_back(MakeOrgResourceID(org, r->ID));
  }
  return ids;
}

bool SuppressStart(const std::string&, const std::string& o, const std::string& n, const ResourceData&) {
  // Here o is the stored text and n the new one; swapping them would apply the rule for past start
  // dates to the wrong side. The clock is cast to microseconds to match the TimePoint type that
  // the rule takes.
  return report::checkStartTimeDiff(o, n, std::chrono::time_point_cast<std::chrono::microseconds>(
                                              std::chrono::system_clock::now()));
}

bool SuppressEnd(const std::string&, const std::string& o, const std::string& n, const ResourceData&) {
  return report::checkEndTimeDiff(o, n);
}

}  // namespace

// Nested blocks are built first, innermost to outermost, because each outer schema refers to the
// inner one as its element.
std::shared_ptr<common::Resource> resourceReport() {
  const char* zoneNote =
      " If the date does not contain a timezone, the timezone of the report is used. Dates are stored as UTC by the "
      "server; write the date without an offset to use a custom time zone.";
  auto range = std::make_shared<schema::Resource>();
  range->Schema = {
      {"from", Attr({.Type = schema::TypeString, .Optional = true, .Description = "Start of the time range."})},
      {"to", Attr({.Type = schema::TypeString, .Optional = true, .Description = "End of the time range."})},
  };
  // The diff rule on time_range compares block counts: going from "1" to "0" is hidden, since
  // ReadReport stores a range even where none is configured. Changes to from and to inside a block
  // do not pass through that rule.
  auto dashboard = std::make_shared<schema::Resource>();
  dashboard->Schema = {
      {"uid", Attr({.Type = schema::TypeString, .Required = true, .Description = "Dashboard uid."})},
      {"time_range",
       Attr({.Type = schema::TypeList,
             .Optional = true,
             .Description = "Time range of the report.",
             .Elem = range,
             .MaxItems = 1,
             .DiffSuppressFunc = [](const std::string&, const std::string& o, const std::string& n,
                                    const ResourceData&) { return o == "1" && n == "0"; }})},
      {"report_variables",
       Attr({.Type = schema::TypeMap,
             .Optional = true,
             .Description = "Add report variables to the dashboard. Values should be separated by commas.",
             .Elem = Attr({.Type = schema::TypeString}),
             .ValidateDiagFunc = validateReportVariables})},
  };
  // The fields here are read by fixed paths such as schedule.0.frequency. That works because the
  // schedule list is limited to exactly one block further down.
  auto schedule = std::make_shared<schema::Resource>();
  schedule->Schema = {
      {"frequency", Attr({.Type = schema::TypeString,
                          .Required = true,
                          .Description = common::AllowedValuesDescription("Frequency of the report", kFrequencies),
                          .ValidateFunc = schema::validation::StringInSlice(kFrequencies)})},
      {"start_time",
       Attr({.Type = schema::TypeString,
             .Optional = true,
             .Description = std::string("Start time of the report. If empty, the start date will be set to the "
                                        "creation time.") + zoneNote,
             .ValidateDiagFunc = validateDate,
             .DiffSuppressFunc = SuppressStart})},
      {"end_time", Attr({.Type = schema::TypeString,
                         .Optional = true,
                         .Description = std::string("End time of the report. If empty, the report will be sent "
                                                    "indefinitely (according to frequency).") + zoneNote,
                         .ValidateDiagFunc = validateDate,
                         .DiffSuppressFunc = SuppressEnd})},
      {"workdays_only",
       Attr({.Type = schema::TypeBool,
             .Optional = true,
             .Default = Value(false),
             .Description = "Whether to send the report only on work days.",
             .DiffSuppressFunc = [](const std::string&, const std::string&, const std::string&,
                                    const ResourceData& d) {
               // For a weekly report, for instance, schemaToReport does not send this flag, so a
               // difference in it could not be settled by an update and is hidden.
               return !WorkdaysFrequency(d.GetString("schedule.0.frequency"));
             }})},
      {"custom_interval",
       Attr({.Type = schema::TypeString,
             .Optional = true,
             .Description = "Custom interval of the report. **Note:** This field is only available when frequency is "
                            "set to `custom`.",
             .ValidateDiagFunc = validateCustomInterval})},
      {"last_day_of_month", Attr({.Type = schema::TypeBool,
                                  .Optional = true,
                                  .Default = Value(false),
                                  .Description = "Send the report on the last day of the month"})},
      {"timezone", Attr({.Type = schema::TypeString,
                         .Optional = true,
                         .Default = Value("GMT"),
                         .Description = "Set the report time zone.",
                         .ValidateDiagFunc = validateTimezone})},
  };
  const std::string emailMessage = "must be an email address";
  auto r = std::make_shared<schema::Resource>();
  r->Description =
      "**Note:** This resource is available only with Orvane Enterprise 7.+.\n\n"
      "* [Official documentation](https://docs.orvane.example/dashboards/create-reports/)\n"
      "* [HTTP API](https://docs.orvane.example/developers/http_api/reporting/)\n";
  // Layout, orientation and the include flags have defaults, so an unset field is sent with a
  // known value. formats has none on purpose: ReadReport and schemaToReport both treat an empty
  // set as "not configured".
  r->Schema = {
      {"org_id", orgIDAttribute()},
      {"id", Attr({.Type = schema::TypeString, .Computed = true, .Description = "Generated identifier of the report."})},
      {"name", Attr({.Type = schema::TypeString, .Required = true, .Description = "Name of the report."})},
      {"recipients", Attr({.Type = schema::TypeList,
                           .Required = true,
                           .Description = "List of recipients of the report.",
                           .Elem = Attr({.Type = schema::TypeString,
                                         .ValidateFunc = schema::validation::StringMatch(
                                             std::string(common::kEmailPattern), emailMessage)}),
                           .MinItems = 1})},
      {"reply_to", Attr({.Type = schema::TypeString,
                         .Optional = true,
                         .Description = "Reply-to email address of the report.",
                         .ValidateFunc = schema::validation::StringMatch(std::string(common::kEmailPattern),
                                                                         emailMessage)})},
      {"message", Attr({.Type = schema::TypeString, .Optional = true, .Description = "Message to be sent in the report."})},
      {"include_dashboard_link", Attr({.Type = schema::TypeBool,
                                       .Optional = true,
                                       .Default = Value(true),
                                       .Description = "Whether to include a link to the dashboard in the report."})},
      {"include_table_csv", Attr({.Type = schema::TypeBool,
                                  .Optional = true,
                                  .Default = Value(false),
                                  .Description = "Whether to include a CSV file of table panel data."})},
      {"layout", Attr({.Type = schema::TypeString,
                       .Optional = true,
                       .Default = Value("grid"),
                       .Description = common::AllowedValuesDescription("Layout of the report", kLayouts),
                       .ValidateFunc = schema::validation::StringInSlice(kLayouts)})},
      {"orientation", Attr({.Type = schema::TypeString,
                            .Optional = true,
                            .Default = Value("landscape"),
                            .Description = common::AllowedValuesDescription("Orientation of the report", kOrientations),
                            .ValidateFunc = schema::validation::StringInSlice(kOrientations)})},
      {"formats", Attr({.Type = schema::TypeSet,
                        .Optional = true,
                        .Description = common::AllowedValuesDescription(
                            "Specifies what kind of attachment to generate for the report", kFormats),
                        .Elem = Attr({.Type = schema::TypeString,
                                      .ValidateFunc = schema::validation::StringInSlice(kFormats)})})},
      {"schedule", Attr({.Type = schema::TypeList,
                         .Required = true,
                         .Description = "Schedule of the report.",
                         .Elem = schedule,
                         .MaxItems = 1,
                         .MinItems = 1})},
      {"dashboards", Attr({.Type = schema::TypeList,
                           .Optional = true,
                           .Description = "List of dashboards to render into the report",
                           .Elem = dashboard})},
  };
  r->CreateContext = CreateReport;
  r->ReadContext = ReadReport;
  r->UpdateContext = UpdateReport;
  r->DeleteContext = DeleteReport;
  // An import supplies just the id; the fields are then filled by ReadReport.
  r->Importer = schema::ImportStatePassthroughContext();
  return common::NewLegacySDKResource(
             common::CategoryOrvaneEnterprise, "orvane_report",
             common::NewResourceID({common::OptionalIntIDField("orgID"), common::IntIDField("id")}), r)
      ->WithLister(listerFunction(listerFunctionOrgResource(listReports)));
}

}  // namespace orvane
