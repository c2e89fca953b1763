// The plugin process as the dashboard server sees it: information flags, the
// development locator, health, metrics, the completion log, unserved calls and
// instance replacement.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <algorithm>
#include <regex>
#include <thread>

#include "acceptance.h"
#include "fakes/orvane/fake_orvane.h"
#include "release_support.h"

extern char** environ;

namespace acceptance {
namespace {

// Adds nothing to Sandbox; the name of its own groups these tests as one suite.
class AcceptProcess : public Sandbox {};

TEST_F(AcceptProcess, InformationFlags) {
  // The second row shows that -version wins when both flags are given: the output is the bare
  // version, with no JSON. The two -bogus rows run the same command and look for different parts
  // of the message, the error itself and the usage text.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;       // exact, or empty to skip
    std::string errPart;   // substring of standard error
  } cases[] = {
      {{"-version"}, 0, "0.1.0\n", ""},
      {{"-version", "-buildinfo"}, 0, "0.1.0\n", ""},
      {{"-bogus"}, 2, "", "flag provided but not defined: -bogus"},
      {{"-bogus"}, 2, "", "print version and exit"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{ShippedPlugin()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Outcome r = Spawn(argv, Env());
    EXPECT_EQ(r.status, c.status) << c.args[0];
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out) << c.args[0];
    }
    // An empty errPart is found at position 0, so this check passes by itself for the rows that
    // expect no message.
    EXPECT_NE(r.err.find(c.errPart), std::string::npos) << c.args[0] << ": " << r.err;
  }

