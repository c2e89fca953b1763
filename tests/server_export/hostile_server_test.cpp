// A hostile server end to end: the shipped plugin, launched by stockwright-host,
// exports from a fake Orvane instance whose answers are oversized, expand
// without bound or nest too deep. Each fails its own type or object, the
// plugin keeps serving, and its memory stays bounded.
#include <gtest/gtest.h>

#include <dirent.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "fakes/orvane/fake_orvane.h"
#include "fakes/orvane/streams.h"
#include "fakes/orvane/instance.h"
#include "plugin_session.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Used by both the fake's login and the settings that Host writes, so the two agree.
constexpr const char* kPassword = "h0stile-test-pass";
// 64 MiB, 67108864 bytes. Host passes it to the plugin, and the expected error text spells the
// same number.
constexpr std::uint64_t kCap = 64ull << 20;

// Builds the answer as text, so no deep json value exists on the test's side. DeepModel(2) gives
// "panels":[[]].
std::string DeepModel(int levels) {
  return R"({"dashboard":{"uid":"deep","title":"Deep","panels":)" + std::string(levels, '[') +
         std::string(levels, ']') + R"(},"meta":{}})";
}

// Processes whose parent is `parent`.
std::vector<pid_t> Children(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    // Only all-digit names under /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end after it was listed. The open then fails, the loop below reads nothing and
    // the process is passed over.
    std::ifstream in(e.path() / "status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("PPid:", 0) == 0 && std::stol(line.substr(5)) == parent) out.push_back(std::stoi(name));
  }
  return out;
}

