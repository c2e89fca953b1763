/*
 * Turns admission and conversion records into JSON text, and moves the same records between
 * protocol messages and their C++ form. The JSON half rests on a small writer that appends
 * key-value pairs to one string; helpers for the kind, plugin context and status return such
 * writers, so an outer record can nest them or drop them when nothing was written. The protocol
 * half reads requests with FromProto, using the plugin context conversion of convert.h, and fills
 * a caller's message with ToProto. The halves share the record types but never call each other.
 */
#include "runtime/admission.h"

#include <nlohmann/json.hpp>

#include "backend.pb.h"
#include "core/json.h"
#include "core/limits.h"
#include "data/encode.h"
#include "data/types.h"
#include "http/http.h"
#include "runtime/convert.h"

namespace backend {

std::string String(AdmissionRequestOperation op) {
  switch (op) {
    case AdmissionRequestOperation::Create: return "CREATE";
    case AdmissionRequestOperation::Update: return "UPDATE";
    case AdmissionRequestOperation::Delete: return "DELETE";
  }
  // FromProto casts the wire value straight into the enum, so a number with no enumerator lands
  // here: 7 gives "7".
  return std::to_string(static_cast<int32_t>(op));
}

namespace {

// A JSON object written in the order of its keys; empty values leave their key out.
class Object {
 public:
  Object& Text(std::string_view key, std::string_view v) {
    if (!v.empty()) core::AppendJSONString(Key(key), v);
    return *this;
  }
  Object& Number(std::string_view key, int64_t v) {
    // Zero counts as empty: operation Create (0) writes no key, while Update writes "operation":1.
    if (v != 0) Key(key) += std::to_string(v);
    return *this;
  }
  Object& Flag(std::string_view key, bool v) {
    if (v) Key(key) += "true";
    return *this;
  }
  Object& Bytes(std::string_view key, std::string_view v) {
    if (!v.empty()) Text(key, transport::Base64Encode(v));
    return *this;
  }
  // Nests v as an object of its own; one whose fields were all left out drops its key instead of
  // appearing as {}.
  Object& Member(std::string_view key, const Object& v) {
    if (!v.empty()) Key(key) += v.Done();
    return *this;
  }
  // Raw JSON settings as they stand; a text that is no JSON value as a string.
  Object& RawJSON(std::string_view key, std::string_view v) {
    if (v.empty()) return *this;
    // The depth check comes before the parser, and text is pasted unquoted only after passing
    // both, because a broken fragment would spoil the whole document. Thus {"a":1} goes in as an
    // object, and {a} becomes the string "{a}".
    if (core::CheckJSONDepth(v, key) && nlohmann::json::accept(v)) Key(key) += v;
    else Text(key, v);
    return *this;
  }
  Object& Time(std::string_view key, TimePoint t) {
    // The default time stands for no time. TimeFromMillis(0) yields that same value, so an update
    // time of 0 ms in the message writes no key.
    if (t == TimePoint{}) return *this;
    data::Time at =
        data::Time::FromUnixNanos(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
    at.zone = data::LocalZone();
    if (auto text = data::FormatRFC3339(at)) Text(key, *text);
    return *this;
  }
  Object& Texts(std::string_view key, const std::vector<std::string>& list) {
    if (list.empty()) return *this;
    std::string& out = Key(key);
    out += '[';
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) out += ',';
      core::AppendJSONString(out, list[i]);
    }
    out += ']';
    return *this;
  }
  bool empty() const { return body_.empty(); }
  std::string Done() const { return "{" + body_ + "}"; }

 private:
  // Writes the separating comma, the quoted key and the colon, then returns body_ itself for the
  // value. Call it only once a value is certain to follow, which is why the callers test for
  // emptiness first; otherwise the object would hold a bare key.
  std::string& Key(std::string_view key) {
    if (!body_.empty()) body_ += ',';
    core::AppendJSONString(body_, key);
    body_ += ':';
    return body_;
  }
  std::string body_;
};

Object KindJSON(const GroupVersionKind& k) {
  Object o;
  o.Text("group", k.Group).Text("version", k.Version).Text("kind", k.Kind);
  return o;
}

Object ContextJSON(const PluginContext& pc) {
  Object o;
  o.Number("OrgID", pc.OrgID).Text("PluginID", pc.PluginID).Text("PluginVersion", pc.PluginVersion);
  if (const auto& u = pc.User) {
    Object user;
    user.Text("Login", u->Login).Text("Name", u->Name).Text("Email", u->Email).Text("Role", u->Role);
    o.Member("User", user);
  }
  if (const auto& a = pc.AppInstanceSettings) {
    Object app;
    app.RawJSON("JSONData", a->JSONData).Time("Updated", a->Updated).Text("APIVersion", a->APIVersion);
    o.Member("AppInstanceSettings", app);
  }
  if (const auto& d = pc.DataSourceInstanceSettings) {
    Object ds;
    ds.Number("ID", d->ID).Text("UID", d->UID).Text("Type", d->Type).Text("Name", d->Name).Text("URL", d->URL);
    ds.Text("User", d->User).Text("Database", d->Database).Flag("BasicAuthEnabled", d->BasicAuthEnabled);
    ds.Text("BasicAuthUser", d->BasicAuthUser).RawJSON("JSONData", d->JSONData).Time("Updated", d->Updated);
    ds.Text("APIVersion", d->APIVersion);
    o.Member("DataSourceInstanceSettings", ds);
  }
  if (pc.UserAgent) o.Text("UserAgent", pc.UserAgent->String());
  o.Text("APIVersion", pc.APIVersion);
  return o;
}

// Absent and all-empty results both give an empty writer. Inside a response Member then drops
// "result", whereas MarshalJSON of a lone StatusResult still prints {}.
Object ResultJSON(const std::optional<StatusResult>& r) {
  Object o;
  if (r) o.Text("status", r->Status).Text("message", r->Message).Text("reason", r->Reason).Number("code", r->Code);
  return o;
}

}  // namespace

