/*
 * Adapts the plugin's handlers to the gRPC services of the plugin protocol. A call enters
 * Intercept, which counts and times it and turns exceptions into a status; where a handler is to
 * run, a CallContext then gives it a cancellable context, the request is converted from protobuf,
 * and WrapHandler runs the handler. Outcome splits the handler's answer into a result and an
 * error, and StatusFromError maps the error to a gRPC code. The cancel watcher and the server
 * metrics are shared by the whole process and are never destroyed. PluginServices owns the service
 * objects and must outlive the server they are registered with.
 */
#include "runtime/grpc_server.h"

#include <execinfo.h>

#include <mutex>
#include <set>
#include <thread>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/support/method_handler.h>
#include <grpcpp/support/sync_stream.h>
#include <nlohmann/json.hpp>

#include "backend.grpc.pb.h"
#include "core/context.h"
#include "core/sync.h"
#include "runtime/admission.h"
#include "runtime/convert.h"
#include "runtime/grpc_tracing.h"
#include "runtime/tracing.h"
#include "runtime/log.h"
#include "runtime/metrics.h"
#include "runtime/wrap.h"

namespace backend {
namespace {

// A CallResourceResponse encoded ahead of sending: the fields before the body
// as protobuf writes them, then the body's tag and length, then the body in a
// slice that owns its bytes. gRPC sends the slices as they are, so an answer
// is never copied on its way out.
struct EncodedResourceResponse {
  grpc::ByteBuffer bytes;
};

EncodedResourceResponse Encode(CallResourceResponse&& resp) {
  // The body leaves resp first, so that head holds only the other fields and the body is not
  // copied into a protobuf message. The clear is needed because a moved-from string has an
  // unspecified value.
  std::string body = std::move(resp.Body);
  resp.Body.clear();
  pluginv2::CallResourceResponse head;
  convert::ToProto(resp, head);
  std::string prefix = head.SerializeAsString();
  // Without a body the prefix is already the whole message: a protobuf reader takes an absent
  // bytes field as empty.
  if (body.empty()) {
    grpc::Slice only(prefix);
    return {grpc::ByteBuffer(&only, 1)};
  }
  using google::protobuf::internal::WireFormatLite;
  using google::protobuf::io::CodedOutputStream;
  std::uint8_t key[16];  // a tag and a 64-bit length: at most 5 and 10 bytes
  std::uint8_t* end = WireFormatLite::WriteTagToArray(pluginv2::CallResourceResponse::kBodyFieldNumber,
                                                      WireFormatLite::WIRETYPE_LENGTH_DELIMITED, key);
  // The length is a base-128 varint, low bits first: a body of 300 bytes gives the two bytes AC
  // 02.
  end = CodedOutputStream::WriteVarint64ToArray(body.size(), end);
  prefix.append(reinterpret_cast<const char*>(key), static_cast<std::size_t>(end - key));
  // The string moves to the heap so that its bytes stay in place until gRPC drops the last
  // reference to the slice. The deleter then gets the string object itself, passed as user data,
  // and frees it; nothing else may delete it.
  auto* owned = new std::string(std::move(body));
  grpc::Slice slices[] = {
      grpc::Slice(prefix),
      grpc::Slice(owned->data(), owned->size(), [](void* p) { delete static_cast<std::string*>(p); }, owned)};
  return {grpc::ByteBuffer(slices, 2)};
}

}  // namespace
}  // namespace backend

// gRPC looks this specialisation up when a ServerWriter sends an EncodedResourceResponse. It has
// to stand outside the backend namespace, and before the first use that would instantiate the
// trait, hence the break between the two halves of the namespace.
template <>
class grpc::SerializationTraits<backend::EncodedResourceResponse> {
 public:
  static grpc::Status Serialize(const backend::EncodedResourceResponse& msg, grpc::ByteBuffer* bb, bool* own_buffer) {
    *bb = msg.bytes;  // references the slices
    *own_buffer = true;
    return grpc::Status::OK;
  }
  static grpc::Status Deserialize(grpc::ByteBuffer*, backend::EncodedResourceResponse*) {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "encoded responses are only sent");
  }
};

