#include "tfexec/terraform.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/context.h"
#include "core/limits.h"
#include "tfexec/process.h"
#include "tfexec/support.h"
#include "tfexec/tfjson.h"

namespace tfexec {
namespace {

using tfexec_test::Commands;
using tfexec_test::ReadLog;
using tfexec_test::Scratch;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives each test its own working directory and log. dir comes before work and log, whose
// initialisers use it, and work is a file path until SetUp points it at the directory.
class RunnerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Terraform> Make(Env env = {}) {
    env["STANDIN_TF_LOG"] = log;
    auto tf = Terraform::New(work, tfexec_test::kStandin, std::move(env));
    EXPECT_TRUE(tf) << tf.error().message();
    return *tf;
  }
  std::vector<tfexec_test::Run> Runs() const { return ReadLog(log); }

  Scratch dir;
  std::string work = dir.Write("work/.keep", ""), log = dir / "log.jsonl";
  core::Context ctx = core::Context::Background();

  void SetUp() override { work = dir / "work"; }
};

TEST_F(RunnerTest, ConstructorChecks) {
  // Both arguments are empty and the working directory is the one reported, which fixes the order
  // of the checks.
  auto empty = Terraform::New("", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Terraform cannot be initialised with empty workdir");

  auto missing = Terraform::New(dir / "nope", "/bin/terraform");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(),
              StartsWith("error initialising Terraform with workdir " + (dir / "nope") + ": "));

  auto noExec = Terraform::New(work, "");
  ASSERT_FALSE(noExec);
  EXPECT_TRUE(noExec.error().Is(ErrNoSuitableBinary));
  EXPECT_THAT(noExec.error().message(),
              StartsWith("no suitable terraform binary could be found: NewTerraform: please supply the path to a "
                         "Terraform executable using execPath, e.g. using"));
  EXPECT_EQ(noExec.error().message().back(), '.');

  // Construction asks only that the working directory path exists: a plain file passes, and so
  // does an executable that is not there. Such mistakes surface when a command is run.
  EXPECT_TRUE(Terraform::New(dir.Write("plain-file", "x"), "/does/not/exist"));
}

TEST_F(RunnerTest, MissingExecutableFailsAtStartUnwrapped) {
  auto tf = Terraform::New(work, dir / "no-terraform");
  ASSERT_TRUE(tf);
  auto st = (*tf)->Apply(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "fork/exec " + (dir / "no-terraform") + ": no such file or directory");
  EXPECT_FALSE(ExitCode(st.error()));
}

TEST_F(RunnerTest, CommandLinesPerTerraformVersion) {
  // 0.14.11 still gets the lock flags and the plugin download and verification flags, which the
  // later list leaves out. Each PluginDir adds its own flag, in the order given.
  const std::vector<std::string> init014 = {"init", "-no-color", "-input=false", "-lock-timeout=0s", "-backend=true",
                                            "-get=true", "-upgrade=true", "-lock=true", "-get-plugins=true",
                                            "-verify-plugins=true", "-plugin-dir=/plugins/a", "-plugin-dir=/plugins/b"};
  const std::vector<std::string> initNew = {"init", "-no-color", "-input=false", "-backend=true", "-get=true",
                                            "-upgrade=true", "-plugin-dir=/plugins/a", "-plugin-dir=/plugins/b"};
  // Out replaces an earlier Out while Target adds to the list, so the call below, with two of
  // each, yields one -out for p.tfplan and both targets.
  const std::vector<std::string> plan = {"plan", "-no-color", "-input=false", "-detailed-exitcode",
                                         "-lock-timeout=0s", "-out=" + (dir / "p.tfplan"), "-lock=true", "-parallelism=10",
                                         "-refresh=true", "-target=a.one", "-target=b.two"};
  const std::vector<std::string> generate = {"plan", "-no-color", "-input=false", "-detailed-exitcode",
                                             "-generate-config-out=" + work + "/resources.tf", "-lock-timeout=0s",
                                             "-lock=true", "-parallelism=10", "-refresh=true"};
  const std::vector<std::string> apply = {"apply", "-no-color", "-auto-approve", "-input=false", "-lock=true",
                                          "-parallelism=10", "-refresh=true", "-target=x.y", "-target=x.z"};
  const std::vector<std::string> show = {"show", "-json", "-no-color"};
  std::vector<std::string> showPlan = show;
  showPlan.push_back(dir / "plan.json");
  dir.Write("plan.json", R"({"format_version":"1.2","planned_values":{"root_module":{}}})");

  struct Case {
    const char* version;
    const std::vector<std::string>& init;
    bool generates;
  } cases[] = {{"0.14.11", init014, false}, {"1.4.6", initNew, false}, {"1.8.5", initNew, true}};

  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    std::filesystem::remove(log);
    std::filesystem::remove(work + "/resources.tf");
    auto tf = Make({{"STANDIN_TF_VERSION", c.version}, {"STANDIN_TF_GENERATED_CONFIG", dir.Write("gen.tf", "")}});
    ASSERT_TRUE(tf->Init(ctx, {Upgrade(true), PluginDir("/plugins/a"), PluginDir("/plugins/b")}));
    ASSERT_TRUE(tf->Plan(ctx, {Out(dir / "ignored.tfplan"), Target("a.one"), Out(dir / "p.tfplan"), Target("b.two")}));
    auto gen = tf->Plan(ctx, {GenerateConfigOut(work + "/resources.tf")});
    EXPECT_EQ(gen.has_value(), c.generates);
    if (!c.generates) {
      EXPECT_EQ(gen.error().message(),
                fmt::format("generate-config-out option was introduced in Terraform 1.5.0: unexpected version {} "
                            "(min: 1.5.0, max: -)",
                            c.version));
    }
    ASSERT_TRUE(tf->Apply(ctx, {Target("x.y"), Target("x.z")}));
    ASSERT_TRUE(tf->Show(ctx));
    ASSERT_TRUE(tf->ShowPlanFile(ctx, dir / "plan.json"));

    auto runs = Runs();
    ASSERT_FALSE(runs.empty());
    EXPECT_THAT(runs[0].args, ElementsAre("version", "-json"));
    std::vector<std::vector<std::string>> got;
    for (const auto& r : Commands(runs)) got.push_back(r.args);
    std::vector<std::vector<std::string>> want = {c.init, plan};
    // Below 1.5.0 the generating plan is refused before terraform is started, so it leaves no
    // entry in the log.
    if (c.generates) want.push_back(generate);
    want.insert(want.end(), {apply, show, showPlan});
    EXPECT_EQ(got, want);
    // Commands removes the version runs, so the difference is their number: one, although several
    // of the calls depend on the version.
    EXPECT_EQ(runs.size() - got.size(), 1u) << "the version is asked once per runner";
    for (const auto& r : runs) EXPECT_EQ(r.cwd, work);
  }
}

