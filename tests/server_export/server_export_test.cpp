// The server export end to end: the shipped plugin launched by stockwright-host,
// its catalogue listing a stateful fake Orvane instance of two organisations
// (basic auth, so every organisation is exported), the stand-in terraform
// reading each import back through the catalogue.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <map>
#include <regex>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fakes/orvane/fake_orvane.h"
#include "fakes/orvane/instance.h"
#include "plugin_session.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr const char* kPassword = "adm1n-s3cr3t-pass";
// Secure values the fake instance holds and never answers.
const char* const kSecureValues[] = {"prom-s3cr3t-password", "pg-s3cr3t-password", "header-s3cr3t-value",
                                     "influx-s3cr3t-password"};

json SampleInstance() {
  std::ifstream in(fakes::FixturesDir() + "/sample_instance.json");
  return json::parse(in);
}

class ServerExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = plugin_session::MakeScratchRoot("server-export");
    instance_.Load(SampleInstance());
    AddAlerting();
  }

  // More alerting objects in both organisations: several notifier kinds, a
  // template and a mute timing each, a model with default fields, and routes
  // whose matchers use every form the server answers.
  void AddAlerting() { AddAlerting(instance_); }
  static void AddAlerting(testing_instance::Instance& instance) {
    std::ifstream in(std::string(SERVER_EXPORT_FIXTURES) + "/alerting.json");
    const json all = json::parse(in);
    for (const auto& [org, more] : all.items()) {
      auto& a = instance.orgs[std::stoll(org)].alerting;
      auto append = [&](const char* key, std::vector<json>& list) {
        if (more.contains(key))
          for (const auto& v : more[key]) list.push_back(v);
      };
      append("receivers", a.receivers);
      append("templates", a.templates);
      append("muteTimings", a.mute_timings);
      append("rules", a.rules);
      if (more.contains("policy")) a.policy = more["policy"];
    }
  }

  void TearDown() override {
    // Nothing of an export survives it.
    plugin_session::RemoveScratchRoot(root_);
  }

  std::vector<std::string> Env() const { return plugin_session::HostEnv(standin_, root_ / "tmp", env_); }

  // Failing answers that the transport repeats (5xx, 401) are repeated after
  // 1 s each instead of after 2, 4 and 8 s.
  void ShortRetryWaits() { env_["ORVANE_RETRY_WAIT"] = "1"; }

  plugin_session::Answer Call(const std::string& method, const std::string& path,
                              const std::optional<std::string>& body = {}) {
    return CallServer(fake_.URL(), method, path, body);
  }

  // The shipped plugin's call with the settings of organisation 1 on `url`.
  plugin_session::Answer CallServer(const std::string& url, const std::string& method, const std::string& path,
                                    const std::optional<std::string>& body, bool kill = false) {
    const fs::path settings = root_ / "settings.json";
    std::ofstream(settings) << json{{"orgId", 1},
                                    {"appInstanceSettings",
                                     {{"jsonData", {{"orvaneUrl", url}}},
                                      {"decryptedSecureJsonData", {{"orvaneAuth", auth_}}},
                                      {"lastUpdatedMS", 1}}}}
                                   .dump();
    const std::string shipped = std::string(std::getenv("STOCKWRIGHT_BIN")) + "/orvane-stockwright-app";
    return plugin_session::Call(shipped, settings, Env(), method, path, body, &lastErr_, kill);
  }

  // The files of a "/generate" in `format`, the fake's address made stable.
  std::map<std::string, std::string> Export(const std::string& format) {
    plugin_session::Answer a = Call("POST", "/generate", json{{"outputFormat", format}}.dump());
    EXPECT_EQ(a.code, 200) << a.body << lastErr_;
    EXPECT_FALSE(a.JSON().contains("warnings")) << a.body;
    auto files = a.Files();
    for (auto& [n, c] : files) {
      for (auto at = c.find(fake_.URL()); at != std::string::npos; at = c.find(fake_.URL()))
        c.replace(at, fake_.URL().size(), "http://fake-orvane");
      EXPECT_EQ(c.find(kPassword), std::string::npos) << n;
      for (const char* secret : kSecureValues) EXPECT_EQ(c.find(secret), std::string::npos) << n << ": " << secret;
    }
    return files;
  }

  fs::path Expected(const std::string& name) const { return fs::path(SERVER_EXPORT_FIXTURES) / "expected" / name; }

  fs::path root_;
  std::string standin_ = SERVER_EXPORT_STANDIN_DIR;  // the directory put first on PATH
  std::map<std::string, std::string> env_;
  fakes::FakeOrvane fake_{{.user = "admin", .password = kPassword}};
  testing_instance::Instance instance_{fake_};
  std::string auth_ = std::string("admin:") + kPassword;
  std::string lastErr_;
};

TEST_F(ServerExportTest, HCL) {
  auto files = Export("terraform-hcl");
  plugin_session::ExpectFiles(files, Expected("hcl"));
  EXPECT_EQ(plugin_session::CheckHCL(files, root_ / "hcl"), "");
  // Every organisation was read through the organisation search, with basic auth.
  bool searchedOrgs = false;
  for (const auto& r : fake_.Requests()) {
    searchedOrgs |= r.path == "/api/orgs";
    EXPECT_EQ(r.Header("Authorization").rfind("Basic ", 0), 0u) << r.target;
  }
  EXPECT_TRUE(searchedOrgs);
}

TEST_F(ServerExportTest, TerraformJSON) { plugin_session::ExpectFiles(Export("terraform-json"), Expected("json")); }

TEST_F(ServerExportTest, Crossplane) {
  plugin_session::ExpectFiles(Export("terraform-crossplane"), Expected("crossplane"));
}

