// Reading import blocks through resource definitions against a fake server,
// in process and through the built stand-in.
#include "generate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "definitions.h"
#include "fakes/orvane/fake_orvane.h"
#include "peer.h"

namespace standin {
namespace {

namespace fs = std::filesystem;
using schema::Value;

// Owns a fresh directory and removes it with its contents when the test ends. Copying is deleted
// because two owners would delete the same directory, the first while the second still uses it.
struct TempDir {
  fs::path path;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  TempDir() {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/standin-read-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  void Write(const std::string& name, const std::string& text) const {
    // The unnamed stream closes before the method returns, so a program started afterwards sees
    // the full text.
    std::ofstream(path / name, std::ios::binary) << text;
  }
  // A file that does not exist reads as an empty text. Tests that need to tell the two apart check
  // for the file itself.
  std::string Read(const std::string& name) const {
    std::ifstream in(path / name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// The id goes between the quotes as it is, without escaping, while the target and provider are
// bare references. The blank line at the end lets calls be joined into one file.
std::string importBlock(const std::string& to, const std::string& id, const std::string& provider = "") {
  std::string out = "import {\n  to = " + to + "\n  id = \"" + id + "\"\n";
  if (!provider.empty()) out += "  provider = " + provider + "\n";
  return out + "}\n\n";
}

// Without an alias this is the default provider configuration, which imports that name no provider
// use.
std::string providerBlock(const std::string& url, const std::string& auth, const std::string& alias = "") {
  std::string out = "provider \"orvane\" {\n  url  = \"" + url + "\"\n  auth = \"" + auth + "\"\n";
  if (!alias.empty()) out += "  alias = \"" + alias + "\"\n";
  return out + "}\n\n";
}

// The data covers the cases the tests look for: f1 has quotes and a template sequence in its
// title, f2 has f1 as its parent, "gone" answers 404, and the annotation lists its tags out of
// order.
void serveContent(fakes::FakeOrvane& server) {
  auto route = [&](std::string path, int status, std::string body) {
    server.AddRoute({.method = "GET", .path = std::move(path), .reply = fakes::Reply::JSON(status, std::move(body))});
  };
  route("/api/folders/f1", 200,
        R"({"uid":"f1","id":7,"orgId":1,"title":"Ops \"live\" ${env}","url":"/dashboards/f/f1/ops"})");
  route("/api/folders/f2", 200,
        R"({"uid":"f2","id":8,"orgId":1,"title":"Dev","parentUid":"f1","url":"/dashboards/f/f2/dev"})");
  route("/api/folders/gone", 404, R"({"message":"Folder not found"})");
  route("/api/annotations/5", 200, R"({"id":5,"text":"deploy","tags":["b","a"],"dashboardUID":"d1","panelId":2})");
}

// A working directory whose default provider block points at the server.
void writeConfig(const TempDir& dir, const fakes::FakeOrvane& server, const std::string& auth,
                 const std::string& imports) {
  dir.Write("provider.tf", providerBlock(server.URL(), auth));
  dir.Write("imports.tf", imports);
}

// Reads in process with the test definitions. The environment is handed over as a map, so a test
// can set variables without changing its own process.
ReadOutcome read(const TempDir& dir, std::map<std::string, std::string> env = {}, bool unconfiguredOnly = false) {
  return ReadImports(core::Context::Background(),
                     {dir.path.string(), std::move(env), standin_test::TestLookup(), unconfiguredOnly});
}

// Puts each error on its own line, for searching and for failure messages.
std::string joined(const std::vector<std::string>& errors) {
  std::string out;
  for (const auto& e : errors) out += e + "\n";
  return out;
}

// The imports are listed as f2, 5, f1 but the objects come back ordered by address, so the
// annotation is first, then _f1, then _f2. The indexes used below depend on that order.
TEST(ReadImports, ReadsEachObjectWithTheProviderBlocksCredentials) {
  fakes::FakeOrvane server({.token = "tok-123"});
  serveContent(server);
  TempDir dir;
  writeConfig(dir, server, "tok-123",
              importBlock("orvane_folder._f2", "f2") + importBlock("orvane_annotation._5", "5") +
                  importBlock("orvane_folder._f1", "f1"));
  auto got = read(dir);
  ASSERT_TRUE(got.errors.empty()) << joined(got.errors);
  ASSERT_EQ(got.objects.size(), 3u);
  EXPECT_EQ(Address(got.objects[0]), "orvane_annotation._5");
  EXPECT_EQ(Address(got.objects[1]), "orvane_folder._f1");
  EXPECT_EQ(Address(got.objects[2]), "orvane_folder._f2");
  EXPECT_EQ(got.objects[1].import_id, "f1");
  EXPECT_EQ(got.objects[1].state.at("title"), Value("Ops \"live\" ${env}"));
  EXPECT_EQ(got.objects[2].state.at("parent_folder_uid"), Value("f1"));
  EXPECT_EQ(got.objects[2].state.at("url"), Value(server.URL() + "/dashboards/f/f2/dev"));
  // The server answers ["b","a"], and the comparison is with a set, so the order does not matter.
  EXPECT_EQ(got.objects[0].state.at("tags"), Value::MakeSet({Value("a"), Value("b")}));
  EXPECT_EQ(got.objects[0].state.at("panel_id"), Value(2));
  // Looks at every recorded request, so a single read sent without the provider block's token
  // fails the test.
  for (const auto& r : server.Requests()) EXPECT_EQ(r.Header("Authorization"), "Bearer tok-123") << r.target;

  const std::string text = RenderGeneratedFile(got.objects, {});
  EXPECT_NE(text.find("# __generated__ by Terraform from \"f2\"\nresource \"orvane_folder\" \"_f2\" {\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  parent_folder_uid = \"f1\"\n"), std::string::npos) << text;
  // Quotes are escaped with a backslash and "${" is doubled to "$${", so the title stays literal
  // text. The padding matches parent_folder_uid, the longest name in the block.
  EXPECT_NE(text.find("  title             = \"Ops \\\"live\\\" $${env}\"\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("url"), std::string::npos) << text;  // computed only
  // The check by a second parser runs only where Node and its packages are installed; the text
  // checks above hold without it.
  if (auto peer = standin_test::Hcl2JSON(text)) {
    ASSERT_FALSE(peer->contains("error")) << peer->dump();
    // The converter gives the blocks of a resource as an array, hence the index 0 before the
    // attribute.
    EXPECT_EQ((*peer)["resource"]["orvane_annotation"]["_5"][0]["text"], "deploy");
  }

  const auto plan = PlanDocument(got.objects, "1.8.5", kProviderName);
  const auto& planned = plan["planned_values"]["root_module"]["resources"];
  ASSERT_EQ(planned.size(), 3u);
  // The url is computed only, so the configuration above leaves it out, but the planned values
  // must have it.
  EXPECT_EQ(planned[2]["values"]["url"], server.URL() + "/dashboards/f/f2/dev");
  EXPECT_EQ(planned[2]["values"]["uid"], "f2");
  EXPECT_EQ(planned[0]["values"]["id"], "5");
}

// Three imports meet three fates: "gone" answers 404, f1 is read, and orvane_unknown has no
// definition. That leaves one object and two errors, and the failures do not stop the good read.
TEST(ReadImports, FailedReadsAreReportedAndTheOthersStillRead) {
  fakes::FakeOrvane server({.token = "tok"});
  serveContent(server);
  TempDir dir;
  writeConfig(dir, server, "tok",
              importBlock("orvane_folder._gone", "gone") + importBlock("orvane_folder._f1", "f1") +
                  importBlock("orvane_unknown._x", "x"));
  auto got = read(dir);
  ASSERT_EQ(got.objects.size(), 1u);
  EXPECT_EQ(Address(got.objects[0]), "orvane_folder._f1");
  const std::string errors = joined(got.errors);
  ASSERT_EQ(got.errors.size(), 2u) << errors;
  EXPECT_NE(errors.find("Cannot import non-existent remote object"), std::string::npos) << errors;
  EXPECT_NE(errors.find("\"orvane_folder._gone\""), std::string::npos) << errors;
  EXPECT_NE(errors.find("does not support resource type \"orvane_unknown\""), std::string::npos) << errors;
}

// The error has to name the folder that failed without repeating the token that was sent.
TEST(ReadImports, WrongCredentialsFailTheReadWithoutShowingThem) {
  fakes::FakeOrvane server({.token = "right"});
  serveContent(server);
  TempDir dir;
  // 401 is among the default retry codes; the block's own setting turns retries off.
  dir.Write("provider.tf", "provider \"orvane\" {\n  url     = \"" + server.URL() +
                               "\"\n  auth    = \"wrong-secret\"\n  retries = 0\n}\n");
  dir.Write("imports.tf", importBlock("orvane_folder._f1", "f1"));
  auto got = read(dir);
  EXPECT_TRUE(got.objects.empty());
  ASSERT_EQ(got.errors.size(), 1u);
  EXPECT_NE(got.errors[0].find("error reading folder with ID`f1`"), std::string::npos) << got.errors[0];
  EXPECT_EQ(got.errors[0].find("wrong-secret"), std::string::npos) << got.errors[0];
  // With retries set to 0, exactly one request may arrive; a second would mean that the setting in
  // the block was ignored.
  EXPECT_EQ(server.Requests().size(), 1u);
}

// Each server accepts a different token, so a read sent to the wrong one fails. One import uses
// the alias, one the default block, and one an alias that no block defines.
TEST(ReadImports, AliasedProvidersReadFromTheirOwnServer) {
  fakes::FakeOrvane main({.token = "main"}), stack({.token = "stack"});
  serveContent(main);
  serveContent(stack);
  TempDir dir;
  dir.Write("provider.tf", providerBlock(main.URL(), "main") + providerBlock(stack.URL(), "stack", "stack-a"));
  dir.Write("imports.tf", importBlock("orvane_folder.stack_a_f1", "f1", "orvane.stack-a") +
                              importBlock("orvane_folder._f2", "f2") +
                              importBlock("orvane_folder.other_f1", "f1", "orvane.other"));
  auto got = read(dir);
  ASSERT_EQ(got.objects.size(), 2u) << joined(got.errors);
  // "_f2" sorts before "stack_a_f1", so the object of the default provider comes first.
  EXPECT_EQ(got.objects[0].provider, "");
  EXPECT_EQ(got.objects[1].provider, "orvane.stack-a");
  // One request per server shows that each import went to its own server and that the import with
  // the undefined alias sent none.
  EXPECT_EQ(stack.Requests().size(), 1u);
  EXPECT_EQ(main.Requests().size(), 1u);
  ASSERT_EQ(got.errors.size(), 1u);
  EXPECT_NE(got.errors[0].find("Provider configuration not present: orvane.other"), std::string::npos);
  // The provider is written as a bare reference and is aligned with the attributes of the block.
  EXPECT_NE(RenderResource(got.objects[1], {}).find("  provider          = orvane.stack-a\n"), std::string::npos)
      << RenderResource(got.objects[1], {});
}

// There is no provider block at all here; the address and the token come only from the map passed
// to the read.
TEST(ReadImports, ProviderSettingsComeFromTheEnvironmentWhenTheBlockLeavesThemOut) {
  fakes::FakeOrvane server({.token = "from-env"});
  serveContent(server);
  TempDir dir;
  dir.Write("imports.tf", importBlock("orvane_folder._f1", "f1"));
  auto got = read(dir, {{"ORVANE_URL", server.URL()}, {"ORVANE_AUTH", "from-env"}});
  EXPECT_TRUE(got.errors.empty()) << joined(got.errors);
  EXPECT_EQ(got.objects.size(), 1u);
}

// The provider block takes its url and auth from two resources. Their values are looked up by
// address in the state document named by STANDIN_TF_STATE_JSON.
TEST(ReadImports, ProviderSettingsThatReferenceResourcesTakeTheirValuesFromState) {
  fakes::FakeOrvane server({.token = "stack-key"});
  serveContent(server);
  TempDir dir;
  dir.Write("provider.tf",
            "provider \"orvane\" {\n  alias = \"stack-s\"\n  url   = orvane_cloud_stack.s.url\n"
            "  auth  = orvane_cloud_stack_service_account_token.s.key\n}\n");
  dir.Write("imports.tf", importBlock("orvane_folder.stack_s_f1", "f1", "orvane.stack-s"));
  // The document nests values, root_module and resources, and each resource carries its address
  // and values. The address "orvane_cloud_stack.s" with the value "url" answers the reference
  // orvane_cloud_stack.s.url.
  nlohmann::json state{
      {"values",
       {{"root_module",
         {{"resources",
           {{{"address", "orvane_cloud_stack.s"}, {"values", {{"url", server.URL()}, {"id", "7"}}}},
            {{"address", "orvane_cloud_stack_service_account_token.s"}, {"values", {{"key", "stack-key"}}}}}}}}}}};
  dir.Write("state.json", state.dump());
  auto got = read(dir, {{"STANDIN_TF_STATE_JSON", (dir.path / "state.json").string()}});
  ASSERT_TRUE(got.errors.empty()) << joined(got.errors);
  ASSERT_EQ(got.objects.size(), 1u);
  EXPECT_EQ(got.objects[0].provider, "orvane.stack-s");
  EXPECT_EQ(got.objects[0].state.at("uid"), Value("f1"));

  // A value the state does not hold leaves the argument unusable.
  state["values"]["root_module"]["resources"][0]["values"].erase("url");
  // Writes over the first document, so the second read differs only in the missing url.
  dir.Write("state.json", state.dump());
  got = read(dir, {{"STANDIN_TF_STATE_JSON", (dir.path / "state.json").string()}});
  EXPECT_TRUE(got.objects.empty());
  EXPECT_NE(joined(got.errors).find("\"url\" must be a literal string"), std::string::npos) << joined(got.errors);
}

// None of these cases has a server behind it: each must end in an error and no objects. The
// duplicate case uses two different ids, which shows that the target alone decides. The reference
// case passes no state, so the reference cannot be resolved.
TEST(ReadImports, ConfigurationTheReadsCannotUse) {
  struct Case {
    std::string name, files, error;
  } cases[] = {
      {"duplicate target", importBlock("orvane_folder._a", "a") + importBlock("orvane_folder._a", "a!"),
       "Duplicate import configuration for \"orvane_folder._a\""},
      {"unknown provider argument",
       "provider \"orvane\" {\n  url = \"http://127.0.0.1:1\"\n  colour = \"red\"\n}\n" +
           importBlock("orvane_folder._a", "a"),
       "an argument named \"colour\" is not expected"},
      {"reference as provider setting",
       "provider \"orvane\" {\n  url = orvane_cloud_stack.s.url\n}\n" + importBlock("orvane_folder._a", "a"),
       "\"url\" must be a literal string"},
      {"template as id", "import {\n  to = orvane_folder._a\n  id = \"${var.id}\"\n}\n", "Invalid import id"},
      {"syntax error", "import {\n  to = \n", "generated.tf"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The syntax error case expects this file name in its message, so every case is written under
    // it.
    dir.Write("generated.tf", c.files);
    auto got = read(dir);
    EXPECT_TRUE(got.objects.empty()) << c.name;
    EXPECT_NE(joined(got.errors).find(c.error), std::string::npos) << c.name << ": " << joined(got.errors);
  }
}

// The doubled dollar sign is an escape, so "1:$${x}" is the literal id "1:${x}", whereas an
// unescaped template as an id is refused. Only the parsing of the directory is under test, so no
// provider is needed.
TEST(ReadImports, TemplateEscapesInIdsAreLiteral) {
  TempDir dir;
  dir.Write("imports.tf", "import {\n  to = orvane_folder._a\n  id = \"1:$${x}\"\n}\n");
  auto wd = ReadWorkingDir(dir.path.string());
  ASSERT_TRUE(wd) << wd.error().message();
  ASSERT_EQ(wd->imports.size(), 1u);
  EXPECT_EQ(wd->imports[0].id, "1:${x}");
}

// The target _f1 already has a resource block and _f2 has none. With the flag only _f2 is read,
// without it both are; generation needs the first and the plan needs the second.
TEST(ReadImports, GenerationSkipsTargetsThatAlreadyHaveConfiguration) {
  fakes::FakeOrvane server;
  serveContent(server);
  TempDir dir;
  writeConfig(dir, server, "any", importBlock("orvane_folder._f1", "f1") + importBlock("orvane_folder._f2", "f2"));
  dir.Write("resources.tf", "resource \"orvane_folder\" \"_f1\" {\n  title = \"Ops\"\n}\n");
  EXPECT_EQ(read(dir, {}, /*unconfiguredOnly=*/true).objects.size(), 1u);
  EXPECT_EQ(read(dir, {}, /*unconfiguredOnly=*/false).objects.size(), 2u);
}

// The variable counts for "true" and "1" but not for "false" or an empty value. The marker file is
// enough without the variable, and the outcome of a read carries the same answer.
TEST(ReadImports, UnsensitiveSignals) {
  TempDir dir;
  EXPECT_FALSE(Unsensitive(dir.path.string(), {}));
  EXPECT_TRUE(Unsensitive(dir.path.string(), {{"TF_GENERATE_UNSENSITIVE", "true"}}));
  EXPECT_TRUE(Unsensitive(dir.path.string(), {{"TF_GENERATE_UNSENSITIVE", "1"}}));
  EXPECT_FALSE(Unsensitive(dir.path.string(), {{"TF_GENERATE_UNSENSITIVE", "false"}}));
  EXPECT_FALSE(Unsensitive(dir.path.string(), {{"TF_GENERATE_UNSENSITIVE", ""}}));
  dir.Write(".generate-make-all-fields-unsensitive", "unsensitive!");
  EXPECT_TRUE(Unsensitive(dir.path.string(), {}));
  EXPECT_TRUE(read(dir).unsensitive);
}

// ---- the built stand-in -------------------------------------------------------

struct Run {
  // Stays -1 unless the program exits by itself, so death by a signal cannot be mistaken for an
  // exit status.
  int status = -1;
  std::string out, err;
};

// Runs the built program through the shell with `dir` as its working directory. Variables that
// would change the result are removed from the inherited environment first, and `env` can then set
// them again. Both `args` and `env` are inserted without quotes, so each may hold several words,
// and a path inside them needs its own quotes.
Run terraform(const TempDir& dir, const std::string& args, const std::string& env = "") {
  const std::string outFile = (dir.path / ".stdout").string(), errFile = (dir.path / ".stderr").string();
  const std::string cmd = "cd '" + dir.path.string() +
                          "' && env -u STANDIN_TF_GENERATED_CONFIG -u STANDIN_TF_PLAN_JSON -u TF_LOG -u TF_LOG_PATH " + env + " '" +
                          STANDIN_TERRAFORM +
                          "' " + args + " >'" + outFile + "' 2>'" + errFile + "'";
  Run r;
  const int raw = std::system(cmd.c_str());
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = dir.Read(".stdout");
  r.err = dir.Read(".stderr");
  // Removed after reading, so the directory holds only what the test and the program put there.
  fs::remove(dir.path / ".stdout");
  fs::remove(dir.path / ".stderr");
  return r;
}

// The catalogue's own dashboard and folder, read from the fake server by the
// stand-in as the export runs it: generated configuration, then the plan.
// At most `parallelism` objects are read at once: each slow answer holds its connection, so
// the reads spread over as many connections as run together.
TEST(ReadImports, ParallelismBoundsTheReadsInFlight) {
  // With a limit of 1 all nine reads must share one connection. With 3 there must be two or three,
  // as the server's connection count stands in for the number of reads running together.
  for (int parallelism : {1, 3}) {
    SCOPED_TRACE(parallelism);
    fakes::FakeOrvane server({.token = "tok"});
    std::string imports;
    for (int i = 0; i < 9; ++i) {
      const std::string uid = "f" + std::to_string(i);
      fakes::Reply reply = fakes::Reply::JSON(
          200, R"({"uid":")" + uid + R"(","id":)" + std::to_string(i + 1) + R"(,"title":"T","url":"/d/f"})");
      // The delay makes the reads overlap. With instant answers one connection could serve them
      // one after another, and the lower bound below could fail.
      reply.delay = std::chrono::milliseconds(60);
      server.AddRoute({.method = "GET", .path = "/api/folders/" + uid, .reply = reply});
      imports += importBlock("orvane_folder._" + uid, uid);
    }
    TempDir dir;
    writeConfig(dir, server, "tok", imports);
    // Calls ReadImports directly because the helper does not pass the parallelism on.
    auto got = ReadImports(core::Context::Background(),
                           {dir.path.string(), {}, standin_test::TestLookup(), false, parallelism});
    ASSERT_TRUE(got.errors.empty()) << joined(got.errors);
    EXPECT_EQ(got.objects.size(), 9u);
    std::set<int> connections;
    for (const auto& r : server.Requests()) connections.insert(r.connection);
    EXPECT_LE(connections.size(), static_cast<std::size_t>(parallelism));
    // Only more than one connection is required, not exactly three, since how the reads overlap
    // depends on timing.
    if (parallelism > 1) {
      EXPECT_GT(connections.size(), 1u);
    }
  }
}

// The ids have the form "1:f1": the number is the organisation, which must arrive in the request
// header, and the rest is the uid in the path. The test runs generation, then a plan, then show,
// and each step uses files that the one before it left in the directory.
TEST(StandinBinary, ExportsADashboardAndAFolderOfTheServer) {
  fakes::FakeOrvane server({.user = "admin", .password = "s3cret"});
  server.AddRoute(
      {.method = "GET",
       .path = "/api/folders/f1",
       .org = 1,
       .reply = fakes::Reply::JSON(200, R"({"uid":"f1","id":7,"title":"Ops","url":"/dashboards/f/f1/ops"})")});
  server.AddRoute({.method = "GET",
                   .path = "/api/dashboards/uid/d1",
                   .org = 1,
                   .reply = fakes::Reply::JSON(
                       200, R"({"dashboard":{"id":12,"uid":"d1","title":"Latency ${env}","version":3,"panels":[]},
                                            "meta":{"folderUid":"f1","url":"/d/d1/latency"}})")});
  TempDir dir;
  writeConfig(dir, server, "admin:s3cret",
              importBlock("orvane_folder._1_f1", "1:f1") + importBlock("orvane_dashboard._1_d1", "1:d1"));

  auto gen = terraform(dir, "plan -generate-config-out=resources.tf");
  // In these tests a plan that succeeds ends with 2, and one with a failed import ends with 1.
  EXPECT_EQ(gen.status, 2) << gen.err;
  const std::string text = dir.Read("resources.tf");
  EXPECT_TRUE(text.starts_with("# __generated__ by Terraform\n")) << text;
  // The fragments include the spaces before the equals sign, so they check the alignment too. Each
  // block is padded to its own longest attribute name.
  for (const char* want : {
           "# __generated__ by Terraform from \"1:d1\"\nresource \"orvane_dashboard\" \"_1_d1\" {\n",
           "# __generated__ by Terraform from \"1:f1\"\nresource \"orvane_folder\" \"_1_f1\" {\n",
           "  folder      = \"f1\"\n",
           "  title                        = \"Ops\"\n",
       })
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  // The model is one quoted string, its template sequence escaped.
  EXPECT_NE(text.find("  config_json = \"{"), std::string::npos) << text;
  EXPECT_NE(text.find("Latency $${env}"), std::string::npos) << text;
  // The numeric id of the dashboard is computed only, so it must not appear here, though the plan
  // below has it as 12.
  EXPECT_EQ(text.find("dashboard_id"), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  if (auto peer = standin_test::Hcl2JSON(text)) {
    ASSERT_FALSE(peer->contains("error")) << peer->dump();
    EXPECT_EQ((*peer)["resource"]["orvane_folder"]["_1_f1"][0]["title"], "Ops");
  }

  // Planned values answer every attribute, computed ones included; with every
  // target configured nothing more is generated.
  EXPECT_EQ(terraform(dir, "plan -generate-config-out=again.tf -out=plan.tfplan").status, 2);
  EXPECT_FALSE(fs::exists(dir.path / "again.tf"));
  // Depends on the plan file that the run above wrote with -out.
  auto shown = terraform(dir, "show -json plan.tfplan");
  ASSERT_EQ(shown.status, 0) << shown.err;
  auto plan = nlohmann::json::parse(shown.out);
  const auto& resources = plan["planned_values"]["root_module"]["resources"];
  ASSERT_EQ(resources.size(), 2u) << plan.dump();
  // Resources are ordered by address, so the dashboard precedes the folder although the folder was
  // imported first.
  EXPECT_EQ(resources[0]["address"], "orvane_dashboard._1_d1");
  EXPECT_EQ(resources[0]["values"]["dashboard_id"], 12);
  EXPECT_EQ(resources[0]["values"]["url"], server.URL() + "/d/d1/latency");
  EXPECT_EQ(resources[0]["values"]["folder"], "f1");
  EXPECT_EQ(resources[1]["values"]["uid"], "f1");
  // The id keeps the organisation prefix, while the uid above is the bare "f1".
  EXPECT_EQ(resources[1]["values"]["id"], "1:f1");
  for (const auto& r : server.Requests()) EXPECT_EQ(r.Header("X-Orvane-Org-Id"), "1") << r.target;
}

// One folder exists and the other answers 404. The plan fails, yet the configuration of the folder
// that was read is still written.
TEST(StandinBinary, WhatCouldBeReadIsWrittenWhenAnotherImportFails) {
  fakes::FakeOrvane server;
  server.AddRoute({.method = "GET",
                   .path = "/api/folders/f1",
                   .reply = fakes::Reply::JSON(200, R"({"uid":"f1","id":7,"title":"Ops"})")});
  server.AddRoute({.method = "GET",
                   .path = "/api/folders/gone",
                   .reply = fakes::Reply::JSON(404, R"({"message":"Folder not found"})")});
  TempDir dir;
  writeConfig(dir, server, "admin:admin",
              importBlock("orvane_folder._1_f1", "1:f1") + importBlock("orvane_folder._1_gone", "1:gone"));
  auto gen = terraform(dir, "plan -generate-config-out=resources.tf");
  EXPECT_EQ(gen.status, 1);
  EXPECT_NE(gen.err.find("Error: Cannot import non-existent remote object"), std::string::npos) << gen.err;
  const std::string text = dir.Read("resources.tf");
  EXPECT_NE(text.find("resource \"orvane_folder\" \"_1_f1\""), std::string::npos) << text;
  EXPECT_EQ(text.find("_1_gone"), std::string::npos) << text;
  // The provider's log line of the missing object stays out of the output,
  // as Terraform keeps provider logs unless TF_LOG asks for them.
  EXPECT_EQ(gen.err.find("[WARN]"), std::string::npos) << gen.err;

  // Generation leaves out targets that already have a resource block, and this file holds one for
  // _1_f1. It is deleted before each further run so that all three start alike.
  fs::remove(dir.path / "resources.tf");
  const fs::path log = dir.path / "tf.log";
  // The lower-case level is accepted because the program converts it to upper case. With a log
  // path given, the line goes to that file and standard error stays free of it.
  auto logged = terraform(dir, "plan -generate-config-out=resources.tf", "TF_LOG=warn TF_LOG_PATH='" + log.string() + "'");
  EXPECT_EQ(logged.err.find("[WARN]"), std::string::npos) << logged.err;
  EXPECT_NE(dir.Read("tf.log").find("[WARN] removing folder with ID \"1:gone\" from state"), std::string::npos);
  fs::remove(dir.path / "resources.tf");
  // With a level but no log path the same line appears on standard error.
  auto shown = terraform(dir, "plan -generate-config-out=resources.tf", "TF_LOG=DEBUG");
  EXPECT_NE(shown.err.find("[WARN] removing folder"), std::string::npos) << shown.err;
}

// The only import has a type without a definition, so no object is read. Unlike a run where some
// imports succeed, this one must leave no configuration file.
TEST(StandinBinary, TypesTheProviderLacksFailThePlanAndWriteNothing) {
  TempDir dir;
  dir.Write("provider.tf", providerBlock("http://127.0.0.1:1", "x"));
  dir.Write("imports.tf", importBlock("orvane_no_such_type._a", "a"));
  auto gen = terraform(dir, "plan -generate-config-out=generated.tf");
  EXPECT_EQ(gen.status, 1);
  EXPECT_NE(gen.err.find("Error: Invalid resource type"), std::string::npos) << gen.err;
  EXPECT_FALSE(fs::exists(dir.path / "generated.tf"));
  // A failed plan must not leave a plan file either, as a later show would take it for a good one.
  auto plan = terraform(dir, "plan -out=plan.tfplan");
  EXPECT_EQ(plan.status, 1);
  EXPECT_FALSE(fs::exists(dir.path / "plan.tfplan"));
}

// Without import blocks there is nothing to generate, so only the plan file is written and the
// provider's address is not needed.
TEST(StandinBinary, WithoutImportsThePlanIsEmpty) {
  TempDir dir;
  dir.Write("provider.tf", providerBlock("http://127.0.0.1:1", "x"));
  EXPECT_EQ(terraform(dir, "plan -generate-config-out=generated.tf -out=plan.tfplan").status, 2);
  EXPECT_FALSE(fs::exists(dir.path / "generated.tf"));
  auto plan = nlohmann::json::parse(dir.Read("plan.tfplan"));
  EXPECT_EQ(plan["format_version"], "1.2");
  // The plan is still a valid document with a format version, but it has no planned_values key, so
  // a reader has to allow for its absence.
  EXPECT_FALSE(plan.contains("planned_values"));
}

}  // namespace
}  // namespace standin
