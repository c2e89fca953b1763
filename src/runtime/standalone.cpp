/*
 * Runs a plugin as a standalone development server and lets a second process find it. The server
 * side picks an address, kills older copies of the executable and writes an address file and a pid
 * file, which it removes when serving ends. The client side reads these files, checks that the
 * recorded process is alive and then prints the address for whoever started it. Signals and the
 * server's own end reach the serving function through one pipe shared by the whole process, so
 * only one standalone server can run in it at a time.
 */
#include "runtime/standalone.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "runtime/grpc_server.h"
#include "runtime/log.h"
#include "runtime/serve.h"
#include "core/text.h"

namespace fs = std::filesystem;

namespace backend {
namespace {

constexpr const char* kAddressFile = "standalone.txt";
constexpr const char* kPIDFile = "pid.txt";

// Reads the kernel's link instead of argv, so the path is absolute and does not depend on the
// working directory or on how the program was called. It needs Linux with /proc mounted.
core::Result<std::string> executablePath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return core::Failf("readlink /proc/self/exe: {}", ec.message());
  return p.string();
}

// The file's trimmed text; nothing when it does not exist.
core::Result<std::optional<std::string>> readTrimmed(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // A missing file is an ordinary answer, not an error; ClientModeEnabled then goes on with an
    // empty address or a pid of 0.
    if (errno == ENOENT) return std::optional<std::string>();
    return core::Failf("open {}: {}", path.string(), std::strerror(errno));
  }
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return core::Failf("read {}: {}", path.string(), std::strerror(errno));
  return std::optional<std::string>(core::Trim(s.str()));
}

// Written beside the target and renamed over it, so a reader never sees the
// file empty or half written.
core::Status writeFile0600(const fs::path& path, const std::string& text) {
  std::string tmp = path.string() + ".XXXXXX";
  // mkostemp replaces the six X characters inside tmp, so the rename and unlink below use the real
  // name. Being in the target's directory keeps the rename on one file system, where it is atomic.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return core::Failf("open {}: {}", path.string(), std::strerror(errno));
  ::fchmod(fd, 0600);
  // A write shorter than the text counts as a failure, so a truncated file never replaces the
  // target.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Saved at once, because close may overwrite errno before the message is built.
  int err = errno;
  ::close(fd);
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return core::Failf("write {}: {}", path.string(), std::strerror(err));
  }
  return core::Ok();
}

// An absent file counts as success, so cleaning up works whether or not the file was ever written.
core::Status removeIfPresent(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return core::Failf("remove {}: {}", path.string(), std::strerror(errno));
  return core::Ok();
}

core::Result<std::string> freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::Failf("get free port: socket: {}", std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still 0, which makes the kernel choose a free one on bind; getsockname
  // then writes the chosen port back into addr. If the kernel picks 40123, the result is ":40123".
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    ::close(fd);
    return core::Failf("get free port: {}", std::strerror(err));
  }
  ::close(fd);
  return fmt::format(":{}", ntohs(addr.sin_port));
}