namespace backend {
namespace {

// ---- call contexts: a watcher thread cancels the contexts of cancelled calls.

class CancelWatcher {
 public:
  static CancelWatcher& Get() {
    // Never deleted, because the detached thread goes on using the mutex and the map until the
    // process ends; an object destroyed at exit would vanish beneath it.
    static CancelWatcher* w = new CancelWatcher();  // lives for the process
    return *w;
  }
  // Wakes the thread from either of its waits, so a new call is looked at straight away rather
  // than after the current pause.
  void Add(grpc::ServerContext* sc, core::Context ctx) {
    std::lock_guard lock(mu_);
    calls_.emplace(sc, std::move(ctx));
    cv_.notify_all();
  }
  // Run scans the map with mu_ held, so once this returns the thread no longer touches sc. It must
  // therefore be called before gRPC destroys the server context.
  void Remove(grpc::ServerContext* sc) {
    std::lock_guard lock(mu_);
    calls_.erase(sc);
  }

 private:
  CancelWatcher() {
    // The thread starts in the constructor's body, when the mutex, the condition variable and the
    // map already exist. Run does not use thread_, which is still being assigned at that point.
    thread_ = std::thread([this] { Run(); });
    thread_.detach();
  }
  // Sleeps without a time limit while no call is registered, and otherwise scans the calls about
  // every 20 ms, which bounds how late a handler learns of a cancellation. Both waits release mu_,
  // which lets Add and Remove in. A cancelled call stays in the map until Remove, so Cancel is
  // called on it again in each pass.
  void Run() {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return !calls_.empty(); });
      for (auto& [sc, ctx] : calls_)
        if (sc->IsCancelled()) ctx.Cancel();
      cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
  }
  core::Mutex mu_;
  core::CondVar cv_;
  std::map<grpc::ServerContext*, core::Context> calls_;
  std::thread thread_;
};

// ---- gRPC server metrics.

struct ServerMetrics {
  // The label names stand in the order in which Method::Labels lists its values; handled has the
  // code as a fourth label, which Intercept appends last. A change of order in one place needs the
  // same change in the other.
  std::shared_ptr<metrics::CounterVec> started = std::make_shared<metrics::CounterVec>(
      "grpc_server_started_total", "Total number of RPCs started on the server.",
      std::vector<std::string>{"grpc_type", "grpc_service", "grpc_method"});
  std::shared_ptr<metrics::CounterVec> handled = std::make_shared<metrics::CounterVec>(
      "grpc_server_handled_total", "Total number of RPCs completed on the server, regardless of success or failure.",
      std::vector<std::string>{"grpc_type", "grpc_service", "grpc_method", "grpc_code"});
  std::shared_ptr<metrics::CounterVec> received = std::make_shared<metrics::CounterVec>(
      "grpc_server_msg_received_total", "Total number of RPC stream messages received on the server.",
      std::vector<std::string>{"grpc_type", "grpc_service", "grpc_method"});
  std::shared_ptr<metrics::CounterVec> sent = std::make_shared<metrics::CounterVec>(
      "grpc_server_msg_sent_total", "Total number of gRPC stream messages sent by the server.",
      std::vector<std::string>{"grpc_type", "grpc_service", "grpc_method"});
  std::shared_ptr<metrics::HistogramVec> seconds = std::make_shared<metrics::HistogramVec>(
      "grpc_server_handling_seconds",
      "Histogram of response latency (seconds) of gRPC that had been application-level handled by the server.",
      std::vector<std::string>{"grpc_type", "grpc_service", "grpc_method"});

  static ServerMetrics& Get() {
    // The initialiser runs once even when several calls arrive together, so each metric is
    // registered a single time. The object is never deleted, so calls that finish during exit can
    // still count.
    static ServerMetrics* m = [] {
      auto* sm = new ServerMetrics();
      auto& reg = metrics::DefaultRegistry();
      (void)reg.Register(sm->started);
      (void)reg.Register(sm->handled);
      (void)reg.Register(sm->received);
      (void)reg.Register(sm->sent);
      (void)reg.Register(sm->seconds);
      return sm;
    }();
    return *m;
  }
};

