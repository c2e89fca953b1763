// bench_export: the cost of one "/generate" export through the launched plugin.
//
//   bench_export --host PATH --terraform PATH [--plugin PATH] [--sizes 500,2000,8000] [--formats terraform-hcl,sarkle-yaml]
//                [--keep DIR]
//
// For each size N it fills a fake Orvane server (in this process) with 2 organisations,
// 100 folders and N dashboards of 20-50 panels, launches the plugin through
// stockwright-host with a "/generate" call and a metrics call, and reports per format:
//   total     the CallResource handling time (the plugin's gRPC histogram sum)
//   terraform the time spent inside the stand-in terraform (a timer, a static program that
//             stands as "terraform" on the plugin's PATH, logs each run's window)
//   http      the fake's request log replayed with a keep-alive client at the concurrency
//             the export used (its number of connections)
//   own       total - terraform - the replay of the requests made outside terraform, per dashboard
//   rss       the plugin's peak resident set (VmHWM), and the answer's size
#include <curl/curl.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fakes/orvane/fake_orvane.h"
#include "fakes/orvane/instance.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Runs each size and format as one measured export and prints one table row for it. main loads a
// generated instance into the in-process server, and runExport forks the host, watches its child's
// memory and reads back the host's output, the timer's log and the server's recorded requests. The
// log and the records are compared on one monotonic clock, which is how a request is put inside or
// outside a terraform run. Runs share the work directory and the server, so they must go one after
// another, and each starts by clearing the log and the recorded requests.
constexpr const char* kUser = "bench";
constexpr const char* kPassword = "bench-password";

// Splits at commas and drops empty parts, so "500,,2000," gives 500 and 2000.
std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, ',');)
    if (!part.empty()) out.push_back(part);
  return out;
}

// 2 organisations, 50 folders each, the dashboards spread over both and over their folders.
json instance(int dashboards) {
  // The fixed seed makes every run export the same data. The generator is drawn from in dashboard
  // order, so the first 500 dashboards of a larger size equal those of size 500; an added draw
  // would change all the dashboards after it.
  std::mt19937 rng(42);
  json orgs = json::array();
  for (int o = 1; o <= 2; ++o) orgs.push_back({{"id", o}, {"dashboards", json::array()}, {"folders", json::array()}});
  // One counter numbers folders and dashboards together: folders take 1 to 100 and dashboards
  // start at 101, so ids don't repeat across the two organisations.
  int id = 1;
  for (int f = 0; f < 100; ++f) {
    json& org = orgs[f % 2];
    const std::string uid = fmt::format("folder-{:03}", f);
    org["folders"].push_back(
        {{"uid", uid}, {"title", fmt::format("Team folder {}", f)}, {"id", id++}, {"url", "/dashboards/f/" + uid + "/"}});
  }
  static const char* kTypes[] = {"timeseries", "stat", "gauge", "table", "bargauge", "text"};
  for (int d = 0; d < dashboards; ++d) {
    json& org = orgs[d % 2];
    const std::string uid = fmt::format("dash-{:05}", d);
    // d % 2 picks the organisation and d / 2 counts within it, so its 50 folders fill in turn.
    // Dashboard 203 goes to the second organisation, index 101 % 50 = 1, which is folder-003.
    const std::string folder = org["folders"][(d / 2) % 50]["uid"];
    json panels = json::array();
    // rng() % 31 is 0 to 30, which gives 20 to 50 panels.
    const int count = 20 + static_cast<int>(rng() % 31);
    for (int p = 0; p < count; ++p) {
      panels.push_back({{"id", p + 1},
                        {"type", kTypes[rng() % 6]},
                        {"title", fmt::format("Panel {} of {} <p99> & rate", p + 1, uid)},
                        {"gridPos", {{"h", 8}, {"w", 12}, {"x", (p % 2) * 12}, {"y", (p / 2) * 8}}},
                        {"datasource", {{"type", "prometheus"}, {"uid", "prom-main"}}},
                        {"fieldConfig", {{"defaults", {{"unit", "short"}, {"decimals", 2}}}, {"overrides", json::array()}}},
                        {"options", {{"legend", {{"displayMode", "list"}, {"placement", "bottom"}}}}},
                        {"targets",
                         {{{"refId", "A"},
                           {"expr", fmt::format("sum(rate(http_requests_total{{job=\"svc-{}\"}}[5m])) by (code)", p)}},
                          {{"refId", "B"}, {"expr", fmt::format("histogram_quantile(0.99, rate(latency_bucket[{}m]))", 1 + p % 5)}}}}});
    }
    org["dashboards"].push_back({{"uid", uid},
                                 {"id", id++},
                                 {"title", fmt::format("Service dashboard {}", d)},
                                 {"tags", {"bench", fmt::format("team-{}", d % 7)}},
                                 {"schemaVersion", 39},
                                 {"version", 1},
                                 {"time", {{"from", "now-6h"}, {"to", "now"}}},
                                 {"templating", {{"list", json::array()}}},
                                 {"panels", std::move(panels)},
                                 {"_meta", {{"folderUid", folder}, {"url", "/d/" + uid + "/x"}}}});
  }
  return {{"pageCap", 1000}, {"orgs", std::move(orgs)}};
}

