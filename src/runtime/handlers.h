// Handler interfaces the protocol adapters call, and the errors they answer with.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "core/error.h"
#include "runtime/records.h"

namespace core {
class Context;
}
namespace data {
struct Frame;
}

namespace backend {

// An error that the gRPC layer answers with status Unimplemented; its text is
// the status message.
extern const core::Sentinel kUnimplemented;  // "unimplemented"
// An error that carries the gRPC status Canceled (the host cancelled the call).
extern const core::Sentinel kGRPCCanceled;   // "canceled"
core::Error UnimplementedError(std::string message = "unimplemented");

class CallResourceResponseSender {
 public:
  virtual ~CallResourceResponseSender() = default;
  virtual core::Status Send(const CallResourceResponse& resp) = 0;
  // Sends a response the sender may take apart (its body moves into the message).
  virtual core::Status Send(CallResourceResponse&& resp) { return Send(std::as_const(resp)); }
};

class CallResourceResponseSenderFunc : public CallResourceResponseSender {
 public:
  explicit CallResourceResponseSenderFunc(std::function<core::Status(CallResourceResponse&&)> f)
      : f_(std::move(f)) {}
  core::Status Send(const CallResourceResponse& resp) override { return f_(CallResourceResponse(resp)); }
  core::Status Send(CallResourceResponse&& resp) override { return f_(std::move(resp)); }

 private:
  std::function<core::Status(CallResourceResponse&&)> f_;
};

class StreamSender {
 public:
  virtual ~StreamSender() = default;
  // Fails with "invalid JSON data" and sends nothing when the bytes are not JSON.
  virtual core::Status SendJSON(const std::string& data) = 0;
  virtual core::Status SendBytes(const std::string& data) = 0;
  // The frame as frame JSON (include: 1 both, 2 data, 3 schema) in one packet.
  core::Status SendFrame(const data::Frame& frame, int include);
};

class CheckHealthHandler {
 public:
  virtual ~CheckHealthHandler() = default;
  virtual core::Result<CheckHealthResult> CheckHealth(const core::Context& ctx, const CheckHealthRequest& req) = 0;
};

class CallResourceHandler {
 public:
  virtual ~CallResourceHandler() = default;
  virtual core::Status CallResource(const core::Context& ctx, const CallResourceRequest& req,
                                    CallResourceResponseSender& sender) = 0;
};

class QueryDataHandler {
 public:
  virtual ~QueryDataHandler() = default;
  virtual core::Result<QueryDataResponse> QueryData(const core::Context& ctx, const QueryDataRequest& req) = 0;
};

class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  virtual core::Result<SubscribeStreamResponse> SubscribeStream(const core::Context& ctx,
                                                                const SubscribeStreamRequest& req) = 0;
  virtual core::Result<PublishStreamResponse> PublishStream(const core::Context& ctx,
                                                            const PublishStreamRequest& req) = 0;
  virtual core::Status RunStream(const core::Context& ctx, const RunStreamRequest& req, StreamSender& sender) = 0;
};

}  // namespace backend