// Gives the grpc_code label of a finished call. The spelling is that of the code names in gRPC's
// Go library, with a single l in Canceled; changing one would start a new time series. A value
// outside the list counts as Unknown.
const char* CodeName(grpc::StatusCode c) {
  switch (c) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Unknown";
  }
}

// Names a call for the metrics. The pointers are not owned, so they must refer to strings that
// outlive the call, as the literals used here do.
struct Method {
  const char* type;  // "unary" or "server_stream"
  const char* service;
  const char* name;
  std::vector<std::string> Labels() const { return {type, service, name}; }
};

std::string Stack() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** syms = backtrace_symbols(frames, n);
  std::string out;
  // backtrace_symbols answers null when it cannot allocate, which ends the loop before it starts.
  // The strings lie in the one block that syms points to, so a single free releases them all, and
  // free accepts null.
  for (int i = 0; i < n && syms; ++i) {
    out += syms[i];
    out += '\n';
  }
  free(syms);
  return out;
}

// The stack goes to the log only; the client gets the UNKNOWN code and the exception's text.
grpc::Status HandlePanic(const std::string& value) {
  DefaultLogger().Error("panic triggered", {"error", value, "stack", Stack()});
  return grpc::Status(grpc::StatusCode::UNKNOWN, "panic triggered: " + value);
}