// The alerting listers retry organisation 2 on an undocumented 403 or 500;
// organisation 1 and documented answers fail the type at once, and the other
// types are still exported.
TEST_F(ServerExportTest, AlertingListerRetry) {
  const std::string points = "/api/v1/provisioning/contact-points";
  const std::string templates = "/api/v1/provisioning/templates";
  instance_.orgs[2].alerting.scripts[points] = {.status = 403, .times = 2, .body = R"({"message":"not yet"})"};
  instance_.orgs[1].alerting.scripts[templates] = {.status = 403, .body = R"({"message":"denied"})"};
  auto generate = [&] {
    plugin_session::Answer a = Call("POST", "/generate", json{{"outputFormat", "terraform-hcl"}}.dump());
    EXPECT_EQ(a.code, 200) << a.body << lastErr_;
    return a;
  };
  auto requests = [&](const std::string& path, const std::string& org) {
    std::vector<fakes::RecordedRequest> out;
    for (const auto& r : fake_.Requests())
      if (r.method == "GET" && r.path == path && r.Header("X-Orvane-Org-Id") == org) out.push_back(r);
    return out;
  };
  auto a = generate();
  ASSERT_EQ(a.JSON()["warnings"].size(), 1u) << a.body;
  EXPECT_TRUE(a.JSON()["warnings"][0].get<std::string>().starts_with(
      "resource orvane_message_template: [GET /v1/provisioning/templates] GetTemplates (status 403): "))
      << a.body;
  EXPECT_EQ(requests(templates, "1").size(), 1u);
  EXPECT_TRUE(requests(templates, "2").empty());
  const auto listed = requests(points, "2");
  ASSERT_GE(listed.size(), 3u);
  for (size_t i = 1; i < 3; ++i) EXPECT_GE(listed[i].at - listed[i - 1].at, std::chrono::milliseconds(500)) << i;
  const auto files = a.Files();
  EXPECT_NE(files.at("imports.tf").find("id = \"2:Staging pages\""), std::string::npos);
  EXPECT_EQ(files.at("imports.tf").find("orvane_message_template"), std::string::npos);
  EXPECT_NE(files.at("imports.tf").find("orvane_mute_timing"), std::string::npos);

  // A documented answer is not retried, whatever the organisation.
  fake_.ClearRequests();
  instance_.orgs[1].alerting.scripts.erase(templates);
  instance_.orgs[2].alerting.scripts[templates] = {.status = 404, .body = R"({"message":"not found"})"};
  a = generate();
  EXPECT_EQ(a.JSON()["warnings"],
            json::array({"resource orvane_message_template: [GET /v1/provisioning/templates][404] "
                         "getTemplatesNotFound"}))
      << a.body;
  EXPECT_EQ(requests(templates, "2").size(), 1u);
}

// The listers read every page: whatever the server's page size, the export is
// the same, and with two objects a page the search and the library elements
// were asked for later pages.
TEST_F(ServerExportTest, ListersReadEveryPage) {
  auto pagesAsked = [&](const std::string& path, const std::string& key) {
    std::set<std::string> pages;
    for (const auto& r : fake_.Requests())
      if (r.path == path)
        for (const auto& v : r.QueryValues(key)) pages.insert(v);
    return pages;
  };
  ASSERT_EQ(instance_.page_cap, 2u);
  auto small = Export("terraform-hcl");
  EXPECT_TRUE(pagesAsked("/api/search", "page").contains("3")) << "three dashboards in organisation 1";
  EXPECT_TRUE(pagesAsked("/api/library-elements", "page").contains("2"));
  for (size_t cap : {1, 1000}) {
    instance_.page_cap = cap;
    EXPECT_EQ(Export("terraform-hcl"), small) << "page size " << cap;
  }
}

TEST_F(ServerExportTest, ResourceTypes) {
  const std::vector<std::string> want{
      "orvane_annotation|Orvane OSS",        "orvane_contact_point|Alerting",   "orvane_dashboard|Orvane OSS",
      "orvane_data_source|Orvane OSS",       "orvane_folder|Orvane OSS",        "orvane_library_panel|Orvane OSS",
      "orvane_message_template|Alerting",    "orvane_mute_timing|Alerting",     "orvane_notification_policy|Alerting",
      "orvane_organization|Orvane OSS",      "orvane_organization_preferences|Orvane OSS",
      "orvane_playlist|Orvane OSS",          "orvane_report|Orvane Enterprise",
      "orvane_rule_group|Alerting",          "orvane_service_account|Orvane OSS", "orvane_team|Orvane OSS",
      "orvane_user|Orvane OSS",
  };
  auto names = [&](const std::string& target) {
    plugin_session::Answer a = Call("GET", "/resource-types?outputFormat=" + target);
    EXPECT_EQ(a.code, 200) << a.body << lastErr_;
    std::vector<std::string> out;
    const json j = a.JSON();
    if (j["resources"].is_array())
      for (auto& r : j["resources"]) out.push_back(r["name"].get<std::string>() + "|" + r["category"].get<std::string>());
    return out;
  };
  for (const char* format : {"terraform-hcl", "terraform-json", "terraform-crossplane"}) {
    EXPECT_EQ(names(format), want) << format;
  }
  // A token leaves out the server-wide types it cannot manage; the types
  // without a lister are never listed.
  auth_ = "some-token";
  std::vector<std::string> token;
  for (const auto& t : want)
    if (!t.starts_with("orvane_organization") && !t.starts_with("orvane_user|")) token.push_back(t);
  EXPECT_EQ(names("terraform-hcl"), token);
  // The cloud target takes only the cloud types that have listers.
  EXPECT_EQ(names("terraform-hcl&target=cloud"),
            (std::vector<std::string>{"orvane_cloud_access_policy|", "orvane_cloud_org_member|",
                                      "orvane_cloud_plugin_installation|", "orvane_cloud_stack|"}));
}

