// Twenty concurrent exports of ten organisations through one plugin process:
// every answer is its own organisation's, the same as that organisation's
// export alone, and nothing of the calls outlives them.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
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

// HTTP and archives are loaded by the first export that needs them, not at start-up.
TEST(Load, PluginStartsWithoutTheLibrariesOfExports) {
  char tmpl[] = "/tmp/load-test-XXXXXX";
  const fs::path root = mkdtemp(tmpl);
  fakes::FakeOrvane fake;
  testing_instance::Instance instance(fake);
  load::Populate(instance, 1);
  {
    load::Plugin plugin(root, Plugin(), LOAD_STANDIN_DIR);
    auto started = plugin.Start();
    ASSERT_TRUE(started) << started.error().message();
    const std::string idle = Maps(plugin.pid());
    EXPECT_EQ(idle.find("libcurl"), std::string::npos);
    EXPECT_EQ(idle.find("libarchive"), std::string::npos);
    load::Call c = load::Generate(plugin.channel(), fake.URL(), {1}, "terraform-hcl").front();
    EXPECT_EQ(load::CheckIsolation(c, 1), "");
    EXPECT_NE(Maps(plugin.pid()).find("libcurl"), std::string::npos);
    EXPECT_EQ(plugin.Stop(), 0);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

TEST(Load, ConcurrentOrganisationsStayApartAndLeaveNothingBehind) {
  char tmpl[] = "/tmp/load-test-XXXXXX";
  const fs::path root = mkdtemp(tmpl);
  fakes::FakeOrvane fake;  // the instance checks each organisation's credential
  testing_instance::Instance instance(fake);
  load::Populate(instance, kOrgs);
  {
    load::Plugin plugin(root, Plugin(), LOAD_STANDIN_DIR);
    auto started = plugin.Start();
    ASSERT_TRUE(started) << started.error().message();

    // Each organisation alone first: its reference answer, and its instance.
    std::map<int, std::string> alone;
    for (int n = 1; n <= kOrgs; ++n) {
      load::Call c = load::Generate(plugin.channel(), fake.URL(), {n}, "terraform-hcl").front();
      ASSERT_EQ(load::CheckIsolation(c, kOrgs), "") << "organisation " << n;
      alone[n] = c.body;
    }
    const load::Usage idle = Settled(plugin.pid(), {}, std::chrono::seconds(2));
    ASSERT_TRUE(idle.descendants.empty());

    std::vector<int> orgs;
    for (int i = 0; i < kCalls; ++i) orgs.push_back(i % kOrgs + 1);
    for (const load::Call& c : load::Generate(plugin.channel(), fake.URL(), orgs, "terraform-hcl")) {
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
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
