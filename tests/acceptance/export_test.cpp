// "/generate" end to end: the empty export, critical and selector errors, one
// dashboard in every Terraform format, warnings, resource files, and a
// cancelled export's child processes and directories.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "acceptance.h"
#include "backend.grpc.pb.h"
#include "fakes/orvane/fake_orvane.h"
#include "plugin.grpc.pb.h"
#include "release_support.h"

namespace acceptance {
namespace {

const std::string kFixtures = ACCEPTANCE_FIXTURES;

class AcceptExport : public Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    // Has to follow Sandbox::SetUp, which assigns settings_ as a whole and would overwrite the
    // address.
    settings_["appInstanceSettings"]["jsonData"]["orvaneUrl"] = server_.URL();
  }
  Answer Generate(const json& body, const std::string& plugin = CataloguePlugin()) {
    return Call("POST", "/generate", body.dump(), plugin);
  }
  // The dashboard fixtures of the catalogue plugin.
  void OneDashboard(const std::string& plan = "plan_abc.json") {
    env_["STANDIN_TF_GENERATED_CONFIG"] = kFixtures + "/generated_abc.tf";
    env_["STANDIN_TF_PLAN_JSON"] = kFixtures + "/" + plan;
  }
  // Selects the recorded runs by their first argument and keeps their order, so index 0 is the
  // earliest run of that command in the log.
  std::vector<json> Runs(const std::string& command) const {
    std::vector<json> out;
    for (auto& r : TerraformRuns())
      if (!r["args"].empty() && r["args"][0] == command) out.push_back(r);
    return out;
  }
  static std::vector<std::string> Args(const json& run) { return run["args"].get<std::vector<std::string>>(); }

  fakes::FakeOrvane server_;
};

const std::string kProviderTF =
    "terraform {\n  required_providers {\n    orvane = {\n      source  = \"orvane/orvane\"\n"
    "      version = \">=3.0\"\n    }\n  }\n}\n\nprovider \"orvane\" {\n  url  = \"URL\"\n  auth = \"REDACTED\"\n}\n";

std::string providerTF(const std::string& url) {
  // Works on a copy. The search is case-sensitive, so it skips the lower-case attribute name "url"
  // and finds the upper-case placeholder.
  std::string s = kProviderTF;
  return s.replace(s.find("URL"), 3, url);
}

TEST_F(AcceptExport, EmptyExport) {
  // The shipped catalogue's listers find nothing on this server but its
  // notification policy tree, which every organisation has.
  server_.LoadFixture(kFixtures + "/empty_server.json");
  env_["ACCEPT_MARKER_LOG"] = (root_ / "markers").string();
  // Set so that its absence from terraform's environment, checked below, proves that the plugin
  // removed it.
  env_["TF_WORKSPACE"] = "elsewhere";
  for (const char* format : {"terraform-hcl", "terraform-json"}) {
    SCOPED_TRACE(format);
    Answer a = Generate({{"outputFormat", format}}, ShippedPlugin());
    ASSERT_EQ(a.code, 200) << a.body;
    EXPECT_EQ(a.Header("Content-Type"), "application/json");
    EXPECT_FALSE(a.JSON().contains("warnings"));
    // Suffix of the Terraform file names: "imports.tf" becomes "imports.tf.json" in the JSON
    // format and stays as it is in HCL.
    const std::string json = std::string(format) == "terraform-json" ? ".json" : "";
    const auto listed = a.Files();
    std::map<std::string, std::string> files(listed.begin(), listed.end());
    EXPECT_EQ(files.size(), 3u);
    EXPECT_NE(files["imports.tf" + json].find("0:policy"), std::string::npos);
    EXPECT_NE(files["resources.tf" + json].find("orvane_notification_policy"), std::string::npos);
    if (json.empty()) {
      EXPECT_EQ(files["provider.tf"], providerTF(server_.URL()));
    }
    // Searches the raw body, because parsing the JSON would turn the escape back into ">".
    EXPECT_NE(a.body.find("\\u003e=3.0"), std::string::npos) << "\">\" is escaped in the answer";
  }

  auto runs = TerraformRuns();
  ASSERT_GE(runs.size(), 2u);
  auto init = Runs("init");
  // One init for each of the two formats in the loop above.
  ASSERT_EQ(init.size(), 2u);
  EXPECT_EQ(Args(init[0]), (std::vector<std::string>{"init", "-no-color", "-input=false", "-backend=true",
                                                     "-get=true", "-upgrade=true"}));
  // The runner's own version detection comes right before the first init.
  size_t firstInit = 0;
  while (firstInit < runs.size() && runs[firstInit]["args"][0] != "init") ++firstInit;
  // Guards the index below: with an init as the very first run, firstInit - 1 would wrap around.
  ASSERT_GT(firstInit, 0u);
  EXPECT_EQ(Args(runs[firstInit - 1]), (std::vector<std::string>{"version", "-json"}));
  for (auto& r : init) {
    const json& env = r["env"];
    EXPECT_EQ(env.value("TF_GENERATE_UNSENSITIVE", ""), "true");
    EXPECT_EQ(env.value("TF_IN_AUTOMATION", ""), "1");
    // The variable has to be present and empty. Asking for it with an empty default would also
    // pass if it were missing.
    EXPECT_TRUE(env.contains("TF_LOG") && env["TF_LOG"] == "");
    EXPECT_FALSE(env.contains("TF_WORKSPACE"));
    EXPECT_TRUE(env.value("TF_APPEND_USER_AGENT", "").ends_with("tfexec/0.20.0")) << env.dump();
    const std::string cwd = r["cwd"];
    EXPECT_TRUE(fs::path(cwd).filename().string().starts_with("generate-")) << cwd;
    EXPECT_EQ(fs::path(cwd).parent_path(), tmp_);
    // The log keeps the path after the run, so the directory's removal can be checked once the
    // answer is there.
    EXPECT_FALSE(fs::exists(cwd)) << "the output directory outlived the answer";
  }
  // While terraform runs: the marker file, and credentials readable by the owner only.
  const std::string markers = Slurp(root_ / "markers");
  // The wrapper's marker line holds the modes seen during init: 700 for the directory and 600 for
  // provider.tf. They have to be recorded then, as the directory is gone by now.
  EXPECT_NE(markers.find("init unsensitive! .=700 provider.tf=600 \n"), std::string::npos) << markers;
}