// One run of terraform, with both ends on the clock that request arrivals are compared with.
struct Window {
  Clock::time_point from, to;
};

// Runs of the stand-in, from the wrapper's log (monotonic nanoseconds "start end").
std::vector<Window> terraformRuns(const fs::path& log) {
  std::vector<Window> out;
  std::ifstream in(log);
  long long a, b;
  while (in >> a >> b)
    out.push_back({Clock::time_point(std::chrono::nanoseconds(a)), Clock::time_point(std::chrono::nanoseconds(b))});
  return out;
}

// Both ends count as inside. The windows need no order and may overlap, as each is tried in turn.
bool inside(const std::vector<Window>& windows, Clock::time_point t) {
  return std::any_of(windows.begin(), windows.end(), [&](const Window& w) { return t >= w.from && t <= w.to; });
}

// Returning the full size tells libcurl that the data was taken; a smaller number would abort the
// transfer.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// Sends the requests again with `concurrency` keep-alive clients; the wall time it takes.
double replay(const std::string& base, const std::vector<fakes::RecordedRequest>& requests, int concurrency) {
  if (requests.empty()) return 0;
  std::atomic<size_t> next{0};
  auto start = Clock::now();
  auto worker = [&] {
    CURL* curl = curl_easy_init();
    for (size_t i; (i = next.fetch_add(1)) < requests.size();) {
      const auto& r = requests[i];
      curl_slist* headers = nullptr;
      for (const auto& [k, v] : r.headers) {
        std::string lower = k;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        // Only the headers for credentials, organisation and content type are sent again; the rest
        // are left to libcurl. Names are compared in lower case because HTTP header names ignore
        // case.
        if (lower == "authorization" || lower == "x-orvane-org-id" || lower == "content-type")
          headers = curl_slist_append(headers, (k + ": " + v).c_str());
      }
      const std::string url = base + r.target;
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, r.method.c_str());
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
      if (!r.body.empty()) {
        // libcurl keeps this pointer without copying the body, which works because requests
        // outlives the transfer. The explicit size sends a body with zero bytes in it whole.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, r.body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(r.body.size()));
      } else {
        // The handle is reused, so the body of an earlier request has to be dropped here. Setting
        // POSTFIELDS also switches the handle to POST, so HTTPGET must come after it; the custom
        // method then names the recorded verb again.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, r.method.c_str());
      }
      curl_easy_perform(curl);
      // libcurl does not copy the header list, so it may be freed only once the transfer is over.
      curl_slist_free_all(headers);
    }
    curl_easy_cleanup(curl);
  };
  {
    // The jthreads join when this block ends, so the clock below is read after the last answer. At
    // least one worker runs even if concurrency is 0.
    std::vector<std::jthread> pool;
    for (int t = 0; t < std::max(concurrency, 1); ++t) pool.emplace_back(worker);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The peak resident set of the host's child (the plugin) while the host runs, in bytes.
long long watchPlugin(pid_t host, const std::atomic<bool>& done) {
  long long peak = 0;
  std::string plugin;
  while (!done) {
    if (plugin.empty()) {
      // This lists the children started by the host's main thread, and the first one is taken as
      // the plugin. The file is empty until the host has launched it, so it is read again on each
      // round until a pid appears.
      std::ifstream children(fmt::format("/proc/{}/task/{}/children", host, host));
      children >> plugin;
    }
    if (!plugin.empty()) {
      std::ifstream status("/proc/" + plugin + "/status");
      for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) peak = std::max(peak, std::atoll(line.c_str() + 6) * 1024);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return peak;
}

// The length of the first response body in the host's answer line, and the CallResource
// handling time from the metrics text that follows it.
struct HostOutput {
  // The values -1 and 0 stand until an answer line is read, so a host that printed none fails the
  // check for code 200 in runExport.
  long long answerBytes = -1;
  int code = 0;
  double callSeconds = 0;
  std::string error;
};

HostOutput readHostOutput(const fs::path& out) {
  HostOutput r;
  std::ifstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("{\"call\":\"resource\"")) {
      // With exceptions turned off, a broken line comes back as a discarded value and is reported
      // as an error instead of ending the program.
      auto doc = json::parse(line, nullptr, false);
      if (doc.is_discarded() || doc["responses"].empty()) {
        r.error = line.substr(0, 300);
        continue;
      }
      r.code = doc["responses"][0]["code"];
      r.answerBytes = static_cast<long long>(doc["responses"][0]["body"].get_ref<const std::string&>().size());
      // A 200 answer that mentions "warnings" also sets error, and runExport then treats the run
      // as failed: an incomplete export would give misleading times.
      if (r.code != 200) r.error = doc["responses"][0]["body"].get<std::string>().substr(0, 300);
      else if (doc["responses"][0]["body"].get_ref<const std::string&>().find("\"warnings\"") != std::string::npos)
        r.error = "warnings in the answer";
    } else if (line.starts_with("grpc_server_handling_seconds_sum") && line.find("CallResource") != std::string::npos) {
      // A metrics line ends with its value after the last space, so a line ending in "} 12.5"
      // gives 12.5 seconds.
      r.callSeconds = std::atof(line.substr(line.rfind(' ') + 1).c_str());
    }
  }
  return r;
}

