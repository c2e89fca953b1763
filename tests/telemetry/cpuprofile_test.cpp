// The CPU profile as the profiling server serves it, judged by pprof-format.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "peers/peers.h"
#include "runtime/profilelabels.h"
#include "runtime/profiling.h"
#include "telemetry/loopback.h"
#include "telemetry/pprof_peer.h"

namespace {

namespace fs = std::filesystem;
using namespace backend;
using json = nlohmann::json;
using telemetry_test::Get;

// Takes CPU profiles over HTTP from a profiling server running inside this test process and checks
// what they decode to. The suite starts that server once, and the tests reach it through the
// shared port_. One test burns CPU in SpinUntil on a labelled thread while a one-second profile is
// taken, then looks for that function and its labels in the samples. The others check that a
// second profile is refused while one runs, and that a profile ends when its client leaves.
[[gnu::noinline]] void SpinUntil(const std::atomic<bool>& stop) {
  // Volatile keeps the increments from being optimized away, so the thread stays busy in this
  // frame.
  volatile uint64_t n = 0;
  while (!stop.load(std::memory_order_relaxed)) n = n + 1;
}

class CPUProfileServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    port_ = telemetry_test::FreePort();
    // SetupProfiler receives just the plugin id, so the switch and the port must be in the
    // environment before it runs.
    setenv("OV_PLUGIN_PROFILING_ENABLED", "true", 1);
    setenv("OV_PLUGIN_PROFILING_PORT", std::to_string(port_).c_str(), 1);
    profiling::SetupProfiler("orvane-stockwright-app");
    for (int i = 0; i < 300 && Get(port_, "/debug/pprof/").first.empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  void SetUp() override {
    char tmpl[] = "/tmp/cpuprofile-test-XXXXXX";
    tmp_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(tmp_); }

  json Decode(const std::string& body) {
    fs::path file = tmp_ / "profile.pb.gz";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the decoder opens it.
    std::ofstream(file, std::ios::binary) << body;
    return telemetry_test::DecodeProfile(file);
  }

  static inline int port_ = 0;
  fs::path tmp_;
};

TEST_F(CPUProfileServer, BusyThreadsSamplesCarryItsLabels) {
  std::atomic<bool> stop{false};
  const profiling::Labels labels{{"span_name", "export"}, {"span_id", "00f067aa0ba902b7"}};
  std::thread busy([&] {
    profiling::SetThreadLabels(labels);
    SpinUntil(stop);
    profiling::SetThreadLabels({});
  });
  auto [head, body] = Get(port_, "/debug/pprof/profile?seconds=1");
  // Get reads until the server closes the connection, so the thread has been spinning for the
  // whole profile. It is joined before the first ASSERT, as returning with a joinable thread would
  // terminate the process.
  stop = true;
  busy.join();
  ASSERT_NE(head.find("200 OK"), std::string::npos) << head;
  for (const char* h : {"Content-Type: application/octet-stream", "X-Content-Type-Options: nosniff",
                        "Content-Disposition: attachment; filename=\"profile\""})
    EXPECT_NE(head.find(h), std::string::npos) << h << "\n" << head;

  json p = Decode(body);
  if (p.contains("missing")) PEERS_MISSING("node or tests/peers/node_modules/pprof-format missing");
  ASSERT_FALSE(p.contains("error")) << p.dump();
  EXPECT_EQ(p["periodType"], (json{{"type", "cpu"}, {"unit", "nanoseconds"}}));
  EXPECT_EQ(p["period"], 10000000);
  EXPECT_EQ(p["sampleTypes"], json::parse(R"([{"type":"samples","unit":"count"},{"type":"cpu","unit":"nanoseconds"}])"));
  ASSERT_FALSE(p["samples"].empty());
  int spinning = 0;
  for (auto& s : p["samples"]) {
    // One sample stands for one 10 ms period: a count of 3 must come with 30000000 ns.
    EXPECT_EQ(s["values"][1].get<int64_t>(), s["values"][0].get<int64_t>() * 10000000);
    bool in_spin = false;
    for (auto& l : s["stack"]) {
      if (l["function"].get<std::string>().find("SpinUntil") == std::string::npos) continue;
      in_spin = true;
      EXPECT_TRUE(l["file"].get<std::string>().ends_with("cpuprofile_test.cpp")) << l.dump();
      EXPECT_GT(l["line"].get<int64_t>(), 0);
    }
    // Samples of other threads are not held to the labels.
    if (!in_spin) continue;
    spinning += s["values"][0].get<int>();
    EXPECT_EQ(s["labels"], (json{{"span_name", "export"}, {"span_id", "00f067aa0ba902b7"}}));
  }
  EXPECT_GT(spinning, 0) << p["samples"].dump();
}

TEST_F(CPUProfileServer, SecondProfileAtOnceIsRefused) {
  std::pair<std::string, std::string> first;
  std::thread t([&] { first = Get(port_, "/debug/pprof/profile?seconds=3"); });
  // Leaves the three-second profile time to start, with about 2.5 seconds of it still to run when
  // the second request arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto second = Get(port_, "/debug/pprof/profile?seconds=1");
  t.join();
  EXPECT_NE(first.first.find("200 OK"), std::string::npos) << first.first;
  EXPECT_NE(second.first.find("500"), std::string::npos) << second.first;
  EXPECT_EQ(second.second, "Could not enable CPU profiling: cpu profiling already in use\n");
}

TEST_F(CPUProfileServer, ClientGoingAwayEndsItsProfile) {
  int fd = telemetry_test::SendGet(port_, "/debug/pprof/profile?seconds=600");
  ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  close(fd);
  // Refused while the abandoned profile runs; taken once it has ended.
  std::pair<std::string, std::string> next;
  // The tries span roughly ten seconds or more, far less than the 600 asked for, so a success
  // means the abandoned profile ended early.
  for (int i = 0; i < 100; ++i) {
    next = Get(port_, "/debug/pprof/profile?seconds=1");
    if (next.first.find("200 OK") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(next.first.find("200 OK"), std::string::npos) << next.first << next.second;
}

}  // namespace