TEST_F(AcceptExport, CriticalErrorText) {
  env_["STANDIN_TF_INIT_EXIT"] = "1";
  // The expected body holds this text with its own newline, followed by one more.
  env_["STANDIN_TF_INIT_STDERR"] = "bad\n";
  Answer a = Generate({{"outputFormat", "terraform-hcl"}}, ShippedPlugin());
  EXPECT_EQ(a.code, 500);
  EXPECT_EQ(a.body, "failed to run terraform init: error running Init: exit status 1\nbad\n\n");
  EXPECT_EQ(a.Header("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(AcceptExport, SelectorError) {
  env_["ACCEPT_X_ERROR"] = "boom";  // would show in the answer had a lister run
  // The selector has a type but no ".<name>" part, so the request has to fail before any plan is
  // run.
  Answer a = Generate({{"outputFormat", "terraform-hcl"}, {"onlyResources", {"orvane_dashboard"}}});
  EXPECT_EQ(a.code, 500);
  EXPECT_EQ(a.body, "included resource \"orvane_dashboard\" is not in the format <type>.<name>\n");
  EXPECT_TRUE(Runs("plan").empty());
}

TEST_F(AcceptExport, OneDashboardHCL) {
  OneDashboard();
  env_["ACCEPT_MARKER_LOG"] = (root_ / "markers").string();
  Answer a = Generate({{"outputFormat", "terraform-hcl"}});
  ASSERT_EQ(a.code, 200) << a.body;
  EXPECT_FALSE(a.JSON().contains("warnings"));
  auto files = a.Files();
  std::vector<std::string> names;
  for (auto& [n, c] : files) names.push_back(n);
  // Files() keeps the order of the answer, so this checks the order as well as the names;
  // FileMap() below would lose it.
  EXPECT_EQ(names, (std::vector<std::string>{"_abc.json", "imports.tf", "provider.tf", "resources.tf"}));
  auto m = a.FileMap();
  EXPECT_EQ(m["_abc.json"], "{\n\t\"panels\": [],\n\t\"title\": \"T\"\n}");
  EXPECT_EQ(m["imports.tf"], "import {\n  to = orvane_dashboard._abc\n  id = \"abc\"\n}\n");
  EXPECT_EQ(m["provider.tf"], providerTF(server_.URL()));
  const std::string& res = m["resources.tf"];
  EXPECT_NE(res.find("resource \"orvane_dashboard\" \"_abc\" {\n"), std::string::npos) << res;
  EXPECT_NE(res.find("config_json = file(\"${path.module}/files/_abc.json\")\n"), std::string::npos) << res;
  // The dashboard has to come out without these two attributes, so finding either word anywhere in
  // the file is a failure.
  EXPECT_EQ(res.find("folder"), std::string::npos) << res;
  EXPECT_EQ(res.find("org_id"), std::string::npos) << res;

  // Generation into the output directory, then the planned state from a private plan file.
  auto plans = Runs("plan");
  // The first plan writes resources.tf and the second writes a plan file, which "show" then reads.
  ASSERT_EQ(plans.size(), 2u);
  // The working directory of the first plan is the export's output directory, whose name differs
  // from run to run, so the expected arguments are built from the log.
  const std::string out = plans[0]["cwd"];
  EXPECT_EQ(Args(plans[0]),
            (std::vector<std::string>{"plan", "-no-color", "-input=false", "-detailed-exitcode",
                                      "-generate-config-out=" + out + "/resources.tf", "-lock-timeout=0s",
                                      "-lock=true", "-parallelism=10", "-refresh=true"}));
  auto second = Args(plans[1]);
  // Has to hold before second[5] is read, as a shorter list would be indexed past its end.
  ASSERT_EQ(second.size(), 9u);
  // A copy, because the match results below point into this string and second[5] is overwritten
  // afterwards.
  const std::string outFlag = second[5];
  std::smatch planFile;
  ASSERT_TRUE(std::regex_match(outFlag, planFile, std::regex("-out=(" + tmp_.string() + "/terraform-generate[^/]+/plan\\.tfplan)")))
      << second[5];
  // Blanks the changing path once it has been matched, so that the other arguments can be compared
  // exactly.
  second[5] = "-out=";
  EXPECT_EQ(second, (std::vector<std::string>{"plan", "-no-color", "-input=false", "-detailed-exitcode",
                                              "-lock-timeout=0s", "-out=", "-lock=true", "-parallelism=10",
                                              "-refresh=true"}));
  auto shows = Runs("show");
  ASSERT_EQ(shows.size(), 1u);
  // The captured path ties the steps together: "show" has to read the very file the second plan
  // wrote.
  EXPECT_EQ(Args(shows[0]), (std::vector<std::string>{"show", "-json", "-no-color", planFile[1].str()}));
  const std::string markers = Slurp(root_ / "markers");
  // At plan time imports.tf exists as well, also readable by its owner only.
  EXPECT_NE(markers.find("plan unsensitive! .=700 provider.tf=600 imports.tf=600 \n"), std::string::npos) << markers;
}

TEST_F(AcceptExport, OneDashboardTerraformJSON) {
  OneDashboard();
  Answer a = Generate({{"outputFormat", "terraform-json"}});
  ASSERT_EQ(a.code, 200) << a.body;
  std::vector<std::string> names;
  for (auto& [n, c] : a.Files()) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"_abc.json", "imports.tf.json", "provider.tf.json", "resources.tf.json"}));
  auto m = a.FileMap();
  EXPECT_EQ(m["imports.tf.json"],
            "{\n  \"import\": [\n    {\n      \"id\": \"abc\",\n      \"to\": \"orvane_dashboard._abc\"\n    }\n  ]\n}\n");
  // Parsed without exceptions, so that bad output fails the assertion below with the file's text
  // instead of throwing.
  json provider = json::parse(m["provider.tf.json"], nullptr, false);
  ASSERT_FALSE(provider.is_discarded()) << m["provider.tf.json"];
  // In this format each block is a list of objects, hence the [0] here and for the resource below.
  EXPECT_EQ(provider["provider"]["orvane"][0]["auth"], "REDACTED") << provider.dump();
  json resources = json::parse(m["resources.tf.json"], nullptr, false);
  ASSERT_FALSE(resources.is_discarded()) << m["resources.tf.json"];
  const json body = resources["resource"]["orvane_dashboard"]["_abc"][0];
  // An expression has to be wrapped in "${...}" in Terraform's JSON syntax; without it the call to
  // file would be a plain string.
  EXPECT_EQ(body["config_json"], "${file(\"${path.module}/files/_abc.json\")}") << resources.dump();
  EXPECT_FALSE(body.contains("folder"));
}

