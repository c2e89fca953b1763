// The server span of every gRPC call: named by the method, child of the
// trace context in the call's metadata.
#pragma once

#include <memory>

namespace grpc {
class ServerBuilder;
class ServerContextBase;
}  // namespace grpc

namespace backend {

class Span;

// Adds the span interceptor when a tracer provider is installed.
void AddServerTracing(grpc::ServerBuilder& builder);

// The open server span of the call, or nullptr.
std::shared_ptr<Span> ServerSpan(const grpc::ServerContextBase* sc);

}  // namespace backend
