#include "runtime/admission.h"

#include "backend.pb.h"
#include "runtime/convert.h"

namespace backend {

std::string String(AdmissionRequestOperation op) {
  switch (op) {
    case AdmissionRequestOperation::Create: return "CREATE";
    case AdmissionRequestOperation::Update: return "UPDATE";
    case AdmissionRequestOperation::Delete: return "DELETE";
  }
  return std::to_string(static_cast<int32_t>(op));
}

namespace convert {
namespace {

GroupVersionKind Kind(const pluginv2::GroupVersionKind& k) { return {k.group(), k.version(), k.kind()}; }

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
