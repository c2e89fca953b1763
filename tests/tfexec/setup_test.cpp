#include "generate/terraform_setup.h"

#include <chrono>
#include <filesystem>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/context.h"
#include "release_support.h"

namespace generate {
namespace {

namespace fs = std::filesystem;
using tfexec_test::Archive;
using tfexec_test::Commands;
using tfexec_test::ReadLog;
using tfexec_test::Scratch;
using tfexec_test::ScopedPath;
using tfexec_test::StandinAs;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Keeps the progress messages in order so that tests can match them whole. The lock covers
// writers; tests read lines directly, after setupTerraform has returned.
class Lines final : public tfexec::Printfer {
 public:
  void Printf(std::string_view line) override {
    std::lock_guard l(mu);
    lines.emplace_back(line);
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// The parts of a generation Config that the set-up reads.
struct GenerationConfig {
  std::string OutputDir;
  struct {
    std::string InstallDir;
    std::optional<std::string> Version;
    std::string PluginDir;
  } TerraformInstallConfig;
  std::shared_ptr<tfexec::Terraform> Terraform;
};

class SetupTest : public ::testing::Test {
 protected:
  Scratch dir;
  Archive archive{dir};
  // Writing out/.keep is what creates the output directory. Until SetUp runs, out holds that
  // file's path, not the directory's.
  std::string out = dir.Write("out/.keep", ""), install = dir / "install", log = dir / "log.jsonl";
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  core::Context ctx = core::Context::Background();

  void SetUp() override {
    out = dir / "out";
    // Leaves the output directory empty, so .terraform and the lock file found there later come
    // from init.
    fs::remove(out + "/.keep");
    archive.Publish("1.8.5");
  }
  TerraformSetupOptions Options(tfexec::Env env = {}) {
    env["STANDIN_TF_LOG"] = log;
    env["TF_GENERATE_UNSENSITIVE"] = "true";
    return {env, archive.Settings(), lines};
  }
};

TEST_F(SetupTest, UsesAnExactVersionFromPathAndInitialises) {
  const std::string onPath = StandinAs(dir, "bin", "1.8.5");
  // The install directory holds 1.4.6, which must be passed over for the exact match on PATH.
  StandinAs(dir, "install", "1.4.6");
  ScopedPath path(fs::path(onPath).parent_path().string());
  GenerationConfig cfg{out, {install, std::nullopt, ""}, nullptr};
  auto tf = setupTerraform(ctx, cfg, Options());
  ASSERT_TRUE(tf) << tf.error().message();
  EXPECT_EQ((*tf)->ExecPath(), onPath);
  EXPECT_EQ((*tf)->WorkingDir(), out);
  EXPECT_THAT(lines->lines, ElementsAre("No Terraform version specified, defaulting to version 1.8.5",
                                        "Terraform 1.8.5 already installed at " + onPath));
  EXPECT_TRUE(archive.Server().Requests().empty());

  auto runs = ReadLog(log);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_THAT(runs[0].args, ElementsAre("version", "-json"));
  EXPECT_THAT(runs[1].args, ElementsAre("init", "-no-color", "-input=false", "-backend=true", "-get=true", "-upgrade=true"));
  EXPECT_EQ(runs[1].cwd, out);
  EXPECT_EQ(runs[1].env.at("TF_GENERATE_UNSENSITIVE"), "true");
  EXPECT_TRUE(fs::is_directory(out + "/.terraform"));
  EXPECT_TRUE(fs::exists(out + "/.terraform.lock.hcl"));
}

TEST_F(SetupTest, InstallsWhenNoExactVersionIsFound) {
  // The 1.4.6 script sits where the download belongs, so the install has to replace it: the
  // runner's path is install/terraform in the end.
  StandinAs(dir, "install", "1.4.6");
  ScopedPath path("");
  auto tf = setupTerraform(ctx, out, install, std::string("1.8.5"), "/plugins", Options());
  ASSERT_TRUE(tf) << tf.error().message();
  EXPECT_EQ((*tf)->ExecPath(), install + "/terraform");
  EXPECT_THAT(lines->lines, ElementsAre("Installing Terraform 1.8.5"));
  auto cmds = Commands(ReadLog(log));
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_THAT(cmds[0].args, Contains("-plugin-dir=/plugins"));
}

TEST_F(SetupTest, EmptyInstallDirSkipsTheSearch) {
  ScopedPath path(fs::path(StandinAs(dir, "bin", "1.8.5")).parent_path().string());
  auto tf = setupTerraform(ctx, out, "", std::nullopt, "", Options());
  ASSERT_TRUE(tf) << tf.error().message();
  // The binary on PATH is the wanted 1.8.5, yet with no install directory given it is ignored and
  // one download goes to a fresh directory.
  const fs::path chosen = fs::path((*tf)->ExecPath()).parent_path();
  EXPECT_THAT(chosen.filename().string(), ::testing::StartsWith("terraform-install"));
  EXPECT_EQ(archive.Count(Archive::Path("1.8.5", Archive::ZipName("1.8.5"))), 1u);
  fs::remove_all(chosen);
}

TEST_F(SetupTest, FailuresNameTheirStep) {
  ScopedPath path(fs::path(StandinAs(dir, "bin", "1.8.5")).parent_path().string());
  struct Case {
    const char* name;
    std::string outputDir;
    tfexec::Env env;
    std::function<void(TerraformSetupOptions&)> change;
    std::string error;
  } cases[] = {
      {"init", out, {{"STANDIN_TF_INIT_EXIT", "1"}, {"STANDIN_TF_INIT_STDERR", "bad\n"}}, nullptr,
       "error running Init: exit status 1\nbad\n"},
      {"runner", dir / "missing", {}, nullptr, "error running NewTerraform: error initialising Terraform with workdir "},
      {"install", out, {}, [](TerraformSetupOptions& o) { o.Install.Keyring.clear(); },
       "error installing Terraform: a keyring is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opts = Options(c.env);
    if (c.change) c.change(opts);
    // An empty install directory skips the search. Only the install case needs that, since
    // otherwise the 1.8.5 on PATH would be found and the missing keyring would not matter.
    const bool search = !c.change;
    auto tf = setupTerraform(ctx, c.outputDir, search ? install : "", std::nullopt, "", opts);
    ASSERT_FALSE(tf);
    EXPECT_THAT(tf.error().message(), ::testing::StartsWith(c.error));
  }
}

TEST_F(SetupTest, CancelledRequestEndsTheInstall) {
  ScopedPath path("");
  // The zip is held back for 30 s against a 300 ms deadline, so returning within 3 s shows that
  // the call did not wait for the transfer.
  archive.Server().Delay(Archive::Path("1.8.5", Archive::ZipName("1.8.5")), std::chrono::seconds(30));
  auto run = ctx.WithTimeout(std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  auto tf = setupTerraform(run, out, install, std::nullopt, "", Options());
  ASSERT_FALSE(tf);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // Under load the deadline may pass while the installed versions are still being looked for.
  EXPECT_THAT(tf.error().message(), ::testing::AnyOf("error installing Terraform: context deadline exceeded",
                                                     ::testing::EndsWith(": context deadline exceeded")));
}

TEST_F(SetupTest, StateAndPlannedState) {
  const std::string plan = dir.Write("plan.json", R"({"format_version":"1.2","planned_values":{"root_module":
    {"resources":[{"address":"orvane_dashboard._abc","mode":"managed","type":"orvane_dashboard","name":"_abc",
    "values":{"config_json":"{}"}}]}}})");
  auto tf = tfexec::Terraform::New(out, tfexec_test::kStandin, {{"STANDIN_TF_LOG", log}, {"STANDIN_TF_PLAN_JSON", plan}});
  ASSERT_TRUE(tf);
  GenerationConfig cfg{out, {}, *tf};
  auto planned = getPlannedState(ctx, cfg);
  ASSERT_TRUE(planned) << planned.error().message();
  ASSERT_TRUE(planned->PlannedValues);
  ASSERT_EQ(planned->PlannedValues->RootModule.Resources.size(), 1u);
  EXPECT_EQ(planned->PlannedValues->RootModule.Resources[0].Name, "_abc");
  auto cmds = Commands(ReadLog(log));
  ASSERT_EQ(cmds.size(), 2u);
  // The show command ends with the plan file's path; it must be the file that plan was told to
  // write.
  const std::string planFile = cmds[1].args.back();
  EXPECT_THAT(cmds[0].args, Contains("-out=" + planFile));
  EXPECT_EQ(fs::path(planFile).filename(), "plan.tfplan");
  EXPECT_THAT(fs::path(planFile).parent_path().filename().string(), ::testing::StartsWith("terraform-generate"));
  EXPECT_FALSE(fs::exists(fs::path(planFile).parent_path()));

  auto state = getState(ctx, cfg);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->FormatVersion, "1.0");

  auto failing = tfexec::Terraform::New(out, tfexec_test::kStandin,
                                        {{"STANDIN_TF_LOG", log},
                                         {"STANDIN_TF_PLAN_EXIT", "1"},
                                         {"STANDIN_TF_PLAN_STDERR", "Error: boom\n"},
                                         {"STANDIN_TF_SHOW_EXIT", "1"}});
  // Plan's failure carries its standard error after the exit status. Show is given no error text,
  // so its message ends right after the status line.
  auto badPlan = getPlannedState(ctx, **failing);
  ASSERT_FALSE(badPlan);
  EXPECT_EQ(badPlan.error().message(), "failed to read terraform plan: exit status 1\nError: boom\n");
  auto badState = getState(ctx, **failing);
  ASSERT_FALSE(badState);
  EXPECT_EQ(badState.error().message(), "failed to read terraform state: exit status 1\n");
  // The log holds both runners' commands, so this also covers the directory of the plan that
  // failed. Dropping the five characters of -out= leaves the path.
  for (const auto& r : Commands(ReadLog(log)))
    for (const auto& a : r.args)
      if (a.starts_with("-out=")) {
        EXPECT_FALSE(fs::exists(fs::path(a.substr(5)).parent_path())) << a;
      }
}

}  // namespace
}  // namespace generate