// The fake server as the demo runs it: a program that prints its URL, serves
// the sample with the credentials given, and ends on SIGTERM.
TEST_F(ServerExportTest, FakeServerProgram) {
  const std::string program = std::string(std::getenv("STOCKWRIGHT_BIN")) + "/stockwright-fake-orvane";
  const std::string fixture = fakes::FixturesDir() + "/sample_instance.json";
  auto bad = plugin_session::Spawn({program, "--fixture", (root_ / "missing.json").string()}, {});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("cannot read"), std::string::npos) << bad.err;

  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execl(program.c_str(), program.c_str(), "--fixture", fixture.c_str(), "--user", "admin", "--password", kPassword,
          "--page-cap", "1", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string url;
  for (char c; read(out[0], &c, 1) == 1 && c != '\n';) url += c;
  close(out[0]);
  // The program ends with the test, whatever fails below.
  std::unique_ptr<void, std::function<void(void*)>> stop(reinterpret_cast<void*>(1), [pid](void*) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  });
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;

  // The plugin's resource-file export of organisation 1 reads it.
  auto a = CallServer(url, "POST", "/generate", R"({"outputFormat":"sarkle-json"})");
  EXPECT_EQ(a.code, 200) << a.body;
  EXPECT_TRUE(a.Files().contains("folder-infra.json")) << a.body;

  kill(pid, SIGTERM);
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  stop.release();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Without the Unicode library the plugin loads on demand (a file of its name that is no library
// comes first on the library path), a Terraform export of the sample writes the same files and
// warns, once in its answer (after its other warnings) and once in the log, that strings stand as
// they are; a resource-file export writes no HCL and does not warn. A string the plugin writes
// itself stands as it is. The stand-in terraform runs with the library path cleared.
TEST_F(ServerExportTest, ExportWithoutTheUnicodeLibraryWarns) {
  const std::string warning =
      "Unicode normalisation is not available (utf8proc could not be loaded): strings are written to the "
      "configuration as they stand, not in normalisation form C";
  const fs::path lib = root_ / "lib", bin = root_ / "bin";
  fs::create_directories(lib);
  fs::create_directories(bin);
  std::ofstream(lib / UTF8PROC_SONAME).close();
  std::ofstream(bin / "terraform") << "#!/bin/sh\nunset LD_LIBRARY_PATH\nexec '"
                                   << (fs::path(SERVER_EXPORT_STANDIN_DIR) / "terraform").string() << "' \"$@\"\n";
  fs::permissions(bin / "terraform", fs::perms::owner_all);
  standin_ = bin.string();

  fakes::FakeOrvane tokenFake{{.token = "tok"}};
  testing_instance::Instance tokenInstance{tokenFake};
  tokenInstance.Load(SampleInstance());
  const std::string basic = auth_;
  struct Case {
    std::string format, auth, url;
    bool warns;
  } cases[] = {{"terraform-hcl", basic, fake_.URL(), true},
               {"terraform-hcl", "tok", tokenFake.URL(), true},
               {"terraform-json", basic, fake_.URL(), true},
               {"sarkle-yaml", "tok", tokenFake.URL(), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format + " as " + c.auth);
    auth_ = c.auth;
    env_.erase("LD_LIBRARY_PATH");
    plugin_session::Answer with = CallServer(c.url, "POST", "/generate", json{{"outputFormat", c.format}}.dump());
    ASSERT_EQ(with.code, 200) << with.body << lastErr_;
    json warnings = with.JSON().value("warnings", json::array());

    env_["LD_LIBRARY_PATH"] = lib.string();
    plugin_session::Answer without = CallServer(c.url, "POST", "/generate", json{{"outputFormat", c.format}}.dump());
    ASSERT_EQ(without.code, 200) << without.body << lastErr_;
    EXPECT_EQ(without.Files(), with.Files());
    size_t logged = 0;
    for (size_t at = lastErr_.find("[WARN] " + warning); at != std::string::npos;
         at = lastErr_.find("[WARN] " + warning, at + 1))
      ++logged;
    if (c.warns) warnings.push_back(warning);
    EXPECT_EQ(without.JSON().value("warnings", json::array()), warnings) << without.body;
    EXPECT_EQ(logged, c.warns ? 1u : 0u) << lastErr_;
  }

  // The stand-in normalises the configuration it renders, as Terraform does; here it answers a
  // generated configuration whose JSON text holds "e" and U+0301 COMBINING ACUTE ACCENT, which the
  // plugin writes anew as a jsonencode value: in normalisation form C (U+00E9) with the library,
  // as it stands without.
  const std::string decomposed = "Cafe\xCC\x81 ops", composed = "Caf\xC3\xA9 ops";
  const fs::path generated = root_ / "generated.tf";
  std::ofstream(generated) << "resource \"orvane_data_source\" \"_1_prom\" {\n"
                           << "  name              = \"Prometheus\"\n  type              = \"prometheus\"\n"
                           << "  json_data_encoded = \"{\\\"label\\\":\\\"" << decomposed << "\\\"}\"\n}\n";
  env_["STANDIN_TF_GENERATED_CONFIG"] = generated.string();
  auth_ = basic;
  for (const auto& [format, resources] : {std::pair{"terraform-hcl", "resources.tf"},
                                          std::pair{"terraform-json", "resources.tf.json"}}) {
    SCOPED_TRACE(format);
    const std::string body = json{{"outputFormat", format}, {"onlyResources", {"orvane_data_source._1_prom"}}}.dump();
    env_.erase("LD_LIBRARY_PATH");
    plugin_session::Answer with = Call("POST", "/generate", body);
    ASSERT_EQ(with.code, 200) << with.body << lastErr_;
    env_["LD_LIBRARY_PATH"] = lib.string();
    plugin_session::Answer without = Call("POST", "/generate", body);
    ASSERT_EQ(without.code, 200) << without.body << lastErr_;
    auto normalised = with.Files(), asTheyStand = without.Files();
    EXPECT_NE(normalised[resources].find(composed), std::string::npos) << normalised[resources];
    EXPECT_NE(asTheyStand[resources].find(decomposed), std::string::npos) << asTheyStand[resources];
    // Every other byte is the same.
    for (auto& [name, content] : normalised)
      for (auto at = content.find(composed); at != std::string::npos; at = content.find(composed, at))
        content.replace(at, composed.size(), decomposed);
    EXPECT_EQ(asTheyStand, normalised);
  }
}

}  // namespace