// A variable that is set but empty gives empty text, not nothing. Client mode then fails with
// "address is empty" without reading the address file, and in server mode GracefulStandaloneServe
// refuses the address.
std::optional<std::string> addressFromEnv(const std::string& plugin_id) {
  const char* v = std::getenv(StandaloneAddressEnv(plugin_id).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

// ":port" listens on loopback only: the development server has no
// authentication of its own.
std::string listenAddress(const std::string& address) {
  if (address.starts_with(':')) return "127.0.0.1" + address;
  return address;
}

// Read end first, write end second. The signal handler writes 's' and the serving thread writes
// 'd', and GracefulStandaloneServe blocks on the read end until either arrives. Both are -1 while
// no server runs.
int g_signalPipe[2] = {-1, -1};

// Does no more than write one byte, since write may be called inside a signal handler while
// logging, locking or stopping the server may not.
void onStopSignal(int) {
  if (g_signalPipe[1] >= 0) {
    char c = 's';
    [[maybe_unused]] auto n = ::write(g_signalPipe[1], &c, 1);
  }
}

}  // namespace

// The plugin id "my-app" gives "OV_PLUGIN_GRPC_ADDRESS_MY_APP". The cast to unsigned char is
// needed because toupper is undefined for negative char values.
std::string StandaloneAddressEnv(const std::string& plugin_id) {
  std::string name = "OV_PLUGIN_GRPC_ADDRESS_";
  for (char c : plugin_id) name += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

std::string findPluginRootDir(const std::string& executable) {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // Started from /work/pkg, the search uses /work and /work/dist in place of the same places under
  // pkg.
  if (cwd.filename() == "pkg") cwd = cwd.parent_path();
  const fs::path exeDir = fs::path(executable).parent_path();
  // The first directory holding a plugin.json wins, and those near the executable come before
  // those near the working directory. When none has one the result is empty and ServerModeEnabled
  // uses the executable's directory.
  for (const fs::path& dir : {exeDir, exeDir / "dist", cwd / "dist", cwd})
    if (fs::exists(dir / "plugin.json", ec)) return dir.string();
  return {};
}

core::Result<std::string> GetStringValueFromJSON(const std::string& path, const std::string& key) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::Failf("open {}: {}", path, std::strerror(errno));
  // The last argument turns exceptions off, so bad JSON comes back as a discarded value that the
  // next line tests.
  nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
  if (doc.is_discarded()) return core::Failf("{}: invalid JSON", path);
  if (!doc.is_object()) return core::Failf("{}: not a JSON object", path);
  auto it = doc.find(key);
  // An absent key, a value that is not a string and an empty string all give the same error, so
  // callers can rely on non-empty text.
  if (it == doc.end() || !it->is_string() || it->get<std::string>().empty())
    return core::Failf("plugin.json is missing: {}", key);
  return it->get<std::string>();
}

// A plugin whose root file names no executable may have a nested data source that does. Its path
// is relative to the datasource directory, so "../bin/app" loses its first three characters and
// becomes "bin/app", relative to dir. If neither file yields a name, the error of the root file is
// returned, as that is the one expected first.
core::Result<std::string> GetExecutableFromPluginJSON(const std::string& dir) {
  auto top = GetStringValueFromJSON((fs::path(dir) / "plugin.json").string(), "executable");
  if (top) return top;
  auto sub = GetStringValueFromJSON((fs::path(dir) / "datasource" / "plugin.json").string(), "executable");
  if (!sub) return top;
  if (!sub->starts_with("../")) return core::Failf("datasource should reference executable in root folder");
  return sub->substr(3);
}

core::Status CreateStandaloneAddressFile(const std::string& address, const std::string& dir) {
  return writeFile0600(fs::path(dir) / kAddressFile, address);
}
core::Status CreateStandalonePIDFile(int pid, const std::string& dir) {
  return writeFile0600(fs::path(dir) / kPIDFile, std::to_string(pid));
}
core::Status CleanupStandaloneAddressFile(const std::string& dir) { return removeIfPresent(fs::path(dir) / kAddressFile); }
core::Status CleanupStandalonePIDFile(const std::string& dir) { return removeIfPresent(fs::path(dir) / kPIDFile); }

void FindAndKillCurrentPlugin(const std::string& dir) {
  auto name = GetExecutableFromPluginJSON(dir);
  if (!name) {
    std::cout << "missing executable in plugin.json (standalone)" << std::flush;
    return;
  }
  std::error_code ec;
  // Links and ".." are resolved because the exe links in /proc hold resolved absolute paths, and
  // the two are compared as plain paths.
  fs::path target = fs::weakly_canonical(fs::path(dir) / *name, ec);
  if (ec) {
    std::cout << "Error finding processes " << ec.message() << "\n" << std::flush;
    return;
  }
  const pid_t self = ::getpid();
  // The error_code forms keep the scan from throwing; an error ends the loop and is reported after
  // it.
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    // Only entries made up of digits are processes; this also keeps stol from throwing on names
    // such as "self".
    if (entry.empty() || !std::all_of(entry.begin(), entry.end(), [](unsigned char c) { return std::isdigit(c); }))
      continue;
    const pid_t pid = static_cast<pid_t>(std::stol(entry));
    // This server runs from the same executable, so without this test it would kill itself.
    if (pid == self) continue;
    std::error_code linkErr;
    fs::path exe = fs::read_symlink(it->path() / "exe", linkErr);
    // A link that cannot be read, because the process has ended or belongs to another user, is
    // passed over without a message.
    if (linkErr || exe != target) continue;
    PlainLog(fmt::format("Killing process: {}", pid));
    if (::kill(pid, SIGKILL) != 0) PlainLog(fmt::format("Error: {}", std::strerror(errno)));
  }
  if (ec) std::cout << "Error finding processes " << ec.message() << "\n" << std::flush;
}