TEST_F(AcceptExport, OneDashboardCrossplane) {
  OneDashboard();
  Answer a = Generate({{"outputFormat", "terraform-crossplane"}});
  ASSERT_EQ(a.code, 200) << a.body;
  auto m = a.FileMap();
  std::vector<std::string> names;
  for (auto& [n, c] : a.Files()) names.push_back(n);
  // This format answers with one YAML document for the dashboard and one for the provider, and
  // with no Terraform files.
  EXPECT_EQ(names, (std::vector<std::string>{"dashboard-abc.yaml", "provider.yaml"}));
  EXPECT_EQ(m["provider.yaml"],
            "apiVersion: orvane.crossplane.io/v1beta1\nkind: ProviderConfig\nmetadata:\n  name: orvane-provider\n"
            "spec:\n  credentials:\n    source: Secret\n    secretRef:\n      namespace: crossplane\n"
            "      name: orvane-provider\n      key: credentials\n");
  const std::string& doc = m["dashboard-abc.yaml"];
  // configJson keeps "title" before "panels", unlike the sorted _abc.json of the HCL export. Only
  // these parts are compared, so other lines of the document may change freely.
  for (const char* part : {"kind: Dashboard\n", "metadata:\n  name: abc\n",
                           "    crossplane.io/external-name: 1:abc\n",
                           "    configJson: \"{\\\"title\\\":\\\"T\\\",\\\"panels\\\":[]}\"\n",
                           "  providerConfigRef:\n    name: orvane-provider\n"})
    EXPECT_NE(doc.find(part), std::string::npos) << part << "\n" << doc;
}