// Times are in seconds, rss and answer in bytes. wall also covers launching the host and the
// plugin, while total is the handling time alone. http is the replay of all requests, pluginHTTP
// of those outside the terraform windows.
struct Run {
  double total = 0, wall = 0, terraform = 0, http = 0, pluginHTTP = 0;
  long long rss = 0, answer = 0;
  int concurrency = 0;
  size_t requests = 0;
};

// Launches the host, waits for it, then works out the figures from the files it left and from the
// server's records. The replays come last, when the plugin no longer competes for the server.
Run runExport(const fs::path& work, const std::string& host, const std::string& plugin, fakes::FakeOrvane& server,
              const std::string& format, const std::string& keep) {
  const fs::path tfLog = work / "terraform.log";
  // The timer appends to its log, so windows of the previous run would otherwise be counted again.
  fs::remove(tfLog);
  server.ClearRequests();
  const fs::path out = work / "host.out";
  // The child inherits unflushed stdout text, and its freopen would write that out a second time.
  std::fflush(stdout);
  const auto started = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    const std::string path = (work / "bin").string() + ":" + std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
    ::setenv("TMPDIR", work.c_str(), 1);
    ::setenv("BENCH_TERRAFORM_LOG", tfLog.c_str(), 1);
    std::freopen(out.c_str(), "w", stdout);
    std::freopen((work / "plugin.log").c_str(), "w", stderr);
    const std::string body = fmt::format("{{\"outputFormat\":\"{}\"}}", format);
    const std::string settings = (work / "settings.json").string();
    std::vector<const char*> args{host.c_str(), "--text", "--settings", settings.c_str(), "--body", body.c_str(),
                                  "--resource", "POST", "/generate", "--metrics"};
    // The option goes right behind the program name, giving "host --plugin PATH --text ...".
    if (!plugin.empty()) args.insert(args.begin() + 1, {"--plugin", plugin.c_str()});
    args.push_back(nullptr);
    ::execv(host.c_str(), const_cast<char* const*>(args.data()));
    // Reached only if execv failed. stderr already points at plugin.log, which the parent prints
    // when it finds no answer. _Exit skips the exit handlers and static destructors copied from
    // the parent.
    std::perror("exec stockwright-host");
    std::_Exit(127);
  }
  std::atomic<bool> done{false};
  long long rss = 0;
  // rss is a plain variable because it is read only after the join. done must be set before that
  // join, or the watcher would never return.
  std::jthread watcher([&] { rss = watchPlugin(pid, done); });
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double wall = std::chrono::duration<double>(Clock::now() - started).count();
  done = true;
  watcher.join();

  Run run;
  run.rss = rss;
  run.wall = wall;
  HostOutput host_out = readHostOutput(out);
  // One failed export ends the whole benchmark with status 1, so no row is printed from a bad run.
  if (host_out.code != 200 || !host_out.error.empty()) {
    std::cerr << "export " << format << " failed: " << host_out.error << "\n";
    std::cerr << std::ifstream(work / "plugin.log").rdbuf();
    std::exit(1);
  }
  run.answer = host_out.answerBytes;
  run.total = host_out.callSeconds;
  const auto windows = terraformRuns(tfLog);
  for (const auto& w : windows) run.terraform += std::chrono::duration<double>(w.to - w.from).count();

  // The list is taken before the replays, since they go to the same server and would be recorded
  // as well.
  const auto requests = server.Requests();
  if (!keep.empty()) {
    // Each request's arrival, in seconds after the host started, for a closer look.
    std::ofstream log(keep + fmt::format("-{}-requests.txt", format));
    for (const auto& r : requests)
      log << fmt::format("{:.4f} {} {} {}\n", std::chrono::duration<double>(r.at - started).count(), r.connection,
                         r.method, r.target);
  }
  std::vector<fakes::RecordedRequest> own;
  // Distinct connection numbers stand for the concurrency. The full count is reported, but a
  // replay uses at most 16 clients.
  std::set<int> connections, ownConnections;
  for (const auto& r : requests) {
    connections.insert(r.connection);
    // Arrival time alone decides: a request that arrives while terraform runs is counted as
    // terraform's, whoever sent it.
    if (!inside(windows, r.at)) {
      own.push_back(r);
      ownConnections.insert(r.connection);
    }
  }
  run.requests = requests.size();
  run.concurrency = static_cast<int>(connections.size());
  run.http = replay(server.URL(), requests, std::min<int>(run.concurrency, 16));
  run.pluginHTTP = replay(server.URL(), own, std::min<int>(static_cast<int>(ownConnections.size()), 16));
  return run;
}