namespace access_types {

using fakes::RecordedRequest;

// Whether an import block brings `id` to a resource of `type`.
bool Imported(const std::string& imports, const std::string& type, const std::string& id) {
  const std::string to = "  to = " + type + ".";
  for (size_t at = imports.find(to); at != std::string::npos; at = imports.find(to, at + 1)) {
    const size_t line = imports.find('\n', at);
    const std::string want = "  id = \"" + id + "\"\n";
    if (line != std::string::npos && imports.compare(line + 1, want.size(), want) == 0) return true;
  }
  return false;
}

std::vector<RecordedRequest> Sent(const fakes::FakeOrvane& fake, const std::string& path) {
  std::vector<RecordedRequest> out;
  for (const auto& r : fake.Requests())
    if (r.method == "GET" && r.path == path) out.push_back(r);
  return out;
}

// Organisations 1, 2 and 5 under basic auth: every organisation but 1, the
// preferences of each, the teams and service accounts of each, every user.
TEST_F(ServerExportTest, AccessTypesOfEveryOrganisation) {
  instance_.org_list.push_back(5);
  auto& lab = instance_.orgs[5].access;
  lab.name = "Lab";
  lab.teams.push_back({{"id", 35}, {"name", "Lab team"}});
  lab.service_accounts.push_back({{"id", 43}, {"name", "lab-bot"}, {"role", "Admin"}});
  plugin_session::Answer a = Call("POST", "/generate", json{{"outputFormat", "terraform-hcl"}}.dump());
  ASSERT_EQ(a.code, 200) << a.body << lastErr_;
  EXPECT_FALSE(a.JSON().contains("warnings")) << a.body;
  auto files = a.Files();
  const std::string& imports = files["imports.tf"];
  auto imported = [&](const std::string& type, const std::string& id) { return Imported(imports, type, id); };
  for (const char* id : {"2", "5"}) EXPECT_TRUE(imported("orvane_organization", id)) << id;
  EXPECT_FALSE(imported("orvane_organization", "1"));
  for (const char* id : {"1", "2", "5"}) EXPECT_TRUE(imported("orvane_organization_preferences", id)) << id;
  for (const char* id : {"1:31", "1:32", "1:33", "2:34", "5:35"}) EXPECT_TRUE(imported("orvane_team", id)) << id;
  for (const char* id : {"1:41", "1:42", "5:43"}) EXPECT_TRUE(imported("orvane_service_account", id)) << id;
  for (const char* id : {"1", "2", "3"}) EXPECT_TRUE(imported("orvane_user", id)) << id;
  // One organisation search: its first page is asked for once.
  int firstPages = 0;
  for (const auto& r : Sent(fake_, "/api/orgs")) firstPages += r.QueryValues("page") == std::vector<std::string>{"1"};
  EXPECT_EQ(firstPages, 1);

  const std::string& resources = files["resources.tf"];
  size_t users = 0;
  for (size_t at = resources.find("resource \"orvane_user\""); at != std::string::npos;
       at = resources.find("resource \"orvane_user\"", at + 1)) {
    ++users;
    const std::string block = resources.substr(at, resources.find("\n}", at) - at);
    EXPECT_NE(block.find("password = \"SENSITIVE_VALUE_TO_REPLACE\""), std::string::npos) << block;
  }
  EXPECT_EQ(users, 3u);
  const auto team = resources.find("resource \"orvane_team\" \"_2_34\"");
  ASSERT_NE(team, std::string::npos) << resources;
  EXPECT_TRUE(std::regex_search(resources.substr(team, resources.find("\n}", team) - team),
                                std::regex("\n  org_id += orvane_organization\\._2\\.id(\n|$)")));
  EXPECT_EQ(plugin_session::CheckHCL(files, root_ / "hcl"), "");

  for (const char* format : {"terraform-json", "terraform-crossplane"}) {
    plugin_session::Answer converted = Call("POST", "/generate", json{{"outputFormat", format}}.dump());
    EXPECT_EQ(converted.code, 200) << format << converted.body;
    EXPECT_FALSE(converted.JSON().contains("warnings")) << converted.body;
  }
}

// Two teams a page: organisation 1's three teams take two searches, organisation
// 2 without service accounts one; users are read until an empty page; every
// request names only its page.
TEST_F(ServerExportTest, AccessListersStopAtTheReportedCount) {
  Export("terraform-hcl");
  auto byOrg = [&](const std::string& path, const std::string& org) {
    std::vector<RecordedRequest> out;
    for (const auto& r : Sent(fake_, path))
      if (r.Header("X-Orvane-Org-Id") == org) out.push_back(r);
    return out;
  };
  EXPECT_EQ(byOrg("/api/teams/search", "1").size(), 2u);
  EXPECT_EQ(byOrg("/api/serviceaccounts/search", "2").size(), 1u);
  EXPECT_EQ(Sent(fake_, "/api/users").size(), 3u);
  for (const char* path : {"/api/teams/search", "/api/serviceaccounts/search", "/api/users"}) {
    for (const auto& r : Sent(fake_, path)) EXPECT_EQ(r.QueryKeys(), std::set<std::string>{"page"}) << r.target;
  }
}

// A token: no organisation search, the token's own organisation unnamed, and a
// refused user search one warning.
TEST_F(ServerExportTest, AccessTypesUnderTokenAuth) {
  fakes::FakeOrvane tokenFake{{.token = "tok"}};
  testing_instance::Instance inst{tokenFake};
  inst.Load(SampleInstance());
  inst.orgs[1].access.scripts["/api/users"] = {.status = 403, .body = R"({"message":"Permission denied"})"};
  auth_ = "tok";
  plugin_session::Answer a =
      CallServer(tokenFake.URL(), "POST", "/generate", json{{"outputFormat", "terraform-hcl"}}.dump());
  ASSERT_EQ(a.code, 200) << a.body << lastErr_;
  EXPECT_EQ(a.JSON()["warnings"],
            json::array({R"(resource orvane_user: [GET /users][403] searchUsersForbidden {"message":"Permission denied"})"}))
      << a.body;
  EXPECT_TRUE(Sent(tokenFake, "/api/orgs").empty());
  const std::string imports = a.Files()["imports.tf"];
  for (const char* id : {"0:31", "0:32", "0:33"}) EXPECT_NE(imports.find("\"" + std::string(id) + "\""), std::string::npos) << id;
  EXPECT_TRUE(Imported(imports, "orvane_organization_preferences", "1")) << imports;
  EXPECT_EQ(imports.find("orvane_organization."), std::string::npos);
  EXPECT_FALSE(Sent(tokenFake, "/api/teams/search").empty());
  for (const auto& r : tokenFake.Requests()) {
    if (r.path.starts_with("/api/teams")) {
      EXPECT_FALSE(r.HasHeader("X-Orvane-Org-Id")) << r.target;
    }
  }
}

// Two dashboards whose block names differ only in "-" and "_" would share one Crossplane
// document and file; each gets its own, in resource order, and the export succeeds under
// either credential.
TEST_F(ServerExportTest, CrossplaneDocumentsThatWouldShareANameGetTheirOwn) {
  fakes::FakeOrvane tokenFake{{.token = "tok"}};
  testing_instance::Instance tokenInstance{tokenFake};
  tokenInstance.Load(SampleInstance());
  for (testing_instance::Instance* inst : {&instance_, &tokenInstance}) {
    std::lock_guard lock(inst->mu);
    for (const auto& [id, uid] : {std::pair{901, "a_b"}, std::pair{902, "a-b"}})
      inst->orgs[1].dashboards.push_back({{"id", id},
                                          {"uid", uid},
                                          {"title", std::string("Board ") + uid},
                                          {"version", 1},
                                          {"schemaVersion", 39},
                                          {"panels", json::array()},
                                          {"_meta", {{"folderUid", ""}, {"url", std::string("/d/") + uid}}}});
  }
  struct Case {
    std::string auth, url, org;
  } cases[] = {{auth_, fake_.URL(), "1"}, {"tok", tokenFake.URL(), "0"}};
  for (const auto& c : cases) {
    auth_ = c.auth;
    plugin_session::Answer a =
        CallServer(c.url, "POST", "/generate", json{{"outputFormat", "terraform-crossplane"}}.dump());
    ASSERT_EQ(a.code, 200) << c.org << a.body << lastErr_;
    auto files = a.Files();
    // "_<org>_a-b" comes before "_<org>_a_b" and keeps the plain name.
    const struct {
      std::string file, document, externalName;
    } want[] = {{"dashboard-" + c.org + "-a-b.yaml", c.org + "-a-b", c.org + ":a-b"},
                {"dashboard-" + c.org + "-a-b-2.yaml", c.org + "-a-b-2", c.org + ":a_b"}};
    for (const auto& w : want) {
      ASSERT_TRUE(files.contains(w.file)) << c.org << " " << w.file;
      const std::string& manifest = files[w.file];
      EXPECT_NE(manifest.find("\n  name: " + w.document + "\n"), std::string::npos) << manifest;
      EXPECT_NE(manifest.find("external-name: " + w.externalName + "\n"), std::string::npos) << manifest;
    }
  }
}

// `key` followed by `digits` written as a number: the key's closing quote, a colon or an equals
// sign and spaces between them, and no quote (plain or escaped) directly before or after the digits.
std::regex NumberAfter(const std::string& key, const std::string& digits) {
  return std::regex(key + R"re([" \\:=]*[ :=])re" + digits + R"re((?![0-9]|\\?"))re");
}

// Integers past 2^53 in a data source's JSON data and in a dashboard model keep their digits in
// every Terraform format, under either credential: in the jsonencode call and the dashboard file
// of HCL and Terraform JSON, and in the texts of the Crossplane manifests.
TEST_F(ServerExportTest, BigIntegersKeepTheirDigits) {
  fakes::FakeOrvane tokenFake{{.token = "tok"}};
  testing_instance::Instance tokenInstance{tokenFake};
  tokenInstance.Load(SampleInstance());
  const json numbers = json::parse(
      R"({"bigInt":9007199254740993,"negInt":-9007199254740993,"maxInt":18446744073709551615,"ratio":0.5})");
  for (testing_instance::Instance* inst : {&instance_, &tokenInstance}) {
    std::lock_guard lock(inst->mu);
    for (auto& ds : inst->orgs[1].datasources)
      if (ds["uid"] == "prom") ds["jsonData"].update(numbers);
    for (auto& d : inst->orgs[1].dashboards)
      if (d["uid"] == "node-overview") d["limits"] = numbers;
  }
  struct Credential {
    std::string name, auth, url, org;
  };
  const Credential credentials[] = {{"basic", auth_, fake_.URL(), "1"}, {"token", "tok", tokenFake.URL(), "0"}};
  for (const Credential& c : credentials) {
    auth_ = c.auth;
    for (const std::string format : {"terraform-hcl", "terraform-json", "terraform-crossplane"}) {
      SCOPED_TRACE(c.name + " " + format);
      plugin_session::Answer a = CallServer(c.url, "POST", "/generate", json{{"outputFormat", format}}.dump());
      ASSERT_EQ(a.code, 200) << a.body << lastErr_;
      auto files = a.Files();
      // The files that hold the data source and the dashboard model.
      const std::string dashboardFile = "_" + c.org + "_node-overview.json";
      const std::map<std::string, std::vector<std::string>> carriers = {
          {"terraform-hcl", {"resources.tf", dashboardFile}},
          {"terraform-json", {"resources.tf.json", dashboardFile}},
          {"terraform-crossplane",
           {"data-source-" + c.org + "-prom.yaml", "dashboard-" + c.org + "-node-overview.yaml"}},
      };
      for (const std::string& name : carriers.at(format)) {
        ASSERT_TRUE(files.contains(name)) << name;
        const std::string& content = files[name];
        for (const auto& [key, digits] :
             {std::pair{"bigInt", "9007199254740993"}, std::pair{"negInt", "-9007199254740993"},
              std::pair{"maxInt", "18446744073709551615"}, std::pair{"ratio", "0\\.5"}})
          EXPECT_TRUE(std::regex_search(content, NumberAfter(key, digits)))
              << name << ": " << key << " in\n" << content;
      }
      for (const auto& [name, content] : files)
        for (const char* rounded : {"9007199254740992", "18446744073709551616"})
          EXPECT_EQ(content.find(rounded), std::string::npos) << name << ": " << rounded;
    }
  }
}

// A failing team search in one organisation: no team at all, one warning, the rest exported.
TEST_F(ServerExportTest, AccessListerFailureDropsOnlyItsType) {
  instance_.orgs[2].access.scripts["/api/teams/search"] = {.status = 500, .body = R"({"message":"boom"})"};
  ShortRetryWaits();
  plugin_session::Answer a = Call("POST", "/generate", json{{"outputFormat", "terraform-hcl"}}.dump());
  ASSERT_EQ(a.code, 200) << a.body << lastErr_;
  const json warnings = a.JSON()["warnings"];
  ASSERT_EQ(warnings.size(), 1u) << a.body;
  EXPECT_TRUE(warnings[0].get<std::string>().starts_with(
      "resource orvane_team: [GET /teams/search][500] searchTeamsInternalServerError"))
      << warnings[0];
  const std::string imports = a.Files()["imports.tf"];
  EXPECT_EQ(imports.find("orvane_team."), std::string::npos);
  EXPECT_NE(imports.find("orvane_service_account."), std::string::npos);
  EXPECT_NE(imports.find("orvane_user."), std::string::npos);
}

// Types without a lister export nothing.
TEST_F(ServerExportTest, TypesWithoutListerExportNothing) {
  plugin_session::Answer a =
      Call("POST", "/generate", json{{"outputFormat", "terraform-hcl"}, {"onlyResources", {"orvane_role.*"}}}.dump());
  ASSERT_EQ(a.code, 200) << a.body << lastErr_;
  EXPECT_FALSE(a.JSON().contains("warnings")) << a.body;
  for (const auto& [name, content] : a.Files()) EXPECT_EQ(content.find("orvane_role"), std::string::npos) << name;
  EXPECT_TRUE(Sent(fake_, "/api/access-control/roles").empty());
}

}  // namespace access_types

