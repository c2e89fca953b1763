/*
 * Runs an in-process gRPC trace service that stores each export request and lets tests read or
 * wait for its spans. gRPC threads append under a mutex and signal a condition variable; readers
 * take the same mutex and get copies.
 */
#include "fakes/otlp/collector.h"

#include <condition_variable>
#include <mutex>

#include <grpcpp/grpcpp.h>

#include "otlp_trace.grpc.pb.h"

namespace fakes {

namespace otlp = opentelemetry::proto::collector::trace::v1;

struct Collector::Impl : otlp::TraceService::Service {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<otlp::ExportTraceServiceRequest> exports;
  std::unique_ptr<grpc::Server> server;
  int port = 0;

  grpc::Status Export(grpc::ServerContext*, const otlp::ExportTraceServiceRequest* req,
                      otlp::ExportTraceServiceResponse*) override {
    std::lock_guard lock(mu);
    exports.push_back(*req);
    cv.notify_all();
    return grpc::Status::OK;
  }

  // The caller must hold mu, as the wait predicate does.
  size_t CountSpans() const {
    size_t n = 0;
    for (auto& e : exports)
      for (auto& rs : e.resource_spans())
        for (auto& ss : rs.scope_spans()) n += ss.spans_size();
    return n;
  }
};

Collector::Collector() : impl_(std::make_unique<Impl>()) {
  grpc::ServerBuilder b;
  // Port 0 lets the system choose; BuildAndStart writes the chosen port to impl_->port.
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &impl_->port);
  b.RegisterService(impl_.get());
  impl_->server = b.BuildAndStart();
}

// A deadline of now cancels calls still running instead of waiting for them.
Collector::~Collector() { impl_->server->Shutdown(std::chrono::system_clock::now()); }

std::string Collector::Address() const { return "127.0.0.1:" + std::to_string(impl_->port); }

std::vector<otlp::ExportTraceServiceRequest> Collector::Exports() const {
  std::lock_guard lock(impl_->mu);
  return impl_->exports;
}

std::vector<otlp::Span> Collector::Spans() const {
  std::lock_guard lock(impl_->mu);
  std::vector<otlp::Span> out;
  for (auto& e : impl_->exports)
    for (auto& rs : e.resource_spans())
      for (auto& ss : rs.scope_spans()) out.insert(out.end(), ss.spans().begin(), ss.spans().end());
  return out;
}

bool Collector::WaitForSpans(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // The predicate is tested first, so spans already received return at once. Waiting releases the
  // lock, letting Export add more; a timeout returns false.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->CountSpans() >= n; });
}

}  // namespace fakes
