// End to end through "/generate" and "/resource-types": the plugin launched by
// stockwright-host, its listers reading a fake server, the stand-in terraform
// generating configuration from a fixture.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "fakes/orvane/fake_orvane.h"
#include "fakes/portal/fake_portal.h"
#include "plugin_session.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr const char* kSecret = "s3cr3t-pass-42";

using plugin_session::Answer;
using plugin_session::Slurp;

class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = plugin_session::MakeScratchRoot("export-test");
    fake_.LoadFixture(std::string(EXPORT_FIXTURES) + "/server.json");
    settings_ = {{"orgId", 1},
                 {"appInstanceSettings",
                  {{"jsonData", {{"orvaneUrl", fake_.URL()}}},
                   {"decryptedSecureJsonData", {{"orvaneAuth", std::string("admin:") + kSecret}}},
                   {"lastUpdatedMS", 1}}}};
    env_["STANDIN_TF_GENERATED_CONFIG"] = std::string(EXPORT_FIXTURES) + "/generated.tf";
    env_["STANDIN_TF_PLAN_JSON"] = std::string(EXPORT_FIXTURES) + "/plan.json";
    env_["STANDIN_TF_LOG"] = (root_ / "terraform.log").string();
  }

  void TearDown() override {
    // Every export's directory, every planning directory, the instance's installation
    // directory and the launcher's socket directory are gone once the plugin has stopped.
    plugin_session::RemoveScratchRoot(root_);
  }

  std::vector<std::string> Env() const { return plugin_session::HostEnv(EXPORT_STANDIN_DIR, root_ / "tmp", env_); }

  // One resource call through stockwright-host.
  Answer Call(const std::string& method, const std::string& path, const std::optional<std::string>& body = {},
              const std::string& plugin = EXPORT_PLUGIN) {
    fs::path settings = root_ / "settings.json";
    std::ofstream(settings) << settings_.dump();
    return plugin_session::Call(plugin, settings, Env(), method, path, body, &lastErr_);
  }

  Answer Generate(const json& body) { return Call("POST", "/generate", body.dump()); }

  // Compares every answered file with the reviewed files of fixtures/expected/<name>.
  void ExpectFiles(const Answer& a, const std::string& name) {
    ASSERT_EQ(a.code, 200) << a.body << lastErr_;
    const fs::path dir = fs::path(EXPORT_FIXTURES) / "expected" / name;
    auto files = a.Files();
    // The fake server's address changes from run to run.
    for (auto& [n, c] : files)
      for (auto at = c.find(fake_.URL()); at != std::string::npos; at = c.find(fake_.URL()))
        c.replace(at, fake_.URL().size(), "http://fake-orvane");
    plugin_session::ExpectFiles(files, dir);
    for (auto& [n, c] : files) EXPECT_EQ(c.find(kSecret), std::string::npos) << n;
  }

  std::vector<json> TerraformRuns() const {
    std::vector<json> runs;
    std::istringstream in(Slurp(root_ / "terraform.log"));
    for (std::string l; std::getline(in, l);) runs.push_back(json::parse(l));
    return runs;
  }

  fs::path root_;
  fakes::FakeOrvane fake_;
  json settings_;
  std::map<std::string, std::string> env_;
  std::string lastErr_;
};

