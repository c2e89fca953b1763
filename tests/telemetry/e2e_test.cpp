// End-to-end: the built plugin launched by stockwright-host with the tracing
// variables set, its spans received by the fake collector.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "fakes/orvane/fake_orvane.h"
#include "fakes/orvane/instance.h"
#include "fakes/otlp/collector.h"
#include "peers/peers.h"
#include "plugin_session.h"
#include "telemetry/loopback.h"
#include "telemetry/pprof_peer.h"

// Runs the host as a child process and judges the plugin by its exit status, its captured output,
// the spans that reach a collector in this process, and the profiles fetched from its profiling
// port. A test either calls Host, which spawns and waits, or calls Spawn, queries the port while
// the host is still running, and then calls Wait. Output and profiles land in the fixture's
// temporary directory, and the profiles are decoded to JSON for comparison. The environ declared
// here is what the child inherits when Spawn is given no environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace otlp = opentelemetry::proto::collector::trace::v1;
using telemetry_test::FreePort;
using telemetry_test::Get;
using json = nlohmann::json;

// The two middle fields are the trace id and the parent span id that the health test expects on
// the server span; the final 01 marks the trace as sampled.
constexpr const char* kTraceParent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";

// Turns raw id bytes into lowercase hex, high digit first: byte 0xb7 gives d[11] and d[7], "b7".
// The loop variable is unsigned because a negative char would index before the table.
std::string Hex(const std::string& bytes) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) out += {d[c >> 4], d[c & 15]};
  return out;
}

// Copies the attributes into a map for lookup by key; if a key is repeated, the last value wins.
// Looking up an absent key with [] yields an empty value, so a comparison fails instead of
// crashing, but it also inserts the key, which matters before a contains check.
std::map<std::string, otlp::AnyValue> Attrs(const google::protobuf::RepeatedPtrField<otlp::KeyValue>& list) {
  std::map<std::string, otlp::AnyValue> m;
  for (auto& kv : list) m[kv.key()] = kv.value();
  return m;
}

struct Outcome {
  // Stays -1 when the host could not be started, a value no exit status or signal produces in
  // Wait.
  int status = -1;
  std::string out, err;
};

class TelemetryE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/telemetry-e2e-XXXXXX";
    tmp_ = mkdtemp(tmpl);
    // Spawn passes this directory as --socket-dir, so it has to exist before the first launch.
    fs::create_directory(tmp_ / "sock");
  }
  void TearDown() override { fs::remove_all(tmp_); }

  // Starts the host without waiting, with this process's environment or `env`;
  // Wait collects it.
  pid_t Spawn(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    const char* bin = std::getenv("STOCKWRIGHT_BIN");
    std::string program = std::string(bin ? bin : "bin") + "/stockwright-host";
    args.insert(args.begin(), {"--socket-dir", (tmp_ / "sock").string()});
    // argv holds pointers into program and args, so neither may change from here until posix_spawn
    // has returned. The final null pointer marks the end of the list.
    std::vector<char*> argv{program.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string o = (tmp_ / "out").string(), e = (tmp_ / "err").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's descriptors 1 and 2 go to files, so a test can read the output while the host
    // runs and no pipe can fill up. O_TRUNC drops what an earlier run in the same test wrote.
    posix_spawn_file_actions_addopen(&fa, 1, o.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, e.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    // An empty env means inheriting this process's environment, so a child with no variables at
    // all cannot be requested. posix_spawn reports failure through its return value and leaves pid
    // unspecified, hence the reset to -1.
    if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), env.empty() ? environ : envp.data()) != 0)
      pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }

  // Blocks until the host ends and then reads both output files, so the text includes what the
  // host wrote up to its exit. It is called once for a successfully spawned pid, as waitpid reaps
  // the child.
  Outcome Wait(pid_t pid) {
    Outcome r;
    int st = 0;
    waitpid(pid, &st, 0);
    // Death by signal is mapped as shells do it: signal 9 becomes 137, which cannot be mistaken
    // for the 0 or 1 the tests expect.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    auto slurp = [](const fs::path& p) {
      std::ifstream in(p);
      std::stringstream ss;
      ss << in.rdbuf();
      return ss.str();
    };
    r.out = slurp(tmp_ / "out");
    r.err = slurp(tmp_ / "err");
    // Where a run ends with a failing status on purpose, a sanitizer report is told apart by its text.
    EXPECT_EQ(r.err.find("Sanitizer:"), std::string::npos) << r.err;
    return r;
  }

  Outcome Host(std::vector<std::string> args) {
    pid_t pid = Spawn(std::move(args));
    // The default Outcome has status -1, so a failed launch shows up in the caller's status check.
    if (pid <= 0) return {};
    return Wait(pid);
  }

  fs::path tmp_;
};