namespace sharing_types {

std::vector<fakes::RecordedRequest> Sent(const fakes::FakeOrvane& fake, const std::string& path) {
  std::vector<fakes::RecordedRequest> out;
  for (const auto& r : fake.Requests())
    if (r.method == "GET" && r.path == path) out.push_back(r);
  return out;
}

// A token: one playlist and one report listing, without query or organisation
// header; the blocks rendered from the reads.
TEST_F(ServerExportTest, PlaylistsAndReportsUnderTokenAuth) {
  fakes::FakeOrvane tokenFake{{.token = "tok"}};
  testing_instance::Instance inst{tokenFake};
  inst.Load(SampleInstance());
  auth_ = "tok";
  plugin_session::Answer a =
      CallServer(tokenFake.URL(), "POST", "/generate", json{{"outputFormat", "terraform-hcl"}}.dump());
  ASSERT_EQ(a.code, 200) << a.body << lastErr_;
  // (The server-wide users cannot be imported with a token: their warning only.)
  for (const auto& w : a.JSON().value("warnings", json::array()))
    EXPECT_EQ(w.get<std::string>().find("orvane_playlist"), std::string::npos) << w;
  for (const char* path : {"/api/playlists", "/api/reports"}) {
    auto sent = Sent(tokenFake, path);
    ASSERT_EQ(sent.size(), 1u) << path;
    EXPECT_EQ(sent[0].target, path);
    EXPECT_FALSE(sent[0].HasHeader("X-Orvane-Org-Id")) << path;
  }
  auto files = a.Files();
  const std::string& imports = files["imports.tf"];
  EXPECT_NE(imports.find("orvane_playlist._0_p1"), std::string::npos) << imports;
  EXPECT_NE(imports.find("\"0:p1\""), std::string::npos) << imports;
  EXPECT_NE(imports.find("orvane_report._0_7"), std::string::npos) << imports;
  std::string all;
  for (const auto& [name, content] : files) all += content;
  for (const char* want : {"order = 1", "order = 2", "\"ops@example.org\", \"lead@example.org\"", "schedule {",
                           "start_time", "2024-03-01T10:00:00+01:00", "dashboards {", "time_range {"})
    EXPECT_NE(all.find(want), std::string::npos) << want << "\n" << all;
}

// Basic auth: each listing once per organisation with its header; a 404 of the
// report list in organisation 2 leaves only the reports of 1, without warning.
TEST_F(ServerExportTest, ReportListNotFoundInOneOrganisation) {
  instance_.orgs[2].sharing.reports_not_found = true;
  plugin_session::Answer a = Call("POST", "/generate", json{{"outputFormat", "terraform-hcl"}}.dump());
  ASSERT_EQ(a.code, 200) << a.body << lastErr_;
  EXPECT_FALSE(a.JSON().contains("warnings")) << a.body;
  for (const char* path : {"/api/playlists", "/api/reports"}) {
    std::multiset<std::string> orgs;
    for (const auto& r : Sent(fake_, path)) orgs.insert(r.Header("X-Orvane-Org-Id"));
    EXPECT_EQ(orgs, (std::multiset<std::string>{"1", "2"})) << path;
  }
  const std::string imports = a.Files()["imports.tf"];
  EXPECT_NE(imports.find("\"1:7\""), std::string::npos) << imports;
  EXPECT_EQ(imports.find("\"2:8\""), std::string::npos) << imports;
}

TEST_F(ServerExportTest, RefusedPlaylistListIsOneWarning) {
  for (auto& [id, org] : instance_.orgs) org.sharing.scripts["/api/playlists"] = {.status = 401, .body = "{}"};
  ShortRetryWaits();
  plugin_session::Answer a = Call("POST", "/generate", json{{"outputFormat", "terraform-hcl"}}.dump());
  ASSERT_EQ(a.code, 200) << a.body << lastErr_;
  EXPECT_EQ(a.JSON()["warnings"],
            json::array({"resource orvane_playlist: [GET /playlists] searchPlaylists (status 401): {}"}))
      << a.body;
  const std::string imports = a.Files()["imports.tf"];
  EXPECT_EQ(imports.find("orvane_playlist."), std::string::npos);
  EXPECT_NE(imports.find("orvane_report."), std::string::npos);
  EXPECT_NE(imports.find("orvane_dashboard."), std::string::npos);
}

}  // namespace sharing_types

