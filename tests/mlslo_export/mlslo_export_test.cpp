// A cloud stack's machine-learning jobs, holidays and outlier detectors and its
// SLOs: the shipped plugin lists them through the fake server's plugin resource
// paths and the stand-in terraform reads each one back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "fakes/orvane/fake_orvane.h"
#include "fakes/orvane/instance.h"
#include "plugin_session.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Sends requests to the shipped plugin and checks both sides of it: the answer with its files and
// warnings, and the requests that reached the fake. Serve must fill the fake before Call, which
// writes the settings file and passes on one request. Each test owns its fake and instance, while
// the fixture keeps only a scratch directory and the error text of the latest call. To make a
// route fail, a test adds a handler after Serve; by returning nullopt it leaves other paths to the
// fixtures.
constexpr const char* kMLPrefix = "/api/plugins/orvane-ml-app/resources";
constexpr const char* kSLOPrefix = "/api/plugins/orvane-slo-app/resources";

class MLSLOExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/mlslo-export-XXXXXX";
    root_ = mkdtemp(tmpl);
    fs::create_directory(root_ / "tmp");
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form reports a failed removal without throwing, so cleanup cannot raise an
    // exception out of TearDown.
    fs::remove_all(root_, ec);
  }

  // The instance must have been built on this same fake, or the plugin would not find its objects
  // there.
  void Serve(fakes::FakeOrvane& fake, testing_instance::Instance& instance) {
    std::ifstream in(fakes::FixturesDir() + "/cloud_stack_instance.json");
    instance.Load(json::parse(in));
    fake.LoadArea("machine_learning");
    fake.LoadArea("slo");
  }

  plugin_session::Answer Call(const std::string& url, const std::string& auth, bool cloud, const std::string& method,
                              const std::string& path, const std::optional<std::string>& body = {}) {
    const fs::path settings = root_ / "settings.json";
    // Written afresh for each call, so one test can switch the cloud flag between calls. The
    // credentials are passed apart from the plain settings: "tok" is sent on as a bearer token, a
    // "user:password" pair as basic credentials.
    plugin_session::WriteAppSettings(settings, {{"orvaneUrl", url}, {"orvaneIsCloudStack", cloud}}, {{"orvaneAuth", auth}});
    const std::string shipped = plugin_session::ShippedPlugin();
    auto env = plugin_session::HostEnv(MLSLO_STANDIN_DIR, root_ / "tmp");
    return plugin_session::Call(shipped, settings, env, method, path, body, &err_);
  }

  static std::vector<std::string> Warnings(const plugin_session::Answer& a) {
    std::vector<std::string> out;
    // An answer without "warnings" counts as having none. value() returns a copy, which the loop
    // keeps alive, so it does not depend on the object that JSON() returned.
    for (const auto& w : a.JSON().value("warnings", json::array())) out.push_back(w.get<std::string>());
    return out;
  }

  fs::path root_;
  std::string err_;
};