TEST_F(RunnerTest, PreReleaseOfMinimumPassesCheck) {
  // 1.5.0-beta1 sorts before 1.5.0 as a semantic version, so a plain comparison with the minimum
  // would refuse it. The check has to disregard the pre-release part.
  auto tf = Make({{"STANDIN_TF_VERSION", "1.5.0-beta1"}, {"STANDIN_TF_GENERATED_CONFIG", dir.Write("g.tf", "x")}});
  EXPECT_TRUE(tf->Plan(ctx, {GenerateConfigOut(work + "/r.tf")}));
}

TEST_F(RunnerTest, ShowBeforeJSONExistedIsRefused) {
  auto tf = Make({{"STANDIN_TF_VERSION", "0.11.14"}, {"STANDIN_TF_VERSION_TEXT", "1"}});
  auto st = tf->Show(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "terraform show -json was added in 0.12.0: unexpected version 0.11.14 (min: 0.12.0, max: -)");
  EXPECT_TRUE(st.error().Is(ErrVersionMismatch));
  EXPECT_TRUE(Commands(Runs()).empty());
}

TEST_F(RunnerTest, ShowPlanFileWithBlankPathDetectsVersionFirst) {
  auto tf = Make();
  auto st = tf->ShowPlanFile(ctx, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "planPath cannot be blank: use Show() if not passing planPath");
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_THAT(runs[0].args, ElementsAre("version", "-json"));
}

TEST_F(RunnerTest, VersionFromJSONAndFromText) {
  for (bool text : {false, true}) {
    SCOPED_TRACE(text);
    Env env{{"STANDIN_TF_VERSION", "1.8.5"},
            {"STANDIN_TF_PROVIDERS", "registry.terraform.io/orvane/orvane=3.2.1,registry.terraform.io/x/y=0.1.0"}};
    if (text) env["STANDIN_TF_VERSION_TEXT"] = "1";
    auto tf = Make(env);
    auto v = tf->Version(ctx);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->version.String(), "1.8.5");
    ASSERT_EQ(v->providers.size(), 2u);
    EXPECT_EQ(v->providers.at("registry.terraform.io/orvane/orvane").String(), "3.2.1");
    EXPECT_EQ(v->providers.at("registry.terraform.io/x/y").String(), "0.1.0");
  }
  auto runs = Runs();
  // One run for the JSON round and two for the text round, where version -json is followed by
  // plain version. Both rounds write to the same log.
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_THAT(runs[2].args, ElementsAre("version"));
}