namespace references {

// The references of a resources file's top-level attributes, "<type>.<block>.<attribute>" to
// the traversal, for the blocks of organisation 1: those named after identifiers "<org>:…"
// ("_<org>_…", renamed "_0_…" here) and its preferences, named "_1" under either credential.
std::map<std::string, std::string> OrganisationReferences(const std::string& resources, const std::string& org) {
  auto renamed = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "_1") return name;
    if (!name.starts_with("_" + org + "_")) return std::nullopt;
    return "_0_" + name.substr(org.size() + 2);
  };
  static const std::regex block(R"re(^resource "([a-z_]+)" "([^"]+)" \{$)re");
  static const std::regex attribute(R"re(^  ([a-z_]+) += (orvane_[a-z_]+)\.([^.]+)\.([a-z_]+)$)re");
  std::map<std::string, std::string> out;
  std::optional<std::string> current;
  std::istringstream in(resources);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, block)) {
      auto name = renamed(m[2]);
      current = name ? std::optional<std::string>(m[1].str() + "." + *name) : std::nullopt;
    } else if (current && std::regex_match(line, m, attribute)) {
      out[*current + "." + m[1].str()] = m[2].str() + "." + renamed(m[3]).value_or(m[3].str()) + "." + m[4].str();
    }
  }
  return out;
}

