// Launching the plugin as the dashboard server does: the launcher environment,
// the handshake line on the child's standard output, a gRPC channel to the
// address it announces, and the stop through the controller service.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"

namespace grpc {
class Channel;
class ChannelCredentials;
class Status;
}  // namespace grpc

namespace launch {

struct Options {
  std::string program;
  bool cookie = true;
  std::string versions = "2";  // PLUGIN_PROTOCOL_VERSIONS
  std::string socketDir;       // PLUGIN_UNIX_SOCKET_DIR, when set
  std::string clientCertPEM;   // PLUGIN_CLIENT_CERT, when set
  // The child's environment before the launcher's variables; nullopt: this process's.
  std::optional<std::vector<std::string>> baseEnv;
  std::vector<std::string> extraEnv;  // NAME=VALUE, after the launcher's
  std::string stderrFile;             // the child's standard error; empty: inherited
};

// The fields of a handshake line "CORE|APP|NETWORK|ADDRESS|PROTOCOL[|CERT]".
struct Handshake {
  std::string line;
  std::vector<std::string> fields;
  // Core protocol 1, "unix" or "tcp", "grpc".
  bool Valid() const;
  std::string Target() const;  // the gRPC target of the announced address
};
Handshake ParseHandshake(const std::string& line);

class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // a child still running is killed

  core::Status Start(const Options& opts);
  pid_t pid() const { return pid_; }
  // The first line of the child's standard output; nullopt when it closed its
  // output first or `limit` passed.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit);
  // Copies the rest of its standard output to `fd` on a thread of this object.
  void ForwardOutput(int fd);
  // Waits up to `limit` for the exit, then kills it: the exit status, 128 +
  // signal, or -1 when there was no child.
  int Wait(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = 0;
  int out_ = -1;
  std::thread forward_;
};

// A channel to the announced address, without message size limits; with
// `mtls`, verified against the certificate of the handshake line.
struct ClientTLS {
  std::string certPEM, keyPEM;
};
core::Result<std::shared_ptr<grpc::Channel>> Connect(const Handshake& hs, const std::optional<ClientTLS>& mtls = {});

// plugin.GRPCController/Shutdown.
grpc::Status Shutdown(const std::shared_ptr<grpc::Channel>& channel);

}  // namespace launch