TEST_F(TelemetryE2E, HealthCallIsTracedInTheCallersTrace) {
  // Has to be running before the host starts, because its address is passed on the command line.
  fakes::Collector collector;
  Outcome r = Host({"--env", "OV_INSTANCE_OTLP_ADDRESS=" + collector.Address(), "--env",
                "OV_INSTANCE_OTLP_SAMPLER_PARAM=1", "--org", "7", "--traceparent", kTraceParent, "--health"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Tracing enabled"), std::string::npos) << r.err;

  // Shutdown flushed the batch before the process ended.
  auto exports = collector.Exports();
  ASSERT_FALSE(exports.empty()) << r.err;
  auto resource = Attrs(exports[0].resource_spans(0).resource().attributes());
  EXPECT_EQ(resource["service.name"].string_value(), "orvane-stockwright-app");
  EXPECT_EQ(resource["service.version"].string_value(), "0.1.0");
  EXPECT_TRUE(resource.contains("telemetry.sdk.name"));

  // Both pointers refer to elements of spans, which must stay alive and unmodified while they are
  // used. They remain null if no span has the name.
  const otlp::Span *server = nullptr, *sdk = nullptr;
  auto spans = collector.Spans();
  for (auto& s : spans) {
    if (s.name() == "pluginv2.Diagnostics/CheckHealth") server = &s;
    if (s.name() == "sdk.checkHealth") sdk = &s;
  }
  ASSERT_TRUE(server && sdk) << spans.size() << " spans";
  // The server span must continue the caller's trace: its trace id and parent are the ones in
  // kTraceParent.
  EXPECT_EQ(Hex(server->trace_id()), "0af7651916cd43dd8448eb211c80319c");
  EXPECT_EQ(Hex(server->parent_span_id()), "b7ad6b7169203331");
  EXPECT_EQ(server->kind(), otlp::Span::SPAN_KIND_SERVER);
  // The server span carries its own span id as the profile id. The child span checked below must
  // not have the attribute.
  EXPECT_EQ(Attrs(server->attributes())["embrix.profile.id"].string_value(), Hex(server->span_id()));

  // Same trace and parent equal to the server's span id: the SDK span hangs directly below the
  // server span.
  EXPECT_EQ(sdk->trace_id(), server->trace_id());
  EXPECT_EQ(sdk->parent_span_id(), server->span_id());
  auto a = Attrs(sdk->attributes());
  EXPECT_EQ(a["plugin_id"].string_value(), "orvane-stockwright-app");
  EXPECT_EQ(a["org_id"].int_value(), 7);
  EXPECT_EQ(a["request_status"].string_value(), "ok");
  EXPECT_EQ(a["status_source"].string_value(), "plugin");
  EXPECT_FALSE(a.contains("embrix.profile.id"));

  EXPECT_NE(r.err.find("\"traceID\":\"0af7651916cd43dd8448eb211c80319c\""), std::string::npos) << r.err;
}

TEST_F(TelemetryE2E, WithoutAddressNothingIsExported) {
  // The collector runs but its address is never given to the host, so an export arriving here
  // would be an error. The traceparent is still sent, which shows that a caller's trace alone does
  // not put trace ids into the log.
  fakes::Collector collector;
  Outcome r = Host({"--traceparent", kTraceParent, "--health"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("Tracing enabled"), std::string::npos);
  EXPECT_EQ(r.err.find("traceID"), std::string::npos);
  EXPECT_TRUE(collector.Exports().empty());
}

TEST_F(TelemetryE2E, BadTracingSettingsStopTheProcessBeforeTheHandshake) {
  fakes::Collector collector;
  // Each case is the settings to add and the text the log must contain. In the last one w3c is
  // accepted and the item after the comma is rejected with its leading blank kept. The backslashes
  // in that raw string are literal, since quotes inside the log message appear escaped.
  struct Case {
    std::vector<std::string> env;
    std::string message;
  } cases[] = {
      {{"OV_INSTANCE_OTLP_SAMPLER_TYPE=const", "OV_INSTANCE_OTLP_SAMPLER_PARAM=0.5"},
       "setup tracer: new trace provider: new otel SamplerType: invalid Param for const SamplerType - must be 0 or 1: "
       "0.500000"},
      {{"OV_INSTANCE_OTLP_SAMPLER_TYPE=Const"}, "setup tracer: new trace provider: new otel SamplerType: invalid "
                                                "SamplerType type: Const"},
      {{"OV_INSTANCE_OTLP_PROPAGATION=w3c, jaeger"},
       R"(setup tracer: new propagator format: unsupported OpenTelemetry propagator: \" jaeger\")"},
  };
  for (const Case& c : cases) {
    // The address is set in each case, so the settings under test are the reason for the failure.
    std::vector<std::string> args{"--env", "OV_INSTANCE_OTLP_ADDRESS=" + collector.Address()};
    for (auto& e : c.env) args.insert(args.end(), {"--env", e});
    args.push_back("--health");
    Outcome r = Host(args);
    EXPECT_EQ(r.status, 1) << c.message;
    // The host reports that the plugin never completed its handshake, and --health is not reached.
    EXPECT_NE(r.out.find("\"handshake\":false"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

// Formats a port as the kernel's TCP tables print it, four uppercase hex digits with leading
// zeros: 8080 becomes 1F90. Four digits cover ports up to 65535.
std::string fmt_port(int port) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04X", port);
  return buf;
}

// The local addresses listening on port, as /proc/net/tcp{,6} lists them.
std::vector<std::string> Listeners(int port) {
  std::vector<std::string> out;
  std::string want = fmt_port(port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // Drops the table's heading line.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      std::string slot, local, remote, state;
      ls >> slot >> local >> remote >> state;
      // State 0A is a listening socket. The colon ties the match to the port field, so the same
      // digits inside an address do not count.
      if (state == "0A" && local.ends_with(":" + want)) out.push_back(local);
    }
  }
  return out;
}

// The answer to path once the plugin's profiling port listens; a loaded machine can take
// seconds to start a sanitized plugin.
std::pair<std::string, std::string> GetOnceServing(int port, const std::string& path) {
  std::pair<std::string, std::string> answer;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // An empty head means that nothing answered. Any HTTP answer ends the wait, errors included, so
  // callers still have to check the status. After 20 seconds the empty pair is returned.
  while (answer.first.empty() && std::chrono::steady_clock::now() < until) {
    answer = Get(port, path);
    if (answer.first.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return answer;
}

TEST_F(TelemetryE2E, ProfilingServesDeltaProfilesOnLoopbackOnly) {
  int port = FreePort();
  // The sleep after the health call keeps the plugin, and with it the profiling server, up while
  // the requests below are made.
  pid_t pid = Spawn({"--env", "OV_PLUGIN_PROFILING_ENABLED=true", "--env",
                     "OV_PLUGIN_PROFILING_PORT=" + std::to_string(port), "--env", "OV_PLUGIN_PROFILING_BLOCK_RATE=1",
                     "--env", "OV_PLUGIN_PROFILING_MUTEX_RATE=1", "--health", "--sleep", "4000"});
  ASSERT_GT(pid, 0);
  // The first request waits for the port to open; those after it can use plain Get because the
  // server is known to listen.
  auto heap = GetOnceServing(port, "/debug/pprof/delta_heap");
  auto listeners = Listeners(port);
  auto block = Get(port, "/debug/pprof/delta_block");
  auto mutex = Get(port, "/debug/pprof/delta_mutex");
  auto trace = Get(port, "/debug/pprof/trace");
  // Comes after the last request, since the server goes away with the process, and before the
  // assertions that may return early, so the child is reaped.
  Outcome r = Wait(pid);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Profiling enabled"), std::string::npos);
  for (const char* key : {"\"port\":\"", "\"blockProfileRate\":1,", "\"mutexProfileRate\":1,"})
    EXPECT_NE(r.err.find(key), std::string::npos) << key << r.err;

  EXPECT_EQ(listeners, std::vector<std::string>{"0100007F:" + fmt_port(port)});
  ASSERT_NE(heap.first.find("200 OK"), std::string::npos) << heap.first;
  for (const char* h : {"Content-Type: application/octet-stream", "X-Content-Type-Options: nosniff",
                        "Content-Disposition: attachment; filename=\"heap.pprof.gz\""})
    EXPECT_NE(heap.first.find(h), std::string::npos) << h << "\n" << heap.first;
  EXPECT_NE(block.first.find("filename=\"block.pprof.gz\""), std::string::npos);
  EXPECT_NE(trace.first.find("501"), std::string::npos);

  auto decode = [&](const std::string& name, const std::string& body) {
    fs::path file = tmp_ / (name + ".pb.gz");
    std::ofstream(file, std::ios::binary) << body;
    return telemetry_test::DecodeProfile(file);
  };
  json h = decode("heap", heap.second);
  if (h.contains("missing"))
    PEERS_MISSING("node or tests/peers/node_modules/pprof-format missing (run npm ci in tests/peers)");
  ASSERT_FALSE(h.contains("error")) << h.dump();
  // The pprof format requires the first entry of the string table to be empty.
  EXPECT_EQ(h["string0"], "");
  EXPECT_EQ(h["periodType"], (json{{"type", "space"}, {"unit", "bytes"}}));
  // The heap is sampled at 524288 bytes, that is 512 KiB, and the profile has to state it.
  EXPECT_EQ(h["period"], 524288);
  EXPECT_EQ(h["sampleTypes"], json::parse(R"([{"type":"alloc_objects","unit":"count"},{"type":"alloc_space","unit":"bytes"},
      {"type":"inuse_objects","unit":"count"},{"type":"inuse_space","unit":"bytes"}])"));
  bool plugin_mapping = false;
  // A build id of 40 hex digits stands for 20 bytes. One mapping of the plugin binary that has it
  // is enough; other mappings are not checked.
  for (auto& m : h["mappings"])
    if (m["file"].get<std::string>().ends_with("/orvane-stockwright-app") && m["buildId"].get<std::string>().size() == 40)
      plugin_mapping = true;
  EXPECT_TRUE(plugin_mapping) << h["mappings"].dump();

  // No check for a missing decoder is needed here, as the heap profile has already been decoded
  // with it.
  for (auto& [name, body] : {std::pair{"block", block.second}, std::pair{"mutex", mutex.second}}) {
    json b = decode(name, body);
    ASSERT_FALSE(b.contains("error")) << b.dump();
    EXPECT_EQ(b["periodType"], (json{{"type", "contentions"}, {"unit", "count"}})) << name;
    EXPECT_EQ(b["period"], 1);
    EXPECT_EQ(b["sampleTypes"], json::parse(R"([{"type":"contentions","unit":"count"},{"type":"delay","unit":"nanoseconds"}])"));
  }
}

TEST_F(TelemetryE2E, PluginServesItsCPUProfile) {
  int port = FreePort();
  // Health calls are spread around a pause so that the plugin has work while the one-second
  // profile is being taken, and the last sleep keeps it up until the answer is complete.
  pid_t pid = Spawn({"--env", "OV_PLUGIN_PROFILING_ENABLED=true", "--env", "OV_PLUGIN_PROFILING_PORT=" + std::to_string(port),
                     "--health", "--sleep", "1200", "--health", "--health", "--sleep", "4000"});
  ASSERT_GT(pid, 0);
  auto cpu = GetOnceServing(port, "/debug/pprof/profile?seconds=1");
  Outcome r = Wait(pid);
  // Calls made while the profiling timer ran are answered.
  ASSERT_EQ(r.status, 0) << r.err;
  size_t answered = 0;
  // Moving one character past each hit keeps the search from finding the same answer again. All
  // three health calls must have been answered with OK.
  for (size_t at = 0; (at = r.out.find("\"call\":\"health\",\"code\":\"OK\"", at)) != std::string::npos; ++at) ++answered;
  EXPECT_EQ(answered, 3u) << r.out;
  ASSERT_NE(cpu.first.find("200 OK"), std::string::npos) << cpu.first << r.err;
  fs::path file = tmp_ / "cpu.pb.gz";
  std::ofstream(file, std::ios::binary) << cpu.second;
  json p = telemetry_test::DecodeProfile(file);
  if (p.contains("missing")) PEERS_MISSING("node or tests/peers/node_modules/pprof-format missing (run npm ci in tests/peers)");
  ASSERT_FALSE(p.contains("error")) << p.dump();
  EXPECT_EQ(p["periodType"], (json{{"type", "cpu"}, {"unit", "nanoseconds"}}));
  EXPECT_EQ(p["period"], 10000000);
}

// The number of answered resource calls in the host's output so far.
size_t Answered(const fs::path& out) {
  // Reopens the file on each call because the host may still be writing it; an answer not yet
  // written is counted by a later poll.
  std::ifstream in(out);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  size_t n = 0;
  for (size_t at = 0; (at = text.find("\"call\":\"resource\"", at)) != std::string::npos; ++at) ++n;
  return n;
}

// Whether a frame names code of this program outside the recording locks and timers themselves.
bool OwnCaller(const std::string& function) {
  // These prefixes must be ruled out before the search below, since core::Mutex::lock also
  // contains "core::" and would count as a caller.
  if (function.starts_with("core::Mutex::") || function.starts_with("core::SharedMutex::") ||
      function.starts_with("core::CondVar::") || function.starts_with("core::BlockTimer::") ||
      function.starts_with("std::"))
    return false;
  // Matched anywhere in the name, so a return type or a leading qualifier before the namespace
  // does no harm.
  for (const char* ns : {"backend::", "core::", "tfexec::", "generate", "transport::", "orvane::", "common::",
                         "exporter", "schema::", "postprocessing"})
    if (function.find(ns) != std::string::npos) return true;
  return false;
}

TEST_F(TelemetryE2E, BlockAndMutexProfilesOfExportsNameTheProgramsOwnFunctions) {
  fakes::FakeOrvane fake({.user = "admin", .password = "pw"});
  testing_instance::Instance instance(fake);
  std::ifstream sample(fakes::FixturesDir() + "/sample_instance.json");
  instance.Load(json::parse(sample));
  fs::create_directory(tmp_ / "tmp");
  const fs::path settings = tmp_ / "settings.json";
  plugin_session::WriteAppSettings(settings, {{"orvaneUrl", fake.URL()}}, {{"orvaneAuth", "admin:pw"}});

  int port = FreePort();
  std::vector<std::string> args{"--env", "OV_PLUGIN_PROFILING_ENABLED=true", "--env",
                                "OV_PLUGIN_PROFILING_PORT=" + std::to_string(port), "--env",
                                "OV_PLUGIN_PROFILING_BLOCK_RATE=1", "--env", "OV_PLUGIN_PROFILING_MUTEX_RATE=1",
                                "--settings", settings.string()};
  const std::vector<std::string> generate{"--body", R"({"outputFormat":"terraform-hcl"})", "--resource", "POST",
                                          "/generate"};
  // One export, a pause for the first profiles, two more exports, a pause for the second.
  args.insert(args.end(), generate.begin(), generate.end());
  args.insert(args.end(), {"--sleep", "3000"});
  for (int i = 0; i < 2; ++i) args.insert(args.end(), generate.begin(), generate.end());
  args.insert(args.end(), {"--sleep", "8000"});
  // The child gets this list in place of the test's own environment.
  pid_t pid = Spawn(args, plugin_session::HostEnv(TELEMETRY_STANDIN_DIR, tmp_ / "tmp"));
  ASSERT_GT(pid, 0);

  // The delta profiles once `answers` exports have been answered.
  auto profiles_after = [&](size_t answers) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // If the answers do not come within 120 seconds the profiles are fetched anyway; the check for
    // three answers after Wait then fails the test.
    while (Answered(tmp_ / "out") < answers && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto block = GetOnceServing(port, "/debug/pprof/delta_block");
    auto mutex = GetOnceServing(port, "/debug/pprof/delta_mutex");
    return std::pair{block.second, mutex.second};
  };
  auto first = profiles_after(1);
  // Delta profiles cover the time since the previous answer, so this pair belongs to the two later
  // exports, and samples in it show that recording went on.
  auto second = profiles_after(3);
  Outcome r = Wait(pid);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(Answered(tmp_ / "out"), 3u) << r.out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    // With exceptions off, a line that is not JSON gives a discarded value, which is no object and
    // is skipped.
    json answer = json::parse(line, nullptr, false);
    if (answer.is_object() && answer.value("call", "") == "resource")
      EXPECT_EQ(answer["responses"][0]["code"], 200) << line.substr(0, 2000);
  }

  // Numbers the files, so the four profiles do not overwrite one another.
  int n = 0;
  for (auto& [when, profiles] : {std::pair{"after the first export", first}, std::pair{"after two more", second}}) {
    for (auto& [name, body] : {std::pair{"block", profiles.first}, std::pair{"mutex", profiles.second}}) {
      fs::path file = tmp_ / (std::to_string(n++) + ".pb.gz");
      std::ofstream(file, std::ios::binary) << body;
      json p = telemetry_test::DecodeProfile(file);
      if (p.contains("missing"))
        PEERS_MISSING("node or tests/peers/node_modules/pprof-format missing (run npm ci in tests/peers)");
      ASSERT_FALSE(p.contains("error")) << p.dump();
      SCOPED_TRACE(std::string(name) + " " + when);
      ASSERT_FALSE(p["samples"].empty());
      // Collected over the whole profile: a single sample may lack a function of the program, but
      // the profile as a whole may not.
      std::set<std::string> callers;
      for (auto& sample : p["samples"]) {
        // The first value is the number of contentions and the second the delay. An entry with
        // either at zero should not have been written.
        EXPECT_GT(sample["values"][0].get<int64_t>(), 0);
        EXPECT_GT(sample["values"][1].get<int64_t>(), 0);
        ASSERT_FALSE(sample["stack"].empty());
        // The stack starts where the program waited, not in the recording.
        const std::string leaf = sample["stack"][0]["function"];
        EXPECT_EQ(leaf.find("backtrace"), std::string::npos) << leaf;
        EXPECT_EQ(leaf.find("(anonymous namespace)::Emit"), std::string::npos) << leaf;
        for (auto& frame : sample["stack"])
          if (OwnCaller(frame["function"])) callers.insert(frame["function"]);
      }
      EXPECT_FALSE(callers.empty()) << p["samples"].dump();
      // The runner waits for every Terraform command it starts.
      if (std::string(name) == "block") {
        // One caller in tfexec is enough. The mutex profile is not held to this.
        bool runner = std::any_of(callers.begin(), callers.end(),
                                  [](const std::string& f) { return f.find("tfexec::") != std::string::npos; });
        EXPECT_TRUE(runner) << json(callers).dump();
      }
    }
  }
}

}  // namespace