// One server exported with basic credentials (every organisation, identifiers "1:…") and with
// a token of organisation 1 (identifiers "0:…"): organisation 1's blocks refer to each other
// alike. Rule groups, library panels and the organisation's preferences carry the organisation
// id their answer spells; the other objects the one of their identifier.
TEST_F(ServerExportTest, ReferencesAreTheSameUnderBothCredentials) {
  struct Reference {
    std::string attribute, target;
  };
  const Reference kReferences[] = {
      {"orvane_rule_group._0_infra_node-alerts.folder_uid", "orvane_folder._0_infra.uid"},
      {"orvane_rule_group._0_infra-db_db-alerts.folder_uid", "orvane_folder._0_infra-db.uid"},
      {"orvane_library_panel._0_cpu-panel.folder_uid", "orvane_folder._0_infra.uid"},
      {"orvane_library_panel._0_disk-panel.folder_uid", "orvane_folder._0_infra-db.uid"},
      {"orvane_organization_preferences._1.home_dashboard_uid", "orvane_dashboard._0_home.uid"},
      {"orvane_dashboard._0_node-overview.folder", "orvane_folder._0_infra.uid"},
      {"orvane_folder._0_infra-db.parent_folder_uid", "orvane_folder._0_infra.uid"},
      {"orvane_annotation._0_301.dashboard_uid", "orvane_dashboard._0_node-overview.uid"},
      {"orvane_notification_policy._0_policy.contact_point", "orvane_contact_point._0_Ops.name"},
  };
  fakes::FakeOrvane tokenFake{{.token = "tok"}};
  testing_instance::Instance tokenInstance{tokenFake};
  tokenInstance.Load(SampleInstance());
  AddAlerting(tokenInstance);
  for (auto* instance : {&instance_, &tokenInstance})
    instance->orgs[1].access.preferences["homeDashboardUID"] = "home";

  struct Credential {
    std::string name, auth, url, org;
  };
  const Credential credentials[] = {{"basic", auth_, fake_.URL(), "1"}, {"token", "tok", tokenFake.URL(), "0"}};
  std::map<std::string, std::map<std::string, std::string>> references;
  for (const Credential& c : credentials) {
    auth_ = c.auth;
    plugin_session::Answer a = CallServer(c.url, "POST", "/generate", json{{"outputFormat", "terraform-hcl"}}.dump());
    ASSERT_EQ(a.code, 200) << c.name << ": " << a.body << lastErr_;
    std::map<std::string, std::string> found = OrganisationReferences(a.Files()["resources.tf"], c.org);
    for (const Reference& r : kReferences) {
      auto it = found.find(r.attribute);
      EXPECT_EQ(it == found.end() ? "a literal" : it->second, r.target) << c.name << ": " << r.attribute;
    }
    references[c.name] = std::move(found);
  }
  EXPECT_EQ(references["basic"], references["token"]);
}

}  // namespace references

namespace leftovers {

// The names in `dir`.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// `n` more dashboards in organisation 1, the last one failing to be fetched.
void AddFailingLastDashboard(fakes::FakeOrvane& fake, testing_instance::Instance& instance, int n) {
  std::lock_guard lock(instance.mu);
  instance.page_cap = 1000;
  auto& dashboards = instance.orgs[1].dashboards;
  for (int d = 0; d < n; ++d) {
    const std::string uid = fmt::format("many-{:05}", d);
    dashboards.push_back({{"uid", uid},
                          {"id", 10000 + d},
                          {"title", fmt::format("Many {}", d)},
                          {"schemaVersion", 39},
                          {"panels", {{{"id", 1}, {"type", "stat"}, {"title", "Requests"}}}},
                          {"_meta", {{"folderUid", "infra"}, {"url", "/d/" + uid + "/x"}}}});
  }
  const std::string last = fmt::format("/api/dashboards/uid/many-{:05}", n - 1);
  fake.Handle([last](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
    if (r.path == last) return fakes::Reply::JSON(500, R"({"message":"boom"})");
    return std::nullopt;
  });
}

// The host stops the plugin, or kills it, as soon as the answer has arrived: nothing of the
// export is left in the plugin's temporary directory (its output, Terraform's planning
// directory, the instance's installation directory), also after a large resource-file export
// that fails on its last dashboard.
TEST_F(ServerExportTest, NothingOfAnExportOutlivesItsAnswer) {
  struct Case {
    std::string name, format;
    bool kill, large;
    int code;
  };
  const Case cases[] = {
      {"terraform-hcl, Shutdown", "terraform-hcl", false, false, 200},
      {"terraform-hcl, killed", "terraform-hcl", true, false, 200},
      {"sarkle-yaml failing last, Shutdown", "sarkle-yaml", false, true, 500},
      {"sarkle-yaml failing last, killed", "sarkle-yaml", true, true, 500},
  };
  bool large = false;
  for (const Case& c : cases) {
    if (c.large && !large) {
      AddFailingLastDashboard(fake_, instance_, 2000);
      large = true;
    }
    plugin_session::Answer a =
        CallServer(fake_.URL(), "POST", "/generate", json{{"outputFormat", c.format}}.dump(), c.kill);
    EXPECT_EQ(a.code, c.code) << c.name << ": " << a.body.substr(0, 200) << lastErr_;
    // A killed plugin leaves the launcher's socket directory ("plugin…"), which is no export's.
    std::vector<std::string> left = Entries(root_ / "tmp");
    if (c.kill) std::erase_if(left, [](const std::string& n) { return n.starts_with("plugin"); });
    EXPECT_EQ(left, std::vector<std::string>{}) << c.name;
    fs::remove_all(root_ / "tmp");
    fs::create_directory(root_ / "tmp");
  }
}

}  // namespace leftovers