// Identifiers that sanitise alike get distinct block names; a repeated one is imported once.
TEST_F(AcceptExport, CollidingIdentifiers) {
  OneDashboard();
  // Three identifiers, "a.b", "a/b" and "a_b", compete for the block name "_a_b", and "a_b_2"
  // already owns the name that a simple numbering would pick next. "a_b" is listed twice to test
  // the removal of duplicates.
  env_["ACCEPT_DASHBOARD_IDS"] = "a_b,a/b,a_b_2,a.b,a_b,abc";
  // Keeps a copy of the import blocks, since the output directory is removed before the test could
  // read it.
  env_["ACCEPT_IMPORTS_COPY"] = (root_ / "imports.tf").string();
  Answer a = Generate({{"outputFormat", "terraform-hcl"}});
  ASSERT_EQ(a.code, 200) << a.body;
  // The import blocks terraform was given.
  const std::string imports = Slurp(root_ / "imports.tf");
  std::map<std::string, std::string> idOf;  // block name -> id
  std::map<std::string, int> imported;
  // Matches one whole import block; group 1 is the block name and group 2 the identifier.
  std::regex block("import \\{\n  to = orvane_dashboard\\.([^\n]+)\n  id = \"([^\"]+)\"\n\\}\n");
  for (std::sregex_iterator it(imports.begin(), imports.end(), block), end; it != end; ++it) {
    // Checked before the assignment, which would silently replace the earlier identifier of the
    // same name.
    EXPECT_FALSE(idOf.contains((*it)[1])) << "block name used twice: " << (*it)[1] << "\n" << imports;
    idOf[(*it)[1]] = (*it)[2];
    ++imported[(*it)[2]];
  }
  // Six identifiers went in and five come out, each counted once: the second "a_b" adds no block.
  EXPECT_EQ(imported, (std::map<std::string, int>{{"a.b", 1}, {"a/b", 1}, {"a_b", 1}, {"a_b_2", 1}, {"abc", 1}}))
      << imports;
  // Names that do not collide stay as they are; the first in byte order keeps the plain name.
  EXPECT_EQ(idOf["_abc"], "abc");
  // "." sorts before "/" and "_", so "a.b" comes first and gets the plain name. "a/b" and "a_b"
  // need other names, and neither may take "_a_b_2" from its owner.
  EXPECT_EQ(idOf["_a_b"], "a.b");
  EXPECT_EQ(idOf["_a_b_2"], "a_b_2");
}

TEST_F(AcceptExport, PlannedBlockMissing) {
  // This plan lacks the dashboard that was imported. The export has to fail and name the block
  // instead of answering with a partial result.
  OneDashboard("plan_missing.json");
  Answer a = Generate({{"outputFormat", "terraform-hcl"}});
  EXPECT_EQ(a.code, 500);
  EXPECT_EQ(a.body, "resource orvane_dashboard._abc not found in planned state\n");
}

TEST_F(AcceptExport, Warnings) {
  OneDashboard();
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    // The exact list expected in the answer, or null when the "warnings" key has to be missing
    // altogether.
    json warnings;
  } cases[] = {
      {"failing lister", {{"ACCEPT_X_ERROR", "boom"}}, json::array({"resource orvane_x: boom"})},
      {"failed generation with configuration", {{"ACCEPT_GENERATE_EXIT", "1"}, {"ACCEPT_GENERATE_STDERR", "E\n"}},
       json::array({"exit status 1\nE\n"})},
      {"missing required argument",
       {{"ACCEPT_GENERATE_EXIT", "1"}, {"ACCEPT_GENERATE_STDERR", "Error: Missing required argument\n"}},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto& [k, v] : c.env) env_[k] = v;
    Answer a = Generate({{"outputFormat", "terraform-hcl"}});
    // Removed before the assertions, so that the next case does not inherit this one's failure
    // settings.
    for (auto& [k, v] : c.env) env_.erase(k);
    ASSERT_EQ(a.code, 200) << a.body;
    const json j = a.JSON();
    if (c.warnings.is_null()) {
      EXPECT_FALSE(j.contains("warnings")) << a.body;
    } else {
      EXPECT_EQ(j["warnings"], c.warnings) << a.body;
    }
    auto m = a.FileMap();
    // A warning must not cost the user the result: the dashboard and its resource block are still
    // answered in each case.
    EXPECT_EQ(m["_abc.json"], "{\n\t\"panels\": [],\n\t\"title\": \"T\"\n}");
    EXPECT_NE(m["resources.tf"].find("files/_abc.json"), std::string::npos);
  }
}

