/*
 * Carries one annotation to the annotations HTTP API and back. Create and update both build a post
 * command with makeAnnotation, in which times become milliseconds since the epoch; the read turns
 * them back into RFC 3339 text in the local zone. The identifier joins the organisation and the
 * annotation's id, and read, update and delete take both from it. Create sets that identifier and
 * then reads the annotation back, while update returns straight after the call. The lister builds
 * identifiers of the same form.
 */
#include <fmt/format.h>

#include <ctime>

#include "client/annotations/annotations_client.h"
#include "client/record.h"
#include "resources/orvane/internal.h"
#include "schema/validation.h"

namespace orvane {
namespace {

using schema::Attr;
using schema::Diagnostics;
using schema::ResourceData;
using schema::Value;

// The cast cuts off whatever is finer than a millisecond: an instant 1.5 s after the epoch gives
// 1500. Text that does not parse comes back as the parser's error, which makeAnnotation passes on.
core::Result<int64_t> millisSinceEpoch(const std::string& text) {
  auto t = models::DateTime::Parse(text);
  if (!t) return std::unexpected(t.error());
  return std::chrono::duration_cast<std::chrono::milliseconds>(t->utc().time_since_epoch()).count();
}

// Whole seconds in the process's local zone: "Z" for UTC, else the offset.
std::string RFC3339Local(int64_t millis) {
  // Integer division rounds toward zero, so an instant before 1970 needs the correction below:
  // -1500 gives -1 with remainder -500 and ends as -2, while 1500 stays at 1.
  std::time_t secs = static_cast<std::time_t>(millis / 1000);
  if (millis % 1000 < 0) --secs;  // toward the earlier second
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // Seconds east of UTC at this very instant, so daylight saving time is included and two
  // annotations in one zone can carry different offsets.
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken before this line drops it. Dividing a negative offset would put a minus into
  // both hours and minutes; -12600 has to print as "-03:30".
  off = off < 0 ? -off : off;
  return fmt::format("{}{}{:02}:{:02}", buf, sign, off / 3600, (off % 3600) / 60);
}

// Shared by create and update, so a bad time stops both before a request is sent. Update copies
// only some of the fields into its own command.
core::Result<std::shared_ptr<models::PostAnnotationsCmd>> makeAnnotation(const ResourceData& d) {
  auto cmd = std::make_shared<models::PostAnnotationsCmd>();
  cmd->Text = d.GetString("text");
  cmd->PanelID = d.GetInt("panel_id");
  cmd->DashboardUID = d.GetString("dashboard_uid");
  cmd->Tags = common::SetToStringSlice(d.Get("tags"));
  // An empty text means that no time was given, and Time is then not assigned. The same holds for
  // TimeEnd below.
  if (auto t = d.GetString("time"); !t.empty()) {
    auto ms = millisSinceEpoch(t);
    if (!ms) return std::unexpected(ms.error());
    cmd->Time = *ms;
  }
  if (auto t = d.GetString("time_end"); !t.empty()) {
    auto ms = millisSinceEpoch(t);
    if (!ms) return std::unexpected(ms.error());
    cmd->TimeEnd = *ms;
  }
  return cmd;
}

// Also serves import and the end of a create, so it relies on nothing but the identifier and
// writes every attribute of the schema.
Diagnostics ReadAnnotation(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromExistingOrgResource(Meta(meta), d.Id());
  auto resp = oc.api->Annotations->GetAnnotationByIDWithParams(
      client::annotations::NewGetAnnotationByIDParams().WithAnnotationID(oc.rest).WithContext(ctx));
  // Has to come before the answer is dereferenced, since a failed call leaves no answer to look
  // into.
  if (auto [diags, stop] = common::CheckReadError("Annotation", d, ErrOf(resp)); stop) return diags;
  const models::Annotation a = (*resp)->Payload ? *(*resp)->Payload : models::Annotation{};
  std::string dashboardUID = a.DashboardUID;
  // The answer may name its dashboard by numeric id alone. The UID is then looked up by listing
  // that dashboard's annotations within this annotation's own time span and picking the one with
  // the same id; if none matches, the UID stays empty.
  if (a.DashboardID > 0 && dashboardUID.empty()) {
    auto list = oc.api->Annotations->GetAnnotations(client::annotations::NewGetAnnotationsParams()
                                                        .WithDashboardID(a.DashboardID)
                                                        .WithFrom(a.Time)
                                                        .WithTo(a.TimeEnd)
                                                        .WithContext(ctx));
    if (!list) return Diag(list.error());
    for (const auto& other : (*list)->Payload) {
      // The identifier holds the id as text, so the number is converted for the comparison.
      if (other && std::to_string(other->ID) == oc.rest) {
        dashboardUID = other->DashboardUID;
        break;
      }
    }
  }
  (void)d.Set("text", a.Text);
  (void)d.Set("dashboard_uid", dashboardUID);
  (void)d.Set("panel_id", a.PanelID);
  (void)d.Set("tags", common::StringSliceToSet(a.Tags.value_or(std::vector<std::string>{})));
  (void)d.Set("time", RFC3339Local(a.Time));
  (void)d.Set("time_end", RFC3339Local(a.TimeEnd));
  (void)d.Set("org_id", std::to_string(oc.orgID));
  return {};
}

Diagnostics CreateAnnotation(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromNewOrgResource(Meta(meta), d);
  auto cmd = makeAnnotation(d);
  if (!cmd) return Diag(cmd.error());
  auto resp = oc.api->Annotations->PostAnnotationWithParams(
      client::annotations::NewPostAnnotationParams().WithBody(*cmd).WithContext(ctx));
  if (!resp) return Diag(resp.error());
  const auto& body = (*resp)->Payload;
  // Without an id no identifier can be formed, and nothing could be read back.
  if (!body || !body->ID) return schema::Errorf("the server answered no annotation id");
  // Must precede the read, which takes organisation and annotation id from the identifier.
  d.SetId(MakeOrgResourceID(oc.orgID, *body->ID));
  return ReadAnnotation(ctx, d, meta);
}

// Sends tags, text and times only. The dashboard and the panel are not part of this command, which
// is why the schema marks both as force-new.
Diagnostics UpdateAnnotation(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromExistingOrgResource(Meta(meta), d.Id());
  auto cmd = makeAnnotation(d);
  if (!cmd) return Diag(cmd.error());
  auto body = std::make_shared<models::UpdateAnnotationsCmd>();
  body->Tags = (*cmd)->Tags;
  body->Text = (*cmd)->Text.value_or("");
  body->Time = (*cmd)->Time;
  body->TimeEnd = (*cmd)->TimeEnd;
  auto resp = oc.api->Annotations->UpdateAnnotationWithParams(
      client::annotations::NewUpdateAnnotationParams().WithAnnotationID(oc.rest).WithBody(body).WithContext(ctx));
  if (!resp) return Diag(resp.error());
  return {};
}

Diagnostics DeleteAnnotation(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromExistingOrgResource(Meta(meta), d.Id());
  auto resp = oc.api->Annotations->DeleteAnnotationByIDWithParams(
      client::annotations::NewDeleteAnnotationByIDParams().WithAnnotationID(oc.rest).WithContext(ctx));
  // Only the diagnostics of the check matter here; its stop flag has nothing left to hold back.
  return common::CheckReadError("annotation", d, ErrOf(resp)).first;
}

// One unfiltered call: the annotations query has no page parameter.
core::Result<std::vector<std::string>> listAnnotations(const core::Context& ctx,
                                                       const std::shared_ptr<client::OrvaneHTTPAPI>& api, int64_t org) {
  auto resp = api->Annotations->GetAnnotations(client::annotations::NewGetAnnotationsParams().WithContext(ctx));
  if (!resp) return std::unexpected(resp.error());
  std::vector<std::string> ids;
  for (const auto& a : (*resp)->Payload) {
    // Null entries are skipped, as the id is read through the pointer.
    if (a) ids.push_back(MakeOrgResourceID(org, a->ID));
  }
  return ids;
}

}  // namespace

// Both times are computed as well as optional because the read fills them in even when the
// configuration leaves them out; otherwise each such annotation would show a difference.
std::shared_ptr<common::Resource> resourceAnnotation() {
  auto r = std::make_shared<schema::Resource>();
  r->Description = "Manages Orvane annotations.";
  r->Schema = {
      {"org_id", orgIDAttribute()},
      {"text", Attr({.Type = schema::TypeString,
                     .Required = true,
                     .Description = "The text to associate with the annotation."})},
      {"time", Attr({.Type = schema::TypeString,
                     .Optional = true,
                     .Computed = true,
                     .Description = "The RFC 3339-formatted time string indicating the annotation's time.",
                     .ValidateFunc = schema::validation::IsRFC3339Time()})},
      {"time_end", Attr({.Type = schema::TypeString,
                         .Optional = true,
                         .Computed = true,
                         .Description = "The RFC 3339-formatted time string indicating the annotation's end time.",
                         .ValidateFunc = schema::validation::IsRFC3339Time()})},
      {"dashboard_uid", Attr({.Type = schema::TypeString,
                              .Optional = true,
                              .ForceNew = true,
                              .Description = "The UID of the dashboard on which to create the annotation."})},
      {"panel_id", Attr({.Type = schema::TypeInt,
                         .Optional = true,
                         .ForceNew = true,
                         .Description = "The ID of the dashboard panel on which to create the annotation."})},
      {"tags", Attr({.Type = schema::TypeSet,
                     .Optional = true,
                     .Description = "The tags to associate with the annotation.",
                     .Elem = Attr({.Type = schema::TypeString})})},
  };
  r->CreateContext = CreateAnnotation;
  r->ReadContext = ReadAnnotation;
  r->UpdateContext = UpdateAnnotation;
  r->DeleteContext = DeleteAnnotation;
  r->Importer = schema::ImportStatePassthroughContext();
  // The organisation may be missing from an identifier, but the annotation id must be an integer.
  return common::NewLegacySDKResource(
             common::CategoryOrvaneOSS, "orvane_annotation",
             common::NewResourceID({common::OptionalIntIDField("orgID"), common::IntIDField("id")}), r)
      ->WithLister(listerFunction(listerFunctionOrgResource(listAnnotations)));
}

}  // namespace orvane
