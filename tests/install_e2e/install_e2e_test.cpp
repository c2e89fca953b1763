// The shipped plugin, launched by stockwright-host with no terraform on PATH,
// installs terraform from a local release archive named by the
// OV_TERRAFORM_RELEASES_* variables before it exports.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "fakes/orvane/fake_orvane.h"
#include "plugin_session.h"
#include "release_support.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using plugin_session::Answer;
using tfexec_test::Archive;

constexpr const char* kVersion = "1.8.5";
constexpr const char* kPath = "/usr/bin:/bin";
const std::string kInstallFailed = "failed to run terraform init: error installing Terraform: ";

class InstallE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The plugin must find no terraform of its own.
    for (const char* d : {"/usr/bin", "/bin"}) ASSERT_FALSE(fs::exists(fs::path(d) / "terraform")) << d;
    fs::create_directory(scratch_ / "tmp");
    fake_.LoadFixture(std::string(EXPORT_FIXTURES) + "/empty_server.json");
    json settings = {{"orgId", 1},
                     {"appInstanceSettings",
                      {{"jsonData", {{"orvaneUrl", fake_.URL()}}},
                       {"decryptedSecureJsonData", {{"orvaneAuth", "tok"}}},
                       {"lastUpdatedMS", 1}}}};
    std::ofstream(scratch_ / "settings.json") << settings.dump();
    const auto s = archive_.Settings();
    vars_ = {{"OV_TERRAFORM_RELEASES_URL", s.BaseURL},
             {"OV_TERRAFORM_RELEASES_KEYRING", s.Keyring},
             {"OV_TERRAFORM_RELEASES_CA_FILE", s.CAFile},
             {"STANDIN_TF_LOG", scratch_ / "terraform.log"}};
  }

  void TearDown() override {
    // Export directories, the instance's installation directory, install
    // staging directories and the launcher's socket directory are all gone.
    for (auto& e : fs::directory_iterator(scratch_ / "tmp")) ADD_FAILURE() << "left behind: " << e.path();
  }

  Answer Generate() {
    // The harness's environment without release settings of this process's own, PATH replaced.
    std::vector<std::string> env;
    for (auto& e : plugin_session::HostEnv("", scratch_ / "tmp"))
      if (!e.starts_with("OV_TERRAFORM_RELEASES_")) env.push_back(e.starts_with("PATH=") ? std::string("PATH=") + kPath : e);
    for (auto& [k, v] : vars_) env.push_back(k + "=" + v);
    const std::string shipped = std::string(std::getenv("STOCKWRIGHT_BIN")) + "/orvane-stockwright-app";
    return plugin_session::Call(shipped, fs::path(scratch_.str()) / "settings.json", env, "POST", "/generate",
                                R"({"outputFormat":"terraform-hcl"})", &err_);
  }

  bool TerraformRan() const { return fs::exists(scratch_ / "terraform.log"); }

  tfexec_test::Scratch scratch_;
  Archive archive_{scratch_};
  fakes::FakeOrvane fake_{[] {
    fakes::FakeOrvane::Options o;
    o.token = "tok";
    return o;
  }()};
  std::map<std::string, std::string> vars_;
  std::string err_;
};

TEST_F(InstallE2ETest, InstallsFromTheConfiguredArchiveAndExports) {
  // The real stand-in, not the small script the other tests package; stored,
  // as deflating the sanitized program would take longer than the export.
  archive_.Package(tfexec_test::kStandin, false);
  archive_.Publish(kVersion);
  Answer a = Generate();
  ASSERT_EQ(a.code, 200) << a.body << err_;
  auto files = a.Files();
  EXPECT_EQ(files.size(), 3u);
  // The server holds nothing but its notification policy tree and its preferences.
  EXPECT_EQ(files["imports.tf"],
            "import {\n  to = orvane_notification_policy._0_policy\n  id = \"0:policy\"\n}\n\n"
            "import {\n  to = orvane_organization_preferences._1\n  id = \"1\"\n}\n");
  EXPECT_NE(files["provider.tf"].find("auth = \"REDACTED\""), std::string::npos) << files["provider.tf"];
  for (const auto& f : {Archive::ZipName(kVersion), Archive::SumsName(kVersion), Archive::SumsName(kVersion) + ".sig"})
    EXPECT_EQ(archive_.Count(Archive::Path(kVersion, f)), 1u) << f;
  // The installed stand-in is what ran.
  EXPECT_TRUE(TerraformRan());
}

TEST_F(InstallE2ETest, ChecksumMismatchFailsAndInstallsNothing) {
  const std::string wrong = fakes::Sha256Hex("not the archive");
  archive_.Publish(kVersion, wrong);
  Answer a = Generate();
  EXPECT_EQ(a.code, 500) << a.body;
  const std::string zip = Archive::ZipName(kVersion);
  const std::string head = kInstallFailed + "checksum mismatch for " + zip + ": expected " + wrong + ", got ";
  EXPECT_TRUE(a.body.starts_with(head)) << a.body;
  // Then the archive's own digest.
  EXPECT_EQ(a.body.size(), head.size() + 64 + 1) << a.body;
  EXPECT_EQ(archive_.Count(Archive::Path(kVersion, zip)), 1u);
  // The archive's executable never ran and nothing stayed in TMPDIR (TearDown).
  EXPECT_FALSE(TerraformRan());
}

TEST_F(InstallE2ETest, OtherArchiveWithoutKeyringIsRefused) {
  archive_.Publish(kVersion);
  vars_.erase("OV_TERRAFORM_RELEASES_KEYRING");
  Answer a = Generate();
  EXPECT_EQ(a.code, 500) << a.body;
  EXPECT_EQ(a.body, kInstallFailed + "a keyring is required to verify Terraform releases from " +
                        archive_.Server().BaseURL() + "\n");
  EXPECT_TRUE(archive_.Server().Requests().empty());
  EXPECT_FALSE(TerraformRan());
}

}  // namespace
