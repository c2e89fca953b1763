/*
 * Runs the plugin process from start to stop: it checks that a host started it, picks a listener,
 * serves the gRPC services and tells the host on stdout where to connect. RunLauncher drives the
 * sequence, and the handshake line goes out after the server has started. A stop request, from
 * SIGTERM or the Controller's Shutdown call, writes a byte into g_stop_pipe, which wakes
 * WaitForStop on the launcher's thread. That thread then cancels the streams in LongCalls, shuts
 * the server down and finally removes the socket.
 */
#include "runtime/launcher.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>

#include "core/sync.h"
#include "plugin.grpc.pb.h"
#include "runtime/grpc_server.h"
#include "runtime/log.h"
#include "runtime/tls/cert.h"

namespace backend {
namespace {

int g_stop_pipe[2] = {-1, -1};

// write is allowed in a signal handler, unlike locks or logging. SIGINT arrives here as well but
// is ignored, so an interrupt does not end the process.
void OnSignal(int sig) {
  if (sig == SIGTERM && g_stop_pipe[1] >= 0) {
    char c = 't';
    ssize_t ignored = write(g_stop_pipe[1], &c, 1);
    (void)ignored;
  }
}

void RequestStop() {
  if (g_stop_pipe[1] >= 0) {
    char c = 's';
    ssize_t ignored = write(g_stop_pipe[1], &c, 1);
    (void)ignored;
  }
}

void WaitForStop() {
  // The byte is not read, so its value carries no meaning and a later wait would return at once.
  pollfd p{g_stop_pipe[0], POLLIN, 0};
  while (true) {
    int n = poll(&p, 1, -1);
    if (n > 0) return;
    if (n < 0 && errno != EINTR) return;
  }
}

// Streams that live as long as the connection; cancelled when serving stops.
class LongCalls {
 public:
  void Add(grpc::ServerContext* sc) {
    std::lock_guard lock(mu_);
    // A stream that registers after CancelAll is cancelled at once; otherwise it would be missed
    // and hold up the shutdown.
    if (stopping_) sc->TryCancel();
    calls_.insert(sc);
  }
  void Remove(grpc::ServerContext* sc) {
    // Must happen before the handler returns, because the context does not outlive the call; the
    // mutex keeps CancelAll from using it meanwhile.
    std::lock_guard lock(mu_);
    calls_.erase(sc);
  }
  void CancelAll() {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto* sc : calls_) sc->TryCancel();
  }
  bool stopping() {
    std::lock_guard lock(mu_);
    return stopping_;
  }

 private:
  core::Mutex mu_;
  std::set<grpc::ServerContext*> calls_;
  bool stopping_ = false;
};

class Controller final : public plugin::GRPCController::Service {
 public:
  grpc::Status Shutdown(grpc::ServerContext*, const plugin::Empty*, plugin::Empty*) override {
    // Just wakes the launcher's thread, so this reply can still be sent while that thread shuts
    // the server down.
    RequestStop();
    return grpc::Status::OK;
  }
};

class Broker final : public plugin::GRPCBroker::Service {
 public:
  explicit Broker(LongCalls& calls) : calls_(calls) {}
  grpc::Status StartStream(grpc::ServerContext* sc,
                           grpc::ServerReaderWriter<plugin::ConnInfo, plugin::ConnInfo>* stream) override {
    calls_.Add(sc);
    plugin::ConnInfo info;
    while (stream->Read(&info)) {
      // This plugin opens no extra connections; requests are accepted and dropped.
    }
    calls_.Remove(sc);
    return grpc::Status::OK;
  }

