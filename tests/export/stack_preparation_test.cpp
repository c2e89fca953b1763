// The per-stack preparation of a cloud export, reached through Generate: the
// readiness wait, the temporary client and its clean-up, leftovers removed,
// the management blocks applied per stack, the stacks' own exports from state.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <tuple>

#include <nlohmann/json.hpp>

#include "catalogue.h"
#include "core/context.h"
#include "fakes/orvane/fake_orvane.h"
#include "fakes/portal/fake_portal.h"
#include "generate/catalogue.h"
#include "generate/cloud_target.h"
#include "generate/pipeline.h"
#include "plugin_session.h"
#include "resources/cloud/cloud.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Strings = std::vector<std::string>;

using plugin_session::Slurp;

// A stack's own server: ready at its address, one service-account search page
// and one folder, listed and read.
struct StackServer {
  // The handler below captures `this`, so a StackServer has to stay at its address once built.
  fakes::FakeOrvane server;
  // Read anew for each search request, so a test can fill it after construction.
  std::vector<json> accounts;
  std::string folder;
  explicit StackServer(std::string folderUID) : folder(std::move(folderUID)) {
    server.Handle([this](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
      // The answer that the readiness wait needs.
      if (r.method == "GET" && r.path == "/") return fakes::Reply::JSON(200, "{}");
      if (r.path == "/api/serviceaccounts/search")
        return fakes::Reply::JSON(200, json{{"serviceAccounts", accounts}, {"page", 1}, {"perPage", 1000},
                                            {"totalCount", accounts.size()}}
                                           .dump());
      // Reports success without touching `accounts`; tests look for the recorded DELETE requests
      // instead.
      if (r.method == "DELETE" && r.path.starts_with("/api/serviceaccounts/"))
        return fakes::Reply::JSON(200, R"({"message":"Service account deleted"})");
      const json item{{"uid", folder}, {"id", 1}, {"title", "Folder " + folder}, {"url", "/dashboards/f/" + folder}};
      if (r.method == "GET" && r.path == "/api/folders") return fakes::Reply::JSON(200, json::array({item}).dump());
      // Matches just this stack's folder. A request for another folder's uid also misses the
      // catch-all below and gets no reply from this handler, so a mix-up between stacks does not
      // pass as an empty list.
      if (r.method == "GET" && r.path == "/api/folders/" + folder) return fakes::Reply::JSON(200, item.dump());
      // The stack holds no other object.
      if (r.method == "GET" && !r.path.starts_with("/api/folders/")) return fakes::Reply::JSON(200, "[]");
      return std::nullopt;
    });
  }
};

class StackPreparationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/stack-preparation-XXXXXX";
    root_ = mkdtemp(tmpl);
    ::setenv("ORVANE_CLOUD_API_URL", portal_.URL().c_str(), 1);
    ::setenv("OV_CLOUD_API_CA_FILE", portal_.CAFile().c_str(), 1);
    // The prepared state, with the stacks the management blocks depend on.
    json state = json::parse(Slurp(fs::path(EXPORT_FIXTURES) / "prepared_state.json"));
    // Adds each stack to the state with the live address of its fake server, which is known only
    // at run time. The ids are texts here and numbers in the portal's records.
    for (const auto& [slug, id, server] : {std::tuple{"s1", "11", &s1_}, std::tuple{"s2", "12", &s2_}})
      state["values"]["root_module"]["resources"].push_back(
          {{"address", std::string("orvane_cloud_stack.") + slug}, {"mode", "managed"}, {"type", "orvane_cloud_stack"},
           {"name", slug}, {"values", {{"id", id}, {"slug", slug}, {"url", server->server.URL()}}}});
    // The temporary stream closes at the end of the statement, so the file is complete before its
    // path goes into the environment.
    std::ofstream(root_ / "prepared_state.json") << state.dump();
    ::setenv("STANDIN_TF_STATE_JSON", (root_ / "prepared_state.json").c_str(), 1);
    ::setenv("STANDIN_TF_LOG", (root_ / "terraform.log").c_str(), 1);
    // A reference to process-wide settings. The short pause keeps the polling quick, and TearDown
    // restores the defaults.
    auto& t = generate::stackPreparationTiming();
    t.pause = std::chrono::milliseconds(10);
    t.readinessLimit = std::chrono::seconds(5);
    // The catalogue is process-wide too. The cloud resources and their lister data are added to
    // the tests' own catalogue before it is installed.
    generate::Catalogue c = exporttest::Catalogue();
    c.Cloud = cloud::CloudResources();
    c.NewCloudListerData = [](const std::string& org) { return std::any(cloud::NewListerData(org)); };
    generate::SetCatalogue(std::move(c));

    portal_.AddRegion("us");
    portal_.AddStack({{"slug", "s1"}, {"id", 11}, {"regionSlug", "us"}, {"url", s1_.server.URL()}});
    portal_.AddStack({{"slug", "s2"}, {"id", 12}, {"regionSlug", "eu"}, {"url", s2_.server.URL()}});
    // A leftover of an earlier run: the policy bears the name that s1's management policy is going
    // to use.
    portal_.AddPolicy("us", {{"id", "old"}, {"name", "s1-sm-metrics-publish"}});
    // Account 43 has the configured management name and must be deleted as a leftover. Account 42
    // has another name and must stay.
    s1_.accounts = {{{"id", 42}, {"name", "other"}}, {{"id", 43}, {"name", "mgmt"}}};

    cfg_.OutputDir = (root_ / "out").string();
    cfg_.Clobber = true;
    cfg_.ProviderVersion = ">=3.0";
    cfg_.TerraformInstallConfig.InstallDir = EXPORT_STANDIN_DIR;
    cfg_.Cloud = std::make_shared<generate::CloudConfig>(generate::CloudConfig{.AccessPolicyToken = portal_.Token(),
                                       .Org = "acme",
                                       .CreateStackServiceAccount = true,
                                       .StackServiceAccountName = "mgmt"});
  }

  void TearDown() override {
    for (const char* v : {"ORVANE_CLOUD_API_URL", "STANDIN_TF_STATE_JSON", "STANDIN_TF_LOG"}) ::unsetenv(v);
    // Timing and catalogue outlive the fixture, so they are put back to keep one test's settings
    // out of the next.
    generate::stackPreparationTiming() = {};
    generate::SetCatalogue({});
    fs::remove_all(root_);
  }

  std::vector<json> TerraformRuns() const {
    std::vector<json> runs;
    std::istringstream in(Slurp(root_ / "terraform.log"));
    for (std::string l; std::getline(in, l);) runs.push_back(json::parse(l));
    return runs;
  }

  fs::path root_;
  // The organisation id 7 comes back as orgId=7 in the policy's DELETE request.
  fakes::FakePortal portal_{fakes::FakePortal::Options{.org_id = 7}};
  // Different folder uids per stack make it visible when one stack's objects end up in the other's
  // files.
  StackServer s1_{"f-s1"}, s2_{"f-s2"};
  generate::Config cfg_;
};

