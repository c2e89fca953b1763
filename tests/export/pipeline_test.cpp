// The pipeline's own work on the output directory, with the stand-in terraform
// found in the installation directory.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "catalogue.h"
#include "core/context.h"
#include "fakes/orvane/fake_orvane.h"
#include "generate/catalogue.h"
#include "generate/pipeline.h"
#include "generate/tfjson.h"
#include "tfexec/terraform.h"

namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned Mode(const fs::path& p) {
  struct stat sb {};
  if (::lstat(p.c_str(), &sb) != 0) return 0;
  return sb.st_mode & 07777;
}

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pipeline-test-XXXXXX";
    root_ = mkdtemp(tmpl);
    cfg_.OutputDir = (root_ / "out").string();
    cfg_.Clobber = true;
    cfg_.ProviderVersion = ">=3.0";
    cfg_.TerraformInstallConfig.InstallDir = EXPORT_STANDIN_DIR;
  }
  void TearDown() override {
    generate::SetCatalogue({});
    fs::remove_all(root_);
  }
  fs::path root_;
  generate::Config cfg_;
};

TEST_F(PipelineTest, ClobberEmptiesTheDirectoryAndKeepsItPrivate) {
  fs::create_directories(root_ / "out" / "old");
  std::ofstream(root_ / "out" / "old.tf") << "stale";
  ::chmod((root_ / "out").c_str(), 0700);

  auto result = generate::Generate(core::Context::Background(), cfg_);
  ASSERT_TRUE(result.Errors.empty()) << result.Errors[0].message();
  EXPECT_TRUE(result.Successes.empty());
  const fs::path out = root_ / "out";
  EXPECT_EQ(Mode(out), 0700u);
  EXPECT_FALSE(fs::exists(out / "old.tf"));
  EXPECT_FALSE(fs::exists(out / "old"));
  EXPECT_FALSE(fs::exists(out / generate::kUnsensitiveMarkerFile));
  for (const char* name : {"provider.tf", "resources.tf", "imports.tf"}) EXPECT_EQ(Mode(out / name), 0600u) << name;
  EXPECT_EQ(Slurp(out / "provider.tf"),
            "terraform {\n  required_providers {\n    orvane = {\n      source  = \"orvane/orvane\"\n"
            "      version = \">=3.0\"\n    }\n  }\n}\n");
  EXPECT_EQ(Slurp(out / "resources.tf"), "# No resources were found\n");
  ASSERT_TRUE(cfg_.Terraform);
  EXPECT_EQ(cfg_.Terraform->Additions().at(generate::kUnsensitiveEnv), "true");
}

TEST_F(PipelineTest, ExistingOutput) {
  std::ofstream(root_ / "out") << "a plain file";
  auto replaced = generate::Generate(core::Context::Background(), cfg_);
  ASSERT_TRUE(replaced.Errors.empty());
  EXPECT_TRUE(fs::is_directory(root_ / "out"));
  EXPECT_EQ(Mode(root_ / "out"), 0700u);

  cfg_.Clobber = false;
  auto refused = generate::Generate(core::Context::Background(), cfg_);
  ASSERT_EQ(refused.Errors.size(), 1u);
  EXPECT_EQ(refused.Errors[0].message(),
            "output dir \"" + cfg_.OutputDir + "\" already exists. Use the clobber option to delete it");
}

TEST_F(PipelineTest, RelativeOutputDirAndProviderVersion) {
  struct Case {
    const char* constraint;
    const char* written;
  } cases[] = {{"v3.1", "3.1"}, {"vv3", "v3"}, {"", ""}};
  const fs::path cwd = fs::current_path();
  fs::current_path(root_);
  for (const auto& c : cases) {
    cfg_.OutputDir = "rel/./out";
    cfg_.ProviderVersion = c.constraint;
    auto result = generate::Generate(core::Context::Background(), cfg_);
    ASSERT_TRUE(result.Errors.empty()) << result.Errors[0].message();
    EXPECT_EQ(cfg_.OutputDir, (root_ / "rel" / "out").string());
    EXPECT_NE(Slurp(root_ / "rel" / "out" / "provider.tf").find(std::string("version = \"") + c.written + "\""),
              std::string::npos)
        << c.constraint;
  }
  fs::current_path(cwd);
}

TEST_F(PipelineTest, FailedGenerationKeepsTheImportsPrivate) {
  fakes::FakeOrvane fake;
  fake.LoadFixture(std::string(EXPORT_FIXTURES) + "/server.json");
  // The shipped catalogue knows contact points: none of this server's exist.
  fake.Handle([](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
    if (r.path.starts_with("/api/v1/provisioning/")) return fakes::Reply::JSON(404, R"({"message":"not found"})");
    return std::nullopt;
  });
  generate::SetCatalogue(exporttest::Catalogue());
  cfg_.Orvane = std::make_shared<generate::OrvaneConfig>();
  cfg_.Orvane->URL = fake.URL();
  cfg_.Orvane->Auth = "token";
  // Without its fixture the stand-in reads the imports through the shipped catalogue, which
  // lacks the test types: the plan fails and leaves no configuration.
  auto result = generate::Generate(core::Context::Background(), cfg_);
  ASSERT_EQ(result.Errors.size(), 1u);
  EXPECT_TRUE(result.Errors[0].message().starts_with("failed to generate resources: exit status 1\n"))
      << result.Errors[0].message();
  EXPECT_FALSE(generate::IsNonCriticalError(result.Errors[0]));
  EXPECT_EQ(Mode(root_ / "out" / "imports.tf"), 0600u);
  EXPECT_EQ(Slurp(root_ / "out" / "resources.tf"), "# No resources were found\n");
  EXPECT_NE(Slurp(root_ / "out" / "provider.tf").find("auth = \"REDACTED\""), std::string::npos);
}

// The JSON form of a configuration file is as private as the file: a provider block
// that still holds its credentials (Crossplane output, or credentials asked for) must
// not become readable by others on the way.
TEST_F(PipelineTest, JSONFormKeepsTheModeOfItsFile) {
  const fs::path out = root_ / "out";
  fs::create_directory(out);
  struct Case {
    const char* name;
    mode_t mode;
  } cases[] = {{"provider.tf", 0600}, {"resources.tf", 0644}};
  for (const auto& c : cases) {
    std::ofstream(out / c.name) << "provider \"orvane\" {\n  auth = \"admin:s3cr3t\"\n}\n";
    ASSERT_EQ(::chmod((out / c.name).c_str(), c.mode), 0);
  }
  const mode_t mask = ::umask(022);
  const bool converted = static_cast<bool>(generate::convertToTFJSON(out));
  ::umask(mask);
  ASSERT_TRUE(converted);
  for (const auto& c : cases) {
    const fs::path json = out / (std::string(c.name) + ".json");
    ASSERT_TRUE(fs::exists(json)) << json;
    EXPECT_EQ(Mode(json), static_cast<unsigned>(c.mode)) << json;
  }
}

}  // namespace