TEST_F(MLSLOExportTest, CloudStackHCL) {
  fakes::FakeOrvane fake({.token = "tok"});
  testing_instance::Instance instance(fake);
  Serve(fake, instance);
  auto a = Call(fake.URL(), "tok", true, "POST", "/generate", json{{"outputFormat", "terraform-hcl"}}.dump());
  ASSERT_EQ(a.code, 200) << a.body << err_;
  EXPECT_TRUE(Warnings(a).empty()) << a.body;
  auto files = a.Files();
  // This reference and the one to resources point into files, which is why the map is held in a
  // local.
  const std::string& imports = files["imports.tf"];
  for (const char* to : {"orvane_machine_learning_job._j1", "orvane_machine_learning_job._j2",
                         "orvane_machine_learning_holiday._h1", "orvane_machine_learning_outlier_detector._o1",
                         "orvane_slo._a", "orvane_slo._b"})
    EXPECT_NE(imports.find(to), std::string::npos) << to << "\n" << imports;
  // Alerts are not exported even though the alert resource exists; the next test shows that the
  // type is not offered either.
  EXPECT_EQ(imports.find("orvane_machine_learning_alert"), std::string::npos);
  const std::string& resources = files["resources.tf"];
  EXPECT_NE(resources.find("datasource_uid"), std::string::npos) << resources;
  // The closing dot matches a reference to another resource; a block header would have a quote
  // after the type name.
  EXPECT_NE(resources.find("orvane_data_source."), std::string::npos) << resources;
  EXPECT_NE(resources.find("custom_periods"), std::string::npos) << resources;
  EXPECT_NE(resources.find("2024-12-24T00:00:00+01:00"), std::string::npos) << resources;
  EXPECT_NE(resources.find("objectives"), std::string::npos) << resources;
  EXPECT_NE(resources.find("resource \"orvane_machine_learning_outlier_detector\" \"_o1\""), std::string::npos)
      << resources;
  // Fixes the layout as well as the values: the equals signs are aligned, and config is a nested
  // block and not an attribute.
  EXPECT_NE(resources.find("  algorithm {\n    name        = \"dbscan\"\n    sensitivity = 0.7\n"
                           "    config {\n      epsilon = 0.25\n    }\n  }\n"),
            std::string::npos)
      << resources;
  EXPECT_EQ(plugin_session::CheckHCL(files, root_ / "hcl"), "");

  // Without these flags the header checks would pass if no such request had been made.
  bool sawML = false, sawSLO = false;
  for (const auto& r : fake.Requests()) {
    if (r.path.starts_with(kMLPrefix)) {
      sawML = true;
      EXPECT_EQ(r.Header("Authorization"), "Bearer tok") << r.target;
      EXPECT_EQ(r.Header("Content-Type"), "application/json") << r.target;
    }
    // Only the list request matches this exact path. Unlike the machine-learning requests it must
    // carry no Content-Type, and it names itself with a header of its own.
    if (r.path == std::string(kSLOPrefix) + "/v1/slo") {
      sawSLO = true;
      EXPECT_EQ(r.Header("Accept"), "application/json");
      EXPECT_FALSE(r.HasHeader("Content-Type"));
      EXPECT_EQ(r.Header("Orvane-Terraform-Provider"), "true");
    }
  }
  EXPECT_TRUE(sawML);
  EXPECT_TRUE(sawSLO);

  // Runs after the request checks, so the requests of these formats are not examined; they only
  // have to succeed without warnings.
  for (const char* format : {"terraform-json", "terraform-crossplane"}) {
    auto b = Call(fake.URL(), "tok", true, "POST", "/generate", json{{"outputFormat", format}}.dump());
    EXPECT_EQ(b.code, 200) << format << b.body;
    EXPECT_TRUE(Warnings(b).empty()) << b.body;
  }
}

TEST_F(MLSLOExportTest, NotACloudStack) {
  fakes::FakeOrvane fake({.token = "tok"});
  testing_instance::Instance instance(fake);
  // The fake offers the same data as for a cloud stack, so the missing requests below are due to
  // the flag and not to missing routes.
  Serve(fake, instance);
  auto a = Call(fake.URL(), "tok", false, "POST", "/generate", json{{"outputFormat", "terraform-hcl"}}.dump());
  ASSERT_EQ(a.code, 200) << a.body << err_;
  for (const auto& r : fake.Requests()) {
    EXPECT_FALSE(r.path.starts_with(kMLPrefix)) << r.target;
    EXPECT_FALSE(r.path.starts_with(kSLOPrefix)) << r.target;
  }
  for (bool cloud : {false, true}) {
    auto t = Call(fake.URL(), "tok", cloud, "GET", "/resource-types?outputFormat=terraform-hcl&target=server");
    ASSERT_EQ(t.code, 200) << t.body;
    std::map<std::string, std::string> types;
    // Kept in a local because the loop below refers into it.
    const json listed = t.JSON();
    for (const auto& r : listed["resources"]) types[r.value("name", "")] = r.value("category", "");
    EXPECT_FALSE(types.contains("orvane_machine_learning_alert"));
    std::map<std::string, std::string> want = {{"orvane_machine_learning_job", "Machine Learning"},
                                               {"orvane_machine_learning_holiday", "Machine Learning"},
                                               {"orvane_machine_learning_outlier_detector", "Machine Learning"},
                                               {"orvane_slo", "SLO"}};
    for (const auto& [name, category] : want) {
      // One check covers both rounds: the types must be listed with the flag and missing without
      // it. It has to come before types[name], which would insert a missing name.
      EXPECT_EQ(types.contains(name), cloud) << name << t.body;
      if (cloud) {
        EXPECT_EQ(types[name], category) << name;
      }
    }
  }
}