StandaloneArgs ServerModeEnabled(const std::string& plugin_id) {
  if (!StandaloneFlagSet()) return {};
  // Logs the reason and returns the default record, whose enabled is false, so Manage moves on to
  // its next choice.
  auto fail = [](const core::Error& e) {
    PlainLog(fmt::format("Error: {}", e.message()));
    return StandaloneArgs{};
  };
  auto exe = executablePath();
  if (!exe) return fail(exe.error());
  StandaloneArgs args;
  // A configured address takes precedence; a free port is looked for only when the variable is not
  // set at all.
  if (auto env = addressFromEnv(plugin_id)) {
    args.address = *env;
  } else {
    auto port = freePort();
    if (!port) return fail(port.error());
    args.address = *port;
  }
  args.dir = findPluginRootDir(*exe);
  if (args.dir.empty()) args.dir = fs::path(*exe).parent_path().string();
  args.enabled = true;
  return args;
}

StandaloneArgs ClientModeEnabled(const std::string& plugin_id) {
  auto fail = [](const core::Error& e) {
    PlainLog(fmt::format("Error: {}", e.message()));
    return StandaloneArgs{};
  };
  auto exe = executablePath();
  if (!exe) return fail(exe.error());
  // The client looks for both files only beside its own executable; it does not search as
  // findPluginRootDir does.
  const fs::path dir = fs::path(*exe).parent_path();
  StandaloneArgs args;
  if (auto env = addressFromEnv(plugin_id)) {
    args.address = *env;
  } else {
    auto text = readTrimmed(dir / kAddressFile);
    if (!text) return fail(text.error().Wrap("read standalone file"));
    if (*text) args.address = **text;
  }
  if (args.address.empty()) return fail(core::Error("address is empty"));
  auto pidText = readTrimmed(dir / kPIDFile);
  if (!pidText) return fail(pidText.error().Wrap("read pid file"));
  if (*pidText && !(*pidText)->empty()) {
    const std::string& t = **pidText;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(t.c_str(), &end, 10);
    // All three tests are needed: errno reports a number out of range, an unmoved end means there
    // were no digits, and a leftover character rejects text such as "12x".
    if (errno != 0 || end == t.c_str() || *end != '\0')
      return fail(core::Error(fmt::format("could not parse pid: not a whole number: \"{}\"", t)));
    args.pid = static_cast<int>(v);
  }
  // Signal 0 delivers nothing and only tests whether the process exists and may be signalled. Pid
  // 0, left by a missing or empty file, is excluded first because kill would take it to mean the
  // caller's own process group.
  if (args.pid == 0 || ::kill(args.pid, 0) != 0) return fail(core::Error("standalone server is not running"));
  args.dir = dir.string();
  args.enabled = true;
  return args;
}

