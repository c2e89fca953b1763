// bench_startup [--runs N] [--plugin PATH]: starts the plugin and the minimal gRPC server in
// turn as the dashboard server starts a plugin, and reports for each the
// handshake time (start to the first answered health check over the announced
// socket), the resident set once idle, its threads and its shared libraries,
// and the plugin's ratios to the minimal server.
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "health.grpc.pb.h"
#include "host/launch.h"

namespace {

namespace fs = std::filesystem;

// Holds the figures of one start of one program. Run fills it step by step, so after a failed run
// it may be partly set; main stores it only when Run returned true.
struct Sample {
  double handshakeMs = 0;
  long rssKiB = 0;
  int threads = 0;
  int libraries = 0;
};

// Copies the stream to its end instead of asking for a size first, because files under /proc
// report a size of zero. A file that cannot be opened gives an empty string.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// For a line such as "VmRSS:   5120 kB", substr(6) drops the label, and stol skips the blanks and
// stops at the unit, giving 5120. Without such a line the result is 0.
long RSSKiB(pid_t pid) {
  std::istringstream in(ReadAll(fs::path("/proc") / std::to_string(pid) / "status"));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

int Threads(pid_t pid) {
  int n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task")) ++n;
  return n;
}

// A library is usually mapped in several segments, each on its own line, so the set counts each
// path once. Lines without a slash, such as the heap or anonymous memory, are passed over, and
// ".so" may stand anywhere in the path so that "libc.so.6" counts too.
int Libraries(pid_t pid) {
  std::set<std::string> libs;
  std::istringstream in(ReadAll(fs::path("/proc") / std::to_string(pid) / "maps"));
  for (std::string line; std::getline(in, line);) {
    auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    std::string path = line.substr(slash);
    if (path.find(".so") != std::string::npos) libs.insert(path);
  }
  return static_cast<int>(libs.size());
}

bool Run(const std::string& program, const fs::path& dir, Sample& s) {
  launch::Options opts;
  opts.program = program;
  opts.socketDir = dir.string();
  opts.stderrFile = (dir / "stderr.log").string();
  opts.extraEnv = {"TMPDIR=" + dir.string()};
  launch::Child child;
  // Taken before Start, so creating the process and loading its libraries count towards the
  // handshake time.
  const auto start = std::chrono::steady_clock::now();
  if (!child.Start(opts)) return false;
  auto line = child.ReadLine(std::chrono::seconds(30));
  if (!line) return false;
  launch::Handshake hs = launch::ParseHandshake(*line);
  if (!hs.Valid()) return false;
  auto channel = launch::Connect(hs);
  if (!channel) return false;
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    // Lets the call wait for the connection to come up instead of failing on a first refused
    // attempt; the deadline of 10 seconds bounds that wait.
    ctx.set_wait_for_ready(true);
    grpc::health::v1::HealthCheckRequest req;
    req.set_service("plugin");
    grpc::health::v1::HealthCheckResponse resp;
    if (!grpc::health::v1::Health::NewStub(*channel)->Check(&ctx, req, &resp).ok()) return false;
  }
  s.handshakeMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // The handshake time is already stored, so this pause is not part of it; it lets startup work
  // settle before memory and threads are read.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The three readings go through /proc and need a running child, so they must come before
  // Shutdown.
  s.rssKiB = RSSKiB(child.pid());
  s.threads = Threads(child.pid());
  s.libraries = Libraries(child.pid());
  launch::Shutdown(*channel);
  channel->reset();
  return child.Wait(std::chrono::seconds(30)) == 0;
}

// Sorts its own copy, leaving the caller's order alone. {5, 1, 3} gives 3 and {4, 1, 3, 2} gives
// (2 + 3) / 2 = 2.5. The vector must not be empty, which main ensures by making at least one run.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 30;
  std::string plugin = BENCH_PLUGIN;
  for (int i = 1; i < argc; i += 2) {
    const std::string flag = argv[i];
    if (i + 1 < argc && flag == "--runs") {
      runs = std::max(1, std::atoi(argv[i + 1]));
    } else if (i + 1 < argc && flag == "--plugin") {
      plugin = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: bench_startup [--runs N] [--plugin PATH]\n");
      return 2;
    }
  }
  char tmpl[] = "/tmp/bench-startup-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  struct Subject {
    const char* name;
    std::string program;
    std::vector<Sample> samples;
  } subjects[] = {{"plugin", plugin, {}}, {"minimal", BENCH_MINIMAL, {}}};
  // Alternating the programs lets a drift in machine load fall on both, rather than on the one
  // measured last.
  for (int i = 0; i < runs; ++i)
    for (auto& s : subjects) {
      Sample sample;
      if (!Run(s.program, dir, sample)) {
        std::fprintf(stderr, "bench_startup: %s did not start and stop cleanly; see %s\n", s.name,
                     (dir / "stderr.log").c_str());
        return 1;
      }
      s.samples.push_back(sample);
    }
  double p50[2], rss[2];
  for (int k = 0; k < 2; ++k) {
    auto& s = subjects[k];
    std::vector<double> ms, kib;
    for (auto& x : s.samples) {
      ms.push_back(x.handshakeMs);
      kib.push_back(static_cast<double>(x.rssKiB));
    }
    p50[k] = Median(ms);
    rss[k] = Median(kib);
    std::printf("%-8s handshake p50 %.1f ms (min %.1f, max %.1f), idle RSS %.1f MiB, %d threads, %d shared libraries\n",
                s.name, p50[k], *std::min_element(ms.begin(), ms.end()), *std::max_element(ms.begin(), ms.end()),
                rss[k] / 1024, s.samples.back().threads, s.samples.back().libraries);
  }
  std::printf("plugin / minimal: handshake %.2f, idle RSS %.2f (%d runs each, interleaved)\n", p50[0] / p50[1],
              rss[0] / rss[1], runs);
  // Reached only on success: a failed run returns earlier and keeps the directory, so the log
  // named in its message can still be read. The error_code overload keeps a failed removal from
  // throwing.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