TEST_F(RunnerTest, VersionSkipCacheAsksAgain) {
  auto tf = Make();
  ASSERT_TRUE(tf->Version(ctx));
  ASSERT_TRUE(tf->Version(ctx));
  ASSERT_TRUE(tf->Version(ctx, true));
  // The first call asks, the second is answered from the cache and the third passes true to skip
  // it: three calls, two runs.
  EXPECT_EQ(Runs().size(), 2u);
}

TEST_F(RunnerTest, ChildEnvironmentRules) {
  // The test process plays the dashboard server's environment.
  struct Saved {
    std::map<std::string, std::optional<std::string>> vars;
    void Set(const char* k, const char* v) {
      const char* old = std::getenv(k);
      // emplace keeps the first entry, so setting TF_APPEND_USER_AGENT twice below still restores
      // the value from before the test.
      vars.emplace(k, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(k, v, 1);
    }
    ~Saved() {
      for (auto& [k, v] : vars) v ? ::setenv(k.c_str(), v->c_str(), 1) : ::unsetenv(k.c_str());
    }
  } saved;
  // TF_WORKSPACE must be dropped from the child, while the TF_LOG variables must reach it present
  // but empty. An unset CHECKPOINT_DISABLE is passed as empty too.
  saved.Set("TF_WORKSPACE", "other");
  saved.Set("TF_LOG", "TRACE");
  saved.Set("TF_LOG_PATH", "/tmp/tf.log");
  // The spaces are trimmed, and since the rest equals the runner's own agent it must not appear
  // twice.
  saved.Set("TF_APPEND_USER_AGENT", " tfexec/0.20.0 ");
  saved.Set("STOCKWRIGHT_TEST_INHERITED", "yes");
  ::unsetenv("CHECKPOINT_DISABLE");

  auto tf = Make({{"TF_GENERATE_UNSENSITIVE", "true"}});
  ASSERT_TRUE(tf->Init(ctx));
  ASSERT_TRUE(tf->Apply(ctx));
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 3u);  // version, init, apply
  for (const auto& r : runs) {
    EXPECT_FALSE(r.env.contains("TF_WORKSPACE"));
    for (const char* k : {"TF_LOG", "TF_LOG_CORE", "TF_LOG_PATH", "TF_LOG_PROVIDER", "CHECKPOINT_DISABLE"}) {
      ASSERT_TRUE(r.env.contains(k)) << k;
      EXPECT_EQ(r.env.at(k), "") << k;
    }
    EXPECT_EQ(r.env.at("TF_APPEND_USER_AGENT"), "tfexec/0.20.0");
    EXPECT_EQ(r.env.at("TF_IN_AUTOMATION"), "1");
    EXPECT_EQ(r.env.at("TF_GENERATE_UNSENSITIVE"), "true");
    EXPECT_EQ(r.env.at("STOCKWRIGHT_TEST_INHERITED"), "yes");
  }
  EXPECT_EQ(std::getenv("TF_GENERATE_UNSENSITIVE"), nullptr) << "the process environment is left alone";

  saved.Set("TF_APPEND_USER_AGENT", "  orvane/1  ");
  saved.Set("CHECKPOINT_DISABLE", "1");
  // BuildEnv reads the process environment when called, so the same runner sees the new values.
  // The foreign agent is trimmed and goes ahead of the runner's own, and CHECKPOINT_DISABLE, now
  // set, keeps its 1 rather than becoming empty.
  auto env = tf->BuildEnv();
  EXPECT_THAT(env, ::testing::Contains("TF_APPEND_USER_AGENT=orvane/1 tfexec/0.20.0"));
  EXPECT_THAT(env, ::testing::Contains("CHECKPOINT_DISABLE=1"));
}

