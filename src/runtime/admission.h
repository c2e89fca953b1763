// Admission control: records, the handler a plugin implements, protocol conversion.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "runtime/records.h"

namespace pluginv2 {
class AdmissionRequest;
class ConversionRequest;
class ValidationResponse;
class MutationResponse;
class ConversionResponse;
}  // namespace pluginv2

namespace backend {

enum class AdmissionRequestOperation : int32_t { Create = 0, Update = 1, Delete = 2 };
// "CREATE", "UPDATE", "DELETE", else the number.
std::string String(AdmissionRequestOperation op);

struct AdmissionRequest {
  backend::PluginContext PluginContext;
  AdmissionRequestOperation Operation = AdmissionRequestOperation::Create;
  GroupVersionKind Kind;
  std::string ObjectBytes, OldObjectBytes;
};

struct ConversionRequest {
  backend::PluginContext PluginContext;
  GroupVersionKind Kind;
  std::string ObjectBytes;
  std::string TargetVersion;
};

struct StatusResult {
  std::string Status, Message, Reason;
  int32_t Code = 0;
};

struct ValidationResponse {
  bool Allowed = false;
  std::optional<StatusResult> Result{};
  std::vector<std::string> Warnings{};
};

struct MutationResponse {
  bool Allowed = false;
  std::optional<StatusResult> Result{};
  std::vector<std::string> Warnings{};
  std::string ObjectBytes;
};

struct ConversionResponse {
  bool Allowed = false;
  std::optional<StatusResult> Result;
  std::string ObjectBytes;
};

class AdmissionHandler {
 public:
  virtual ~AdmissionHandler() = default;
  virtual core::Result<ConversionResponse> ConvertObject(const core::Context& ctx, const ConversionRequest& req) = 0;
  virtual core::Result<MutationResponse> MutateAdmission(const core::Context& ctx, const AdmissionRequest& req) = 0;
  virtual core::Result<ValidationResponse> ValidateAdmission(const core::Context& ctx,
                                                             const AdmissionRequest& req) = 0;
};

// JSON forms, every key left out when its value is empty. Bytes are written in
// standard Base64. The plugin context is written without its secrets: neither
// the decrypted secure settings nor the host configuration.
std::string MarshalJSON(const GroupVersionKind& k);
std::string MarshalJSON(const AdmissionRequest& r);
std::string MarshalJSON(const ConversionRequest& r);
std::string MarshalJSON(const StatusResult& r);
std::string MarshalJSON(const ValidationResponse& r);
std::string MarshalJSON(const MutationResponse& r);
std::string MarshalJSON(const ConversionResponse& r);

namespace convert {
AdmissionRequest FromProto(const pluginv2::AdmissionRequest& msg);
ConversionRequest FromProto(const pluginv2::ConversionRequest& msg);
void ToProto(const ValidationResponse& r, pluginv2::ValidationResponse& out);
void ToProto(const MutationResponse& r, pluginv2::MutationResponse& out);
void ToProto(const ConversionResponse& r, pluginv2::ConversionResponse& out);
}  // namespace convert

}  // namespace backend