TEST_F(ExportTest, EmptyServerAnswersTheEmptyExport) {
  // The shipped catalogue against a server that holds nothing, with an API token.
  const std::string shipped = std::string(std::getenv("STOCKWRIGHT_BIN")) + "/orvane-stockwright-app";
  fakes::FakeOrvane empty({.token = "tok"});
  empty.LoadFixture(std::string(EXPORT_FIXTURES) + "/empty_server.json");
  settings_["appInstanceSettings"]["jsonData"]["orvaneUrl"] = empty.URL();
  settings_["appInstanceSettings"]["decryptedSecureJsonData"]["orvaneAuth"] = "tok";
  env_.erase("STANDIN_TF_GENERATED_CONFIG");
  env_.erase("STANDIN_TF_PLAN_JSON");
  Answer a = Call("POST", "/generate", R"({"outputFormat":"terraform-hcl"})", shipped);
  ASSERT_EQ(a.code, 200) << a.body;
  EXPECT_EQ(a.headers["Content-Type"], json::array({"application/json"}));
  json j = a.JSON();
  EXPECT_FALSE(j.contains("warnings")) << a.body;
  auto files = a.Files();
  EXPECT_EQ(files.size(), 3u);
  // Every organisation has a notification policy tree and preferences; nothing else is found.
  EXPECT_EQ(files["imports.tf"],
            "import {\n  to = orvane_notification_policy._0_policy\n  id = \"0:policy\"\n}\n\n"
            "import {\n  to = orvane_organization_preferences._1\n  id = \"1\"\n}\n");
  EXPECT_NE(files["resources.tf"].find("resource \"orvane_notification_policy\" \"_0_policy\""), std::string::npos);
  EXPECT_EQ(files["provider.tf"],
            "terraform {\n  required_providers {\n    orvane = {\n      source  = \"orvane/orvane\"\n"
            "      version = \">=3.0\"\n    }\n  }\n}\n\nprovider \"orvane\" {\n  url  = \"" +
                empty.URL() + "\"\n  auth = \"REDACTED\"\n}\n");
  // The answer's JSON escapes "<", ">" and "&".
  EXPECT_NE(a.body.find("\\u003e=3.0"), std::string::npos);
  // The shipped catalogue's listers asked the server, with the token and no organisation search.
  auto reqs = empty.Requests();
  EXPECT_FALSE(reqs.empty());
  for (const auto& r : reqs) EXPECT_NE(r.path, "/api/orgs") << r.path;
}

// Crossplane output skips the provider redaction because the conversion replaces every
// configuration file; an export that finds nothing is not converted, so its provider
// block must still be redacted.
TEST_F(ExportTest, EmptyCrossplaneExportKeepsCredentialsOut) {
  const std::string shipped = std::string(std::getenv("STOCKWRIGHT_BIN")) + "/orvane-stockwright-app";
  fakes::FakeOrvane empty({.token = kSecret});
  empty.LoadFixture(std::string(EXPORT_FIXTURES) + "/empty_server.json");
  // Without its policy tree (the lister then fails) the selection finds nothing to export.
  empty.Handle([](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
    if (r.path == "/api/v1/provisioning/policies") return fakes::Reply::JSON(500, R"({"message":"down"})");
    return std::nullopt;
  });
  settings_["appInstanceSettings"]["jsonData"]["orvaneUrl"] = empty.URL();
  settings_["appInstanceSettings"]["decryptedSecureJsonData"]["orvaneAuth"] = kSecret;
  env_.erase("STANDIN_TF_GENERATED_CONFIG");
  env_.erase("STANDIN_TF_PLAN_JSON");
  // The failing policy tree is repeated after 1 s each instead of after 2, 4 and 8 s.
  env_["ORVANE_RETRY_WAIT"] = "1";
  // Only the policy tree is selected: the organisation's preferences would be found.
  Answer a = Call("POST", "/generate",
                  R"({"outputFormat":"terraform-crossplane","onlyResources":["orvane_notification_policy.*"]})", shipped);
  ASSERT_EQ(a.code, 200) << a.body;
  auto files = a.Files();
  EXPECT_EQ(files["resources.tf"], "# No resources were found\n");
  EXPECT_NE(files["provider.tf"].find("auth = \"REDACTED\""), std::string::npos) << files["provider.tf"];
  EXPECT_EQ(a.body.find(kSecret), std::string::npos) << a.body;
}

// A server URL that carries a password and does not parse: the failure names the URL
// with its password masked, in the answer and in the plugin's log.
TEST_F(ExportTest, UnparsableServerURLKeepsItsPasswordOut) {
  settings_["appInstanceSettings"]["jsonData"]["orvaneUrl"] = std::string("http://admin:") + kSecret + "@127.0.0.1:port";
  Answer a = Generate({{"outputFormat", "terraform-hcl"}});
  EXPECT_EQ(a.code, 500) << a.body;
  EXPECT_NE(a.body.find("parse \"http://admin:xxxxx@127.0.0.1:port\": invalid port"), std::string::npos) << a.body;
  EXPECT_EQ(a.body.find(kSecret), std::string::npos) << a.body;
  EXPECT_EQ(lastErr_.find(kSecret), std::string::npos) << lastErr_;
}