  Outcome b = Spawn({ShippedPlugin(), "-buildinfo"}, Env());
  EXPECT_EQ(b.status, 0);
  ASSERT_TRUE(b.out.ends_with("}\n")) << b.out;
  // The first newline must also be the last character, so in an output of 200 characters it stands
  // at index 199.
  EXPECT_EQ(b.out.find('\n'), b.out.size() - 1) << "one line";
  // The ordered variant keeps the keys as printed. Plain json would sort them by name, and the
  // order check below would then compare the wrong thing.
  auto info = nlohmann::ordered_json::parse(b.out);
  std::vector<std::string> keys;
  for (auto& [k, v] : info.items()) keys.push_back(k);
  const std::vector<std::string> order{"time", "pluginID", "version", "repo", "branch", "hash", "build"};
  // Keys present keep this order; "pr" is absent in a release build.
  std::vector<std::string> expected;
  // The expected list is the full order with the absent keys left out. A missing key therefore
  // passes here, while a misplaced or unknown one makes the lists differ.
  for (auto& k : order)
    if (info.contains(k)) expected.push_back(k);
  EXPECT_EQ(keys, expected);
  // The keys were collected before these lookups because [] on a missing key inserts a null, which
  // would then show up as a key.
  EXPECT_EQ(info["pluginID"], "orvane-stockwright-app");
  EXPECT_EQ(info["version"], "0.1.0");
  EXPECT_EQ(info["branch"], "main");
  EXPECT_EQ(info["build"], 112);
  EXPECT_FALSE(info.contains("pr"));
}

// A live process reads its locator files from beside the executable; a dead
// pid falls back to ordinary launcher serving.
TEST_F(AcceptProcess, DummyLocator) {
  const fs::path dir = root_ / "plugin";
  fs::create_directory(dir);
  // The program beside the standalone files: a link where the file system allows one.
  std::error_code linked;
  // The program needs to sit in the directory that holds the text files, because it looks for them
  // beside its own executable. The error code overload reports a refused link, for example across
  // file systems, without throwing, and the copy takes over.
  fs::create_hard_link(CataloguePlugin(), dir / "orvane-stockwright-app", linked);
  if (linked) fs::copy_file(CataloguePlugin(), dir / "orvane-stockwright-app");
  env_["ACCEPT_LOCATOR_INTERVAL_MS"] = "500";
  std::ofstream(dir / "standalone.txt") << ":12345";
  // The test's own pid is certain to be alive for as long as the test runs. Both streams are
  // temporaries, so the files are flushed and closed before the program starts.
  std::ofstream(dir / "pid.txt") << getpid();

  const std::string exe = (dir / "orvane-stockwright-app").string();
  int out = -1;
  pid_t pid = SpawnPiped(exe, Env(), "/dev/null", out);
  ASSERT_GT(pid, 0);
  // The handshake line, then one address line every interval.
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(14);
  // With a blocking read, a program that prints nothing would hold the loop past its deadline.
  fcntl(out, F_SETFL, O_NONBLOCK);
  while (std::count(text.begin(), text.end(), '\n') < 2 && std::chrono::steady_clock::now() < deadline) {
    char buf[256];
    // A positive count is appended, since a line may arrive in pieces. Zero means the other end
    // has closed and ends the loop. A negative count, the usual result while nothing is waiting,
    // leads to a 50 ms pause and another try.
    ssize_t n = read(out, buf, sizeof buf);
    if (n > 0) text.append(buf, static_cast<size_t>(n));
    else if (n == 0) break;
    else std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The program is stopped by force once the two lines are in, then reaped so that it does not
  // stay behind as a zombie.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(out);
  // regex_match has to cover the whole text, so any output before, between or after the two lines
  // fails the test. The address from standalone.txt must appear unchanged in both lines.
  std::regex want(R"(1\|2\|tcp\|:12345\|grpc\n\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] using address: :12345\n)");
  EXPECT_TRUE(std::regex_match(text, want)) << text;

  // A dead process: the plain error line, then the ordinary launch.
  pid_t dead = fork();
  // _exit skips the exit handlers and the buffered output that the child inherited from the test
  // program.
  if (dead == 0) _exit(0);
  // Reaping matters here: until it is waited for, the ended child is a zombie and its pid still
  // looks like an existing process.
  waitpid(dead, nullptr, 0);
  std::ofstream(dir / "pid.txt", std::ios::trunc) << dead;
  // standalone.txt is still in place, so the dead pid is the one thing that differs from the first
  // launch. The "|unix|" in the handshake shows that the address in that file was not used.
  Outcome r = Host({"--health"}, exe);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Error: standalone server is not running"), std::string::npos) << r.err;
  EXPECT_NE(r.OutLines().front().value("line", "").find("|unix|"), std::string::npos) << r.out;
  EXPECT_EQ(r.Call("health")["message"], "ok");
}

// The launch as the dashboard server sees it, and the stop.
TEST_F(AcceptProcess, HandshakeAndShutdown) {
  Outcome r = Host({"--grpc-health", "--services"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = r.OutLines();
  ASSERT_GE(lines.size(), 2u);
  const std::string line = lines.front().value("line", "");
  // The socket's directory is fixed by the sandbox, while its file name is left open as long as it
  // is not empty and holds no separator.
  EXPECT_TRUE(std::regex_match(line, std::regex("1\\|2\\|unix\\|" + (root_ / "sock").string() + "/[^|]+\\|grpc")))
      << line;
  EXPECT_EQ(r.Call("grpc-health")["status"], "SERVING");
  const json services = r.Call("services")["services"];
  // Counting instead of searching also catches a service that is registered twice: the four served
  // ones must appear exactly once and admission control not at all.
  EXPECT_EQ(std::count(services.begin(), services.end(), "pluginv2.AdmissionControl"), 0) << services.dump();
  for (const char* s : {"pluginv2.Diagnostics", "pluginv2.Resource", "pluginv2.Data", "pluginv2.Stream"})
    EXPECT_EQ(std::count(services.begin(), services.end(), s), 1) << s;
  EXPECT_EQ(lines.back()["event"], "exit");
  EXPECT_EQ(lines.back()["status"], 0);
  EXPECT_EQ(lines.back()["socketRemoved"], true);
  // The directory is checked as well as the reported socketRemoved, so a leftover under another
  // name is noticed too.
  EXPECT_TRUE(fs::is_empty(root_ / "sock"));

  Outcome refused = Host({"--no-cookie", "--health"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("This binary is a plugin."), std::string::npos) << refused.err;
}

TEST_F(AcceptProcess, HealthAndInstanceErrors) {
  json good = settings_;
  json bad = settings_;
  // The value is the text "true", not the boolean, so decoding the settings fails and no instance
  // can be made.
  bad["appInstanceSettings"]["jsonData"] = {{"orvaneIsCloudStack", "true"}};
  // The options act in the order given. Health calls 0 and 1 run with the bad settings and call 2
  // with the good ones; metrics are read before the first health call, between the two bad ones
  // and at the end.
  Outcome r = Host({"--metrics", "--settings", WriteSettings(bad, "bad.json").string(), "--health", "--metrics",
                "--health", "--settings", WriteSettings(good, "good.json").string(), "--health", "--metrics"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string decoder = "JSONData.orvaneIsCloudStack: cannot decode a text into a boolean";
  for (int i : {0, 1}) {
    // The call itself succeeds and the failure travels in the health answer. Both calls must give
    // the decoder's message, so a failed attempt neither hides the error from the next call nor
    // blocks the later good settings.
    EXPECT_EQ(r.Call("health", i)["code"], "OK");
    EXPECT_EQ(r.Call("health", i)["status"], "ERROR");
    EXPECT_EQ(r.Call("health", i)["message"], decoder);
  }
  json ok = r.Call("health", 2);
  EXPECT_EQ(ok["status"], "OK");
  EXPECT_EQ(ok["message"], "ok");
  EXPECT_EQ(ok["jsonDetails"], "");

  // No wrapped call yet: no request counter. A failed instance is not counted.
  const std::string first = r.Call("metrics", 0)["prometheus"];
  EXPECT_EQ(first.find("orvane_plugin_request_total{"), std::string::npos) << first;
  EXPECT_EQ(Metric(r.Call("metrics", 1)["prometheus"], "plugins_active_instances"), 0);
  const std::string last = r.Call("metrics", 2)["prometheus"];
  EXPECT_EQ(Metric(last, "plugins_active_instances"), 1);
}

TEST_F(AcceptProcess, MetricsAndCompletionLog) {
  Outcome r = Host({"--settings", WriteSettings(settings_).string(), "--health", "--metrics"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string prom = r.Call("metrics")["prometheus"];
  // The series is looked up with its full label set, so a request counted under another status or
  // source would not match.
  EXPECT_EQ(Metric(prom, R"(orvane_plugin_request_total{endpoint="checkHealth",status="ok",status_source="plugin"})"), 1)
      << prom;
  EXPECT_EQ(Metric(prom, "plugins_active_instances"), 1);
  EXPECT_EQ(Metric(prom, R"(grpc_server_handled_total{grpc_type="unary",grpc_service="pluginv2.Diagnostics",)"
                         R"(grpc_method="CheckHealth",grpc_code="OK"})"),
            1)
      << prom;

  std::vector<json> done;
  for (auto& l : r.ErrLines())
    if (l.value("@message", "") == "Plugin Request Completed") done.push_back(l);
  ASSERT_EQ(done.size(), 1u) << r.err;  // metrics are not wrapped
  const json& l = done[0];
  // Just these fields are compared by value. The duration differs from run to run, so its presence
  // is enough.
  const json want{{"@level", "debug"},  {"endpoint", "checkHealth"}, {"pluginID", "orvane-stockwright-app"},
                  {"status", "ok"},     {"statusSource", "plugin"}};
  for (auto& [k, v] : want.items()) EXPECT_EQ(l[k], v) << k;
  EXPECT_TRUE(l.contains("duration"));
  EXPECT_FALSE(l.contains("error"));
}

TEST_F(AcceptProcess, UnservedCalls) {
  const fs::path big = root_ / "big", fits = root_ / "fits";
  // The sizes lie on either side of the message limit: 17 << 20 is 17,825,792 bytes and is
  // refused, 15 << 20 is 15,728,640 bytes and gets through.
  std::ofstream(big) << std::string(17u << 20, 'x');
  std::ofstream(fits) << std::string(15u << 20, 'x');
  Outcome r = Host({"--settings", WriteSettings(settings_).string(), "--query-data", "--subscribe", "s", "--publish", "s",
                "--run-stream", "s", "--admission", "--body-file", big.string(), "--resource", "POST", "/generate",
                "--body-file", fits.string(), "--resource", "POST", "/generate", "--metrics"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* call : {"query-data", "subscribe", "publish", "run-stream"}) {
    EXPECT_EQ(r.Call(call)["code"], "UNIMPLEMENTED") << call;
    EXPECT_EQ(r.Call(call)["message"], "unimplemented") << call;
  }
  // Only the code is compared, because the admission service is not registered at all, as the
  // service list in HandshakeAndShutdown shows.
  EXPECT_EQ(r.Call("admission")["code"], "UNIMPLEMENTED");
  // The refusal of the larger body is a gRPC code, not an HTTP status from the route.
  EXPECT_EQ(r.Call("resource", 0)["code"], "RESOURCE_EXHAUSTED");
  // 15 MiB reach the route: not JSON, so the decoder answers.
  Answer fitted = ToAnswer(r.Call("resource", 1));
  EXPECT_EQ(fitted.grpcCode, "OK");
  EXPECT_EQ(fitted.code, 400);

  const std::string prom = r.Call("metrics")["prometheus"];
  EXPECT_EQ(Metric(prom, R"(orvane_plugin_request_total{endpoint="queryData",status="error",status_source="plugin"})"), 1)
      << prom;
  bool errorLine = false;
  // The result accumulates with |=, so one matching line is enough and later lines cannot undo it.
  for (auto& l : r.ErrLines())
    errorLine |= l.value("@message", "") == "Plugin Request Completed" && l.value("endpoint", "") == "queryData" &&
                 l.value("@level", "") == "error";
  EXPECT_TRUE(errorLine) << r.err;
}

TEST_F(AcceptProcess, InstanceReplacement) {
  json org1 = settings_, org1b = settings_, org2 = settings_;
  // A changed lastUpdatedMS within the same organization replaces the instance, whereas another
  // orgId gets an instance beside it.
  org1b["appInstanceSettings"]["lastUpdatedMS"] = 2;
  org2["orgId"] = 2;
  const auto s1 = WriteSettings(org1, "org1.json").string(), s1b = WriteSettings(org1b, "org1b.json").string(),
             s2 = WriteSettings(org2, "org2.json").string();
  const fs::path entries = root_ / "entries";
  // The sleep has to outlast the disposal delay, or the third reading would still count the
  // replaced instance. The readings go 1, 2, 1 and then 3: the remaining instance of org 1, org 2,
  // and org 2 for tenant t1.
  Outcome r = Host({"--settings", s1, "--health", "--metrics", "--settings", s1b, "--health", "--metrics", "--sleep",
                "6000", "--metrics", "--settings", s2, "--health", "--tenant", "t1", "--health", "--metrics"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto gauge = [&](int nth) { return Metric(r.Call("metrics", nth)["prometheus"], "plugins_active_instances"); };
  EXPECT_EQ(gauge(0), 1);
  EXPECT_EQ(gauge(1), 2);  // the replaced instance waits out its delay
  EXPECT_EQ(gauge(2), 1);  // then it is disposed
  EXPECT_EQ(gauge(3), 3);  // org 2, and tenant t1's org 2, are instances of their own
  for (int i = 0; i < 4; ++i) EXPECT_EQ(r.Call("health", i)["message"], "ok") << i;
  EXPECT_TRUE(TempEntries("tfexec").empty()) << "installation directories go with the process";
}

// An installation directory is made by the first export of its instance that installs
// Terraform, and goes about 5 s after the instance's replacement.
TEST_F(AcceptProcess, ReplacedInstallationDirectoryIsRemoved) {
  tfexec_test::Scratch scratch;
  // The archive is built on the scratch area, so it is declared after it and destroyed before it.
  tfexec_test::Archive archive{scratch};
  InstallTerraformFrom(archive);
  fakes::FakeOrvane server;
  server.LoadFixture(std::string(ACCEPTANCE_FIXTURES) + "/empty_server.json");
  settings_["appInstanceSettings"]["jsonData"]["orvaneUrl"] = server.URL();
  // Copied after the server URL is set, so both instances export from the same fake server and
  // differ only in the timestamp.
  json org1b = settings_;
  org1b["appInstanceSettings"]["lastUpdatedMS"] = 2;
  // One digit is added about every 100 ms, giving something like "000111222211111111110". Only the
  // watcher writes the string and it is read after the join, so it needs no lock; the flag is
  // shared while both threads run and is therefore atomic.
  std::string trace;
  std::atomic<bool> done = false;
  std::thread watcher([&] {
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      trace += std::to_string(TempEntries("tfexec").size());
    }
  });
  const std::string body = R"({"outputFormat":"terraform-hcl"})";
  // The long sleep at the end keeps the process alive past the disposal of the first instance,
  // with about three seconds to spare. That leaves room for the ten or more samples of "1" that
  // the pattern asks for.
  Outcome r = Host({"--settings", WriteSettings(settings_).string(), "--health", "--body", body, "--resource", "POST",
                    "/generate", "--settings", WriteSettings(org1b, "org1b.json").string(), "--health", "--body", body,
                    "--resource", "POST", "/generate", "--sleep", "8000"});
  // The flag must be set before the join, which would otherwise wait forever. The first ASSERT
  // comes after both, because returning with the thread still joinable would end the whole test
  // program.
  done = true;
  watcher.join();
  ASSERT_EQ(r.status, 0) << r.err;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(ToAnswer(r.Call("resource", i)).code, 200) << r.out;
  // None before the first export, two once the second instance has installed too, one
  // after the delay, none once the process is gone.
  EXPECT_TRUE(std::regex_match(trace, std::regex("0*1*2+1{10,}0*"))) << trace;
  // Two downloads of the same zip show that each instance installs for itself and does not reuse
  // the other's directory.
  EXPECT_EQ(archive.Count(tfexec_test::Archive::Path("1.8.5", tfexec_test::Archive::ZipName("1.8.5"))), 2u);
}

}  // namespace
}  // namespace acceptance
