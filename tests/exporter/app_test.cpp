/*
 * Checks how plugin settings decode into a Config and what an App leaves on disk. The Config tests
 * feed settings through FromAppInstanceSettings and compare the decoded fields or the error text.
 * The AppTest cases point TMPDIR at a new directory for each test, so Dirs() counts just what the
 * code under test has put there. NewApp then builds an instance inside that directory.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/context.h"
#include "exporter/app.h"

namespace plugin {
namespace {

namespace fs = std::filesystem;

// The flag is worked out from s.JSONData, since json has been moved from by then. An empty string
// therefore stands for an instance without JSON settings.
backend::AppInstanceSettings Settings(std::string json, backend::StringMap secure = {}) {
  backend::AppInstanceSettings s;
  s.JSONData = std::move(json);
  s.HasJSONData = !s.JSONData.empty();
  s.DecryptedSecureJSONData = std::make_shared<const backend::StringMap>(std::move(secure));
  return s;
}

// JSON keys match whatever their case ("ORVANEURL" fills OrvaneURL), and an unknown key such as
// "extra" is passed over, even with an array as its value.
TEST(Config, Decoding) {
  Config c;
  ASSERT_TRUE(c.FromAppInstanceSettings(Settings(
      R"({"ORVANEURL":"http://a","orvaneIsCloudStack":true,"smUrl":"http://sm","RotavoUrl":"http://r","cloudOrg":"org","extra":[1]})",
      {{"orvaneAuth", "admin:pw"}, {"SMTOKEN", "ignored"}, {"rotavoToken", "rt"}, {"cloudAccessPolicyToken", "cap"}})));
  EXPECT_EQ(c.JSONData.OrvaneURL, "http://a");
  EXPECT_TRUE(c.JSONData.OrvaneIsCloudStack);
  EXPECT_EQ(c.JSONData.SMURL, "http://sm");
  EXPECT_EQ(c.JSONData.RotavoURL, "http://r");
  EXPECT_EQ(c.JSONData.CloudOrg, "org");
  EXPECT_EQ(c.SecureJSONData.OrvaneAuth, "admin:pw");
  EXPECT_EQ(c.SecureJSONData.SMToken, "");  // secure keys are exact
  EXPECT_EQ(c.SecureJSONData.RotavoToken, "rt");
  EXPECT_EQ(c.SecureJSONData.CloudAccessPolicyToken, "cap");

  Config empty;
  ASSERT_TRUE(empty.FromAppInstanceSettings(backend::AppInstanceSettings{}));
  EXPECT_EQ(empty.JSONData.OrvaneURL, "");
}

// Each case looks for its text anywhere in the message, so wording around it may change. The
// number 50e6000 is well formed but too large for a double, and counts as invalid JSON.
TEST(Config, DecodeFailures) {
  struct Case {
    std::string json, want;
  } cases[] = {
      {R"({"orvaneIsCloudStack":"true"})", "JSONData.orvaneIsCloudStack: cannot decode a text into a boolean"},
      {R"({"orvaneUrl":5})", "JSONData.orvaneUrl: cannot decode a number into a text"},
      {R"({"SMURL":[]})", "JSONData.smUrl: cannot decode an array into a text"},
      {R"([1])", "JSONData: cannot decode an array into an object"},
      {R"({"orvaneUrl":)", "invalid settings JSON"},
      {R"({"smUrl":50e6000})", "invalid settings JSON"},
  };
  for (auto& c : cases) {
    Config cfg;
    auto st = cfg.FromAppInstanceSettings(Settings(c.json));
    ASSERT_FALSE(st) << c.json;
    EXPECT_NE(st.error().message().find(c.want), std::string::npos) << st.error().message();
  }
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/exporter-test-XXXXXX";
    tmp_ = mkdtemp(tmpl);
    setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TMPDIR");
    fs::remove_all(tmp_);
  }
  size_t Dirs() { return std::distance(fs::directory_iterator(tmp_), fs::directory_iterator()); }
  std::string tmp_;
};

// The instance only names its installation directory; the installer makes it when an export
// has to install Terraform, and disposal removes it.
TEST_F(AppTest, InstallDirIsNamedAndDisposed) {
  auto inst = NewApp(core::Context::Background(), Settings(R"({"orvaneUrl":"http://x"})"));
  ASSERT_TRUE(inst);
  auto* app = dynamic_cast<App*>(inst->get());
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(fs::path(app->tf_install_dir()).parent_path(), fs::path(tmp_));
  // rfind with position 0 can match at the start alone, which makes this a prefix test.
  EXPECT_EQ(fs::path(app->tf_install_dir()).filename().string().rfind("tfexec", 0), 0u);
  EXPECT_EQ(Dirs(), 0u);
  EXPECT_EQ(app->config().JSONData.OrvaneURL, "http://x");

  auto health = app->CheckHealth(core::Context::Background(), backend::CheckHealthRequest{});
  EXPECT_EQ(health->Status, backend::HealthStatus::Ok);
  EXPECT_EQ(health->Message, "ok");
  EXPECT_EQ(Dirs(), 0u);
  app->Dispose();  // nothing made, nothing to remove

  // Stands in for the installer. The file inside means Dispose has to remove a directory that is
  // not empty.
  fs::create_directory(app->tf_install_dir());
  std::ofstream(app->tf_install_dir() + "/terraform") << "x";
  app->Dispose();
  EXPECT_FALSE(fs::exists(app->tf_install_dir()));
  app->Dispose();  // a second removal is harmless
}

TEST_F(AppTest, FailedSettingsLeaveNothingBehind) {
  auto inst = NewApp(core::Context::Background(), Settings(R"({"orvaneIsCloudStack":"true"})"));
  ASSERT_FALSE(inst);
  EXPECT_EQ(Dirs(), 0u);
}

}  // namespace
}  // namespace plugin
