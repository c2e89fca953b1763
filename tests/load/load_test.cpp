// Twenty concurrent exports of ten organisations through one plugin process:
// every answer is its own organisation's, the same as that organisation's
// export alone, and nothing of the calls outlives them.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "fakes/orvane/fake_orvane.h"
#include "load_session.h"
#include "plugin_session.h"

namespace {

namespace fs = std::filesystem;
constexpr int kOrgs = 10;
constexpr int kCalls = 20;

std::vector<std::string> Entries(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename());
  return out;
}

// Usage once the threads of finished calls have gone, or after `limit`.
load::Usage Settled(pid_t pid, const load::Usage& target, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  load::Usage u = load::Measure(pid);
  while (std::chrono::steady_clock::now() < end &&
         (u.threads > target.threads || u.fds > target.fds || !u.descendants.empty())) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    u = load::Measure(pid);
  }
  return u;
}

std::string Maps(pid_t pid) { return plugin_session::Slurp("/proc/" + std::to_string(pid) + "/maps"); }

std::string Plugin() { return std::string(std::getenv("STOCKWRIGHT_BIN")) + "/orvane-stockwright-app"; }

// Runs `body` with the plugin started against a fake instance of `orgs`
// organisations (each checked for its own credential) at `url`; the body stops it.
void WithPlugin(int orgs, const std::function<void(load::Plugin& plugin, const std::string& url)>& body) {
  char tmpl[] = "/tmp/load-test-XXXXXX";
  const fs::path root = mkdtemp(tmpl);
  {
    fakes::FakeOrvane fake;
    testing_instance::Instance instance(fake);
    load::Populate(instance, orgs);
    load::Plugin plugin(root, Plugin(), LOAD_STANDIN_DIR);
    auto started = plugin.Start();
    ASSERT_TRUE(started) << started.error().message();
    body(plugin, fake.URL());
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

// HTTP and archives are loaded by the first export that needs them, not at start-up.
TEST(Load, PluginStartsWithoutTheLibrariesOfExports) {
  WithPlugin(1, [](load::Plugin& plugin, const std::string& url) {
    const std::string idle = Maps(plugin.pid());
    EXPECT_EQ(idle.find("libcurl"), std::string::npos);
    EXPECT_EQ(idle.find("libarchive"), std::string::npos);
    load::Call c = load::Generate(plugin.channel(), url, {1}, "terraform-hcl").front();
    EXPECT_EQ(load::CheckIsolation(c, 1), "");
    EXPECT_NE(Maps(plugin.pid()).find("libcurl"), std::string::npos);
    EXPECT_EQ(plugin.Stop(), 0);
  });
}

// The check reads each file by its format: identifiers count as texts of the
// files (bare in YAML, inside a model kept as JSON text), not in comments or as
// parts of longer texts; another organisation's marker and unreadable files fail.
TEST(Load, IsolationCheckReadsEachFilesFormat) {
  auto answer = [](std::vector<std::pair<std::string, std::string>> files) {
    nlohmann::json body{{"files", nlohmann::json::array()}};
    for (auto& [name, content] : files) body["files"].push_back({{"name", name}, {"content", content}});
    load::Call c;
    c.org = 1;
    c.grpcCode = 0;
    c.status = 200;
    c.body = body.dump();
    return c;
  };
  auto yaml = [](std::vector<std::string> names) {
    std::string out;
    for (const auto& n : names) out += "---\nmetadata:\n  name: " + n + "\n  title: Objects o01\n";
    return out;
  };
  const std::vector<std::string> all = {"ops-o01", "db-o01", "nodes-o01", "pg-o01", "home-o01", "cpu-o01", "prom-o01"};
  const std::string hcl =
      "resource \"orvane_folder\" \"ops\" {\n  uid = \"ops-o01\"\n}\n"
      "# \"db-o01\"\n"
      "resource \"orvane_library_panel\" \"cpu\" {\n  title = \"copy of cpu-o01\"\n}\n";
  const struct {
    const char* name;
    load::Call call;
    std::string want;
  } cases[] = {
      {"YAML documents", answer({{"objects.yaml", yaml(all)}}), ""},
      {"YAML without one", answer({{"objects.yaml", yaml({"ops-o01", "db-o01", "nodes-o01", "home-o01", "cpu-o01",
                                                           "prom-o01"})}}),
       "pg-o01 missing"},
      {"another organisation's object", answer({{"a.yaml", yaml(all)}, {"b.yaml", yaml({"ops-o02"})}}),
       "objects of organisation 2"},
      {"JSON, a model kept as text",
       answer({{"a.json", R"({"uids":["ops-o01","db-o01","pg-o01","home-o01","cpu-o01","prom-o01"]})"},
               {"b.tf.json", R"({"config":"{\"uid\":\"nodes-o01\"}"})"}}),
       ""},
      {"HCL: a comment or a longer text is no identifier",
       answer({{"resources.tf", hcl}, {"rest.yaml", yaml({"nodes-o01", "pg-o01", "home-o01", "prom-o01"})}}),
       "db-o01 missing; cpu-o01 missing"},
      {"a file that does not read as its format", answer({{"objects.yaml", yaml(all)}, {"resources.tf", "a = {\n"}}),
       "resources.tf: "},
  };
  for (const auto& c : cases) {
    const std::string got = load::CheckIsolation(c.call, 2);
    if (c.want.ends_with(": ")) EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
    else EXPECT_EQ(got, c.want) << c.name;
  }
}

// An export of each format through the plugin passes the check.
TEST(Load, EveryFormatPassesTheIsolationCheck) {
  WithPlugin(2, [](load::Plugin& plugin, const std::string& url) {
    for (const char* format : {"terraform-hcl", "terraform-json", "terraform-crossplane", "sarkle-yaml", "sarkle-json"}) {
      load::Call c = load::Generate(plugin.channel(), url, {2}, format).front();
      EXPECT_EQ(load::CheckIsolation(c, 2), "") << format;
    }
    EXPECT_EQ(plugin.Stop(), 0);
  });
}

TEST(Load, ConcurrentOrganisationsStayApartAndLeaveNothingBehind) {
  WithPlugin(kOrgs, [](load::Plugin& plugin, const std::string& url) {
    // Each organisation alone first: its reference answer, and its instance.
    std::map<int, std::string> alone;
    for (int n = 1; n <= kOrgs; ++n) {
      load::Call c = load::Generate(plugin.channel(), url, {n}, "terraform-hcl").front();
      ASSERT_EQ(load::CheckIsolation(c, kOrgs), "") << "organisation " << n;
      alone[n] = c.body;
    }
    const load::Usage idle = Settled(plugin.pid(), {}, std::chrono::seconds(2));
    ASSERT_TRUE(idle.descendants.empty());

    std::vector<int> orgs;
    for (int i = 0; i < kCalls; ++i) orgs.push_back(i % kOrgs + 1);
    for (const load::Call& c : load::Generate(plugin.channel(), url, orgs, "terraform-hcl")) {
      EXPECT_EQ(load::CheckIsolation(c, kOrgs), "") << "organisation " << c.org;
      EXPECT_EQ(c.body, alone[c.org]) << "organisation " << c.org;
    }

    const load::Usage after = Settled(plugin.pid(), idle, std::chrono::seconds(30));
    EXPECT_LE(after.fds, idle.fds);
    EXPECT_LE(after.threads, idle.threads);
    EXPECT_TRUE(after.descendants.empty()) << after.descendants.size() << " processes left";
    EXPECT_EQ(Entries(plugin.tmp(), "generate-"), std::vector<std::string>{});

    EXPECT_EQ(plugin.Stop(), 0);
    EXPECT_EQ(Entries(plugin.tmp(), ""), std::vector<std::string>{});
  });
}

}  // namespace