TEST_F(AcceptExport, ResourceFiles) {
  struct Case {
    std::string fixture;
    int code;
    std::string bodyStart, bodyEnd;
  } cases[] = {
      // A server without objects still has its notification policy tree.
      {"sarkle_empty.json", 200, "{\"files\":[{\"name\":\"alertNotificationPolicy.yaml\",\"content\":", "}\"}]}\n"},
      // One object fails: the others are still read, and none is answered.
      {"sarkle_one.json", 500, "1 error occurred:\n\t* ", "\n\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    // A new server for each case, so that Requests() below holds the calls of this case alone. It
    // replaces the fixture's server in the settings.
    fakes::FakeOrvane server;
    server.LoadFixture(kFixtures + "/" + c.fixture);
    settings_["appInstanceSettings"]["jsonData"]["orvaneUrl"] = server.URL();
    Answer a = Generate({{"outputFormat", "sarkle-json"}}, ShippedPlugin());
    EXPECT_EQ(a.code, c.code) << a.body;
    EXPECT_TRUE(a.body.starts_with(c.bodyStart)) << a.body;
    EXPECT_TRUE(a.body.ends_with(c.bodyEnd)) << a.body;
    bool sawSecond = false;
    for (auto& r : server.Requests()) {
      // The credential here has no user name in front of it and is sent as a bearer token.
      EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + kSecret) << r.target;
      // Remembers whether the second dashboard was asked for at all, which shows that reading went
      // on after a failure.
      sawSecond |= r.path == "/api/dashboards/uid/d2";
    }
    if (c.code == 500) {
      EXPECT_TRUE(sawSecond) << "the pull stopped at the first failure";
    }
  }
}

// The plugin launched directly, as the host does, so that a call can be cancelled.
class Launched {
 public:
  // Starts the plugin and connects to the socket it announces. A failure does not throw: pid()
  // stays 0 or channel() stays null, so a test has to check these before it makes a call.
  Launched(const std::string& plugin, std::vector<std::string> env, const fs::path& sockDir, const fs::path& errFile)
      : errFile_(errFile) {
    // A program started by hand lacks what the host would pass on, so the plugin type, the
    // protocol version and the socket directory are added here.
    env.push_back("orvane_plugin_type=datasource");
    env.push_back("PLUGIN_PROTOCOL_VERSIONS=2");
    env.push_back("PLUGIN_UNIX_SOCKET_DIR=" + sockDir.string());
    pid_ = SpawnPiped(plugin, std::move(env), errFile, out_);
    if (pid_ == 0) return;
    std::string line;
    // Reads one byte at a time so as to stop exactly at the end of the handshake line. The loop
    // also ends if the plugin exits without printing one.
    char c;
    while (read(out_, &c, 1) == 1 && c != '\n') line += c;
    auto at = line.find("|unix|");
    if (at == std::string::npos) return;
    // Skips the six characters of "|unix|"; the address runs to the next "|". From
    // "1|2|unix|/tmp/s|grpc" this leaves "/tmp/s|grpc", and then "/tmp/s".
    std::string sock = line.substr(at + 6);
    channel_ = grpc::CreateChannel("unix:" + sock.substr(0, sock.find('|')), grpc::InsecureChannelCredentials());
  }
  // Stops the plugin with Shutdown: it must end by itself, cleanly (a sanitizer report fails it).
  // Only a child not yet reaped is killed, so that a reused process id is never signalled.
  ~Launched() {
    // Nothing was started, so there is no process to reap and no pipe to close.
    if (pid_ <= 0) return;
    // Without a reader, a plugin that prints a lot would block on the full pipe and could not end.
    std::thread drain([fd = out_] {  // what the plugin prints after the handshake
      char buf[4096];
      while (read(fd, buf, sizeof buf) > 0) {
      }
    });
    int status = 0;
    // Repeats waitpid when a signal interrupts it. The result is the process id once the child is
    // reaped, 0 while it still runs under WNOHANG, and negative on an error.
    auto reap = [&](int options) {
      pid_t r;
      while ((r = waitpid(pid_, &status, options)) < 0 && errno == EINTR) {
      }
      return r;
    };
    pid_t reaped = reap(WNOHANG);
    // Shutdown is sent only to a plugin that is connected and still running; one that has already
    // ended goes straight to the exit status check.
    const bool stopping = channel_ && reaped == 0;
    if (stopping) {
      grpc::ClientContext ctx;
      // Keeps a plugin that does not answer from blocking the test here for good.
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
      plugin::Empty req, resp;
      plugin::GRPCController::NewStub(channel_)->Shutdown(&ctx, req, &resp);
      channel_.reset();
      // 400 rounds of 50 ms give the plugin about 20 s to end by itself.
      for (int i = 0; i < 400 && reaped == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        reaped = reap(WNOHANG);
      }
    }
    if (reaped == 0) {
      // Reported only if Shutdown was sent. A plugin that never connected is killed without this
      // message, as the test's own check covers that.
      if (stopping) ADD_FAILURE() << "the plugin did not end after Shutdown";
      kill(pid_, SIGKILL);
      // Waits without WNOHANG, as SIGKILL cannot be ignored; this leaves no zombie behind.
      reap(0);
    } else if (reaped == pid_) {
      // Also reached when the plugin ended before Shutdown, so a crash in the middle of a test is
      // reported with its log.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "the plugin ended with "
          << (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                : "signal " + std::to_string(WTERMSIG(status)))
          << ":\n" << Slurp(errFile_);
    } else {
      ADD_FAILURE() << "waitpid: " << std::strerror(errno);
    }
    // The thread ends at end of file, once no process holds the write end. It has to be joined
    // before the close below, or it might read a descriptor number that has been reused.
    drain.join();
    close(out_);
  }
  pid_t pid() const { return pid_; }
  std::shared_ptr<grpc::Channel> channel() const { return channel_; }