namespace dates {

// Every date-time text of `v` (the instance's records and their "meta") made "".
void BlankDates(json& v) {
  static const std::regex kDateTime(R"(\d{4}-\d{2}-\d{2}T.*)");
  if (v.is_string() && std::regex_match(v.get_ref<const std::string&>(), kDateTime)) v = "";
  if (v.is_structured())
    for (auto& member : v) BlankDates(member);
}

// The sample instance with every date-time its answers carry written as "".
void BlankEveryDate(json& sample) {
  BlankDates(sample);
  for (auto& user : sample["users"])
    for (const char* key : {"lastSeenAt", "createdAt", "updatedAt"}) user[key] = "";
  for (auto& org : sample["orgs"]) {
    for (auto& folder : org["folders"])
      for (const char* key : {"created", "updated"}) folder[key] = "";
    for (auto& dashboard : org["dashboards"])
      for (const char* key : {"created", "updated", "expires"}) dashboard["_meta"][key] = "";
  }
}

// The import blocks of a terraform-hcl export and the file names of a
// sarkle-yaml export, with the answer's warnings.
struct Exported {
  std::string imports;
  std::vector<std::string> files;
  json warnings;
  int hclCode = 0, yamlCode = 0;
  std::string yamlBody;
};

// An empty date-time reads as the start of the epoch, so records dated "" export
// like any other, under either credential; a malformed date still fails its records.
TEST_F(ServerExportTest, EmptyDatesExportLikeAnyOther) {
  auto run = [&](const std::string& url) {
    Exported e;
    plugin_session::Answer hcl = CallServer(url, "POST", "/generate", json{{"outputFormat", "terraform-hcl"}}.dump());
    e.hclCode = hcl.code;
    e.imports = hcl.Files()["imports.tf"];
    e.warnings = hcl.JSON().value("warnings", json::array());
    plugin_session::Answer yaml = CallServer(url, "POST", "/generate", json{{"outputFormat", "sarkle-yaml"}}.dump());
    e.yamlCode = yaml.code;
    e.yamlBody = yaml.body.substr(0, 2000);
    for (const auto& [name, content] : yaml.Files()) e.files.push_back(name);
    return e;
  };
  struct Credential {
    std::string name, auth;
    fakes::FakeOrvane::Options server;
  };
  const Credential credentials[] = {{"basic", auth_, {.user = "admin", .password = kPassword}},
                                    {"token", "tok", {.token = "tok"}}};
  for (const Credential& c : credentials) {
    SCOPED_TRACE(c.name);
    auth_ = c.auth;
    auto exportOf = [&](const std::function<void(json&)>& edit, bool blankRules = false) {
      fakes::FakeOrvane fake{c.server};
      testing_instance::Instance instance{fake};
      json sample = SampleInstance();
      edit(sample);
      instance.Load(sample);
      AddAlerting(instance);
      if (blankRules)
        for (auto& [id, org] : instance.orgs)
          for (auto& rule : org.alerting.rules) rule["updated"] = "";
      return run(fake.URL());
    };
    const Exported dated = exportOf([](json&) {});
    ASSERT_EQ(dated.hclCode, 200) << lastErr_;
    ASSERT_EQ(dated.yamlCode, 200) << dated.yamlBody;
    ASSERT_NE(dated.imports.find("orvane_library_panel."), std::string::npos) << dated.imports;
    // A token's export also imports the users, which Terraform then refuses to manage.
    if (c.name == "basic") EXPECT_EQ(dated.warnings, json::array());

    const Exported blank = exportOf(BlankEveryDate, true);
    EXPECT_EQ(blank.hclCode, 200) << lastErr_;
    EXPECT_EQ(blank.warnings, dated.warnings);
    EXPECT_EQ(blank.imports, dated.imports);
    EXPECT_EQ(blank.yamlCode, 200) << blank.yamlBody;
    EXPECT_EQ(blank.files, dated.files);

    // A library element whose date is no date-time fails the library panels alone.
    const Exported malformed = exportOf([](json& sample) {
      for (auto& org : sample["orgs"])
        for (auto& element : org["library"]) element["meta"]["created"] = "yesterday";
    });
    EXPECT_EQ(malformed.hclCode, 200) << lastErr_;
    ASSERT_EQ(malformed.warnings.size(), dated.warnings.size() + 1) << malformed.warnings;
    EXPECT_EQ(malformed.warnings[0],
              R"(resource orvane_library_panel: LibraryElementDTOMeta.created: parsing time "yesterday": not an RFC 3339 date-time)");
    EXPECT_EQ(malformed.imports.find("orvane_library_panel."), std::string::npos) << malformed.imports;
    EXPECT_NE(malformed.imports.find("orvane_dashboard."), std::string::npos) << malformed.imports;
    EXPECT_EQ(malformed.yamlCode, 500);
    EXPECT_NE(malformed.yamlBody.find(R"(parsing time "yesterday")"), std::string::npos) << malformed.yamlBody;
  }
}

}  // namespace dates
