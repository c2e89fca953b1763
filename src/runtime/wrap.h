// The request wrapper chain every adapter call passes: context set-up, tracing,
// request counter, completion log line and error source.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "core/error.h"
#include "runtime/records.h"

namespace core {
class Context;
}

namespace backend {

using Endpoint = std::string;
inline constexpr const char* kEndpointCheckHealth = "checkHealth";
inline constexpr const char* kEndpointCallResource = "callResource";
inline constexpr const char* kEndpointQueryData = "queryData";
inline constexpr const char* kEndpointSubscribeStream = "subscribeStream";
inline constexpr const char* kEndpointPublishStream = "publishStream";
inline constexpr const char* kEndpointRunStream = "runStream";
inline constexpr const char* kEndpointValidateAdmission = "validateAdmission";
inline constexpr const char* kEndpointMutateAdmission = "mutateAdmission";
inline constexpr const char* kEndpointConvertObject = "convertObject";

enum class RequestStatus : int { Ok = 0, Cancelled = 1, Error = 2 };
// "ok", "cancelled", "error"; "" for any other value.
std::string RequestStatusString(RequestStatus s);
RequestStatus RequestStatusFromError(const std::optional<core::Error>& err);

inline constexpr const char* kErrorSourcePlugin = "plugin";
inline constexpr const char* kErrorSourceDownstream = "downstream";

// Marks an error as caused by a downstream service: text "downstream error: <cause>".
core::Error DownstreamError(const core::Error& cause);
core::Error ErrorWithSource(const std::string& source, const core::Error& cause);
bool IsDownstreamError(const core::Error& err);
// Sets the call's error source; fails without an error-source cell in the context.
core::Status WithErrorSource(const core::Context& ctx, const std::string& source);
core::Status WithDownstreamErrorSource(const core::Context& ctx);
std::string ErrorSourceFromContext(const core::Context& ctx);

// Stores the endpoint and the tenant id of the call (the tenant is passed in by
// the gRPC layer, which reads it from the metadata key "tenantid").
core::Context SetupContext(const core::Context& ctx, const Endpoint& endpoint, const std::string& tenant_id);
Endpoint EndpointFromContext(const core::Context& ctx);

// Stores error-source cell, host configuration, plugin context, user, log
// attributes and user agent.
core::Context SetupHandlerContext(const core::Context& ctx, const PluginContext& pc);

using HandlerWrapperFunc = std::function<std::pair<RequestStatus, std::optional<core::Error>>(const core::Context&)>;

// Runs the handler through tracing, metrics, logging and error source.
std::optional<core::Error> WrapHandler(const core::Context& ctx, const PluginContext& pc, HandlerWrapperFunc handler);

// Adds a middleware that forwards these headers to the context's HTTP client
// middlewares; an empty map leaves the context unchanged.
core::Context WithHeaderMiddleware(const core::Context& ctx, const HeaderMap& headers);

// Tenant id carried by the context, or "".
core::Context WithTenant(const core::Context& ctx, const std::string& tenant_id);
std::string TenantIDFromContext(const core::Context& ctx);

}  // namespace backend
