// End-to-end: the built plugin launched by stockwright-host as the dashboard
// server launches it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <signal.h>

#include <nlohmann/json.hpp>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// What one finished process left behind. The status stays -1 when the program could not be started
// at all.
struct Result {
  int status = -1;
  std::string out, err;
  std::vector<json> OutLines() const { return JSONLines(out); }
  std::vector<json> ErrLines() const { return JSONLines(err); }
  static std::vector<json> JSONLines(const std::string& text) {
    std::vector<json> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
      // With exceptions turned off, a line that is not JSON gives a discarded value and is
      // skipped. Plain text mixed into either stream therefore does no harm.
      json j = json::parse(l, nullptr, false);
      if (!j.is_discarded()) lines.push_back(j);
    }
    return lines;
  }
};

// Without the variable, the programs are looked for in bin under the working directory.
std::string Bin() {
  const char* b = std::getenv("STOCKWRIGHT_BIN");
  return b ? b : "bin";
}

// A file that cannot be opened reads as an empty string.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives each test a fresh directory with places for sockets, temporary files, settings and
// captured output. Tests write settings files, pass a list of flags to the host program through
// Host, and then examine the JSON lines it printed.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The short path leaves room for the socket below it, as Linux allows 108 bytes for a Unix
    // socket path. mkdtemp fills in the X's in this array.
    char tmpl[] = "/tmp/host-test-XXXXXX";
    tmp_ = mkdtemp(tmpl);
    // Both directories must exist before a run, and also because Count throws on a missing
    // directory.
    fs::create_directory(tmp_ / "tmp");
    fs::create_directory(tmp_ / "sock");
  }
  void TearDown() override { fs::remove_all(tmp_); }

  // The stream is a temporary, so the file is flushed and closed by the end of that statement and
  // complete before its path is handed on.
  fs::path Settings(const std::string& name, const json& j) {
    fs::path p = tmp_ / name;
    std::ofstream(p) << j.dump();
    return p;
  }

  // Starts the program, waits for it to end and returns its status and output. With host_env set,
  // it puts the host's own flags for the socket and temporary directories in front. Programs that
  // do not know these flags must be run with it off.
  Result Run(const std::string& program, std::vector<std::string> args, bool host_env = true) {
    if (host_env) {
      std::vector<std::string> pre{"--socket-dir", (tmp_ / "sock").string(), "--env", "TMPDIR=" + (tmp_ / "tmp").string()};
      // These go before the caller's flags, so a caller can pass another --socket-dir after them,
      // as the TCP test does.
      args.insert(args.begin(), pre.begin(), pre.end());
    }
    // argv points into program and args, so neither may change from here until the process has
    // been spawned.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Output goes to files and not to pipes. A child can then write as much as it likes while this
    // process sits in waitpid, without blocking on a full pipe.
    std::string out = (tmp_ / "out").string(), err = (tmp_ / "err").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // A test may run several programs in the same directory, so the output of the previous one is
    // truncated.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    Result r;
    // posix_spawn returns the error number itself, with zero for success, and does not return -1.
    if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) return r;
    posix_spawn_file_actions_destroy(&fa);
    int st = 0;
    waitpid(pid, &st, 0);
    // A process ended by a signal gets 128 plus the signal number, as in a shell: signal 9 gives
    // 137. It can thus not be mistaken for a normal exit with a small status.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = Slurp(out);
    r.err = Slurp(err);
    // Where a run ends with a failing status on purpose, a sanitizer report is told apart by its text.
    EXPECT_EQ(r.err.find("Sanitizer:"), std::string::npos) << r.err;
    return r;
  }

  Result Host(std::vector<std::string> args) { return Run(Bin() + "/stockwright-host", std::move(args)); }

  // Counts direct entries only, so a directory with content counts as one.
  size_t Count(const fs::path& dir) { return std::distance(fs::directory_iterator(dir), fs::directory_iterator()); }

  // Settings the plugin accepts, for one organisation. A later update time marks the settings as
  // changed, and the word "secret" in them is what the first test searches the log for.
  json Good(int org, int64_t updated = 1000) {
    return {{"orgId", org},
            {"appInstanceSettings",
             {{"jsonData", {{"orvaneUrl", "http://127.0.0.1:3000"}}},
              {"decryptedSecureJsonData", {{"orvaneAuth", "admin:secret"}}},
              {"lastUpdatedMS", updated}}}};
  }

  fs::path tmp_;
};