// Metrics outside, recovery inside, then the call.
template <typename F>
grpc::Status Intercept(const Method& m, F&& body) {
  auto& sm = ServerMetrics::Get();
  auto labels = m.Labels();
  // Counted before the body runs, so a call that throws or never finishes is included. Both
  // streaming and unary calls here take one request message, hence the single received count.
  sm.started->WithLabelValues(labels).Inc();
  sm.received->WithLabelValues(labels).Inc();
  auto start = std::chrono::steady_clock::now();
  grpc::Status st;
  // No exception from the body leaves this function: it becomes a status, and the latency and the
  // handled count below are recorded for failed calls too.
  try {
    st = body();
  } catch (const std::exception& e) {
    st = HandlePanic(e.what());
  } catch (...) {
    st = HandlePanic("unknown panic");
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  sm.seconds->WithLabelValues(labels).Observe(took.count());
  // A copy, since the sent counter below still needs the three labels without the code.
  auto handled = labels;
  handled.push_back(CodeName(st.error_code()));
  sm.handled->WithLabelValues(handled).Inc();
  // A unary call sends its one message only on success. Streams count each message as it is
  // written, through CountSent: a stream of three packets adds 3 to sent and 1 each to started,
  // received and handled.
  if (m.type == std::string_view("unary") && st.ok()) sm.sent->WithLabelValues(labels).Inc();
  return st;
}

void CountSent(const Method& m) { ServerMetrics::Get().sent->WithLabelValues(m.Labels()).Inc(); }

grpc::Status ToStatus(const std::optional<core::Error>& err) {
  return err ? StatusFromError(*err) : grpc::Status::OK;
}

// The outcome of a handler for the wrapper chain; a result is kept in out.
template <typename T>
std::pair<RequestStatus, std::optional<core::Error>> Outcome(core::Result<T> res, std::optional<T>& out) {
  // Either out is filled or e is set, not both. The service methods depend on this when they
  // dereference their result after WrapHandler has reported no error.
  std::optional<core::Error> e;
  if (res)
    out = std::move(*res);
  else
    e = std::move(res.error());
  return {RequestStatusFromError(e), e};
}

std::pair<RequestStatus, std::optional<core::Error>> Outcome(const core::Status& st) {
  std::optional<core::Error> e;
  if (!st) e = st.error();
  return {RequestStatusFromError(e), e};
}

// Whether some responses failed and every failed one names a downstream source.
bool OnlyDownstreamErrors(const QueryDataResponse& resp) {
  // With A failed downstream and B successful the answer is true; if C also failed with another
  // source it is false. No failure at all, or no responses, gives false, which any keeps track of.
  bool any = false;
  if (!resp.Responses) return false;
  for (auto& [ref, r] : *resp.Responses) {
    if (!r.Error) continue;
    if (r.ErrorSource != kErrorSourceDownstream) return false;
    any = true;
  }
  return any;
}

// ---- protocol adapters.

class DiagnosticsService final : public pluginv2::Diagnostics::Service {
 public:
  explicit DiagnosticsService(std::shared_ptr<CheckHealthHandler> h) : handler_(std::move(h)) {}

  grpc::Status CheckHealth(grpc::ServerContext* sc, const pluginv2::CheckHealthRequest* req,
                           pluginv2::CheckHealthResponse* resp) override {
    return Intercept({"unary", "pluginv2.Diagnostics", "CheckHealth"}, [&]() -> grpc::Status {
      // A plugin without a health handler reports OK, and no call context is set up for it.
      if (!handler_) {
        resp->set_status(pluginv2::CheckHealthResponse::OK);
        return grpc::Status::OK;
      }
      // Lives until the lambda returns, so the watcher can cancel the context for as long as the
      // handler runs.
      CallContext call(sc);
      core::Context ctx = SetupContext(call.ctx(), kEndpointCheckHealth, call.Tenant());
      CheckHealthRequest r = convert::FromProto(*req);
      std::optional<CheckHealthResult> result;
      auto err = WrapHandler(ctx, r.PluginContext, [&](const core::Context& c) {
        core::Context hc = WithHeaderMiddleware(c, r.GetHTTPHeaders());
        return Outcome(handler_->CheckHealth(hc, r), result);
      });
      if (err) return StatusFromError(*err);
      switch (result->Status) {
        case HealthStatus::Unknown: resp->set_status(pluginv2::CheckHealthResponse::UNKNOWN); break;
        case HealthStatus::Ok: resp->set_status(pluginv2::CheckHealthResponse::OK); break;
        case HealthStatus::Error: resp->set_status(pluginv2::CheckHealthResponse::ERROR); break;
        // Intercept catches this, so the client sees UNKNOWN with a "panic triggered:" message and
        // the stack is logged.
        default: throw std::runtime_error("unsupported protobuf health status type in sdk");
      }
      resp->set_message(result->Message);
      resp->set_jsondetails(result->JSONDetails);
      return grpc::Status::OK;
    });
  }

  grpc::Status CollectMetrics(grpc::ServerContext*, const pluginv2::CollectMetricsRequest*,
                              pluginv2::CollectMetricsResponse* resp) override {
    return Intercept({"unary", "pluginv2.Diagnostics", "CollectMetrics"}, [&]() -> grpc::Status {
      // Intercept has already registered the server metrics and counted this call as started and
      // received, so the text includes both; its latency and handled count appear in a later
      // collection.
      resp->mutable_metrics()->set_prometheus(metrics::WriteText(metrics::DefaultRegistry().Gather()));
      return grpc::Status::OK;
    });
  }

 private:
  std::shared_ptr<CheckHealthHandler> handler_;
};

// "pluginv2.Resource" with its one method written out, so that answers go out
// encoded ahead (EncodedResourceResponse).
class ResourceService final : public grpc::Service {
 public:
  explicit ResourceService(std::shared_ptr<CallResourceHandler> h) : handler_(std::move(h)) {
    using Writer = grpc::ServerWriter<EncodedResourceResponse>;
    // Does what generated code would do for this service: the path and the streaming kind must
    // match the protocol definition, or clients will not find the method. The service takes
    // ownership of the method object and its handler. The handler keeps this, so the object must
    // stay at its address while the server runs.
    AddMethod(new grpc::internal::RpcServiceMethod(
        "/pluginv2.Resource/CallResource", grpc::internal::RpcMethod::SERVER_STREAMING,
        new grpc::internal::ServerStreamingHandler<ResourceService, pluginv2::CallResourceRequest,
                                                   EncodedResourceResponse>(
            [](ResourceService* service, grpc::ServerContext* sc, const pluginv2::CallResourceRequest* req,
               Writer* writer) { return service->CallResource(sc, req, writer); },
            this)));
  }

  grpc::Status CallResource(grpc::ServerContext* sc, const pluginv2::CallResourceRequest* req,
                            grpc::ServerWriter<EncodedResourceResponse>* writer) {
    Method m{"server_stream", "pluginv2.Resource", "CallResource"};
    return Intercept(m, [&]() -> grpc::Status {
      CallContext call(sc);
      core::Context ctx = SetupContext(call.ctx(), kEndpointCallResource, call.Tenant());
      CallResourceRequest r = convert::FromProto(*req);
      // Captures the writer and the method by reference, so the handler may use the sender only
      // until its CallResource returns. Each response is consumed by the encoding, which takes its
      // body.
      CallResourceResponseSenderFunc sender([&](CallResourceResponse&& resp) -> core::Status {
        // Write answers false once the stream is closed; the handler gets an error for it, and the
        // message is not counted as sent.
        if (!writer->Write(Encode(std::move(resp))))
          return core::Failf("failed to send resource response: stream closed");
        CountSent(m);
        return core::Ok();
      });
      auto err = WrapHandler(ctx, r.PluginContext, [&](const core::Context& c) {
        core::Context hc = WithHeaderMiddleware(c, r.GetHTTPHeaders());
        return Outcome(handler_->CallResource(hc, r, sender));
      });
      return ToStatus(err);
    });
  }

 private:
  std::shared_ptr<CallResourceHandler> handler_;
};

class DataService final : public pluginv2::Data::Service {
 public:
  explicit DataService(std::shared_ptr<QueryDataHandler> h) : handler_(std::move(h)) {}

  grpc::Status QueryData(grpc::ServerContext* sc, const pluginv2::QueryDataRequest* req,
                         pluginv2::QueryDataResponse* resp) override {
    return Intercept({"unary", "pluginv2.Data", "QueryData"}, [&]() -> grpc::Status {
      CallContext call(sc);
      core::Context ctx = SetupContext(call.ctx(), kEndpointQueryData, call.Tenant());
      QueryDataRequest r = convert::FromProto(*req);
      std::optional<QueryDataResponse> result;
      auto err = WrapHandler(ctx, r.PluginContext, [&](const core::Context& c) {
        core::Context hc = WithHeaderMiddleware(c, r.GetHTTPHeaders());
        auto outcome = Outcome(handler_->QueryData(hc, r), result);
        // Goes on only when there are responses and each failure among them is a downstream one. A
        // handler error, a clean answer or a mixed one is passed on unchanged.
        if (!result || !OnlyDownstreamErrors(*result)) return outcome;
        // Marks the request's context, as the failures sit inside the responses and the call
        // itself still succeeds. If the marking fails, the whole query is answered with an error
        // instead of its result.
        auto set = WithDownstreamErrorSource(c);
        if (set) return outcome;
        std::string joined = outcome.second ? outcome.second->message() + "\n" : "";
        core::Error e("failed to set downstream status source: " + joined + set.error().message());
        e.SetCause(outcome.second.value_or(set.error()));
        return std::make_pair(RequestStatus::Error, std::optional<core::Error>(e));
      });
      if (err) return StatusFromError(*err);
      // The conversion can fail too, and its error is mapped in the same way as a handler's.
      if (auto st = convert::ToProto(*result, *resp); !st) return StatusFromError(st.error());
      return grpc::Status::OK;
    });
  }

 private:
  std::shared_ptr<QueryDataHandler> handler_;
};

// Borrows the writer, so a sender is valid only while the RunStream call that created it is
// running. Frames sent through the base class's SendFrame arrive at SendBytes as well, so every
// packet is written and counted there.
class PacketSender : public StreamSender {
 public:
  PacketSender(grpc::ServerWriter<pluginv2::StreamPacket>* w, const Method& m) : writer_(w), method_(m) {}
  core::Status SendJSON(const std::string& data) override {
    // Parses only to check the text; the packet carries the original bytes, not a reformatted
    // copy. SendBytes makes no such check.
    if (!nlohmann::json::accept(data)) return core::Failf("invalid JSON data");
    return SendBytes(data);
  }
  core::Status SendBytes(const std::string& data) override {
    pluginv2::StreamPacket p;
    p.set_data(data);
    if (!writer_->Write(p)) return core::Failf("failed to send stream packet: stream closed");
    CountSent(method_);
    return core::Ok();
  }

 private:
  grpc::ServerWriter<pluginv2::StreamPacket>* writer_;
  Method method_;
};

class StreamService final : public pluginv2::Stream::Service {
 public:
  explicit StreamService(std::shared_ptr<StreamHandler> h) : handler_(std::move(h)) {}

  grpc::Status SubscribeStream(grpc::ServerContext* sc, const pluginv2::SubscribeStreamRequest* req,
                               pluginv2::SubscribeStreamResponse* resp) override {
    return Intercept({"unary", "pluginv2.Stream", "SubscribeStream"}, [&]() -> grpc::Status {
      CallContext call(sc);
      core::Context ctx = SetupContext(call.ctx(), kEndpointSubscribeStream, call.Tenant());
      StreamRequest r = convert::FromProto(*req);
      std::optional<SubscribeStreamResponse> result;
      auto err = WrapHandler(ctx, r.PluginContext, [&](const core::Context& c) {
        return Outcome(handler_->SubscribeStream(c, r), result);
      });
      if (err) return StatusFromError(*err);
      // The value is cast, not mapped, so the numbers of the handler's status enum must equal
      // those of the protobuf enum. The same holds in PublishStream.
      resp->set_status(static_cast<pluginv2::SubscribeStreamResponse::Status>(result->Status));
      // Without initial data the field keeps its protobuf default.
      if (result->InitialData) resp->set_data(*result->InitialData);
      return grpc::Status::OK;
    });
  }

  grpc::Status PublishStream(grpc::ServerContext* sc, const pluginv2::PublishStreamRequest* req,
                             pluginv2::PublishStreamResponse* resp) override {
    return Intercept({"unary", "pluginv2.Stream", "PublishStream"}, [&]() -> grpc::Status {
      CallContext call(sc);
      core::Context ctx = SetupContext(call.ctx(), kEndpointPublishStream, call.Tenant());
      StreamRequest r = convert::FromProto(*req);
      std::optional<PublishStreamResponse> result;
      auto err = WrapHandler(ctx, r.PluginContext, [&](const core::Context& c) {
        return Outcome(handler_->PublishStream(c, r), result);
      });
      if (err) return StatusFromError(*err);
      resp->set_status(static_cast<pluginv2::PublishStreamResponse::Status>(result->Status));
      resp->set_data(result->Data);
      return grpc::Status::OK;
    });
  }

  grpc::Status RunStream(grpc::ServerContext* sc, const pluginv2::RunStreamRequest* req,
                         grpc::ServerWriter<pluginv2::StreamPacket>* writer) override {
    Method m{"server_stream", "pluginv2.Stream", "RunStream"};
    return Intercept(m, [&]() -> grpc::Status {
      CallContext call(sc);
      core::Context ctx = SetupContext(call.ctx(), kEndpointRunStream, call.Tenant());
      StreamRequest r = convert::FromProto(*req);
      auto err = WrapHandler(ctx, r.PluginContext, [&](const core::Context& c) {
        // Created inside the wrapped call, so it exists for exactly as long as the handler's
        // RunStream; the handler must not keep a reference to it.
        PacketSender sender(writer, m);
        return Outcome(handler_->RunStream(c, r, sender));
      });
      return ToStatus(err);
    });
  }

 private:
  std::shared_ptr<StreamHandler> handler_;
};

class AdmissionService final : public pluginv2::AdmissionControl::Service {
 public:
  explicit AdmissionService(std::shared_ptr<AdmissionHandler> h) : handler_(std::move(h)) {}

  grpc::Status ValidateAdmission(grpc::ServerContext* sc, const pluginv2::AdmissionRequest* req,
                                 pluginv2::ValidationResponse* resp) override {
    return Call("ValidateAdmission", kEndpointValidateAdmission, sc, *req, resp,
                [&](const core::Context& c, const AdmissionRequest& r) { return handler_->ValidateAdmission(c, r); });
  }
  grpc::Status MutateAdmission(grpc::ServerContext* sc, const pluginv2::AdmissionRequest* req,
                               pluginv2::MutationResponse* resp) override {
    return Call("MutateAdmission", kEndpointMutateAdmission, sc, *req, resp,
                [&](const core::Context& c, const AdmissionRequest& r) { return handler_->MutateAdmission(c, r); });
  }
  grpc::Status ConvertObject(grpc::ServerContext* sc, const pluginv2::ConversionRequest* req,
                             pluginv2::ConversionResponse* resp) override {
    return Call("ConvertObject", kEndpointConvertObject, sc, *req, resp,
                [&](const core::Context& c, const ConversionRequest& r) { return handler_->ConvertObject(c, r); });
  }

 private:
  // The common path of the three admission calls. The request type selects the FromProto overload,
  // and the type of result is deduced from what call returns; decltype does not evaluate its
  // operand, so the handler runs only inside WrapHandler.
  template <typename Req, typename Resp, typename F>
  grpc::Status Call(const char* method, const char* endpoint, grpc::ServerContext* sc, const Req& req, Resp* resp,
                    F call) {
    return Intercept({"unary", "pluginv2.AdmissionControl", method}, [&]() -> grpc::Status {
      CallContext cc(sc);
      core::Context ctx = SetupContext(cc.ctx(), endpoint, cc.Tenant());
      auto r = convert::FromProto(req);
      std::optional<typename decltype(call(ctx, r))::value_type> result;
      auto err = WrapHandler(ctx, r.PluginContext, [&](const core::Context& c) { return Outcome(call(c, r), result); });
      if (err) return StatusFromError(*err);
      convert::ToProto(*result, *resp);
      return grpc::Status::OK;
    });
  }

  std::shared_ptr<AdmissionHandler> handler_;
};

}  // namespace