TEST_F(ExportTest, RouteErrors) {
  struct Case {
    std::string method, path;
    std::optional<std::string> body;
    int code;
    std::string text;
  } cases[] = {
      {"GET", "/generate", std::nullopt, 405, "method not allowed\n"},
      {"POST", "/generate", std::nullopt, 400, "empty request body\n"},
      {"POST", "/generate", "{\"outputFormat\": 7}", 400,
       "generateRequest.outputFormat: cannot decode a number into a text\n"},
      {"POST", "/generate", "[{\"outputFormat\": \"terraform-hcl\"}]", 400,
       "generateRequest: cannot decode an array into an object\n"},
      {"POST", "/generate", R"({"onlyResources":["orvane_folder"]})", 500,
       "included resource \"orvane_folder\" is not in the format <type>.<name>\n"},
      {"GET", "/resource-types", std::nullopt, 400, "outputFormat query param is required\n"},
      {"HEAD", "/resource-types?outputFormat=terraform-hcl", std::nullopt, 405, "method not allowed\n"},
      {"GET", "/generate/", std::nullopt, 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    Answer a = Call(c.method, c.path, c.body);
    EXPECT_EQ(a.code, c.code) << c.method << " " << c.path;
    EXPECT_EQ(a.body, c.text) << c.method << " " << c.path;
    if (c.code != 404) {
      EXPECT_EQ(a.headers["Content-Type"], json::array({"text/plain; charset=utf-8"}));
      EXPECT_EQ(a.headers["X-Content-Type-Options"], json::array({"nosniff"}));
    }
  }
}

TEST_F(ExportTest, HCL) {
  Answer a = Generate({{"outputFormat", "terraform-hcl"}});
  ExpectFiles(a, "hcl");
  EXPECT_FALSE(a.JSON().contains("warnings"));

  // Every Terraform command of the export carried the sensitive-field signal.
  auto runs = TerraformRuns();
  ASSERT_FALSE(runs.empty());
  for (auto& r : runs) {
    if (r["args"][0] == "version") continue;
    EXPECT_EQ(r["env"].value("TF_GENERATE_UNSENSITIVE", ""), "true") << r["args"].dump();
  }

  // The HCL is accepted by an independent parser.
  EXPECT_EQ(plugin_session::CheckHCL(a.Files(), root_ / "hcl"), "");
}

TEST_F(ExportTest, TerraformJSON) { ExpectFiles(Generate({{"outputFormat", "terraform-json"}}), "json"); }

TEST_F(ExportTest, Crossplane) { ExpectFiles(Generate({{"outputFormat", "terraform-crossplane"}}), "crossplane"); }

TEST_F(ExportTest, SelectorsRestrictTypesAndBlocks) {
  Answer a = Generate({{"outputFormat", "terraform-hcl"}, {"onlyResources", {"orvane_folder._a*"}}});
  ASSERT_EQ(a.code, 200) << a.body;
  const std::string imports = a.Files()["imports.tf"];
  EXPECT_NE(imports.find("orvane_folder._a_b\n"), std::string::npos) << imports;
  EXPECT_NE(imports.find("orvane_folder._a_b_2\n"), std::string::npos) << imports;
  EXPECT_EQ(imports.find("_f-1"), std::string::npos) << imports;
  EXPECT_EQ(imports.find("orvane_dashboard"), std::string::npos) << imports;
  for (auto& r : fake_.Requests()) EXPECT_NE(r.path, "/api/search");
}

TEST_F(ExportTest, FailingListerIsAWarning) {
  fake_.Handle([](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
    if (r.path == "/api/teams/search") return fakes::Reply::JSON(500, R"({"message":"teams are down"})");
    return std::nullopt;
  });
  Answer a = Generate({{"outputFormat", "terraform-hcl"}});
  ASSERT_EQ(a.code, 200) << a.body;
  EXPECT_EQ(a.JSON()["warnings"],
            json::array({"resource orvane_team: status: 500, body: {\"message\":\"teams are down\"}"}));
  EXPECT_TRUE(a.Files().contains("resources.tf"));
  EXPECT_TRUE(a.Files().contains("_dash1.json"));
}

TEST_F(ExportTest, SharedListerDataIsReadOnceAndItsErrorReachesEveryLister) {
  fake_.Handle([](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
    if (r.path == "/api/orgs") return fakes::Reply::JSON(502, "{}");
    return std::nullopt;
  });
  Answer a = Generate({{"outputFormat", "terraform-hcl"}});
  ASSERT_EQ(a.code, 200) << a.body;
  EXPECT_EQ(a.JSON()["warnings"].size(), 4u) << a.body;
  int orgCalls = 0;
  for (auto& r : fake_.Requests()) orgCalls += r.path == "/api/orgs";
  EXPECT_EQ(orgCalls, 1);
  EXPECT_EQ(a.Files()["resources.tf"], "# No resources were found\n");
}

// A plan that writes nothing fails the generation; one that wrote configuration
// would be a warning, but the planned state that post-processing reads then
// fails the export.
TEST_F(ExportTest, CriticalFailuresAnswer500) {
  struct Case {
    bool generates;
    const char* stderrText;
    const char* answer;
  } cases[] = {
      {false, "Error: the provider crashed\n",
       "failed to generate resources: exit status 1\nError: the provider crashed\n\n"},
      {true, "Error: one resource could not be read\n",
       "failed to read terraform plan: exit status 1\nError: one resource could not be read\n\n"},
  };
  const std::string config = env_["STANDIN_TF_GENERATED_CONFIG"];
  for (const auto& c : cases) {
    // A plan that fails before it generates anything writes an empty configuration.
    env_["STANDIN_TF_GENERATED_CONFIG"] = c.generates ? config : std::string(EXPORT_FIXTURES) + "/nothing.tf";
    env_["STANDIN_TF_PLAN_EXIT"] = "1";
    env_["STANDIN_TF_PLAN_STDERR"] = c.stderrText;
    Answer a = Generate({{"outputFormat", "terraform-hcl"}});
    EXPECT_EQ(a.code, 500);
    EXPECT_EQ(a.body, c.answer);
  }
}

TEST_F(ExportTest, ResourceFiles) {
  fakes::FakeOrvane server;
  server.LoadFixture(std::string(EXPORT_FIXTURES) + "/sarkle.json");
  settings_["appInstanceSettings"]["jsonData"]["orvaneUrl"] = server.URL();
  Answer a = Generate({{"outputFormat", "sarkle-yaml"}});
  ASSERT_EQ(a.code, 200) << a.body << lastErr_;
  EXPECT_FALSE(a.JSON().contains("warnings"));
  auto files = a.Files();
  ASSERT_EQ(files.size(), 3u) << a.body;  // the folder, the dashboard and the policy tree
  bool dashboard = false;
  for (auto& [n, c] : files) dashboard |= c.find("kind: Dashboard") != std::string::npos;
  EXPECT_TRUE(dashboard) << a.body;
  for (auto& r : server.Requests()) EXPECT_EQ(r.Header("Authorization"), "Basic " + std::string("YWRtaW46czNjcjN0LXBhc3MtNDI="));

  server.Handle([](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
    if (r.path == "/api/dashboards/uid/dash1") return fakes::Reply::JSON(500, R"({"message":"boom"})");
    return std::nullopt;
  });
  Answer failed = Generate({{"outputFormat", "sarkle-yaml"}});
  EXPECT_EQ(failed.code, 500);
  EXPECT_TRUE(failed.body.starts_with("1 error occurred:\n\t* ")) << failed.body;
}

// An answer large enough to fill the plugin's socket leaves nothing that keeps
// the stopped plugin from exiting.
TEST_F(ExportTest, PluginStopsAtOnceAfterALargeAnswer) {
  json fixture = json::parse(Slurp(std::string(EXPORT_FIXTURES) + "/sarkle.json"));
  for (auto& route : fixture["routes"])
    if (route["path"] == "/api/dashboards/uid/dash1") route["body"]["dashboard"]["description"] = std::string(8 << 20, 'd');
  const fs::path path = root_ / "large.json";
  std::ofstream(path) << fixture.dump();
  fakes::FakeOrvane server;
  server.LoadFixture(path.string());
  settings_["appInstanceSettings"]["jsonData"]["orvaneUrl"] = server.URL();
  Answer a = Generate({{"outputFormat", "sarkle-json"}});
  ASSERT_EQ(a.code, 200) << lastErr_;
  EXPECT_GT(a.body.size(), size_t{8} << 20);
  // The graceful stop has 5 s for calls still running; none is.
  EXPECT_LT(a.exit.value("stopSeconds", 99.0), 4.0) << a.exit.dump();
}

TEST_F(ExportTest, ResourceTypes) {
  auto names = [](const Answer& a) {
    std::vector<std::string> out;
    const json j = a.JSON();
    for (auto& r : j["resources"]) out.push_back(r["name"].get<std::string>() + "|" + r["category"].get<std::string>());
    return out;
  };
  Answer basic = Call("GET", "/resource-types?outputFormat=terraform-hcl");
  ASSERT_EQ(basic.code, 200) << basic.body;
  EXPECT_EQ(names(basic), (std::vector<std::string>{"orvane_contact_point|Alerting", "orvane_dashboard|Orvane OSS",
                                                     "orvane_folder|Orvane OSS", "orvane_team|Orvane OSS"}));
  Answer cloud = Call("GET", "/resource-types?outputFormat=terraform-hcl&target=cloud");
  EXPECT_EQ(names(cloud), (std::vector<std::string>{"orvane_cloud_stack|"}));
  Answer sarkle = Call("GET", "/resource-types?outputFormat=sarkle-yaml&target=cloud");
  ASSERT_EQ(sarkle.code, 200);
  const json kinds = sarkle.JSON();
  for (auto& r : kinds["resources"]) EXPECT_EQ(r["category"], "");
  EXPECT_FALSE(names(sarkle).empty());
}

// The cloud target against the fake portal, the organisation "acme".
class CloudExportTest : public ExportTest {
 protected:
  void SetUp() override {
    ExportTest::SetUp();
    settings_["appInstanceSettings"]["jsonData"]["cloudOrg"] = "acme";
    settings_["appInstanceSettings"]["decryptedSecureJsonData"]["cloudAccessPolicyToken"] = portal_.Token();
    env_["ORVANE_CLOUD_API_URL"] = portal_.URL();
    env_["OV_CLOUD_API_CA_FILE"] = portal_.CAFile();
    env_["ORVANE_RETRIES"] = "0";
    env_.erase("STANDIN_TF_GENERATED_CONFIG");
    env_.erase("STANDIN_TF_PLAN_JSON");
  }

  Answer GenerateCloud() { return Generate({{"target", "cloud"}, {"outputFormat", "terraform-hcl"}}); }

  void ExpectNoToken(const Answer& a) {
    EXPECT_EQ(a.body.find(portal_.Token()), std::string::npos);
    for (const auto& [n, c] : a.Files()) EXPECT_EQ(c.find(portal_.Token()), std::string::npos) << n;
  }

  fakes::FakePortal portal_;
};

TEST_F(CloudExportTest, OrganisationWithoutStacksAnswersTheEmptyExport) {
  Answer a = GenerateCloud();
  ASSERT_EQ(a.code, 200) << a.body << lastErr_;
  EXPECT_FALSE(a.JSON().contains("warnings")) << a.body;
  auto files = a.Files();
  std::set<std::string> names;
  for (const auto& [n, c] : files) names.insert(n);
  EXPECT_EQ(names, (std::set<std::string>{"cloud-provider.tf", "imports.tf", "provider.tf", "resources.tf"}));
  EXPECT_EQ(files["cloud-provider.tf"],
            "provider \"orvane\" {\n  alias                     = \"cloud\"\n"
            "  cloud_access_policy_token = \"REDACTED\"\n}\n");
  EXPECT_EQ(files["resources.tf"], "# No resources were found\n");
  EXPECT_EQ(files["imports.tf"], "# No resources were found\n");
  ExpectNoToken(a);

  auto reqs = portal_.Requests();
  ASSERT_FALSE(reqs.empty());
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/api/instances");
  EXPECT_EQ(r.Header("Authorization"), "Bearer " + portal_.Token());
  EXPECT_EQ(r.Header("Accept"), "application/json");
  EXPECT_EQ(r.Header("Orvane-Terraform-Provider"), "true");
  EXPECT_FALSE(r.HasHeader("Content-Type"));
  EXPECT_FALSE(r.HasHeader("x-request-id"));
}

// A variable of this process's own environment that the test sets too: the plugin reads the
// test's value, from the one entry of that name.
TEST_F(CloudExportTest, TheTestsVariablesReplaceInheritedOnes) {
  const char* before = std::getenv("ORVANE_CLOUD_API_URL");
  const std::optional<std::string> inherited = before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("ORVANE_CLOUD_API_URL", "http://127.0.0.1:9", 1);  // nothing answers there
  const std::vector<std::string> env = Env();
  Answer a = GenerateCloud();
  if (inherited) ::setenv("ORVANE_CLOUD_API_URL", inherited->c_str(), 1);
  else ::unsetenv("ORVANE_CLOUD_API_URL");
  EXPECT_EQ(std::ranges::count_if(env, [](const std::string& e) { return e.starts_with("ORVANE_CLOUD_API_URL="); }), 1);
  EXPECT_EQ(a.code, 200) << a.body << lastErr_;
  EXPECT_FALSE(portal_.Requests().empty());
}

TEST_F(CloudExportTest, StackListFailuresAnswer500) {
  struct Case {
    std::string name;
    fakes::Reply reply;
    std::string body;
  };
  fakes::Reply html = fakes::Reply::JSON(200, "<html>portal</html>");
  html.headers = {{"Content-Type", "text/html"}};
  for (const Case& c : {Case{"Forbidden", fakes::Reply::JSON(403, R"({"message":"no access"})"), "403 Forbidden\n"},
                        Case{"HTML", html, "undefined response type\n"}}) {
    SCOPED_TRACE(c.name);
    fakes::FakePortal portal;
    env_["ORVANE_CLOUD_API_URL"] = portal.URL();
    env_["OV_CLOUD_API_CA_FILE"] = portal.CAFile();
    settings_["appInstanceSettings"]["decryptedSecureJsonData"]["cloudAccessPolicyToken"] = portal.Token();
    portal.Handle([reply = c.reply](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
      if (r.path == "/api/instances") return reply;
      return std::nullopt;
    });
    Answer a = GenerateCloud();
    EXPECT_EQ(a.code, 500);
    EXPECT_EQ(a.body, c.body);
  }
}

TEST_F(CloudExportTest, PortalAnswersAreRetriedByTheProviderSettings) {
  env_["ORVANE_RETRIES"] = "1";
  env_["ORVANE_RETRY_WAIT"] = "1";
  std::atomic<int> failures{1};
  portal_.Handle([&](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
    if (r.path == "/api/instances" && failures-- > 0) return fakes::Reply::JSON(503, "{}");
    return std::nullopt;
  });
  Answer ok = GenerateCloud();
  EXPECT_EQ(ok.code, 200) << ok.body;
  int listed = 0;
  for (const auto& r : portal_.Requests()) listed += r.path == "/api/instances";
  EXPECT_EQ(listed, 2);

  failures = 100;
  Answer gaveUp = GenerateCloud();
  EXPECT_EQ(gaveUp.code, 500);
  EXPECT_EQ(gaveUp.body, "GET " + portal_.URL() + "/api/instances giving up after 2 attempt(s)\n");
}

TEST_F(CloudExportTest, CloudTypesGoToTheCloudFiles) {
  portal_.Handle([](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
    if (r.path != "/api/orgs/acme/instances") return std::nullopt;
    return fakes::Reply::JSON(200, R"({"items":[{"slug":"teststack","name":"Test stack"}],"total":1})");
  });
  env_["STANDIN_TF_GENERATED_CONFIG"] = std::string(EXPORT_FIXTURES) + "/cloud_generated.tf";
  env_["STANDIN_TF_PLAN_JSON"] = std::string(EXPORT_FIXTURES) + "/cloud_plan.json";
  Answer a = GenerateCloud();
  ASSERT_EQ(a.code, 200) << a.body << lastErr_;
  EXPECT_FALSE(a.JSON().contains("warnings")) << a.body;
  auto files = a.Files();
  EXPECT_EQ(files["cloud-imports.tf"],
            "import {\n  to       = orvane_cloud_stack.teststack\n  id       = \"teststack\"\n"
            "  provider = orvane.cloud\n}\n");
  // Post-processed: the null default is gone.
  EXPECT_EQ(files["cloud-resources.tf"],
            "# __generated__ by Terraform\n"
            "# Please review these resources and move them into your main configuration files.\n\n"
            "# __generated__ by Terraform from \"teststack\"\nresource \"orvane_cloud_stack\" \"teststack\" {\n"
            "  provider    = orvane.cloud\n  name        = \"Test stack\"\n  slug        = \"teststack\"\n}\n");
  EXPECT_FALSE(files.contains("resources.tf"));
  ExpectNoToken(a);
}

}  // namespace
