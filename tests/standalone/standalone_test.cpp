// Standalone development mode with a copy of the plugin in a directory of its
// own: the server's files, the dummy locator, and which processes are ended.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "runtime/standalone.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Returns an empty string for a file that cannot be opened, so a missing file and an empty one
// look alike.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and bind lets the kernel choose a free one, which getsockname then
  // reads back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // Gives the port up again so that the server under test can bind it.
  close(fd);
  return ntohs(a.sin_port);
}

// Plain values without a destructor: the test itself ends and waits for each process.
struct Child {
  pid_t pid = -1;
  int out = -1;  // read end of its standard output
  fs::path err;  // its standard error

  // Waits for the child; the wait status.
  int Wait() {
    int st = 0;
    waitpid(pid, &st, 0);
    return st;
  }
  // Blocks until a full line or the end of output. Reading single bytes leaves whatever follows
  // the newline in the pipe.
  std::string Line() {
    std::string line;
    char c;
    while (read(out, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
};

Child Start(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, const fs::path& err) {
  // Filled completely before pointers into it are taken below, since growing the vector would move
  // the strings.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addclose(&fa, p[0]);
  // Standard error goes to a file, so it needs no draining and can be quoted in failure messages.
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  Child c;
  // posix_spawn does not search PATH, so argv must start with a full path.
  EXPECT_EQ(posix_spawn(&c.pid, a[0], &fa, nullptr, a.data(), e.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  // With the parent's write end closed, Line sees the end of output once the child is gone.
  close(p[1]);
  c.out = p[0];
  c.err = err;
  return c;
}

// Gives each test its own copy of the plugin, so that standalone.txt and pid.txt beside it belong
// to that test alone.
class StandaloneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/standalone-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // STOCKWRIGHT_BIN must be set: a std::string cannot be made from a null pointer.
    const fs::path bin = std::string(std::getenv("STOCKWRIGHT_BIN"));
    fs::copy_file(bin / "orvane-stockwright-app", dir_ / "orvane-stockwright-app");
    fs::copy_file(bin / "plugin.json", dir_ / "plugin.json");
    exe_ = (dir_ / "orvane-stockwright-app").string();
    address_ = "127.0.0.1:" + std::to_string(FreePort());
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string AddressEnv() const {
    return backend::StandaloneAddressEnv("orvane-stockwright-app") + "=" + address_;
  }

  fs::path dir_;
  std::string exe_;
  std::string address_;
};

TEST_F(StandaloneTest, ServerLocatorAndCleanUp) {
  // A copy left over from an earlier server, still pointing the host at it.
  Child earlier = Start({"/bin/sleep", "30"}, {}, dir_ / "earlier.err");
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // plugin starts. Port 1 differs from address_, which tells the old address from the new one.
  std::ofstream(dir_ / "standalone.txt") << "127.0.0.1:1";
  std::ofstream(dir_ / "pid.txt") << earlier.pid;
  Child stale = Start({exe_}, {"orvane_plugin_type=datasource", "PLUGIN_PROTOCOL_VERSIONS=2"}, dir_ / "stale.err");
  // Waiting for this line also ensures that the copy has read both files before they change.
  EXPECT_EQ(stale.Line(), "1|2|tcp|127.0.0.1:1|grpc");
  kill(earlier.pid, SIGKILL);
  earlier.Wait();
  // Without this, the loop below would find the old file and not wait for the server.
  fs::remove(dir_ / "pid.txt");

  Child server = Start({exe_, "-standalone"}, {AddressEnv()}, dir_ / "server.err");
  // Waits up to 200 * 50 ms, that is 10 seconds.
  for (int i = 0; i < 200 && !fs::exists(dir_ / "pid.txt"); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(dir_ / "pid.txt")) << Slurp(dir_ / "server.err");
  EXPECT_EQ(Slurp(dir_ / "standalone.txt"), address_);
  EXPECT_EQ(Slurp(dir_ / "pid.txt"), std::to_string(server.pid));
  EXPECT_EQ(fs::status(dir_ / "standalone.txt").permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // A launched copy points the host at the server and idles.
  Child locator = Start({exe_}, {"orvane_plugin_type=datasource", "PLUGIN_PROTOCOL_VERSIONS=2"}, dir_ / "locator.err");
  EXPECT_EQ(locator.Line(), "1|2|tcp|" + address_ + "|grpc");
  // The test never signals this copy, so SIGKILL must have come from the plugin's own clean-up.
  int staleStatus = stale.Wait();
  EXPECT_TRUE(WIFSIGNALED(staleStatus) && WTERMSIG(staleStatus) == SIGKILL);

  // Another program whose command line names the plugin is left alone.
  Child decoy = Start({"/bin/sleep", "30", "orvane-stockwright-app"}, {}, dir_ / "decoy.err");

  // The decoy is started before this, so that it is running while the server shuts down and ends
  // the locator.
  kill(server.pid, SIGTERM);
  int st = server.Wait();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << Slurp(dir_ / "server.err");
  EXPECT_FALSE(fs::exists(dir_ / "standalone.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "pid.txt"));
  int lst = locator.Wait();
  EXPECT_TRUE(WIFSIGNALED(lst) && WTERMSIG(lst) == SIGKILL);

  // Signal 0 sends nothing and only asks whether the process can be signalled.
  EXPECT_EQ(kill(decoy.pid, 0), 0);
  kill(decoy.pid, SIGKILL);
  decoy.Wait();
}

// A pid file naming no running process, or no number at all, leaves the plugin under the launcher.
TEST_F(StandaloneTest, StaleOrUnreadablePidServesUnderTheLauncher) {
  std::ofstream(dir_ / "standalone.txt") << address_;
  Child gone = Start({"/bin/true"}, {}, dir_ / "true.err");
  // Reaps the process, after which its pid no longer names a running one.
  gone.Wait();
  const std::pair<std::string, std::string> cases[] = {
      {std::to_string(gone.pid), "Error: standalone server is not running"},
      {"12x", "Error: could not parse pid: not a whole number: \"12x\""},
  };
  for (const auto& [pid, want] : cases) {
    SCOPED_TRACE(pid);
    std::ofstream(dir_ / "pid.txt") << pid;
    Child plugin = Start({exe_}, {"orvane_plugin_type=datasource", "PLUGIN_PROTOCOL_VERSIONS=2",
                                  "PLUGIN_UNIX_SOCKET_DIR=" + dir_.string()},
                         dir_ / "plugin.err");
    const std::string line = plugin.Line();
    // "unix" instead of "tcp" shows that the plugin serves by itself and ignores the address in
    // standalone.txt.
    EXPECT_TRUE(line.starts_with("1|2|unix|")) << line;
    kill(plugin.pid, SIGTERM);
    // The process has to end before its error file is read, so that the file is complete.
    const int st = plugin.Wait();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << Slurp(dir_ / "plugin.err");
    EXPECT_NE(Slurp(dir_ / "plugin.err").find(want + "\n"), std::string::npos) << Slurp(dir_ / "plugin.err");
  }
}

// The same datasource file is rewritten between steps, and each step depends on what the previous
// ones left in the directory.
TEST(PluginJSON, ExecutableLookup) {
  char tmpl[] = "/tmp/plugin-json-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  fs::create_directory(dir / "datasource");
  std::ofstream(dir / "datasource" / "plugin.json") << R"({"executable": "../gpx_app"})";
  EXPECT_EQ(*backend::GetExecutableFromPluginJSON(dir.string()), "gpx_app");
  // Without "../" the path would lie inside the datasource folder, which is refused.
  std::ofstream(dir / "datasource" / "plugin.json") << R"({"executable": "gpx_app"})";
  auto inside = backend::GetExecutableFromPluginJSON(dir.string());
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().message(), "datasource should reference executable in root folder");
  // An empty value counts as missing.
  std::ofstream(dir / "plugin.json") << R"({"executable": ""})";
  auto empty = backend::GetStringValueFromJSON((dir / "plugin.json").string(), "executable");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "plugin.json is missing: executable");
  // The root file now wins: the datasource file still holds the refused "gpx_app", yet the lookup
  // succeeds.
  std::ofstream(dir / "plugin.json") << R"({"executable": "orvane-app"})";
  EXPECT_EQ(*backend::GetExecutableFromPluginJSON(dir.string()), "orvane-app");
  // Letters become capitals and dashes become underscores.
  EXPECT_EQ(backend::StandaloneAddressEnv("orvane-stockwright-app"), "OV_PLUGIN_GRPC_ADDRESS_ORVANE_STOCKWRIGHT_APP");
  fs::remove_all(dir);
}

}  // namespace