// The tests run in order and the first match decides: an error that is both cancelled and past its
// deadline gives CANCELLED. The message is kept in each case, and an unmatched error becomes
// UNKNOWN.
grpc::Status StatusFromError(const core::Error& err) {
  if (err.Is(kUnimplemented)) return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, err.message());
  if (err.Is(kGRPCCanceled) || err.Is(core::kCanceled)) return grpc::Status(grpc::StatusCode::CANCELLED, err.message());
  if (err.Is(core::kDeadlineExceeded)) return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, err.message());
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.message());
}

struct CallContext::State {
  grpc::ServerContext* sc;
  core::Context ctx = core::Context::Background();
};

CallContext::CallContext(grpc::ServerContext* sc) : state_(std::make_unique<State>()) {
  state_->sc = sc;
  core::Context ctx = core::Context::Background().WithCancel();
  auto deadline = sc->deadline();
  // gRPC reports a call without a deadline as a time at the far end of the clock, so anything
  // within a year of the maximum counts as no deadline.
  if (deadline < std::chrono::system_clock::time_point::max() - std::chrono::hours(24 * 365)) {
    // The deadline is on the system clock and the context has its own, so the remaining time is
    // carried over: a deadline 5 s ahead becomes the context clock's now plus 5 s. One already
    // passed gives a negative rest and so a time in the past.
    auto left = deadline - std::chrono::system_clock::now();
    ctx = ctx.WithDeadline(core::Context::Clock::now() +
                           std::chrono::duration_cast<core::Context::Clock::duration>(left));
  }
  if (auto span = ServerSpan(sc)) ctx = ContextWithSpan(ctx, std::move(span));
  state_->ctx = ctx;
  // Comes last, so that the watcher gets the finished context, with its deadline and span.
  CancelWatcher::Get().Add(sc, ctx);
}