// Puts the timer (terraform_timer, beside this program) first on the plugin's PATH as
// "terraform"; it runs the stand-in and logs each run's window.
void writeWrapper(const fs::path& work, const fs::path& timer) {
  fs::create_directories(work / "bin");
  fs::copy_file(timer, work / "bin" / "terraform", fs::copy_options::overwrite_existing);
  fs::permissions(work / "bin" / "terraform", fs::perms::owner_all);
}

}  // namespace

int main(int argc, char** argv) {
  std::string host, terraform, plugin, keep;
  std::vector<std::string> sizes{"500", "2000", "8000"};
  std::vector<std::string> formats{"terraform-hcl", "sarkle-yaml"};
  // Flags are read in pairs. A last flag without a value is ignored, and an unknown flag is
  // skipped with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--host") host = argv[i + 1];
    else if (flag == "--terraform") terraform = argv[i + 1];
    else if (flag == "--plugin") plugin = argv[i + 1];
    else if (flag == "--sizes") sizes = split(argv[i + 1]);
    else if (flag == "--formats") formats = split(argv[i + 1]);
    else if (flag == "--keep") keep = argv[i + 1];
  }
  if (host.empty() || terraform.empty()) {
    std::cerr << "usage: bench_export --host PATH --terraform PATH [--plugin PATH] [--sizes 500,2000,8000] "
                 "[--formats terraform-hcl,sarkle-yaml]\n";
    return 2;
  }
  // Done while no replay worker exists, because global initialisation is not thread-safe in every
  // libcurl build.
  curl_global_init(CURL_GLOBAL_ALL);
  char tmpl[] = "/tmp/bench-export-XXXXXX";
  const fs::path work = ::mkdtemp(tmpl);
  // The timer is looked for beside this executable, whatever the current directory.
  // BENCH_TERRAFORM, set next, reaches the timer through the environment that the forked host
  // inherits.
  writeWrapper(work, fs::canonical("/proc/self/exe").parent_path() / "bench_export_terraform_timer");
  ::setenv("BENCH_TERRAFORM", fs::absolute(terraform).c_str(), 1);

  fakes::FakeOrvane::Options options;
  options.user = kUser;
  options.password = kPassword;
  fakes::FakeOrvane server(options);
  testing_instance::Instance fake(server, {1, 2});
  // The temporary stream is closed at the end of this statement, so the file is complete before a
  // host reads it. It serves every run because the server's URL stays the same.
  std::ofstream(work / "settings.json")
      << json{{"orgId", 1},
              {"pluginId", "orvane-stockwright-app"},
              {"appInstanceSettings",
               {{"jsonData", {{"orvaneUrl", server.URL()}}},
                {"decryptedSecureJsonData", {{"orvaneAuth", std::string(kUser) + ":" + kPassword}}},
                {"lastUpdatedMS", 1}}}}
             .dump();

  fmt::print("{:>6} {:<14} {:>9} {:>9} {:>9} {:>9} {:>9} {:>11} {:>9} {:>10} {:>7}\n", "N", "format", "host s", "total s",
             "tf s", "http s", "own s", "own ms/obj", "rss MiB", "answer MiB", "conns");
  for (const auto& size : sizes) {
    const int n = std::atoi(size.c_str());
    // Loaded once per size, so all formats export the same data.
    fake.Load(instance(n));
    for (const auto& format : formats) {
      if (!keep.empty()) fs::create_directories(keep);
      Run r = runExport(work, host, plugin, server, format, keep.empty() ? "" : (fs::path(keep) / size).string());
      // Only the requests outside terraform are subtracted, as terraform's own are already in its
      // time; the printed http column covers all requests, so the columns don't add up to the
      // total. With total 4.0, terraform 2.5 and pluginHTTP 0.5, own is 1.0 s, or 2 ms per
      // dashboard at N = 500. The parts are measured separately and may exceed the total, hence
      // the floor at 0.
      const double own = std::max(0.0, r.total - r.terraform - r.pluginHTTP);
      fmt::print("{:>6} {:<14} {:>9.2f} {:>9.2f} {:>9.2f} {:>9.2f} {:>9.2f} {:>11.3f} {:>9.0f} {:>10.0f} {:>7}\n", n,
                 format, r.wall, r.total, r.terraform, r.http, own, own * 1000 / n, r.rss / 1048576.0, r.answer / 1048576.0,
                 r.concurrency);
      std::fflush(stdout);
      // The plugin's log and the host's output of each run, for a closer look.
      if (!keep.empty()) {
        // The next run overwrites both files, so they are copied now, for example as
        // 500-terraform-hcl-plugin.log.
        for (const char* name : {"plugin.log", "host.out"})
          fs::copy_file(work / name, fs::path(keep) / fmt::format("{}-{}-{}", n, format, name),
                        fs::copy_options::overwrite_existing);
      }
    }
  }
  // The error code overload keeps a failed cleanup from throwing after the results are printed.
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