// Peak resident size (VmHWM) in KiB, 0 when the process is gone.
long PeakKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  // The kernel keeps VmHWM as a high-water mark, so a reading includes earlier peaks that fell
  // between two samples.
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// Gives each test a scratch directory and a fake instance holding the sample data plus a dashboard
// "deep". Tests change what the fake answers, then call Host, which runs the real programs against
// it and returns once they have ended.
class HostileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = plugin_session::MakeScratchRoot("hostile-server");
    std::ifstream in(fakes::FixturesDir() + "/sample_instance.json");
    instance_.Load(json::parse(in));
    std::lock_guard lock(instance_.mu);
    // Listed like any other dashboard, so an export goes on to fetch it by its uid. That fetch is
    // where the tests put the deep nesting.
    instance_.orgs[1].dashboards.push_back(
        {{"uid", "deep"}, {"title", "Deep"}, {"id", 999}, {"version", 1}, {"_meta", json::object()}});
  }
  void TearDown() override {
    plugin_session::RemoveScratchRoot(root_);
  }

  // Runs stockwright-host with `calls` against the fake; answers its output
  // lines and the plugin's peak resident size in KiB.
  std::pair<std::vector<json>, long> Host(const std::vector<std::string>& calls) {
    const fs::path settings = root_ / "settings.json";
    std::ofstream(settings) << json{{"orgId", 1},
                                    {"appInstanceSettings",
                                     {{"jsonData", {{"orvaneUrl", fake_.URL()}}},
                                      {"decryptedSecureJsonData", {{"orvaneAuth", std::string("admin:") + kPassword}}},
                                      {"lastUpdatedMS", 1}}}}
                                   .dump();
    // STOCKWRIGHT_BIN must be set and name the directory holding both programs.
    const std::string bin = std::getenv("STOCKWRIGHT_BIN");
    std::vector<std::string> argv{bin + "/stockwright-host", "--plugin", bin + "/orvane-stockwright-app",
                                  "--env", "OV_MAX_ANSWER_BYTES=" + std::to_string(kCap),
                                  "--settings", settings.string()};
    argv.insert(argv.end(), calls.begin(), calls.end());
    // Shared between this thread and the sampler, hence atomic. Only the sampler writes peak, so
    // its separate load and store lose no update.
    std::atomic<bool> done{false};
    std::atomic<long> peak{0};
    std::jthread sampler([&] {
      while (!done) {
        // The plugin is a grandchild of the test: the test starts the host and the host starts the
        // plugin.
        for (pid_t host : Children(::getpid()))
          for (pid_t plugin : Children(host)) peak = std::max(peak.load(), PeakKiB(plugin));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    auto run = plugin_session::Spawn(argv, plugin_session::HostEnv(SERVER_EXPORT_STANDIN_DIR, root_ / "tmp"));
    // Must come before join, since the sampler loops until it sees the flag.
    done = true;
    sampler.join();
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<json> lines;
    std::istringstream out(run.out);
    // With exceptions off, a line that is not JSON becomes a discarded value that stays in the
    // list. Callers therefore test is_object before reading a line.
    for (std::string l; std::getline(out, l);) lines.push_back(json::parse(l, nullptr, false));
    return {lines, peak.load()};
  }

  fs::path root_;
  // Declared before instance_, which is built on it and so must be destroyed first.
  fakes::FakeOrvane fake_{{.user = "admin", .password = kPassword}};
  testing_instance::Instance instance_{fake_};
};

TEST_F(HostileServerTest, EachBadAnswerFailsItsOwnTypeOrObject) {
  std::string bad;  // the path that answers badly in this case
  // Captures bad by reference, so one handler serves all cases. The path changes only between Host
  // runs. Requests for other paths are declined with nullopt.
  fake_.Handle([&](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
    if (r.method != "GET" || r.path != bad) return std::nullopt;
    // Declares its 314572800 bytes up front, well over the limit.
    if (bad == "/api/datasources")
      return fakes::Reply{.headers = {{"Content-Type", "application/json"},
                                      {"Content-Length", std::to_string(300ull << 20)}},
                          .stream = fakes::FilledBody(300ull << 20)};
    // Sends no length, and the size shows only on expansion: 2 GiB of zeros, 32 times the limit.
    if (bad == "/api/library-elements")
      return fakes::Reply{.headers = {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}},
                          .stream = fakes::GzipZerosBody(2ull << 30)};
    // About 200 KB of brackets, far below the size limit, so only the depth can fail it.
    return fakes::Reply::JSON(200, DeepModel(100000));
  });
  const std::string limit = "is larger than the limit of " + std::to_string(kCap) + " bytes";
  // Terraform reports a failed type as a warning; a failed object fails the
  // resource-file export after every other object is written.
  struct Case {
    const char* name;
    std::string path;
    std::string format;
    int code;
    std::string error;
  } cases[] = {
      {"300 MiB body", "/api/datasources", "terraform-hcl", 200, "GET " + fake_.URL() + "/api/datasources " + limit},
      {"gzip expanding to 2 GiB", "/api/library-elements", "sarkle-yaml", 500, "/api/library-elements?"},
      {"dashboard nested 100000 levels, Terraform", "/api/dashboards/uid/deep", "terraform-hcl", 200,
       "nested deeper than 1000 levels"},
      {"dashboard nested 100000 levels, resource files", "/api/dashboards/uid/deep", "sarkle-yaml", 500,
       "Error retrieving dashboard deep: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bad = c.path;
    // Health is listed after the export, so its answer shows the plugin's state once it has met
    // the bad answer.
    auto [lines, peakKiB] = Host({"--body", json{{"outputFormat", c.format}}.dump(), "--resource", "POST",
                                  "/generate", "--health"});
    std::string text;
    json health;
    int code = 0;
    for (const auto& l : lines) {
      if (!l.is_object()) continue;
      if (l.value("call", "") == "health") health = l;
      if (l.value("call", "") == "resource")
        for (const auto& resp : l["responses"]) {
          text += resp.value("body", "");
          // Keeps the highest code over all responses: one without a code counts as 0 and cannot
          // hide an earlier 500.
          code = std::max(code, resp.value("code", 0));
        }
    }
    EXPECT_EQ(code, c.code) << text.substr(0, 4000);
    EXPECT_NE(text.find(c.error), std::string::npos) << text.substr(0, 4000);
    // The nesting must be refused for its depth and not reported as a size error.
    if (c.path == "/api/dashboards/uid/deep") {
      EXPECT_EQ(text.find("limit of"), std::string::npos) << text.substr(0, 4000);
    }
    EXPECT_EQ(health.value("status", ""), "OK") << "the plugin keeps serving: " << health.dump();
    // Zero would mean the sampler never saw the plugin, and the upper bound below would then prove
    // nothing.
    EXPECT_GT(peakKiB, 0);
    // 1 GiB, half of what the gzip body expands to, so a plugin holding that body whole would fail
    // here.
    EXPECT_LT(peakKiB, 1024 * 1024) << "peak resident size of the plugin in KiB";
  }
}


// Arrays nested `levels` deep.
json Nested(int levels) {
  // The empty array is itself the first level, so the loop adds levels - 1 more: Nested(3) is
  // [[[]]].
  json v = json::array();
  for (int i = 1; i < levels; ++i) v = json::array({std::move(v)});
  return v;
}

// Answers nested exactly to the limit, a dashboard's and the library
// elements' listing, export whole in both formats; one level more fails that
// dashboard and that listing with errors that name them, and nothing else.
TEST_F(HostileServerTest, AnswersAtTheDepthLimit) {
  struct Case {
    int levels;  // of the dashboard answer and of the library elements' listing
    std::string format;
  } cases[] = {{1000, "terraform-hcl"}, {1000, "sarkle-yaml"}, {1000, "sarkle-json"},
               {1001, "terraform-hcl"}, {1001, "sarkle-yaml"}};
  // The objects and arrays around the nested part count too. For 1000 levels, two objects enclose
  // 998 arrays in the dashboard, and five containers enclose 995 in the listing.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.levels) + " levels, " + c.format);
    // {"dashboard": {"panels": ...}} and {"result": {"elements": [{"model": {"targets": ...}}]}}
    const json panels = Nested(c.levels - 2), targets = Nested(c.levels - 5);
    {
      std::lock_guard lock(instance_.mu);
      auto& org = instance_.orgs[1];
      for (auto& d : org.dashboards)
        if (d["uid"] == "deep") d["panels"] = panels;
      for (auto& e : org.library)
        if (e["uid"] == "cpu-panel") e["model"] = {{"type", "timeseries"}, {"targets", targets}};
    }
    auto [lines, peakKiB] = Host({"--body", json{{"outputFormat", c.format}}.dump(), "--resource", "POST",
                                  "/generate"});
    int code = 0;
    std::string text;
    for (const auto& l : lines)
      if (l.is_object() && l.value("call", "") == "resource")
        for (const auto& resp : l["responses"]) {
          text += resp.value("body", "");
          code = std::max(code, resp.value("code", 0));
        }
    const bool terraform = c.format == "terraform-hcl";
    if (c.levels > 1000) {
      EXPECT_EQ(code, terraform ? 200 : 500) << text.substr(0, 4000);
      // Both failures must be named in the one answer, so the first does not stop the export
      // before the second is met.
      for (const std::string& named :
           terraform ? std::vector<std::string>{"error reading dashboard with ID`1:deep`",
                                                "resource orvane_library_panel: answer of GET "}
                     : std::vector<std::string>{"Error retrieving dashboard deep: answer of GET ",
                                                "answer of GET " + fake_.URL() + "/api/library-elements?"})
        EXPECT_NE(text.find(named), std::string::npos) << named << "\n" << text.substr(0, 4000);
      EXPECT_NE(text.find("nested deeper than 1000 levels"), std::string::npos) << text.substr(0, 4000);
      continue;
    }
    ASSERT_EQ(code, 200) << text.substr(0, 4000);
    const json answer = json::parse(text, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << text.substr(0, 4000);
    // A Terraform export answers 200 even when a type failed, so the code alone does not show that
    // everything was exported.
    EXPECT_EQ(text.find("nested deeper"), std::string::npos) << text.substr(0, 4000);
    std::map<std::string, std::string> files;
    // File contents are strings inside the answer, so each one is parsed separately below.
    for (const auto& f : answer["files"]) files[f["name"]] = f["content"];
    if (terraform) {
      ASSERT_TRUE(files.count("_1_deep.json"));
      // Comparing the whole parsed value shows that no level was lost or cut off.
      EXPECT_EQ(json::parse(files["_1_deep.json"])["panels"], panels);
      EXPECT_NE(files["resources.tf"].find("resource \"orvane_library_panel\" \"_1_cpu-panel\""), std::string::npos);
    } else if (c.format == "sarkle-json") {
      // Checked first because operator[] on a missing name would insert an empty text, which
      // json::parse rejects by throwing.
      ASSERT_TRUE(files.count("dashboard-deep.json") && files.count("panel-cpu-panel.json"));
      EXPECT_EQ(json::parse(files["dashboard-deep.json"])["spec"]["panels"], panels);
      EXPECT_EQ(json::parse(files["panel-cpu-panel.json"])["spec"]["model"]["targets"], targets);
    } else {
      // For YAML only the presence of both files is checked, not their contents.
      EXPECT_TRUE(files.count("dashboard-deep.yaml") && files.count("panel-cpu-panel.yaml"));
    }
  }
}

}  // namespace