 private:
  fs::path errFile_;
  pid_t pid_ = 0;
  int out_ = -1;
  std::shared_ptr<grpc::Channel> channel_;
};

// A "/generate" call with the plugin context the host would send for `settings`.
pluginv2::CallResourceRequest GenerateCall(const json& settings, const std::string& body) {
  pluginv2::CallResourceRequest req;
  auto* pc = req.mutable_plugincontext();
  // The context is built from the same settings JSON that the host gets in other tests, so a test
  // can change a field there and see its effect here.
  pc->set_orgid(settings.value("orgId", 1));
  pc->set_pluginid("orvane-stockwright-app");
  const json& app = settings["appInstanceSettings"];
  auto* s = pc->mutable_appinstancesettings();
  s->set_jsondata(app["jsonData"].dump());
  // The secrets travel in a map of their own and are not part of the jsonData text.
  for (auto& [k, v] : app["decryptedSecureJsonData"].items()) (*s->mutable_decryptedsecurejsondata())[k] = v;
  s->set_lastupdatedms(app.value("lastUpdatedMS", 0));
  req.set_method("POST");
  req.set_path("/generate");
  // The url equals the path because this call has no query.
  req.set_url("/generate");
  req.set_body(body);
  return req;
}

// What a streamed call came to. The code stays 0 and the body empty if the call ends before a
// response arrives, so status has to be looked at too.
struct Called {
  grpc::Status status;
  int code = 0;
  std::string body;
};

Called CallResource(const std::shared_ptr<grpc::Channel>& channel, const pluginv2::CallResourceRequest& req,
                    grpc::ClientContext& ctx) {
  Called out;
  auto reader = pluginv2::Resource::NewStub(channel)->CallResource(&ctx, req);
  pluginv2::CallResourceResponse resp;
  // Read returns false at the end of the stream as well as on an error; Finish then tells which it
  // was.
  while (reader->Read(&resp)) {
    out.code = resp.code();
    out.body += resp.body();
  }
  out.status = reader->Finish();
  return out;
}

Called CallResource(const std::shared_ptr<grpc::Channel>& channel, const pluginv2::CallResourceRequest& req) {
  grpc::ClientContext ctx;
  // A bound for calls that hang, so that a test fails instead of waiting for ever.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(2));
  return CallResource(channel, req, ctx);
}

// Children of `parent` (any state), read from /proc.
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> out;
  for (auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // Process directories have purely numeric names; the rest of /proc is skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = Slurp(e.path() / "stat");
    // The command name stands in parentheses and may itself hold spaces or ")", so the fields are
    // counted from the last one. In "12 (a) b) S 7" the text two characters further on is "S 7":
    // the state and the parent.
    auto close = stat.rfind(')');
    // A process that ended since the listing gives an empty text and is passed over.
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(std::stoi(name));
  }
  return out;
}