TEST_F(MLSLOExportTest, FailingListsAreWarnings) {
  fakes::FakeOrvane fake({.token = "tok"});
  testing_instance::Instance instance(fake);
  Serve(fake, instance);
  fake.Handle([](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
    if (r.path != std::string(kMLPrefix) + std::string("/manage/api/v1/jobs")) return std::nullopt;
    // The two failures are worded differently in the warnings: this one quotes the status number
    // and the body, the 401 below gives the status with its standard text and no body.
    return fakes::Reply{.status = 404, .headers = {{"Content-Type", "text/plain"}}, .body = "nope"};
  });
  fake.Handle([](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
    if (r.path != std::string(kSLOPrefix) + std::string("/v1/slo")) return std::nullopt;
    return fakes::Reply{.status = 401, .headers = {{"Content-Type", "application/json"}}, .body = "{}"};
  });
  auto a = Call(fake.URL(), "tok", true, "POST", "/generate", json{{"outputFormat", "terraform-hcl"}}.dump());
  // A list that fails costs only its own resources: the request still succeeds, and the holidays
  // are still exported.
  ASSERT_EQ(a.code, 200) << a.body << err_;
  auto w = Warnings(a);
  EXPECT_NE(std::find(w.begin(), w.end(), "resource orvane_machine_learning_job: status: 404, body: nope"), w.end())
      << a.body;
  EXPECT_NE(std::find(w.begin(), w.end(), "resource orvane_slo: 401 Unauthorized"), w.end()) << a.body;
  int jobLists = 0;
  // Adds 1 for each matching path, as the comparison binds tighter than +=. A total of 1 shows
  // that the 404 was not retried.
  for (const auto& r : fake.Requests()) jobLists += r.path == std::string(kMLPrefix) + "/manage/api/v1/jobs";
  EXPECT_EQ(jobLists, 1);
  EXPECT_NE(a.Files()["imports.tf"].find("orvane_machine_learning_holiday._h1"), std::string::npos);

  // Needs a fake of its own, since the handlers added to the first one would still answer there.
  // Here the status is 200 and only the content type is wrong.
  fakes::FakeOrvane plain({.token = "tok"});
  testing_instance::Instance plainInstance(plain);
  Serve(plain, plainInstance);
  plain.Handle([](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
    if (r.path != std::string(kSLOPrefix) + std::string("/v1/slo")) return std::nullopt;
    return fakes::Reply{.status = 200, .headers = {{"Content-Type", "text/plain"}}, .body = "slos"};
  });
  auto b = Call(plain.URL(), "tok", true, "POST", "/generate", json{{"outputFormat", "terraform-hcl"}}.dump());
  ASSERT_EQ(b.code, 200) << b.body << err_;
  auto wb = Warnings(b);
  EXPECT_NE(std::find(wb.begin(), wb.end(), "resource orvane_slo: undefined response type"), wb.end()) << b.body;
}

TEST_F(MLSLOExportTest, SubPathAndBasicCredentials) {
  fakes::FakeOrvane fake({.user = "admin", .password = "secret"});
  testing_instance::Instance instance(fake);
  Serve(fake, instance);
  // Every route of the fixtures, also under "/sub".
  for (const char* area : {"machine_learning", "slo"}) {
    std::ifstream in(fakes::FixturesDir() + "/" + area + ".json");
    const json fixture = json::parse(in);
    for (const auto& route : fixture["routes"]) {
      // The routes that Serve loaded without the prefix remain, so a request that lost "/sub"
      // could still be answered; the path checks below are what would catch it.
      fakes::Route r{.method = "GET", .path = "/sub" + route["path"].get<std::string>()};
      r.reply = fakes::Reply::JSON(200, route["body"].dump());
      fake.AddRoute(std::move(r));
    }
  }
  auto a = Call(fake.URL() + "/sub", "admin:secret", true, "POST", "/generate",
                json{{"outputFormat", "terraform-hcl"}}.dump());
  ASSERT_EQ(a.code, 200) << a.body << err_;
  // The password must not appear in the answer, neither in a generated file nor in a warning.
  EXPECT_EQ(a.body.find("secret"), std::string::npos);
  bool sawML = false, sawSLO = false;
  for (const auto& r : fake.Requests()) {
    // Selects by the app's name and not by the full prefix, so a request sent to the wrong base is
    // checked too and fails on the next line.
    if (r.path.find("orvane-ml-app") != std::string::npos) {
      EXPECT_TRUE(r.path.starts_with("/sub/api/plugins/orvane-ml-app/resources/manage/api/v1/")) << r.path;
      // The Base64 form of the user and password pair given to Call, as basic authentication
      // requires.
      EXPECT_EQ(r.Header("Authorization"), "Basic YWRtaW46c2VjcmV0");
      sawML = true;
    }
    if (r.path.find("orvane-slo-app") != std::string::npos) {
      // Matches the list and also paths below it, so reads of single SLOs are checked as well.
      EXPECT_TRUE(r.path.starts_with("/sub/api/plugins/orvane-slo-app/resources/v1/slo")) << r.path;
      EXPECT_EQ(r.Header("Authorization"), "Basic YWRtaW46c2VjcmV0");
      sawSLO = true;
    }
  }
  EXPECT_TRUE(sawML);
  EXPECT_TRUE(sawSLO);
}

}  // namespace