core::Status GracefulStandaloneServe(const StandaloneArgs& args, const ServeOpts& opts) {
  if (args.address.empty()) return core::Failf("standalone address must be specified");
  if (args.dir.empty()) return core::Failf("directory must be specified");
  // SIGINT and SIGTERM stop the server at once. The handlers are in place before the
  // address and pid files exist, since those tell others that the server can be signalled;
  // the old dispositions come back on every way out.
  if (::pipe2(g_signalPipe, O_CLOEXEC) != 0) return core::Failf("pipe: {}", std::strerror(errno));
  struct sigaction sa {}, oldInt{}, oldTerm{};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, &oldInt);
  ::sigaction(SIGTERM, &sa, &oldTerm);
  // Declared before the other guards and so destroyed last: the handlers and the pipe stay in
  // place while the files are removed. The pipe ends become -1 so that a late call of the handler
  // writes nothing.
  struct Signals {
    struct sigaction oldInt, oldTerm;
    ~Signals() {
      ::sigaction(SIGINT, &oldInt, nullptr);
      ::sigaction(SIGTERM, &oldTerm, nullptr);
      ::close(g_signalPipe[0]);
      ::close(g_signalPipe[1]);
      g_signalPipe[0] = g_signalPipe[1] = -1;
    }
  } signals{oldInt, oldTerm};

  const Logger& log = DefaultLogger();
  // Stale copies go before the files announce this server: a copy started once they exist
  // points at this server and is left running.
  FindAndKillCurrentPlugin(args.dir);
  log.Info("Creating standalone address and pid files", {"dir", args.dir});
  if (auto st = CreateStandaloneAddressFile(args.address, args.dir); !st)
    return core::Fail(st.error().Wrap("create standalone address file"));
  if (auto st = CreateStandalonePIDFile(::getpid(), args.dir); !st)
    return core::Fail(st.error().Wrap("create standalone pid file"));

  // From here on every return, including a failure to listen, removes both files. It holds
  // references only, so the logger and args must outlive it, as they do in this function.
  struct Cleanup {
    const Logger& log;
    const std::string& dir;
    ~Cleanup() {
      log.Info("Cleaning up standalone address and pid files");
      if (auto st = CleanupStandaloneAddressFile(dir); !st)
        log.Error("Error while cleaning up standalone address file", {"error", st.error()});
      if (auto st = CleanupStandalonePIDFile(dir); !st)
        log.Error("Error while cleaning up standalone pid file", {"error", st.error()});
      FindAndKillCurrentPlugin(dir);
    }
  } cleanup{log, args.dir};

  PluginServices services(opts);
  std::vector<std::string> capabilities;
  // The rename affects only this log line; registration uses the services themselves.
  for (const auto& n : services.Names()) capabilities.push_back(n == "resource" ? "resources" : n);
  log.Debug("Standalone plugin server", {"capabilities", capabilities});

  grpc::ServerBuilder builder;
  int port = 0;
  // gRPC stores the bound port in this variable during BuildAndStart, and it stays 0 when binding
  // fails. That is why the check below looks at it as well as at the server pointer.
  builder.AddListeningPort(listenAddress(args.address), grpc::InsecureServerCredentials(), &port);
  services.Register(builder);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) return core::Failf("listen tcp {}: cannot listen", args.address);


  // Wait returns once the server has shut down, for whatever reason, and the byte then wakes the
  // read below. Without it, a server that ended by itself would leave this function blocked.
  std::jthread serving([&] {
    server->Wait();
    char c = 'd';
    [[maybe_unused]] auto n = ::write(g_signalPipe[1], &c, 1);
  });
  char why = 0;
  // The handlers are installed without SA_RESTART, so a signal can interrupt the read with EINTR.
  // Reading again then picks up the byte the handler wrote.
  while (::read(g_signalPipe[0], &why, 1) < 0 && errno == EINTR) {
  }
  // The deadline is now, so running calls are cancelled instead of awaited. After 'd' the server
  // has already stopped and needs no shutdown.
  if (why == 's') server->Shutdown(std::chrono::system_clock::now());
  // The thread writes to the pipe after Wait returns, so it has to finish before the guard above
  // closes the pipe ends.
  serving.join();

  if (why == 's') log.Debug("Plugin server exited");
  return core::Ok();
}

// The loop has no exit, so this keeps the process alive until it is killed. Each line is flushed
// because stdout is fully buffered when it goes to a pipe, and a reader there would otherwise wait
// for its text.
core::Status RunDummyPluginLocator(const std::string& address, std::chrono::milliseconds interval) {
  std::cout << fmt::format("1|2|tcp|{}|grpc\n", address) << std::flush;
  for (;;) {
    std::this_thread::sleep_for(interval);
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // The format gives 19 characters for a four-digit year, plus the terminating null, so 32 bytes
    // are enough.
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::cout << fmt::format("[{}] using address: {}\n", stamp, address) << std::flush;
  }
}

}  // namespace backend