// Running (neither gone nor a zombie).
bool Alive(pid_t pid) {
  std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  // A process that is gone leaves the text empty and counts as not alive. So does a zombie, which
  // has ended and merely waits for its parent to collect it.
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// Polls f every 50 ms until it holds or the limit is over. f runs many times, so it should only
// look at things and not change them.
template <typename F>
bool Eventually(F&& f, std::chrono::seconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last try, in case the condition came true during the final sleep.
  return f();
}

TEST_F(AcceptExport, CancelledExportEndsItsChildrenAndDirectories) {
  OneDashboard();
  const fs::path spawned = root_ / "grandchild.pid";
  // Far longer than the 10 s waits below, so children that are gone by then were ended by the
  // cancelled call and did not finish by themselves.
  env_["STANDIN_TF_PLAN_SLEEP"] = "120";
  env_["STANDIN_TF_PLAN_SPAWN"] = spawned.string();
  const fs::path errFile = root_ / "plugin.err";
  {
    // Lives in an inner scope: its destructor ends the plugin, so the log read after the scope is
    // complete.
    Launched plugin(CataloguePlugin(), Env(), root_ / "sock", errFile);
    ASSERT_GT(plugin.pid(), 0);
    ASSERT_TRUE(plugin.channel());
    auto req = GenerateCall(settings_, R"({"outputFormat":"terraform-hcl"})");
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(2));
    grpc::Status st;
    // The call blocks until it ends, so it needs its own thread; TryCancel may be called on ctx
    // from this one.
    std::thread call([&] { st = CallResource(plugin.channel(), req, ctx).status; });
    // The generating plan is running (and has a child of its own): cancel.
    const bool planning = Eventually([&] { return fs::exists(spawned) && fs::file_size(spawned) > 0; },
                                     std::chrono::seconds(60));
    // Has to be looked up before the cancel, after which the children are expected to vanish.
    const bool running = !ChildrenOf(plugin.pid()).empty();
    ctx.TryCancel();
    call.join();
    // Checked only after the join. An assertion that returned earlier would destroy a thread that
    // can still be joined, which ends the whole test program.
    ASSERT_TRUE(planning) << Slurp(errFile);
    EXPECT_TRUE(running) << "terraform was not seen as the plugin's child";
    EXPECT_EQ(st.error_code(), grpc::StatusCode::CANCELLED);
    pid_t grandchild = std::stoi(Slurp(spawned));

    // ChildrenOf counts zombies too, so this holds only once the plugin has also reaped terraform.
    EXPECT_TRUE(Eventually([&] { return ChildrenOf(plugin.pid()).empty(); })) << "terraform outlived its request";
    // The grandchild is not the plugin's to reap, so here being a zombie is enough.
    EXPECT_TRUE(Eventually([&] { return !Alive(grandchild); })) << "terraform's own child outlived the request";
    EXPECT_TRUE(Eventually([&] {
      for (auto& n : TempEntries(""))
        if (n.starts_with("generate-") || n.starts_with("terraform-generate")) return false;
      return true;
    })) << "directories of the cancelled export are left";
    // Keeps a failed test from leaving a sleeping process behind.
    if (Alive(grandchild)) kill(grandchild, SIGKILL);

    // The plugin goes on serving.
    pluginv2::CheckHealthRequest health;
    *health.mutable_plugincontext() = req.plugincontext();
    pluginv2::CheckHealthResponse answer;
    grpc::ClientContext hctx;
    EXPECT_TRUE(pluginv2::Diagnostics::NewStub(plugin.channel())->CheckHealth(&hctx, health, &answer).ok());
    EXPECT_EQ(answer.message(), "ok");
  }
  // This plugin was not started through Host, so its log has to be added by hand for TearDown to
  // search it.
  runs_.push_back(Outcome{0, "", Slurp(errFile)});  // its log lines are checked for the credential too
}

