// The resource-file pull of N dashboards in 100 folders from the in-process
// fake server, against the bare HTTP of the same requests at the same
// concurrency.
//
//   bench_sarkle_pull [benchmark flags]
// Arguments of each case: N dashboards, objects fetched at once.
// (pull - bare HTTP) / N at concurrency 1 is the pull's own time per dashboard.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/context.h"
#include "fakes/orvane/fake_orvane.h"
#include "http/http.h"
#include "sarkle/events.h"
#include "sarkle/orvane/config.h"
#include "sarkle/orvane/export.h"
#include "sarkle/pull.h"

namespace {

using nlohmann::json;

// Compares a full pull with the plain HTTP it causes, and times parsing and YAML encoding of one
// dashboard on their own. MakeInstance prepares both the answers and the list of requests a pull
// is expected to make; Server answers from the first, BM_BareHTTP sends the second, and BM_Pull
// checks its request count against it. If the exporter's requests change, MakeInstance has to
// change with them, or the two benchmarks no longer do the same work.
constexpr int kFolders = 100;
// The limit is part of the search targets, which are matched as whole strings, so it must equal
// the one the exporter sends.
constexpr int kPageLimit = 1000;

// A dashboard of 20 to 50 panels, as a server answers it.
json Dashboard(int i) {
  json panels = json::array();
  // Depends only on i, so the data is the same on every run: i = 7 gives 20 + 49 % 31 = 38 panels.
  // 7 and 31 share no factor, so any 31 dashboards in a row cover each count from 20 to 50 once.
  const int count = 20 + (i * 7) % 31;
  for (int p = 0; p < count; ++p) {
    panels.push_back({
        {"id", p + 1},
        {"type", p % 3 == 0 ? "stat" : "timeseries"},
        {"title", fmt::format("Requests {} of service {}", p, i)},
        {"gridPos", {{"h", 8}, {"w", 12}, {"x", (p % 2) * 12}, {"y", p * 8}}},
        {"datasource", {{"type", "prometheus"}, {"uid", "prom"}}},
        {"targets",
         {{{"expr", fmt::format("sum(rate(http_requests_total{{job=\"api\",code=~\"5..\",panel=\"{}\"}}[5m]))", p)},
           {"legendFormat", "{{instance}}"},
           {"refId", "A"},
           {"interval", ""}}}},
        {"fieldConfig",
         {{"defaults",
           {{"unit", "reqps"},
            {"decimals", 2},
            {"min", 0},
            {"thresholds",
             {{"mode", "absolute"},
              {"steps", {{{"color", "green"}, {"value", nullptr}}, {{"color", "red"}, {"value", 80.5}}}}}},
            {"custom", {{"lineWidth", 1}, {"fillOpacity", 10}, {"spanNulls", false}}}}},
          {"overrides", json::array()}}},
        {"options",
         {{"legend", {{"displayMode", "list"}, {"placement", "bottom"}, {"showLegend", true}}},
          {"tooltip", {{"mode", "single"}, {"sort", "none"}}}}},
        {"description", "Rate of <5xx> answers & retries, per instance."},
    });
  }
  return {
      {"id", 1000 + i},
      {"uid", fmt::format("d{:05}", i)},
      {"title", fmt::format("Service {} overview", i)},
      {"tags", {"prod", "api", fmt::format("team-{}", i % 9)}},
      {"timezone", "browser"},
      {"schemaVersion", 39},
      {"version", 3},
      {"editable", true},
      {"refresh", "30s"},
      {"time", {{"from", "now-6h"}, {"to", "now"}}},
      {"templating",
       {{"list",
         {{{"name", "instance"}, {"type", "query"}, {"query", "label_values(up, instance)"}, {"multi", true}}}}}},
      {"annotations", {{"list", json::array()}}},
      {"panels", panels},
  };
}

// What the server answers: bodies by request target.
struct Instance {
  // The key is the target with its query string, exactly as requested; the same path with other
  // parameters is not found.
  std::unordered_map<std::string, std::string> bodies;  // target -> JSON
  std::vector<std::string> targets;                     // every request of one pull, in order
};

// Adds each answer together with its request, so the two can't drift apart. For 500 dashboards
// that makes 604 requests: data sources, library elements, one folder search, 100 folders, one
// dashboard search and 500 dashboards.
Instance MakeInstance(int n) {
  Instance in;
  auto add = [&](std::string target, const json& body) {
    // The list takes a copy first, because the next line moves the string away.
    in.targets.push_back(target);
    in.bodies[std::move(target)] = body.dump();
  };
  add("/api/datasources", json::array());
  add("/api/library-elements?page=1&perPage=100", {{"result", {{"elements", json::array()}, {"totalCount", 0}}}});
  auto search = [&](const std::string& type, int count, auto hit) {
    for (int page = 1;; ++page) {
      json hits = json::array();
      for (int i = (page - 1) * kPageLimit; i < count && i < page * kPageLimit; ++i) hits.push_back(hit(i));
      add(fmt::format("/api/search?limit={}&page={}&type={}", kPageLimit, page, type), hits);
      // Only a page that is not full ends the search. 2000 dashboards therefore take three
      // requests, two full pages and an empty one, while 500 take one.
      if (static_cast<int>(hits.size()) < kPageLimit) break;
    }
  };
  auto folderUID = [](int f) { return fmt::format("f{:03}", f); };
  search("dash-folder", kFolders, [&](int f) {
    return json{{"id", f + 1}, {"uid", folderUID(f)}, {"title", fmt::format("Team {}", f)}, {"type", "dash-folder"}};
  });
  for (int f = 0; f < kFolders; ++f) {
    add("/api/folders/" + folderUID(f),
        {{"id", f + 1},
         {"uid", folderUID(f)},
         {"title", fmt::format("Team {}", f)},
         {"url", "/dashboards/f/" + folderUID(f) + "/team"},
         {"version", 1},
         {"created", "2024-03-01T10:00:00Z"},
         {"updated", "2024-03-02T10:00:00Z"},
         {"canEdit", true}});
  }
  search("dash-db", n, [&](int i) {
    return json{{"id", 1000 + i}, {"uid", fmt::format("d{:05}", i)}, {"type", "dash-db"}};
  });
  for (int i = 0; i < n; ++i) {
    add(fmt::format("/api/dashboards/uid/d{:05}", i),
        {{"dashboard", Dashboard(i)},
         {"meta",
          {{"type", "db"},
           {"canSave", true},
           {"canEdit", true},
           {"slug", fmt::format("service-{}", i)},
           {"url", fmt::format("/d/d{:05}/service-{}", i, i)},
           {"created", "2024-03-01T10:00:00Z"},
           {"updated", "2024-03-05T12:30:00Z"},
           {"version", 3},
           {"folderId", i % kFolders + 1},
           {"folderUid", folderUID(i % kFolders)},
           {"folderTitle", fmt::format("Team {}", i % kFolders)},
           {"folderUrl", "/dashboards/f/" + folderUID(i % kFolders) + "/team"}}}});
  }
  return in;
}

// One server per size, kept for every case of that size.
struct Server {
  // The handler keeps this object's address, so a Server must not be moved or copied. The bodies
  // are complete before the handler is set and are only read afterwards, so requests need no lock.
  explicit Server(int n) : instance(MakeInstance(n)) {
    fake.Handle([this](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
      auto it = instance.bodies.find(r.target);
      if (it == instance.bodies.end()) return fakes::Reply::JSON(404, R"({"message":"Not found"})");
      return fakes::Reply::JSON(200, it->second);
    });
  }
  fakes::FakeOrvane fake;
  Instance instance;
};

// Built on first use and kept until the program ends, so preparing the data is not repeated for
// each case. The unique_ptr keeps each Server at a fixed address, which its handler relies on.
Server& ServerOf(int n) {
  static std::map<int, std::unique_ptr<Server>> servers;
  auto& s = servers[n];
  if (!s) s = std::make_unique<Server>(n);
  return *s;
}

// mkdtemp creates the directory and writes its final name into the string. The caller has to
// remove it.
std::string TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "bench-sarkle-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// CPU time of the whole process (the fake server's threads included), in ms.
double ProcessCPUms() {
  // Adds user and system time, seconds times 1000 and microseconds divided by 1000.
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// Each iteration exports into a new directory; creating it, removing it and checking the result
// are kept out of the timing.
void BM_Pull(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Server& server = ServerOf(n);
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = TempDir();
    std::ostringstream events, notes;
    sarkle::Console console(notes, notes, false);
    sarkle::orvane::ExportRequest request;
    request.Server = sarkle::orvane::NewOrvaneConfig(server.fake.URL(), "anonymous");
    request.OutputFormat = "sarkle-yaml";
    request.Dir = dir + "/out";
    request.Concurrency = static_cast<size_t>(state.range(1));
    // BM_BareHTTP and earlier iterations use the same server, so old records would spoil the
    // request count checked below.
    server.fake.ClearRequests();
    const double cpu_before = ProcessCPUms();
    state.ResumeTiming();

    core::Status st = sarkle::orvane::Export(core::Context::Background(), request, events, console);

    state.PauseTiming();
    cpu += ProcessCPUms() - cpu_before;
    std::filesystem::remove_all(dir);
    std::string error;
    if (!st) error = st.error().message();
    else if (server.fake.Requests().size() != server.instance.targets.size())
      error = fmt::format("{} requests, {} expected", server.fake.Requests().size(), server.instance.targets.size());
    if (!error.empty()) {
      // A skipped benchmark's loop ends here; its timer must not be resumed.
      state.SkipWithError(error.c_str());
      break;
    }
    state.ResumeTiming();
  }
  // Items are dashboards, so the rate reads as dashboards per second.
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["process_cpu_ms"] = cpu / static_cast<double>(state.iterations());
}

// The same requests with a keep-alive client and nothing done with the answers.
void BM_BareHTTP(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const size_t concurrency = static_cast<size_t>(state.range(1));
  Server& server = ServerOf(n);
  // Created outside the loop and shared by all threads, so connections can be kept from one
  // iteration to the next.
  transport::HTTPClient client;
  const auto& targets = server.instance.targets;
  for (auto _ : state) {
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    auto work = [&] {
      // The shared counter gives each target to one thread, so every request is sent once per
      // iteration whatever the concurrency.
      for (size_t i = next++; i < targets.size(); i = next++) {
        transport::Request req;
        req.url = server.fake.URL() + targets[i];
        req.headers.Set("Accept", "application/json");
        auto resp = client.RoundTrip(core::Context::Background(), req);
        if (!resp || resp->status != 200) failed = true;
        benchmark::DoNotOptimize(resp);
      }
    };
    std::vector<std::jthread> threads;
    for (size_t t = 0; t < concurrency; ++t) threads.emplace_back(work);
    // Destroying the jthreads joins them, so failed is read only after the last request and the
    // iteration's time covers them all.
    threads.clear();
    if (failed) {
      state.SkipWithError("a request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// The parts of one dashboard's own time: parsing the answer, writing the file's text.
void BM_ParseDashboardAnswer(benchmark::State& state) {
  // The text is built before the loop, so only parsing is timed. Dashboard 7 has 38 panels, near
  // the middle of the range.
  const std::string body = json{{"dashboard", Dashboard(7)}, {"meta", {{"folderUid", "f007"}}}}.dump();
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(body));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ParseDashboardAnswer)->Unit(benchmark::kMicrosecond);

void BM_EncodeDashboardYAML(benchmark::State& state) {
  json doc = {{"apiVersion", "sarkle.orvane.dev/v1alpha1"},
              {"kind", "Dashboard"},
              {"metadata", {{"name", "d00007"}, {"folder", "f007"}}},
              {"spec", Dashboard(7)}};
  for (auto _ : state) benchmark::DoNotOptimize(sarkle::EncodeYAML(doc));
}
BENCHMARK(BM_EncodeDashboardYAML)->Unit(benchmark::kMicrosecond);

// Gives four cases, 500 and 2000 dashboards at concurrency 1 and 8, the same for both benchmarks
// so their rows can be subtracted. Real time is used because the work runs largely in other
// threads, which the main thread's CPU time would miss.
void Sizes(benchmark::internal::Benchmark* b) {
  for (int n : {500, 2000})
    for (int c : {1, 8}) b->Args({n, c});
  b->ArgNames({"dashboards", "concurrency"})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
}

BENCHMARK(BM_BareHTTP)->Apply(Sizes);
BENCHMARK(BM_Pull)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