TEST_F(RunnerTest, ExitStatuses) {
  struct Case {
    const char* exit;
    const char* signal;
    bool ok;
    bool changes;
    // Empty for success and also for death by signal, where there is no exit status. A set code
    // doubles as the switch that gives the child error text.
    std::optional<int> code;
    std::string text;
  } cases[] = {
      {"0", nullptr, true, false, std::nullopt, ""},
      {"2", nullptr, true, true, std::nullopt, ""},
      {"1", nullptr, false, false, 1, "exit status 1\nError: one\nError: two\n"},
      {nullptr, "15", false, false, std::nullopt, "signal: terminated\nabout to be signalled\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exit ? c.exit : c.signal);
    Env env;
    if (c.exit) env["STANDIN_TF_PLAN_EXIT"] = c.exit;
    if (c.signal) env["STANDIN_TF_PLAN_SIGNAL"] = c.signal;
    if (c.code) env["STANDIN_TF_PLAN_STDERR"] = "Error: one\nError: two\n";
    auto tf = Make(env);
    auto planned = tf->Plan(ctx);
    ASSERT_EQ(planned.has_value(), c.ok) << (planned ? "" : planned.error().message());
    if (c.ok) {
      // With -detailed-exitcode, plan exits 0 for no changes and 2 for changes, so 2 gives true
      // rather than an error.
      EXPECT_EQ(*planned, c.changes);
      continue;
    }
    EXPECT_EQ(planned.error().message(), c.text);
    EXPECT_EQ(ExitCode(planned.error()), c.code);
    EXPECT_TRUE(planned.error().Is(ErrChildFailed));
    EXPECT_FALSE(planned.error().Is(core::kCanceled));
  }
  // Exit status 2 is success only for a plan.
  auto tf = Make({{"STANDIN_TF_APPLY_EXIT", "2"}, {"STANDIN_TF_APPLY_STDERR", "last line without break"}});
  auto st = tf->Apply(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exit status 2\nlast line without break");
  EXPECT_EQ(ExitCode(st.error()), 2);
}

TEST_F(RunnerTest, CancelledBeforeTheRunStartsNothing) {
  auto tf = Make();
  auto cancelled = ctx.WithCancel();
  cancelled.Cancel();
  auto st = tf->Apply(cancelled);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context canceled");
  EXPECT_TRUE(st.error().Is(core::kCanceled));
  // No log at all means that not even a version check was started.
  EXPECT_FALSE(std::filesystem::exists(log));
}

// True once the process has ended, even if nobody has reaped it. Signal 0 only probes, and a
// zombie still answers it, so the state letter in /proc is read as well. If the entry vanishes
// between the two steps the line is empty and this returns false; the caller polls, so the next
// call settles it.
bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  std::getline(stat, s);
  // The process name stands in parentheses and may contain some itself, so the last one is
  // searched for. In "42 (sh) Z 1" it is at index 6 and the state letter at index 8.
  size_t close = s.rfind(')');
  return close != std::string::npos && close + 2 < s.size() && s[close + 2] == 'Z';
}

// Ends an apply that has started a child of its own and checks that both die.
// STANDIN_TF_APPLY_SPAWN names the file that receives the grandchild's pid; killing just the
// direct child would leave the grandchild running.
TEST_F(RunnerTest, CancelDuringRunKillsTheProcessGroup) {
  struct Case {
    const char* name;
    bool deadline;
  } cases[] = {{"cancel", false}, {"deadline", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pidFile = dir / (std::string(c.name) + ".pid");
    auto tf = Make({{"STANDIN_TF_APPLY_SLEEP", "30"}, {"STANDIN_TF_APPLY_SPAWN", pidFile}});
    ASSERT_TRUE(tf->Version(ctx));  // keep detection out of the timing
    // The deadline leaves the child time to start its grandchild even on a loaded machine; the
    // cancel waits for it. Either way the apply's 30 s sleep must not be waited out.
    auto run = c.deadline ? ctx.WithTimeout(std::chrono::seconds(5)) : ctx.WithCancel();
    // Declared after run, which its lambda captures by reference: the thread is joined before run
    // is destroyed, also when an assertion returns early.
    std::jthread canceller;
    if (!c.deadline)
      canceller = std::jthread([&] {
        // Cancelling before the grandchild exists would prove nothing about the group, so this
        // polls for its pid, and cancels after 20 s even without one.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (pid_t pid = 0; std::chrono::steady_clock::now() < until;
             std::this_thread::sleep_for(std::chrono::milliseconds(10)))
          if (std::ifstream(pidFile) >> pid && pid > 0) break;
        run.Cancel();
      });
    auto start = std::chrono::steady_clock::now();
    auto st = tf->Apply(run);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(st);
    // The bound lies above the 20 s the canceller may wait and below the 30 s sleep.
    EXPECT_LT(took, std::chrono::seconds(25)) << "the request waited for the child instead of killing it";
    // Either way of ending matches both error kinds, while the message remains that of the killed
    // child.
    EXPECT_TRUE(st.error().Is(core::kCanceled));
    EXPECT_TRUE(st.error().Is(core::kDeadlineExceeded));
    EXPECT_EQ(st.error().message(), "signal: killed");

    pid_t grandchild = 0;
    std::ifstream(pidFile) >> grandchild;
    ASSERT_GT(grandchild, 0);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!gone(grandchild) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(gone(grandchild)) << "the provider-like grandchild outlived the request";
  }
}

TEST_F(RunnerTest, ShowDecodesStateAndValidatesFormat) {
  // The text after the closing brace must be ignored. stack_id is above the signed 64-bit maximum
  // of 9223372036854775807 but fits unsigned, and passing it through a double would change its
  // digits.
  const std::string state = dir.Write("state.json", R"({"format_version":"1.0","terraform_version":"1.8.5",
    "values":{"root_module":{"resources":[{"address":"orvane_cloud_stack_service_account_token.s",
      "mode":"managed","type":"orvane_cloud_stack_service_account_token","name":"s","provider_name":"p",
      "values":{"stack_slug":"s","key":"k","stack_id":12345678901234567890}}]}}} trailing text)");
  auto tf = Make({{"STANDIN_TF_STATE_JSON", state}});
  auto st = tf->Show(ctx);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(st->Values);
  ASSERT_EQ(st->Values->RootModule.Resources.size(), 1u);
  const auto& r = st->Values->RootModule.Resources[0];
  EXPECT_EQ(r.Type, "orvane_cloud_stack_service_account_token");
  EXPECT_EQ(r.AttributeValues["key"], "k");
  EXPECT_EQ(r.AttributeValues["stack_id"].dump(), "12345678901234567890");

  auto bad = Make({{"STANDIN_TF_STATE_JSON", dir.Write("s2.json", R"({"format_version":"2.1"})")}});
  auto badSt = bad->Show(ctx);
  ASSERT_FALSE(badSt);
  EXPECT_THAT(badSt.error().message(), HasSubstr("unsupported state format version"));

  auto garbage = Make({{"STANDIN_TF_STATE_JSON", dir.Write("s3.json", "not json")}});
  EXPECT_FALSE(garbage->Show(ctx));
}