// Concurrent exports of one instance: each in its own directory, every
// terraform command of each with the sensitive-field signal.
TEST_F(AcceptExport, ConcurrentExports) {
  OneDashboard();
  env_["STANDIN_TF_PLAN_SLEEP"] = "1";
  // With a user name in front, the credential may also travel in its basic-auth form, which
  // TearDown searches for as well.
  settings_["appInstanceSettings"]["decryptedSecureJsonData"]["orvaneAuth"] = std::string("admin:") + kSecret;
  const fs::path errFile = root_ / "plugin.err";
  // Sized before the threads start, because they hold references to the elements and growing the
  // vector would move these.
  std::vector<Called> answers(3);
  {
    Launched plugin(CataloguePlugin(), Env(), root_ / "sock", errFile);
    ASSERT_TRUE(plugin.channel());
    const auto req = GenerateCall(settings_, R"({"outputFormat":"terraform-hcl"})");
    std::vector<std::thread> calls;
    // Each thread writes its own element and only reads req, so no lock is needed.
    for (auto& a : answers) calls.emplace_back([&] { a = CallResource(plugin.channel(), req); });
    for (auto& t : calls) t.join();
  }
  runs_.push_back(Outcome{0, "", Slurp(errFile)});
  std::set<std::string> dirs;
  for (auto& a : answers) {
    EXPECT_TRUE(a.status.ok()) << a.status.error_message();
    EXPECT_EQ(a.code, 200) << a.body;
    // The answers came over the direct channel, so their bodies are also handed to the search for
    // the credential.
    runs_.push_back(Outcome{0, a.body, ""});
  }
  for (auto& r : TerraformRuns()) {
    // Version detection is not part of an export's work and may run without the signal.
    if (r["args"][0] == "version") continue;
    EXPECT_EQ(r["env"].value("TF_GENERATE_UNSENSITIVE", ""), "true") << r["args"].dump();
    if (r["args"][0] == "init") dirs.insert(r["cwd"].get<std::string>());
  }
  // A set drops repeated paths: two exports sharing one directory would leave fewer than three
  // entries.
  EXPECT_EQ(dirs.size(), answers.size());
}

// A settings change while an export runs: the installation the export made
// for the replaced instance stays until the export has returned, then goes.
TEST_F(AcceptExport, ReplacementWaitsForTheRunningExport) {
  tfexec_test::Scratch scratch;
  // Declared before the plugin, so that it outlives the plugin that downloads from it.
  tfexec_test::Archive archive{scratch};
  InstallTerraformFrom(archive);
  OneDashboard();
  // Each of the two plans takes 2 s; the replaced instance is kept 0.5 s at least.
  env_["STANDIN_TF_PLAN_SLEEP"] = "2";
  // Shorter than the 1.5 s pause below, so that by the time of the check only the running export
  // can be what keeps the installation.
  env_["ACCEPT_DISPOSE_DELAY_MS"] = "500";
  const fs::path errFile = root_ / "plugin.err";
  {
    Launched plugin(CataloguePlugin(), Env(), root_ / "sock", errFile);
    ASSERT_TRUE(plugin.channel());
    Called exported;
    std::thread call([&] {
      exported = CallResource(plugin.channel(), GenerateCall(settings_, R"({"outputFormat":"terraform-hcl"})"));
    });
    // The installation comes before the first plan, so a recorded plan means that it is in place
    // and in use.
    const bool planning = Eventually([&] { return !Runs("plan").empty(); }, std::chrono::seconds(60));
    // A copy is changed, because the export's thread may still be reading settings_.
    json changed = settings_;
    // The new time stamp, 2 instead of 1, is the only difference, and makes the plugin replace its
    // instance when the health check arrives.
    changed["appInstanceSettings"]["lastUpdatedMS"] = 2;
    pluginv2::CheckHealthRequest health;
    *health.mutable_plugincontext() = GenerateCall(changed, "").plugincontext();
    pluginv2::CheckHealthResponse healthAnswer;
    grpc::ClientContext hctx;
    auto hst = pluginv2::Diagnostics::NewStub(plugin.channel())->CheckHealth(&hctx, health, &healthAnswer);
    // These values are collected now and judged after the join, so that no assertion returns while
    // the thread is running.
    const size_t afterReplacement = TempEntries("tfexec").size();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the disposal delay, export still planning
    const size_t duringExport = TempEntries("tfexec").size();
    // "show" comes after both plans, so its absence from the log proves that the export had not
    // finished when the directory was counted.
    const bool stillRunning = Runs("show").empty();
    call.join();
    ASSERT_TRUE(planning);
    EXPECT_TRUE(hst.ok());
    EXPECT_EQ(healthAnswer.message(), "ok");
    EXPECT_EQ(afterReplacement, 1u) << "the new instance has installed nothing";
    EXPECT_TRUE(stillRunning) << "the export ended before the check; the timing proves nothing";
    EXPECT_EQ(duringExport, 1u) << "the installation was removed under the running export";
    EXPECT_EQ(exported.code, 200) << exported.body;
    // Has to be checked while the plugin still runs, as its exit would remove the installation
    // anyway and hide a leak.
    EXPECT_TRUE(Eventually([&] { return TempEntries("tfexec").empty(); }))
        << "the replaced installation outlived its last call";
  }
  runs_.push_back(Outcome{0, "", Slurp(errFile)});
}

}  // namespace
}  // namespace acceptance