std::string MarshalJSON(const GroupVersionKind& k) { return KindJSON(k).Done(); }

std::string MarshalJSON(const AdmissionRequest& r) {
  Object o;
  o.Member("pluginContext", ContextJSON(r.PluginContext)).Number("operation", static_cast<int32_t>(r.Operation));
  o.Member("kind", KindJSON(r.Kind)).Bytes("object_bytes", r.ObjectBytes).Bytes("old_object_bytes", r.OldObjectBytes);
  return o.Done();
}

std::string MarshalJSON(const ConversionRequest& r) {
  Object o;
  o.Member("pluginContext", ContextJSON(r.PluginContext)).Member("kind", KindJSON(r.Kind));
  o.Bytes("object_bytes", r.ObjectBytes).Text("target_version", r.TargetVersion);
  return o.Done();
}

std::string MarshalJSON(const StatusResult& r) { return ResultJSON(r).Done(); }

std::string MarshalJSON(const ValidationResponse& r) {
  Object o;
  // A refusal with no result and no warnings comes out as {}, because Flag leaves false out.
  o.Flag("allowed", r.Allowed).Member("result", ResultJSON(r.Result)).Texts("warnings", r.Warnings);
  return o.Done();
}

std::string MarshalJSON(const MutationResponse& r) {
  Object o;
  o.Flag("allowed", r.Allowed).Member("result", ResultJSON(r.Result)).Texts("warnings", r.Warnings);
  o.Bytes("object_bytes", r.ObjectBytes);
  return o.Done();
}

std::string MarshalJSON(const ConversionResponse& r) {
  Object o;
  o.Flag("allowed", r.Allowed).Member("result", ResultJSON(r.Result)).Bytes("object_bytes", r.ObjectBytes);
  return o.Done();
}

namespace convert {
namespace {

GroupVersionKind Kind(const pluginv2::GroupVersionKind& k) { return {k.group(), k.version(), k.kind()}; }

// Serves the three response messages, which have the same mutable_result. The early return
// matters: mutable_result creates the submessage, after which the receiver could no longer tell a
// missing result from an empty one.
template <typename Msg>
void Result(const std::optional<StatusResult>& r, Msg& out) {
  if (!r) return;
  auto* m = out.mutable_result();
  m->set_status(r->Status);
  m->set_message(r->Message);
  m->set_reason(r->Reason);
  m->set_code(r->Code);
}

}  // namespace

AdmissionRequest FromProto(const pluginv2::AdmissionRequest& msg) {
  AdmissionRequest r;
  // Passing null for a missing context keeps its absence visible; the plain getter would hand over
  // a default message.
  r.PluginContext = FromProto(msg.has_plugincontext() ? &msg.plugincontext() : nullptr);
  r.Operation = static_cast<AdmissionRequestOperation>(msg.operation());
  if (msg.has_kind()) r.Kind = Kind(msg.kind());
  r.ObjectBytes = msg.object_bytes();
  r.OldObjectBytes = msg.old_object_bytes();
  return r;
}

ConversionRequest FromProto(const pluginv2::ConversionRequest& msg) {
  ConversionRequest r;
  r.PluginContext = FromProto(msg.has_plugincontext() ? &msg.plugincontext() : nullptr);
  if (msg.has_kind()) r.Kind = Kind(msg.kind());
  r.ObjectBytes = msg.object_bytes();
  r.TargetVersion = msg.target_version();
  return r;
}

void ToProto(const ValidationResponse& r, pluginv2::ValidationResponse& out) {
  out.set_allowed(r.Allowed);
  Result(r.Result, out);
  // Appends, so a message already holding warnings keeps them; pass a fresh one.
  for (auto& w : r.Warnings) out.add_warnings(w);
}

void ToProto(const MutationResponse& r, pluginv2::MutationResponse& out) {
  out.set_allowed(r.Allowed);
  Result(r.Result, out);
  for (auto& w : r.Warnings) out.add_warnings(w);
  out.set_object_bytes(r.ObjectBytes);
}

void ToProto(const ConversionResponse& r, pluginv2::ConversionResponse& out) {
  out.set_allowed(r.Allowed);
  Result(r.Result, out);
  out.set_object_bytes(r.ObjectBytes);
}

}  // namespace convert
}  // namespace backend
