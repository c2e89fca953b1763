// The smallest server of the launcher handshake: a Unix socket in its own
// directory, the health service reporting "plugin" as serving, the reflection
// service, the controller's Shutdown, and the handshake line.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <string>

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>

#include "plugin.grpc.pb.h"

namespace {

std::promise<void> g_stop;

class Controller final : public plugin::GRPCController::Service {
  grpc::Status Shutdown(grpc::ServerContext*, const plugin::Empty*, plugin::Empty*) override {
    g_stop.set_value();
    return grpc::Status::OK;
  }
};

}  // namespace

int main() {
  const char* base = std::getenv("PLUGIN_UNIX_SOCKET_DIR");
  std::string dir = std::string(base && *base ? base : "/tmp") + "/minimalXXXXXX";
  if (!mkdtemp(dir.data())) return 1;
  const std::string socket = dir + "/plugin.sock";
  grpc::EnableDefaultHealthCheckService(true);
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  Controller controller;
  grpc::ServerBuilder builder;
  builder.RegisterService(&controller);
  builder.AddListeningPort("unix:" + socket, grpc::InsecureServerCredentials());
  auto server = builder.BuildAndStart();
  if (!server) return 1;
  server->GetHealthCheckService()->SetServingStatus("plugin", true);
  std::printf("1|2|unix|%s|grpc\n", socket.c_str());
  std::fflush(stdout);
  g_stop.get_future().wait();
  server->Shutdown();
  server->Wait();
  unlink(socket.c_str());
  rmdir(dir.c_str());
  return 0;
}
