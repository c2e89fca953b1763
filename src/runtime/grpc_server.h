// The plugin protocol services on a gRPC server, with the default middlewares
// (server metrics and panic recovery) around every call.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "runtime/serve.h"

namespace grpc {
class ServerBuilder;
class ServerContext;
class Status;
}  // namespace grpc

namespace core {
class Context;
}

namespace backend {

class PluginServices {
 public:
  // Diagnostics always; resource, data and stream for each handler given.
  explicit PluginServices(const ServeOpts& opts);
  ~PluginServices();

  // The plugin-set names offered ("diagnostics", "resource", "data", "stream").
  std::vector<std::string> Names() const;
  // Registers the services and the receive/send limits on the builder.
  void Register(grpc::ServerBuilder& builder);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A context for one gRPC call: ends when the call is cancelled or its deadline passes.
class CallContext {
 public:
  explicit CallContext(grpc::ServerContext* sc);
  ~CallContext();
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;
  const core::Context& ctx() const;
  // The first non-empty value of the metadata key "tenantid".
  std::string Tenant() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The gRPC status of a handler's error.
grpc::Status StatusFromError(const core::Error& err);

}  // namespace backend
