// bench_load [--calls N] [--orgs N] [--format F]: launches the plugin as the
// dashboard server does, sends N "/generate" calls at once spread over the
// organisations of a fake Orvane instance, each with its own settings and
// credential, and reports throughput, latency percentiles and the plugin's
// peak resident set.
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fakes/orvane/fake_orvane.h"
#include "load_session.h"

namespace {

namespace fs = std::filesystem;

// Measures one batch of calls against a single plugin process and checks the answers as well as
// timing them. main starts the fake server and the plugin, takes the memory use before and after
// the batch, and runs the isolation check on every answer. The timings go through Percentile,
// which sorts its own copy and needs at least one value.
double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  // Rounds to the nearest rank: for 100 values p 0.99 gives 0.99 * 99 + 0.5 = 98.51, so index 98,
  // and p 0.5 gives index 50.
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 100, orgs = 10;
  std::string format = "terraform-hcl";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string f = argv[i];
    if (f == "--calls") calls = std::stoi(argv[i + 1]);
    else if (f == "--orgs") orgs = std::stoi(argv[i + 1]);
    else if (f == "--format") format = argv[i + 1];
    else {
      std::fprintf(stderr, "usage: bench_load [--calls N] [--orgs N] [--format F]\n");
      return 2;
    }
  }
  if (calls < 1 || orgs < 1 || orgs > 99) {
    std::fprintf(stderr, "bench_load: --calls must be positive and --orgs within 1..99\n");
    return 2;
  }

  char tmpl[] = "/tmp/bench-load-XXXXXX";
  const fs::path root = mkdtemp(tmpl);
  int failed = 0;
  {
    // The plugin, instance and server live in this block so that they are gone before the
    // directory is removed below.
    fakes::FakeOrvane fake;
    testing_instance::Instance instance(fake);
    load::Populate(instance, orgs);
    load::Plugin plugin(root, BENCH_PLUGIN, LOAD_STANDIN_DIR);
    if (auto st = plugin.Start(); !st) {
      std::fprintf(stderr, "bench_load: %s\n", st.error().message().c_str());
      return 1;
    }
    // Taken before any call, this is the baseline printed beside the peak.
    const load::Usage idle = load::Measure(plugin.pid());

    std::vector<int> which;
    // Calls go round the organisations, numbered from 1: 12 calls over 10 give 1 to 10, then 1 and
    // 2.
    for (int i = 0; i < calls; ++i) which.push_back(i % orgs + 1);
    const auto start = std::chrono::steady_clock::now();
    std::vector<load::Call> answers = load::Generate(plugin.channel(), fake.URL(), which, format);
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    const load::Usage used = load::Measure(plugin.pid());

    std::vector<double> ms;
    for (const auto& c : answers) {
      ms.push_back(std::chrono::duration<double, std::milli>(c.took).count());
      if (std::string wrong = load::CheckIsolation(c, orgs); !wrong.empty()) {
        // Every failure counts towards the exit status, but only the first three are printed.
        if (++failed <= 3) std::fprintf(stderr, "organisation %d: %s\n", c.org, wrong.c_str());
      }
    }
    std::printf("calls %d over %d organisations (%s), %d failed\n", calls, orgs, format.c_str(), failed);
    std::printf("wall %.2f s, throughput %.1f calls/s\n", wall.count(), calls / wall.count());
    std::printf("latency p50 %.0f ms, p99 %.0f ms, max %.0f ms\n", Percentile(ms, 0.5), Percentile(ms, 0.99),
                *std::max_element(ms.begin(), ms.end()));
    std::printf("plugin RSS idle %.1f MiB, peak %.1f MiB\n", idle.rssKiB / 1024.0, used.peakKiB / 1024.0);
    plugin.Stop();
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return failed == 0 ? 0 : 1;
}