// nth counts from zero and goes down only on lines whose call matches, because the name is
// compared first. Without a match the result is JSON null, and looking up a key in it gives null
// again, so the test fails on the comparison.
json Find(const std::vector<json>& lines, const std::string& call, int nth = 0) {
  for (auto& l : lines)
    if (l.value("call", "") == call && nth-- == 0) return l;
  return json();
}

TEST_F(HostTest, HandshakeServicesAndCalls) {
  auto good = Settings("good.json", Good(1));
  // The flag is given as the text "true" where a boolean is expected, which makes these settings
  // impossible to decode.
  auto bad = Settings("bad.json", {{"orgId", 2}, {"appInstanceSettings", {{"jsonData", {{"orvaneIsCloudStack", "true"}}}}}});
  // The host works through the flags from left to right, and a --settings holds for the calls
  // after it. So the first health check and the resource call use the good file, the second health
  // check the bad one, and the remaining calls the good one again.
  Result r = Host({"--grpc-health", "--settings", good.string(), "--health", "--resource", "GET", "nowhere",
                   "--settings", bad.string(), "--health", "--settings", good.string(), "--query-data", "--subscribe",
                   "s", "--publish", "s", "--run-stream", "s", "--admission", "--services", "--metrics"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = r.OutLines();
  ASSERT_FALSE(lines.empty());

  std::string hs = lines.front().value("line", "");
  // The plugin's first line has five fields separated by bars, and the fourth is the socket path.
  // The temporary path can go into the pattern as it is, since it has no characters special to a
  // regular expression.
  std::regex want("^1\\|2\\|unix\\|" + (tmp_ / "sock").string() + "/plugin[A-Za-z0-9]{6}/plugin\\.sock\\|grpc$");
  EXPECT_TRUE(std::regex_match(hs, want)) << hs;

  EXPECT_EQ(Find(lines, "grpc-health")["status"], "SERVING");
  EXPECT_EQ(Find(lines, "health", 0)["status"], "OK");
  EXPECT_EQ(Find(lines, "health", 0)["message"], "ok");
  // Settings that cannot be decoded give a health answer with status ERROR and the reason, not a
  // failed call. That is why the metrics below count two checkHealth requests as ok.
  EXPECT_EQ(Find(lines, "health", 1)["status"], "ERROR");
  EXPECT_EQ(Find(lines, "health", 1)["message"], "JSONData.orvaneIsCloudStack: cannot decode a text into a boolean");
  auto res = Find(lines, "resource");
  EXPECT_EQ(res["code"], "OK");
  // The call itself succeeds, and the 404 travels inside its response.
  EXPECT_EQ(res["responses"][0]["code"], 404);
  EXPECT_EQ(res["responses"][0]["body"], "404 page not found\n");
  for (const char* call : {"query-data", "subscribe", "publish", "run-stream"}) {
    EXPECT_EQ(Find(lines, call)["code"], "UNIMPLEMENTED") << call;
    EXPECT_EQ(Find(lines, call)["message"], "unimplemented") << call;
  }
  EXPECT_EQ(Find(lines, "admission")["code"], "UNIMPLEMENTED");
  std::set<std::string> services;
  // The list is copied into a variable because Find returns a temporary, and a loop directly over
  // a part of it would be left with a dangling reference.
  json listed = Find(lines, "services")["services"];
  for (auto& s : listed) services.insert(s.get<std::string>());
  for (const char* s : {"pluginv2.Diagnostics", "pluginv2.Resource", "pluginv2.Data", "pluginv2.Stream",
                        "plugin.GRPCController", "plugin.GRPCBroker", "plugin.GRPCStdio", "grpc.health.v1.Health"})
    EXPECT_TRUE(services.count(s)) << s;
  // The service is not registered at all, which fits the UNIMPLEMENTED answer to the admission
  // call above.
  EXPECT_FALSE(services.count("pluginv2.AdmissionControl"));

  // One active instance is expected, as the good settings are used twice with the same update time
  // and the bad ones never lead to an instance.
  std::string prom = Find(lines, "metrics")["prometheus"];
  for (const char* m :
       {"orvane_plugin_request_total{endpoint=\"checkHealth\",status=\"ok\",status_source=\"plugin\"} 2",
        "orvane_plugin_request_total{endpoint=\"queryData\",status=\"error\",status_source=\"plugin\"} 1",
        "orvane_plugin_request_total{endpoint=\"callResource\",status=\"ok\",status_source=\"plugin\"} 1",
        "plugins_active_instances 1", "process_cpu_seconds_total ",
        "grpc_server_handled_total{grpc_type=\"unary\",grpc_service=\"pluginv2.Data\",grpc_method=\"QueryData\",grpc_code=\"Unimplemented\"} 1"})
    EXPECT_NE(prom.find(m), std::string::npos) << m;

  // The host reports the end of the plugin as its last line, so status and socket removal are read
  // from there.
  auto exit = lines.back();
  EXPECT_EQ(exit["event"], "exit");
  EXPECT_EQ(exit["status"], 0);
  EXPECT_EQ(exit["socketRemoved"], true);
  EXPECT_EQ(Count(tmp_ / "sock"), 0u);
  EXPECT_EQ(Count(tmp_ / "tmp"), 0u);  // installation directories go with the process

  // One completion line per wrapped call, no other keys, no secrets.
  std::vector<json> done;
  for (auto& l : r.ErrLines())
    if (l.value("@message", "") == "Plugin Request Completed") done.push_back(l);
  // The seven are two health checks, one resource call, the data query, subscribe, publish and
  // run-stream. The admission call leaves no line.
  ASSERT_EQ(done.size(), 7u) << r.err;
  for (auto& l : done) {
    std::set<std::string> keys;
    for (auto& [k, v] : l.items()) keys.insert(k);
    bool ok = l["status"] == "ok";
    // The key sets are compared whole, so an additional key in the log line fails the test just as
    // a missing one does. Only a call that did not end ok carries "error".
    std::set<std::string> want_keys{"@level", "@message", "@timestamp", "duration", "endpoint", "pluginID", "status",
                                    "statusSource"};
    if (!ok) want_keys.insert("error");
    EXPECT_EQ(keys, want_keys) << l.dump();
    EXPECT_EQ(l["@level"], ok ? "debug" : "error") << l.dump();
    EXPECT_EQ(l["pluginID"], "orvane-stockwright-app");
  }
  EXPECT_EQ(r.err.find("secret"), std::string::npos);
}

// What the host reads through metrics collection, and the completion lines.
TEST_F(HostTest, MetricsAndCompletionLines) {
  auto good = Settings("good.json", Good(1));
  fs::path big = tmp_ / "big", fits = tmp_ / "fits";
  // 17 and 15 MiB lie on either side of the size the plugin accepts for a message: the first call
  // is refused and the second goes through.
  std::ofstream(big) << std::string(17 << 20, 'x');
  std::ofstream(fits) << std::string(15 << 20, 'x');
  // Metrics are read three times, before the first wrapped call, after the health check and after
  // the data query. Each --body-file supplies the body for the resource call that follows it.
  Result r = Host({"--metrics", "--settings", good.string(), "--health", "--metrics", "--query-data", "--metrics",
                   "--body-file", big.string(), "--resource", "POST", "nowhere", "--body-file", fits.string(),
                   "--resource", "POST", "nowhere"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = r.OutLines();
  // Picks the nth reading, from zero. A missing one makes get throw on JSON null, which ends the
  // test.
  auto metrics = [&](int nth) { return Find(lines, "metrics", nth)["prometheus"].get<std::string>(); };
  auto has = [](const std::string& text, const std::string& want) { return text.find(want) != std::string::npos; };

  EXPECT_FALSE(has(metrics(0), "orvane_plugin_request_total")) << "registered on the first wrapped call";

  std::string after_health = metrics(1);
  // The label set shared by the server metrics of the health call. The metrics text must have the
  // labels in just this order, since it is searched as plain text.
  const std::string diag = "grpc_type=\"unary\",grpc_service=\"pluginv2.Diagnostics\",grpc_method=\"CheckHealth\"";
  for (const std::string& want : {
           std::string("# HELP orvane_plugin_request_total The total amount of plugin requests\n"
                       "# TYPE orvane_plugin_request_total counter\n"
                       "orvane_plugin_request_total{endpoint=\"checkHealth\",status=\"ok\",status_source=\"plugin\"} 1\n"),
           std::string("\nplugins_active_instances 1\n"),
           "grpc_server_handled_total{" + diag + ",grpc_code=\"OK\"} 1\n",
           "grpc_server_started_total{" + diag + "} 1\n",
           "grpc_server_msg_received_total{" + diag + "} 1\n",
           "grpc_server_msg_sent_total{" + diag + "} 1\n",
           "grpc_server_handling_seconds_count{" + diag + "} 1\n",
           std::string("# HELP grpc_server_started_total Total number of RPCs started on the server.\n"),
           std::string("# HELP grpc_server_handled_total Total number of RPCs completed on the server, regardless of "
                       "success or failure.\n"),
           std::string("# HELP grpc_server_msg_received_total Total number of RPC stream messages received on the "
                       "server.\n"),
           std::string("# HELP grpc_server_msg_sent_total Total number of gRPC stream messages sent by the server.\n"),
           std::string("# HELP grpc_server_handling_seconds Histogram of response latency (seconds) of gRPC that had "
                       "been application-level handled by the server.\n# TYPE grpc_server_handling_seconds histogram\n"),
       })
    EXPECT_TRUE(has(after_health, want)) << want;
  std::vector<std::string> bounds;
  // The service name contains a dot, which has to be escaped before the labels can serve as part
  // of a pattern. The group captures the bucket's upper bound.
  std::regex bucket("grpc_server_handling_seconds_bucket\\{" + std::regex_replace(diag, std::regex("[.]"), "\\.") +
                    ",le=\"([^\"]+)\"\\}");
  for (std::sregex_iterator it(after_health.begin(), after_health.end(), bucket), end; it != end; ++it)
    bounds.push_back((*it)[1]);
  // Bounds are gathered in the order they are printed, so this also fixes that they rise and end
  // with +Inf.
  EXPECT_EQ(bounds, (std::vector<std::string>{"0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1", "2.5", "5",
                                              "10", "+Inf"}));

  EXPECT_EQ(Find(lines, "query-data")["code"], "UNIMPLEMENTED");
  EXPECT_TRUE(has(metrics(2), "orvane_plugin_request_total{endpoint=\"queryData\",status=\"error\",status_source=\"plugin\"} 1\n"));
  EXPECT_TRUE(has(metrics(2), "grpc_server_handled_total{grpc_type=\"unary\",grpc_service=\"pluginv2.Data\","
                              "grpc_method=\"QueryData\",grpc_code=\"Unimplemented\"} 1\n"));

  // The 17 MiB request is turned down before it reaches the wrapped handler, which is why there
  // are three completion lines below and not four.
  EXPECT_EQ(Find(lines, "resource", 0)["code"], "RESOURCE_EXHAUSTED");
  EXPECT_EQ(Find(lines, "resource", 1)["code"], "OK");
  EXPECT_EQ(Find(lines, "resource", 1)["responses"][0]["code"], 404);

  std::vector<json> done;
  for (auto& l : r.ErrLines())
    if (l.value("@message", "") == "Plugin Request Completed") done.push_back(l);
  ASSERT_EQ(done.size(), 3u) << r.err;  // health, data query, the resource call that fit
  EXPECT_EQ(done[0]["@level"], "debug");
  EXPECT_EQ(done[0]["endpoint"], "checkHealth");
  EXPECT_EQ(done[0]["status"], "ok");
  EXPECT_EQ(done[0]["statusSource"], "plugin");
  EXPECT_EQ(done[1]["@level"], "error");
  EXPECT_EQ(done[1]["endpoint"], "queryData");
  EXPECT_EQ(done[1]["status"], "error");
  EXPECT_EQ(done[1]["error"], "unimplemented");
  EXPECT_EQ(done[2]["endpoint"], "callResource");
  EXPECT_EQ(done[2]["status"], "ok");  // the route's 404 is not a failed call
  // The duration has to be a number directly followed by its unit, from nanoseconds to seconds.
  for (auto& l : done) {
    EXPECT_EQ(l["pluginID"], "orvane-stockwright-app");
    EXPECT_TRUE(std::regex_match(l["duration"].get<std::string>(), std::regex("[0-9.]+(ns|µs|ms|s)")))
        << l["duration"];
  }
}

TEST_F(HostTest, SettingsChangeReplacesOnlyThatOrganisation) {
  auto org1 = Settings("org1.json", Good(1, 1000));
  auto org2 = Settings("org2.json", Good(2, 1000));
  auto org1b = Settings("org1b.json", Good(1, 2000));
  // Organisation 1 comes back with a later update time, which calls for a new instance, while
  // organisation 2 comes back unchanged and keeps its own. The sleep of 5.6 seconds outlasts the 5
  // second delay before the replaced instance is disposed of.
  Result r = Host({"--settings", org1.string(), "--health", "--settings", org2.string(), "--health", "--metrics",
                   "--settings", org1b.string(), "--health", "--settings", org2.string(), "--health", "--metrics",
                   "--sleep", "5600", "--metrics"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = r.OutLines();
  // Gives the number of active instances in the nth reading, or -1 when the metric is missing. The
  // line break at the start of the pattern keeps it from matching inside a comment line, and prom
  // has to outlive the match, which refers into it.
  auto gauge = [&](int nth) {
    std::string prom = Find(lines, "metrics", nth)["prometheus"];
    std::smatch m;
    std::regex re("\nplugins_active_instances ([0-9]+)\n");
    return std::regex_search(prom, m, re) ? std::stoi(m[1]) : -1;
  };
  EXPECT_EQ(gauge(0), 2);  // two organisations, two instances
  EXPECT_EQ(gauge(1), 3);  // org 1 replaced; its old instance waits out the delay
  EXPECT_EQ(gauge(2), 2);  // disposed after 5 seconds; org 2 was never re-created
  EXPECT_EQ(Count(tmp_ / "tmp"), 0u);
}

TEST_F(HostTest, TenantGetsItsOwnInstance) {
  auto org1 = Settings("org1.json", Good(1));
  // The settings stay the same and only the tenant changes. The count goes from 1 without a tenant
  // to 2 with t1, where the second health check reuses the instance, and to 3 with t2.
  Result r = Host({"--settings", org1.string(), "--health", "--metrics", "--tenant", "t1", "--health", "--health",
                   "--metrics", "--tenant", "t2", "--health", "--metrics"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = r.OutLines();
  for (auto [nth, want] : {std::pair{0, 1}, {1, 2}, {2, 3}}) {
    std::string prom = Find(lines, "metrics", nth)["prometheus"];
    EXPECT_NE(prom.find("\nplugins_active_instances " + std::to_string(want) + "\n"), std::string::npos)
        << nth << "\n" << prom;
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Find(lines, "health", i)["message"], "ok");
}

TEST_F(HostTest, WithoutCookieThePluginRefusesToRun) {
  Result r = Host({"--no-cookie", "--health"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("This binary is a plugin. These are not meant to be executed directly.\n"
                       "Please execute the program that consumes these plugins, which will\n"
                       "load any plugins automatically\n"),
            std::string::npos)
      << r.err;
  // Without a handshake, the host's last line says so.
  EXPECT_EQ(r.OutLines().back()["handshake"], false);

  // Started directly, the plugin gets no cookie either. The host's flags are left out because they
  // are not the plugin's.
  Result direct = Run(Bin() + "/orvane-stockwright-app", {}, false);
  EXPECT_EQ(direct.status, 1);
  EXPECT_NE(direct.err.find("This binary is a plugin."), std::string::npos);
}

TEST_F(HostTest, MutualTLSWhenTheHostSendsItsCertificate) {
  // No settings are passed, and the health check still answers ok.
  Result r = Host({"--mtls", "--grpc-health", "--health"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = r.OutLines();
  // The handshake line has one field more than the five of a plain connection.
  EXPECT_EQ(lines.front()["fields"], 6);
  EXPECT_EQ(Find(lines, "grpc-health")["status"], "SERVING");
  EXPECT_EQ(Find(lines, "health")["message"], "ok");
}

TEST_F(HostTest, SigintIsIgnoredAndSigtermStopsGracefully) {
  // The plugin is spawned here without the host, because the test needs its process id while it
  // runs and Run returns only after the end.
  std::string app = Bin() + "/orvane-stockwright-app";
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
  // This variable is the cookie that the host program otherwise supplies, and without it the
  // plugin would refuse to start.
  env_s.push_back("orvane_plugin_type=datasource");
  env_s.push_back("PLUGIN_UNIX_SOCKET_DIR=" + (tmp_ / "sock").string());
  env_s.push_back("TMPDIR=" + (tmp_ / "tmp").string());
  // The pointers are taken only once env_s is complete, since adding to it could move the strings.
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // The child has no use for the read end of the pipe.
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<char*> argv{app.data(), nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, app.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  // With the parent's copy of the write end closed, the read below meets the end of the stream if
  // the plugin dies before it prints a line.
  close(out[1]);
  std::string line;
  // Reading byte by byte stops right after the handshake line and does not wait for further
  // output.
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ASSERT_NE(line.find("|unix|"), std::string::npos) << line;
  // The marker "|unix|" is six characters long, so the path starts six past it and runs to the
  // next bar.
  std::string sock = line.substr(line.find("|unix|") + 6);
  sock = sock.substr(0, sock.find('|'));
  EXPECT_TRUE(fs::exists(sock));

  kill(pid, SIGINT);
  // Leaves the plugin time to react, so that a wrong exit on SIGINT would show in the check below.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int st = 0;
  // With WNOHANG, waitpid returns 0 while the child is still running.
  EXPECT_EQ(waitpid(pid, &st, WNOHANG), 0);  // still serving
  kill(pid, SIGTERM);
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  close(out[0]);
  EXPECT_TRUE(WIFEXITED(st));
  // A normal exit with status 0 shows that SIGTERM was handled, as the default action would end
  // the process by signal.
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_FALSE(fs::exists(sock));
  EXPECT_EQ(Count(tmp_ / "sock"), 0u);
}

// A listening socket on a free loopback port, held for the test.
struct HeldPort {
  int fd = -1;
  // Stays 0 if a step of the setup fails, so users must check it first.
  int port = 0;
  HeldPort() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is left at zero, which lets the kernel choose a free one, and getsockname then
    // tells which it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 && listen(fd, 1) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~HeldPort() { close(fd); }
};

TEST_F(HostTest, TCPWhereUnixSocketsCannotBeUsed) {
  HeldPort held;
  ASSERT_NE(held.port, 0);
  // 110 characters in the directory name alone exceed the 108 bytes Linux has for a Unix socket
  // path. The directory itself is valid and can be created.
  fs::path long_dir = tmp_ / std::string(110, 'd');
  fs::create_directory(long_dir);
  struct Case {
    std::string name;
    std::string socket_dir;
    std::vector<std::string> env;
    int min_port, max_port;  // the port the plugin must use lies in this range (0: any)
  };
  // In the last case the range starts at the held port, so the plugin has to move on to one of the
  // next 20. The accepted range therefore starts one higher than the range it is given.
  const std::vector<Case> cases = {
      {"missing directory", (tmp_ / "missing").string(), {}, 1, 65535},
      {"path too long", long_dir.string(), {}, 1, 65535},
      {"port range, first port taken",
       (tmp_ / "missing").string(),
       {"PLUGIN_MIN_PORT=" + std::to_string(held.port), "PLUGIN_MAX_PORT=" + std::to_string(held.port + 20)},
       held.port + 1,
       held.port + 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This follows the --socket-dir that Host puts in front, and it is the one that has to take
    // effect.
    std::vector<std::string> args{"--socket-dir", c.socket_dir};
    for (auto& e : c.env) args.insert(args.end(), {"--env", e});
    args.insert(args.end(), {"--grpc-health", "--health", "--metrics"});
    Result r = Host(args);
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = r.OutLines();
    std::string hs = lines.front().value("line", "");
    std::smatch m;
    // The address must be the loopback one, so the plugin is not reachable from other machines.
    // The match refers into hs, which has to stay alive while m is read.
    ASSERT_TRUE(std::regex_match(hs, m, std::regex("^1\\|2\\|tcp\\|127\\.0\\.0\\.1:([0-9]+)\\|grpc$"))) << hs;
    int port = std::stoi(m[1]);
    EXPECT_GE(port, c.min_port);
    EXPECT_LE(port, c.max_port);
    EXPECT_EQ(Find(lines, "grpc-health")["status"], "SERVING");
    EXPECT_EQ(Find(lines, "health")["message"], "ok");
    EXPECT_NE(Find(lines, "metrics")["prometheus"].get<std::string>().find("grpc_server_handled_total"),
              std::string::npos);
    EXPECT_EQ(lines.back()["status"], 0);
    // The switch to TCP must be visible in the log.
    EXPECT_NE(r.err.find("Unix socket not usable, listening on TCP"), std::string::npos);
  }
  EXPECT_EQ(Count(long_dir), 0u);  // the socket directory made for the probe is gone
  EXPECT_EQ(Count(tmp_ / "sock"), 0u);

  // Every port of the range taken, or a range upside down: no listener, status 1.
  const std::vector<std::pair<std::vector<std::string>, std::string>> failures = {
      {{"PLUGIN_MIN_PORT=" + std::to_string(held.port), "PLUGIN_MAX_PORT=" + std::to_string(held.port)},
       "couldn't bind plugin TCP listener"},
      {{"PLUGIN_MIN_PORT=40010", "PLUGIN_MAX_PORT=40000"}, "PLUGIN_MIN_PORT 40010 is greater than PLUGIN_MAX_PORT 40000"},
      {{"PLUGIN_MIN_PORT=x"}, "invalid PLUGIN_MIN_PORT"},
  };
  // The missing socket directory forces TCP, where the port settings matter. Each failure has to
  // come before the handshake and name its cause on stderr.
  for (auto& [env, want] : failures) {
    std::vector<std::string> args{"--socket-dir", (tmp_ / "missing").string()};
    for (auto& e : env) args.insert(args.end(), {"--env", e});
    args.push_back("--health");
    Result r = Host(args);
    EXPECT_EQ(r.status, 1) << want;
    EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
    EXPECT_EQ(r.OutLines().back()["handshake"], false);
  }
}

TEST_F(HostTest, NoCommonProtocolVersion) {
  // The host offers versions 1 and 3, while the handshake line in the tests above names version 2,
  // so there is none in common.
  Result r = Host({"--versions", "1,3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Incompatible API version"), std::string::npos) << r.err;
}

TEST_F(HostTest, InformationFlags) {
  std::string app = Bin() + "/orvane-stockwright-app";
  // With both flags given, only the version is printed.
  Result v = Run(app, {"-version", "-buildinfo"}, false);
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "0.1.0\n");
  Result b = Run(app, {"-buildinfo"}, false);
  EXPECT_EQ(b.status, 0);
  json info = json::parse(b.out);
  EXPECT_EQ(info["pluginID"], "orvane-stockwright-app");
  EXPECT_EQ(info["build"], 112);
  EXPECT_FALSE(info.contains("pr"));
  // An unknown flag gives status 2, unlike the 1 of a refused start, and the usage text with the
  // help of the known flags follows the message.
  Result bad = Run(app, {"-nope"}, false);
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("flag provided but not defined: -nope"), std::string::npos);
  EXPECT_NE(bad.err.find("print build info and exit"), std::string::npos);

  // The manifest lies beside the program, and its executable entry has to match the file name that
  // these tests start.
  json manifest = json::parse(Slurp(fs::path(Bin()) / "plugin.json"));
  EXPECT_EQ(manifest["id"], "orvane-stockwright-app");
  EXPECT_EQ(manifest["type"], "app");
  EXPECT_EQ(manifest["backend"], true);
  EXPECT_EQ(manifest["executable"], "orvane-stockwright-app");
}

}  // namespace