// Runs before state_ is freed and while gRPC still holds the server context, which ends the
// watcher's use of it.
CallContext::~CallContext() { CancelWatcher::Get().Remove(state_->sc); }

const core::Context& CallContext::ctx() const { return state_->ctx; }

std::string CallContext::Tenant() const {
  auto& md = state_->sc->client_metadata();
  // gRPC metadata keys are lower case. If the client sent several values the first in the range is
  // taken, and the length is passed because the value need not end in a null byte.
  auto range = md.equal_range("tenantid");
  if (range.first == range.second) return "";
  return std::string(range.first->second.data(), range.first->second.size());
}

struct PluginServices::Impl {
  GRPCSettings settings;
  std::unique_ptr<DiagnosticsService> diagnostics;
  std::unique_ptr<ResourceService> resource;
  std::unique_ptr<DataService> data;
  std::unique_ptr<StreamService> stream;
  std::unique_ptr<AdmissionService> admission;
};

PluginServices::PluginServices(const ServeOpts& opts) : impl_(std::make_unique<Impl>()) {
  // The library stays initialised until the process exits. Its final shutdown
  // joins the TCP backup poller, which a large answer's blocked write starts and
  // which looks up only every 10 s: a plugin would linger that long after its
  // server stopped.
  static const bool held = (grpc_init(), true);
  (void)held;
  impl_->settings = opts.GRPCSettings;
  // Diagnostics exists even without a health handler, since it also serves the metrics. The other
  // services are created only for a handler that is set; gRPC itself answers UNIMPLEMENTED for a
  // service that was not registered.
  impl_->diagnostics = std::make_unique<DiagnosticsService>(opts.CheckHealthHandler);
  if (opts.CallResourceHandler) impl_->resource = std::make_unique<ResourceService>(opts.CallResourceHandler);
  if (opts.QueryDataHandler) impl_->data = std::make_unique<DataService>(opts.QueryDataHandler);
  if (opts.StreamHandler) impl_->stream = std::make_unique<StreamService>(opts.StreamHandler);
  if (opts.AdmissionHandler) impl_->admission = std::make_unique<AdmissionService>(opts.AdmissionHandler);
}

