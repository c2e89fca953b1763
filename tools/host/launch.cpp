/*
 * Starts a plugin process with its standard output on a pipe, reads the announced address from
 * that pipe and opens a gRPC channel to it. The order is Start, ReadLine, ParseHandshake, Connect,
 * with ForwardOutput after ReadLine to keep the pipe drained. Child owns the process, the read end
 * of the pipe and the forwarding thread; Wait reaps the process and joins the thread. Shutdown
 * asks the plugin to stop, but the exit itself is seen through Wait.
 */
#include "host/launch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <grpcpp/grpcpp.h>

#include "plugin.grpc.pb.h"
#include "runtime/tls/cert.h"

extern char** environ;

namespace launch {

bool Handshake::Valid() const {
  return fields.size() >= 5 && fields[0] == "1" && fields[4] == "grpc" && (fields[2] == "unix" || fields[2] == "tcp");
}

// Reads fields 2 and 3, so call it after Valid(). A socket at /tmp/p gives "unix:/tmp/p".
std::string Handshake::Target() const { return fields[2] == "unix" ? "unix:" + fields[3] : fields[3]; }

Handshake ParseHandshake(const std::string& line) {
  Handshake hs{line, {}};
  // Empty fields are kept: "1||unix" gives three, and an empty line gives one.
  for (size_t start = 0;;) {
    size_t bar = line.find('|', start);
    hs.fields.push_back(line.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return hs;
}

Child::~Child() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
  if (forward_.joinable()) forward_.join();
  if (out_ >= 0) close(out_);
}

core::Status Child::Start(const Options& opts) {
  std::vector<std::string> env;
  if (opts.baseEnv) {
    env = *opts.baseEnv;
  } else {
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
  }
  // Drops inherited values, so that without the cookie option the variable is really absent.
  std::erase_if(env, [](const std::string& s) {
    return s.starts_with("orvane_plugin_type=") || s.starts_with("PLUGIN_PROTOCOL_VERSIONS=");
  });
  if (opts.cookie) env.push_back("orvane_plugin_type=datasource");
  env.push_back("PLUGIN_PROTOCOL_VERSIONS=" + opts.versions);
  if (!opts.socketDir.empty()) env.push_back("PLUGIN_UNIX_SOCKET_DIR=" + opts.socketDir);
  if (!opts.clientCertPEM.empty()) env.push_back("PLUGIN_CLIENT_CERT=" + opts.clientCertPEM);
  for (auto& e : opts.extraEnv) env.push_back(e);
  // These point into the strings of `env`, which must not change from here on.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int pipefd[2];
  // O_CLOEXEC keeps both pipe ends out of the child; the dup2 copy on descriptor 1 does not carry
  // the flag.
  if (pipe2(pipefd, O_CLOEXEC) != 0) return core::Failf("pipe: {}", std::strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  if (!opts.stderrFile.empty())
    posix_spawn_file_actions_addopen(&fa, 2, opts.stderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::string program = opts.program;
  std::vector<char*> argv{program.data(), nullptr};
  int err = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // With our write end closed, read reports the end once the child's side is closed.
  close(pipefd[1]);
  if (err != 0) {
    pid_ = 0;
    close(pipefd[0]);
    return core::Failf("cannot start {}: {}", program, std::strerror(err));
  }
  out_ = pipefd[0];
  return core::Ok();
}

std::optional<std::string> Child::ReadLine(std::chrono::milliseconds limit) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (out_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    // One byte at a time, so nothing behind the line break is taken from the later ForwardOutput.
    char c;
    ssize_t r = read(out_, &c, 1);
    if (r <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
  return std::nullopt;
}

void Child::ForwardOutput(int fd) {
  if (out_ < 0 || forward_.joinable()) return;
  forward_ = std::thread([from = out_, fd] {
    char buf[4096];
    ssize_t n;
    while ((n = read(from, buf, sizeof buf)) > 0)
      for (ssize_t off = 0; off < n;) {
        ssize_t w = write(fd, buf + off, static_cast<size_t>(n - off));
        if (w <= 0) break;
        off += w;
      }
    close(from);
  });
  // The thread now owns and closes the descriptor.
  out_ = -1;
}

int Child::Wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (true) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() > end) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A reaped pid may be reused by the system, so it is forgotten; a second Wait returns -1 and the
  // destructor sends no signal.
  pid_ = 0;
  if (forward_.joinable()) forward_.join();
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

core::Result<std::shared_ptr<grpc::Channel>> Connect(const Handshake& hs, const std::optional<ClientTLS>& mtls) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  std::shared_ptr<grpc::ChannelCredentials> creds = grpc::InsecureChannelCredentials();
  if (mtls) {
    if (hs.fields.size() < 6) return core::Failf("no server certificate in the handshake");
    auto der = backend::tls::Base64RawDecode(hs.fields[5]);
    if (!der) return core::Fail(der.error());
    auto pem = backend::tls::DERToPEM(*der);
    if (!pem) return core::Fail(pem.error());
    grpc::SslCredentialsOptions opts;
    // The handshake certificate is the sole root, so no other issuer is accepted.
    opts.pem_root_certs = *pem;
    opts.pem_private_key = mtls->keyPEM;
    opts.pem_cert_chain = mtls->certPEM;
    creds = grpc::SslCredentials(opts);
    // The name check uses "localhost", as the target may be a socket path.
    args.SetSslTargetNameOverride("localhost");
  }
  return grpc::CreateCustomChannel(hs.Target(), creds, args);
}

grpc::Status Shutdown(const std::shared_ptr<grpc::Channel>& channel) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  plugin::Empty req, resp;
  return plugin::GRPCController::NewStub(channel)->Shutdown(&ctx, req, &resp);
}

}  // namespace launch
