// Conversion between the protocol messages and the runtime's records.
#pragma once

#include "runtime/records.h"

namespace pluginv2 {
class PluginContext;
class CallResourceRequest;
class CallResourceResponse;
class CheckHealthRequest;
class QueryDataRequest;
class QueryDataResponse;
class SubscribeStreamRequest;
class PublishStreamRequest;
class RunStreamRequest;
}  // namespace pluginv2

namespace backend::convert {

// An absent message converts to the zero record with an empty host configuration.
PluginContext FromProto(const pluginv2::PluginContext* msg);
CallResourceRequest FromProto(const pluginv2::CallResourceRequest& msg);
CheckHealthRequest FromProto(const pluginv2::CheckHealthRequest& msg);
QueryDataRequest FromProto(const pluginv2::QueryDataRequest& msg);
StreamRequest FromProto(const pluginv2::SubscribeStreamRequest& msg);
StreamRequest FromProto(const pluginv2::PublishStreamRequest& msg);
StreamRequest FromProto(const pluginv2::RunStreamRequest& msg);

void ToProto(const CallResourceResponse& resp, pluginv2::CallResourceResponse& out);
// The same, moving the body into the message.
void ToProto(CallResourceResponse&& resp, pluginv2::CallResourceResponse& out);
// Frames become Arrow files; fails with "frame can not be nil" or the encoder's error.
core::Status ToProto(const QueryDataResponse& resp, pluginv2::QueryDataResponse& out);

// Milliseconds since the Unix epoch to a point in time (0 is the epoch itself).
TimePoint TimeFromMillis(int64_t ms);

}  // namespace backend::convert