PluginServices::~PluginServices() = default;

// Lists the same services that Register adds, in the same order.
std::vector<std::string> PluginServices::Names() const {
  std::vector<std::string> out{"diagnostics"};
  if (impl_->resource) out.push_back("resource");
  if (impl_->data) out.push_back("data");
  if (impl_->stream) out.push_back("stream");
  if (impl_->admission) out.push_back("admission");
  return out;
}

void PluginServices::Register(grpc::ServerBuilder& builder) {
  // The server metrics are registered by the first call (Intercept); the
  // exposition is sorted, so nothing of it depends on when.
  if (impl_->settings.MaxSendMsgSize > 0) builder.SetMaxSendMessageSize(impl_->settings.MaxSendMsgSize);
  // The receive limit is set in either case, with the default for zero or a negative value,
  // whereas an unset send limit leaves the builder's own.
  builder.SetMaxReceiveMessageSize(impl_->settings.MaxReceiveMsgSize > 0 ? impl_->settings.MaxReceiveMsgSize
                                                                         : kDefaultMaxReceiveMsgSize);
  AddServerTracing(builder);
  // The builder keeps plain pointers, so this object must live until the server has shut down.
  builder.RegisterService(impl_->diagnostics.get());
  if (impl_->resource) builder.RegisterService(impl_->resource.get());
  if (impl_->data) builder.RegisterService(impl_->data.get());
  if (impl_->stream) builder.RegisterService(impl_->stream.get());
  if (impl_->admission) builder.RegisterService(impl_->admission.get());
}

}  // namespace backend