TEST_F(StackPreparationTest, PreparesEveryStackAndExportsItsServer) {
  auto result = generate::Generate(core::Context::Background(), cfg_);
  // The streamed message is evaluated only on failure, so Errors[0] is not touched while the list
  // is empty.
  ASSERT_TRUE(result.Errors.empty()) << result.Errors[0].message();

  // The temporary Admin account of each stack, its 60-second token, and its removal on the stack.
  for (const auto& [slug, server] : {std::pair{"s1", &s1_}, std::pair{"s2", &s2_}}) {
    SCOPED_TRACE(slug);
    std::vector<fakes::RecordedRequest> posts;
    for (const auto& r : portal_.Requests())
      if (r.method == "POST" && r.path.starts_with(std::string("/api/instances/") + slug + "/api/serviceaccounts"))
        posts.push_back(r);
    // The prefix matches both steps: first the account is created, then its token. The checks
    // below rely on that order.
    ASSERT_EQ(posts.size(), 2u);
    bool read = false;
    for (const auto& r : portal_.Requests()) read |= r.method == "GET" && r.path == std::string("/api/instances/") + slug;
    EXPECT_TRUE(read);
    const json account = json::parse(posts[0].body);
    EXPECT_EQ(account["role"], "Admin");
    EXPECT_TRUE(account["name"].get<std::string>().starts_with("temp-sa-"));
    // Role and name are the whole body; nothing else may be sent.
    EXPECT_EQ(account.size(), 2u);
    // Both steps carry an id of the form "tf-" plus a UUID, unlike the policy clean-up further
    // down, which uses "tf-gen".
    for (const auto& post : posts)
      EXPECT_TRUE(std::regex_match(post.Header("X-Request-Id"),
                                   std::regex("tf-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
          << post.Header("X-Request-Id");
    EXPECT_EQ(json::parse(posts[1].body)["secondsToLive"], 60);
    EXPECT_EQ(json::parse(posts[1].body)["name"], account["name"]);
    // The removal goes to the stack's own server, so the portal fake still lists the account, and
    // its first key is the temporary account's id.
    const std::string temp = portal_.ServiceAccounts(slug).begin().key();
    bool deletedOnStack = false;
    for (const auto& r : server->server.Requests())
      deletedOnStack |= r.method == "DELETE" && r.path == "/api/serviceaccounts/" + temp;
    EXPECT_TRUE(deletedOnStack);
  }
  // s1: the leftover management account 43 and the temporary account are deleted on the stack.
  Strings deleted;
  // Exactly two deletions in a fixed order: the leftover 43 goes first, then the temporary
  // account. This also proves that account 42 was spared.
  for (const auto& r : s1_.server.Requests())
    if (r.method == "DELETE") deleted.push_back(r.path);
  ASSERT_EQ(deleted.size(), 2u);
  EXPECT_EQ(deleted[0], "/api/serviceaccounts/43");
  // The leftover policy, deleted with the generation's own request id.
  bool policyDeleted = false;
  for (const auto& r : portal_.Requests())
    if (r.method == "DELETE" && r.path == "/api/v1/accesspolicies/old") {
      // The flag is needed because the expectations in this loop would not run at all if the
      // request were never made.
      policyDeleted = true;
      EXPECT_EQ(r.Header("X-Request-Id"), "tf-gen");
      EXPECT_EQ(r.target, "/api/v1/accesspolicies/old?orgId=7&region=us");
    }
  EXPECT_TRUE(policyDeleted);
  // s2 starts after s1's clean-up.
  auto lastOf = [](const fakes::FakeOrvane& f, const std::string& method) {
    // Without a matching request this stays at the clock's epoch and the comparison below would
    // pass by itself; the two deletions asserted above rule that out.
    std::chrono::steady_clock::time_point t{};
    for (const auto& r : f.Requests())
      if (r.method == method) t = r.at;
    return t;
  };
  // Starts at the largest time, so the first recorded request replaces it and the loop ends with
  // the earliest.
  std::chrono::steady_clock::time_point s2First = std::chrono::steady_clock::time_point::max();
  for (const auto& r : s2_.server.Requests()) s2First = std::min(s2First, r.at);
  EXPECT_LT(lastOf(s1_.server, "DELETE"), s2First);

  // The six management blocks, one apply per stack with its five targets.
  const std::string file = Slurp(fs::path(cfg_.OutputDir) / "stack-s1-provider.tf");
  for (const char* block :
       {"resource \"orvane_cloud_stack_service_account\" \"s1\"", "resource \"orvane_cloud_stack_service_account_token\" \"s1\"",
        "resource \"orvane_cloud_access_policy\" \"s1_sm_metrics_publish\"",
        "resource \"orvane_cloud_access_policy_token\" \"s1_sm_metrics_publish\"",
        "resource \"orvane_synthetic_monitoring_installation\" \"s1\"", "provider \"orvane\""})
    EXPECT_NE(file.find(block), std::string::npos) << block << "\n" << file;
  // The token must refer to the account's address in the configuration, not to a literal id.
  EXPECT_NE(file.find("service_account_id = orvane_cloud_stack_service_account.s1.id"), std::string::npos) << file;
  EXPECT_NE(file.find("alias           = \"stack-s1\""), std::string::npos) << file;
  std::vector<Strings> applies;
  for (const auto& run : TerraformRuns()) {
    Strings args = run["args"].get<Strings>();
    // Runs of other subcommands are logged too and are passed over.
    if (args.empty() || args[0] != "apply") continue;
    Strings targets;
    // "-target=" has 8 characters, so substr(8) leaves the bare resource address.
    for (const auto& a : args)
      if (a.starts_with("-target=")) targets.push_back(a.substr(8));
    applies.push_back(targets);
  }
  ASSERT_EQ(applies.size(), 2u);
  // For s1 the first target and the count are enough, because s2's list below fixes all five
  // addresses and their order. The two applies follow the order of the stacks.
  EXPECT_EQ(applies[0][0], "orvane_cloud_stack_service_account.s1");
  EXPECT_EQ(applies[0].size(), 5u);
  EXPECT_EQ(applies[1], (Strings{"orvane_cloud_stack_service_account.s2", "orvane_cloud_stack_service_account_token.s2",
                                 "orvane_synthetic_monitoring_installation.s2", "orvane_cloud_access_policy.s2_sm_metrics_publish",
                                 "orvane_cloud_access_policy_token.s2_sm_metrics_publish"}));

  // Then each stack's server is exported as "stack-<slug>": its own files, its
  // folder imported through the stack's provider, read with the stack's key.
  for (const auto& [slug, server, other] : {std::tuple{"s1", &s1_, &s2_}, std::tuple{"s2", &s2_, &s1_}}) {
    SCOPED_TRACE(slug);
    const std::string name = std::string("stack-") + slug;
    // For s1 this gives "stack_s1_f-s1": the prefix and slug are joined with underscores, while
    // the folder's uid keeps its dash.
    const std::string label = "stack_" + std::string(slug) + "_" + server->folder;
    const std::string imports = Slurp(fs::path(cfg_.OutputDir) / (name + "-imports.tf"));
    // Compares the whole file, so a second import block, or one without the stack's provider,
    // fails as well.
    EXPECT_EQ(imports, "import {\n  to       = orvane_folder." + label + "\n  id       = \"" + server->folder +
                           "\"\n  provider = orvane." + name + "\n}\n")
        << imports;
    const std::string resources = Slurp(fs::path(cfg_.OutputDir) / (name + "-resources.tf"));
    // Allows any number of spaces before and after the attribute names, since their alignment
    // depends on the other attributes in the block.
    const std::regex resource("resource \"orvane_folder\" \"" + label + "\" \\{\n +provider += orvane\\." + name +
                              "\n +title += \"Folder " + server->folder + "\"\n");
    EXPECT_TRUE(std::regex_search(resources, resource)) << resources;
    // Neither file may mention the other stack's folder.
    for (const std::string& text : {imports, resources}) EXPECT_EQ(text.find(other->folder), std::string::npos) << text;
    bool read = false;
    for (const auto& r : server->server.Requests())
      if (r.path == "/api/folders/" + server->folder) {
        read = true;
        // Each server expects the key of its own slug, so reading s2 with s1's key would fail
        // here.
        EXPECT_EQ(r.Header("Authorization"), std::string("Bearer mgmt-key-") + slug);
      }
    EXPECT_TRUE(read);
  }
  // Each stack writes its files under its own prefix, so no unprefixed imports file may appear.
  EXPECT_FALSE(fs::exists(fs::path(cfg_.OutputDir) / "imports.tf"));
}

TEST_F(StackPreparationTest, AFailingTokenStepLeavesNoAccount) {
  // Refuses just the token step. Other requests fall through, so the account is created first and
  // there is something to clean up.
  portal_.Handle([](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
    if (r.method == "POST" && r.path.ends_with("/tokens")) return fakes::Reply::JSON(403, R"({"message":"no"})");
    return std::nullopt;
  });
  auto result = generate::Generate(core::Context::Background(), cfg_);
  ASSERT_EQ(result.Errors.size(), 1u);
  EXPECT_EQ(result.Errors[0].message(), "failed to create temporary client for stack \"s1\": 403 Forbidden");
  // The account made before the refused token must be gone from the portal. Compare the successful
  // run, where the portal still lists the account and the deletion is seen on the stack's server.
  EXPECT_TRUE(portal_.ServiceAccounts("s1").empty());
  // The failure on s1 ends the preparation before s2 is contacted at all.
  EXPECT_TRUE(s2_.server.Requests().empty());
}

TEST_F(StackPreparationTest, AStackThatNeverAnswersTimesOut) {
  // Replaces the 5 seconds of SetUp. With the pause of 10 ms this leaves room for about five tries
  // and keeps the test short.
  generate::stackPreparationTiming().readinessLimit = std::chrono::milliseconds(50);
  // Answers 503 to everything, including the GET of "/" that the readiness wait relies on, so s1
  // never counts as ready.
  s1_.server.Handle([](const fakes::RecordedRequest&) -> std::optional<fakes::Reply> {
    return fakes::Reply::JSON(503, "starting");
  });
  auto result = generate::Generate(core::Context::Background(), cfg_);
  ASSERT_EQ(result.Errors.size(), 1u);
  // The message names the address that was waited for, which tells the stacks apart.
  EXPECT_EQ(result.Errors[0].message(), "timed out waiting for " + s1_.server.URL() + " to be ready");
}

}  // namespace

namespace {

TEST_F(StackPreparationTest, AStateValueThatIsNoTextFailsNamingIt) {
  const fs::path state = root_ / "state.json";
  std::ofstream(state) << R"({"format_version":"1.0","terraform_version":"1.8.5","values":{"root_module":{"resources":[
    {"address":"orvane_cloud_stack_service_account_token.s1","mode":"managed",
     "type":"orvane_cloud_stack_service_account_token","name":"s1","values":{"stack_slug":"s1","key":null}}]}}})";
  ::setenv("STANDIN_TF_STATE_JSON", state.c_str(), 1);
  auto result = generate::Generate(core::Context::Background(), cfg_);
  ASSERT_EQ(result.Errors.size(), 1u);
  // The message names both the resource address and the attribute, and a null is treated the same
  // as a missing key.
  EXPECT_EQ(result.Errors[0].message(),
            "state of orvane_cloud_stack_service_account_token.s1: key is missing or not a text");
}

}  // namespace