 private:
  LongCalls& calls_;
};

class Stdio final : public plugin::GRPCStdio::Service {
 public:
  explicit Stdio(LongCalls& calls) : calls_(calls) {}
  grpc::Status StreamStdio(grpc::ServerContext* sc, const google::protobuf::Empty*,
                           grpc::ServerWriter<plugin::StdioData>*) override {
    // Sends nothing and holds the stream open; the flags are polled, so the handler leaves within
    // about 50 ms of a cancel or stop.
    calls_.Add(sc);
    while (!sc->IsCancelled() && !calls_.stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    calls_.Remove(sc);
    return grpc::Status::OK;
  }

 private:
  LongCalls& calls_;
};

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The highest host version that this plugin serves, or 0.
int NegotiateVersion(const std::string& host_versions) {
  if (host_versions.empty()) return kAppProtocolVersion;
  int best = 0;
  size_t start = 0;
  while (start <= host_versions.size()) {
    size_t comma = host_versions.find(',', start);
    std::string part = host_versions.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    char* end = nullptr;
    long v = std::strtol(part.c_str(), &end, 10);
    // The test of *end refuses trailing text. If the plugin's version were 2, "1,2,3" would give 2
    // and "1,3" would give 0.
    if (!part.empty() && *end == '\0' && v == kAppProtocolVersion) best = static_cast<int>(v);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return best;
}

// Where the plugin listens: a Unix socket in its own directory, or TCP on loopback.
struct Listener {
  std::string network;  // "unix" or "tcp"
  std::string address;  // socket path, or host:port (port 0: any free port)
  std::string dir;      // the socket's directory, removed on exit
  std::string uri() const { return network == "unix" ? "unix:" + address : address; }
};

// Whether a socket of this family can be bound to addr (the probe socket is closed again).
bool CanBind(const sockaddr* addr, socklen_t len) {
  int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  if (addr->sa_family == AF_INET) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // For a Unix address bind creates the socket file and close leaves it there, so the caller has
  // to unlink it.
  bool ok = ::bind(fd, addr, len) == 0;
  ::close(fd);
  return ok;
}

core::Result<Listener> UnixListener() {
  std::string base = Env("PLUGIN_UNIX_SOCKET_DIR");
  if (base.empty()) base = Env("TMPDIR");
  if (base.empty()) base = "/tmp";
  std::string templ = base + "/pluginXXXXXX";
  // mkdtemp replaces the X's in place and so needs a writable, terminated buffer; it creates the
  // directory for the owner alone.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return core::Failf("create socket directory in {}: {}", base, std::strerror(errno));
  Listener l{"unix", std::string(buf.data()) + "/plugin.sock", buf.data()};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path has 108 bytes on Linux, including the final zero. The two suffixes take 25
  // characters, so the base may have up to 82.
  if (l.address.size() >= sizeof addr.sun_path) {
    ::rmdir(l.dir.c_str());
    return core::Failf("socket path {} is longer than {} bytes", l.address, sizeof addr.sun_path - 1);
  }
  std::memcpy(addr.sun_path, l.address.c_str(), l.address.size() + 1);
  // A trial bind, whose file is removed again since gRPC has to create the socket at this path
  // itself.
  bool ok = CanBind(reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // Saved before unlink and rmdir can change it.
  int bind_errno = errno;
  ::unlink(l.address.c_str());
  if (!ok) {
    ::rmdir(l.dir.c_str());
    return core::Failf("listen on {}: {}", l.address, std::strerror(bind_errno));
  }
  return l;
}

core::Result<int> PortEnv(const char* name, int fallback) {
  std::string v = Env(name);
  if (v.empty()) return fallback;
  char* end = nullptr;
  // strtol reports overflow through errno but does not clear it on success.
  errno = 0;
  long n = std::strtol(v.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || n < 0 || n > 65535) return core::Failf("invalid {} {:?}", name, v);
  return static_cast<int>(n);
}

// 127.0.0.1 on the first free port of PLUGIN_MIN_PORT..PLUGIN_MAX_PORT; any
// free port when neither is set.
core::Result<Listener> TCPListener() {
  // One bound is enough: a minimum of 10000 alone searches 10000 to 65535.
  bool ranged = !Env("PLUGIN_MIN_PORT").empty() || !Env("PLUGIN_MAX_PORT").empty();
  if (!ranged) return Listener{"tcp", "127.0.0.1:0", ""};
  auto min = PortEnv("PLUGIN_MIN_PORT", 1);
  if (!min) return core::Fail(min.error());
  auto max = PortEnv("PLUGIN_MAX_PORT", 65535);
  if (!max) return core::Fail(max.error());
  if (*min > *max) return core::Failf("PLUGIN_MIN_PORT {} is greater than PLUGIN_MAX_PORT {}", *min, *max);
  // Starts at 1 at least, as port 0 would mean any free port. The int counter can pass 65535 and
  // end the loop.
  for (int port = std::max(*min, 1); port <= *max; ++port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (CanBind(reinterpret_cast<const sockaddr*>(&addr), sizeof addr))
      return Listener{"tcp", fmt::format("127.0.0.1:{}", port), ""};
  }
  return core::Failf("couldn't bind plugin TCP listener in ports {}-{}", *min, *max);
}

// The socket is the owner's only; with PLUGIN_UNIX_SOCKET_GROUP the group may use it too.
void SecureSocket(const Listener& l) {
  ::chmod(l.address.c_str(), 0600);
  std::string group = Env("PLUGIN_UNIX_SOCKET_GROUP");
  if (group.empty()) return;
  gid_t gid = 0;
  if (struct group* g = getgrnam(group.c_str()))
    gid = g->gr_gid;
  else
    gid = static_cast<gid_t>(std::strtoul(group.c_str(), nullptr, 10));
  // uid -1 keeps the owner. The mode is widened only after chown succeeded, or the former group
  // would get access.
  if (::chown(l.address.c_str(), static_cast<uid_t>(-1), gid) == 0) ::chmod(l.address.c_str(), 0660);
  // The group also has to pass through the directory to reach the socket.
  if (::chown(l.dir.c_str(), static_cast<uid_t>(-1), gid) == 0) ::chmod(l.dir.c_str(), 0750);
}

core::Result<Listener> ChooseListener() {
  // Any failure there, an over-long path included, leads to TCP.
  auto unix_listener = UnixListener();
  if (unix_listener) return unix_listener;
  DefaultLogger().Warn("Unix socket not usable, listening on TCP", {"error", unix_listener.error()});
  return TCPListener();
}

}  // namespace

void InstallSignalHandlers() {
  if (g_stop_pipe[0] < 0) {
    if (pipe2(g_stop_pipe, O_CLOEXEC) != 0) g_stop_pipe[0] = g_stop_pipe[1] = -1;
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  // Many system calls are restarted after a signal, but poll is not, hence the EINTR check in
  // WaitForStop.
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

core::Status RunLauncher(PluginServices& services) {
  if (Env(kMagicCookieKey) != kMagicCookieValue) {
    std::fputs(
        "This binary is a plugin. These are not meant to be executed directly.\n"
        "Please execute the program that consumes these plugins, which will\n"
        "load any plugins automatically\n",
        stderr);
    std::fflush(stderr);
    std::exit(1);
  }
  std::string host_versions = Env("PLUGIN_PROTOCOL_VERSIONS");
  int version = NegotiateVersion(host_versions);
  if (version == 0) {
    std::fputs(fmt::format("Incompatible API version with plugin. Plugin version: {}, Client versions: {}\n",
                           kAppProtocolVersion, host_versions)
                   .c_str(),
               stderr);
    std::fflush(stderr);
    std::exit(1);
  }
  InstallSignalHandlers();

  auto chosen = ChooseListener();
  if (!chosen) return core::Fail(chosen.error());
  Listener listener = std::move(*chosen);
  // Declared ahead of the server, so it runs after the server is destroyed, and also on the error
  // returns below.
  struct Cleanup {
    const Listener& l;
    ~Cleanup() {
      if (l.network != "unix") return;
      ::unlink(l.address.c_str());
      ::rmdir(l.dir.c_str());
    }
  } cleanup{listener};

  grpc::EnableDefaultHealthCheckService(true);
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  // The services are declared before the server because it keeps pointers to them and must be
  // destroyed first.
  LongCalls long_calls;
  Controller controller;
  Broker broker(long_calls);
  Stdio stdio(long_calls);

  grpc::ServerBuilder builder;
  services.Register(builder);
  builder.RegisterService(&controller);
  builder.RegisterService(&broker);
  builder.RegisterService(&stdio);
  // With the host's certificate: mutual TLS with a certificate made for this run.
  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  std::string cert_field;
  if (std::string client_cert = Env("PLUGIN_CLIENT_CERT"); !client_cert.empty()) {
    auto pair = tls::GenerateSelfSigned();
    if (!pair) return core::Fail(pair.error().Wrap("failed to generate server certificate"));
    grpc::SslServerCredentialsOptions opts(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    opts.pem_root_certs = client_cert;
    opts.pem_key_cert_pairs.push_back({pair->key_pem, pair->cert_pem});
    creds = grpc::SslServerCredentials(opts);
    // Goes into the handshake line so that the host can recognise this run's certificate.
    cert_field = "|" + tls::Base64RawEncode(pair->cert_der);
  }
  int port = 0;
  builder.AddListeningPort(listener.uri(), creds, &port);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  // BuildAndStart fills in port, which stays 0 when the address could not be bound.
  if (!server || port == 0) return core::Failf("failed to listen on {} {}", listener.network, listener.address);
  if (listener.network == "tcp") {
    listener.address = fmt::format("127.0.0.1:{}", port);
  } else {
    // The socket file exists from BuildAndStart on, so its mode is set here and not earlier.
    SecureSocket(listener);
  }
  server->GetHealthCheckService()->SetServingStatus("plugin", true);

  // With core version 1, app version 2 and no TLS, a line would read
  // 1|2|unix|/tmp/pluginAb12Cd/plugin.sock|grpc; with TLS the certificate follows after another
  // bar.
  std::string line = fmt::format("{}|{}|{}|{}|grpc{}\n", kCoreProtocolVersion, version, listener.network,
                                 listener.address, cert_field);
  std::fputs(line.c_str(), stdout);
  // stdout into a pipe is buffered, and without the flush the host would keep waiting for the
  // line.
  std::fflush(stdout);

  WaitForStop();
  // Comes before Shutdown, as these streams could otherwise run until the 5-second deadline.
  long_calls.CancelAll();
  server->GetHealthCheckService()->SetServingStatus("plugin", false);
  // Calls still running after the grace period are cancelled (their contexts end).
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  server->Wait();
  return core::Ok();
}

}  // namespace backend