// A child that writes past the cap of its standard output or standard error is killed and
// fails with a size error naming the command; what stays under the caps is read whole.
TEST_F(RunnerTest, ChildOutputCaps) {
  Scratch dir;
  // Writes $1 bytes to standard output and $2 to standard error; "forever" never stops.
  const std::string talker = dir.Write("talker",
                                       "#!/bin/sh\n"
                                       "if [ \"$1\" = forever ]; then yes out; fi\n"
                                       "if [ \"$2\" = forever ]; then yes err >&2; fi\n"
                                       "head -c \"$1\" /dev/zero\n"
                                       "head -c \"$2\" /dev/zero >&2\n",
                                       true);
  struct Case {
    const char* out;
    const char* err;
    bool ok;
    const char* message;
  } cases[] = {
      {"4096", "4096", true, ""},
      {"4097", "0", false, "show output"},
      {"forever", "0", false, "show output"},
      {"0", "4097", false, "show error output"},
      {"0", "forever", false, "show error output"},
  };
  // Each stream has its own cap of 4096 bytes, and reaching it exactly is allowed: 4096 passes and
  // 4097 fails. The message has to tell which of the two streams overflowed.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.out) + "/" + c.err);
    std::string out, err;
    detail::ProcessSpec spec;
    spec.path = talker;
    spec.args = {c.out, c.err};
    spec.out = &out;
    spec.err = &err;
    spec.what = "show";
    spec.outLimit = 4096;
    spec.errLimit = 4096;
    auto st = detail::RunProcess(core::Context::Background(), spec);
    ASSERT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().message());
    if (c.ok) {
      EXPECT_EQ(out.size(), 4096u);
      continue;
    }
    EXPECT_TRUE(st.error().Is(core::kLimitExceeded)) << st.error().message();
    EXPECT_THAT(st.error().message(), HasSubstr(c.message));
  }

  // The same cap holds when standard output is read as it streams.
  detail::ProcessSpec spec;
  spec.path = talker;
  spec.args = {"forever", "0"};
  spec.what = "show";
  spec.outLimit = 1 << 16;
  std::size_t seen = 0;
  // Takes the stream until it ends and reports success, so the size error below has to come from
  // RunProcess. A last read shorter than the buffer fails, which is why gcount is checked too.
  spec.read = [&](std::istream& in) -> core::Status {
    char buf[4096];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) seen += static_cast<std::size_t>(in.gcount());
    return core::Ok();
  };
  auto st = detail::RunProcess(core::Context::Background(), spec);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(core::kLimitExceeded)) << st.error().message();
  // Bytes past the cap must not be handed to the reader, not even in the block that crosses it.
  EXPECT_LE(seen, std::size_t{1} << 16);
}

}  // namespace
}  // namespace tfexec
