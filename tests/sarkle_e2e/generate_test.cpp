// The resource-file export through "/generate" and "/resource-types": the
// built plugin launched by stockwright-host, reading the fake server.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_util.h"
#include "fakes/orvane/fake_orvane.h"
#include "http/http.h"

// Drives the built plugin end to end: a fake server holds the records, the host process runs the
// plugin against it, and the tests judge the answer, the event lines and the requests received.
// Call does the work for each test: it writes the settings, spawns the host, waits for it and
// gathers status code, body and standard error into an Answer. Tests that need a failure or an odd
// uid install a handler on the fake before calling, and leave other requests to the records loaded
// in SetUp. Files, settings and temporary space live in one directory per test, so stray output
// can be found by listing it.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using sarkle_e2e::ReadFile;
using sarkle_e2e::ReadTree;
using sarkle_e2e::TempDir;

// The colon inside the password matters: Basic credentials split at the first colon, so the user
// must still come out as admin and the rest stay whole.
constexpr const char* kPassword = "pa:ss-9f3e";

// The outcome of one host run. A code of 0 means that no response line carried a status.
struct Answer {
  int code = 0;
  std::string body;
  std::string err;  // the host's and the plugin's standard error
  // Parsing without exceptions gives a discarded value on malformed text. It is not an object, so
  // Files then returns an empty list and the test fails on its own expectations.
  json JSON() const { return json::parse(body, nullptr, false); }
  // The answered files by name, in answer order.
  std::vector<std::pair<std::string, std::string>> Files() const {
    std::vector<std::pair<std::string, std::string>> out;
    // A mutable copy is needed: operator[] on a missing key then inserts null, which is_array
    // turns down, while on a const value a missing key is undefined.
    json j = JSON();
    if (j.is_object() && j["files"].is_array())
      for (auto& f : j["files"]) out.emplace_back(f["name"].get<std::string>(), f["content"].get<std::string>());
    return out;
  }
  // Picks the per-object lines out of standard error by their wording and drops other log output.
  // They are sorted, so the order in which objects finish has no effect on comparisons.
  std::vector<std::string> EventLines() const {
    std::vector<std::string> out;
    std::istringstream in(err);
    for (std::string l; std::getline(in, l);)
      if (l.ends_with(" pulled") || l.ends_with(" not found") || l.find(" failed: ") != std::string::npos)
        out.push_back(l);
    std::sort(out.begin(), out.end());
    return out;
  }
};

class Generate : public ::testing::Test {
 protected:
  // Runs before each test on a new fixture object, so recorded requests and handlers do not carry
  // over between tests.
  void SetUp() override { fake_.LoadArea("sarkle_export"); }

  // One resource call through stockwright-host with the shipped plugin.
  Answer Call(const std::string& method, const std::string& url, const std::optional<std::string>& body = {}) {
    // The shape the host reads from its settings file: the server URL is plain data, the
    // credentials are among the decrypted secure values as user:password.
    json settings = {{"orgId", 1},
                     {"appInstanceSettings",
                      {{"jsonData", {{"orvaneUrl", fake_.URL()}}},
                       {"decryptedSecureJsonData", {{"orvaneAuth", std::string("admin:") + kPassword}}},
                       {"lastUpdatedMS", 1}}}};
    fs::path settings_file = dir_.path() / "settings.json";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the host is started.
    std::ofstream(settings_file) << settings.dump();
    fs::create_directories(dir_.path() / "tmp");
    // STOCKWRIGHT_BIN in the environment wins over the directory compiled in. An empty value
    // counts as unset.
    const char* bin = std::getenv("STOCKWRIGHT_BIN");
    std::string bindir = bin != nullptr && *bin != '\0' ? bin : STOCKWRIGHT_BIN_DIR;
    std::vector<std::string> argv{bindir + "/stockwright-host", "--plugin", bindir + "/orvane-stockwright-app",
                                  "--settings", settings_file.string()};
    if (body) argv.insert(argv.end(), {"--body", *body});
    // The host gets the path and the full URL separately when there is a query.
    // "/resource-types?outputFormat=sarkle-yaml" gives --url with the whole string and --resource
    // GET /resource-types; without a "?" substr returns the URL unchanged.
    if (url.find('?') != std::string::npos) argv.insert(argv.end(), {"--url", url});
    argv.insert(argv.end(), {"--resource", method, url.substr(0, url.find('?'))});

    std::vector<std::string> env;
    // An inherited TMPDIR is left out so that the child sees a single entry, the one added below.
    // The plugin's temporary files then land where the check at the end of Call looks.
    for (char** e = environ; *e != nullptr; ++e)
      if (!std::string_view(*e).starts_with("TMPDIR=")) env.emplace_back(*e);
    env.push_back("TMPDIR=" + (dir_.path() / "tmp").string());

    fs::path out = dir_.path() / "out", err = dir_.path() / "err";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // O_TRUNC matters to tests that call more than once: out and err are reused, and each run must
    // be read without the remains of a longer earlier one.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // posix_spawn wants null-terminated arrays of mutable pointers. These point into the strings
    // of argv and env, so neither vector may change until the spawn has returned.
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    pid_t pid = 0;
    // -1 does not read as a normal exit, so a spawn that fails trips the expectation below instead
    // of passing as exit status 0.
    int status = -1;
    // Waiting for the exit also ensures that both output files are complete before they are read.
    if (posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data()) == 0) waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&fa);

    Answer answer;
    answer.err = ReadFile(err);
    // The host has to exit with 0 even when the plugin answers 500; the HTTP status is judged by
    // the tests through Answer::code. EXPECT is used because ASSERT cannot return from a function
    // with a value.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << answer.err;
    std::istringstream lines(ReadFile(out));
    for (std::string l; std::getline(lines, l);) {
      json j = json::parse(l, nullptr, false);
      // Standard output may hold lines that are not JSON, or JSON about other calls. They are
      // skipped.
      if (j.is_discarded() || j.value("call", "") != "resource") continue;
      for (auto& resp : j["responses"]) {
        // One call can be answered in several parts. The body is joined in order, and a part
        // without a code, or with 0, leaves the code already found in place.
        if (resp.contains("code") && resp["code"].get<int>() != 0) answer.code = resp["code"].get<int>();
        answer.body += resp.value("body", "");
      }
    }
    // Every export's own directory is gone with its request.
    for (const auto& entry : fs::directory_iterator(dir_.path() / "tmp")) ADD_FAILURE() << "left behind: " << entry.path();
    return answer;
  }

  // Names no resource kinds, so the export covers all that the format handles.
  Answer Export(const std::string& format) {
    return Call("POST", "/generate", json{{"outputFormat", format}}.dump());
  }

  // Shared by all calls of one test: the fake keeps adding to its request list, and the directory
  // keeps the files of the latest call.
  TempDir dir_;
  fakes::FakeOrvane fake_{{.user = "admin", .password = kPassword}};
};

// Runs each test once per format. The parameter "yaml" selects both the output format
// "sarkle-yaml" and the fixture directory "pull-yaml".
class GenerateFormats : public Generate, public ::testing::WithParamInterface<std::string> {
 protected:
  // The reviewed files of the format, by base name as the answer names them.
  std::map<std::string, std::string> Reviewed() const {
    std::map<std::string, std::string> files;
    // Directories are dropped from the key, as the answer has base names only. Fixture files
    // therefore need base names that are unique across the whole tree.
    for (const auto& [path, content] : ReadTree(sarkle_e2e::Fixture("pull-" + GetParam())))
      files[fs::path(path).filename().string()] = content;
    return files;
  }
  static std::map<std::string, std::string> Answered(const Answer& answer) {
    std::map<std::string, std::string> files;
    // emplace refuses a name already present, so two answered files with the same name fail here
    // rather than one hiding the other.
    for (const auto& [name, content] : answer.Files()) EXPECT_TRUE(files.emplace(name, content).second) << name;
    return files;
  }
  static std::vector<std::string> Names(const std::map<std::string, std::string>& files) {
    std::vector<std::string> names;
    for (const auto& [name, _] : files) names.push_back(name);
    return names;
  }
};

// One file per object under its base name; one event line per object on
// standard error; the credentials went as Basic authentication.
TEST_P(GenerateFormats, AnswersOneFilePerObject) {
  Answer answer = Export("sarkle-" + GetParam());
  ASSERT_EQ(answer.code, 200) << answer.body << answer.err;
  // Both lists come from maps and are sorted, so this compares the set of names;
  // AnswersTheReviewedFiles compares the contents.
  EXPECT_EQ(Names(Answered(answer)), Names(Reviewed()));

  // Must be kept in byte order, since EventLines sorts that way: "Dashboard.home" comes before
  // "DashboardFolder.f1" because "." is less than "F".
  std::vector<std::string> events = {
      "AlertContactPoint.cp-hook pulled", "AlertContactPoint.cp-mail pulled",
      "AlertNotificationPolicy.global pulled", "AlertRuleGroup.f1.cpu-alerts pulled",
      "Dashboard.abc pulled",       "Dashboard.deep pulled",      "Dashboard.home pulled",
      "DashboardFolder.f1 pulled",  "DashboardFolder.f2 pulled",  "Datasource.logs pulled",
      "Datasource.prom pulled",     "LibraryElement.lp1 pulled",  "LibraryElement.lv1 pulled"};
  EXPECT_EQ(answer.EventLines(), events) << answer.err;

  const std::string basic = "Basic " + transport::Base64Encode(std::string("admin:") + kPassword);
  for (const auto& r : fake_.Requests()) {
    EXPECT_EQ(r.Header("Authorization"), basic) << r.target;
    // The settings carry orgId 1, but it must not reach the server as a header.
    EXPECT_FALSE(r.HasHeader("X-Orvane-Org-Id")) << r.target;
  }
  // The password must show up neither in the logs nor in the answer.
  EXPECT_EQ(answer.err.find(kPassword), std::string::npos);
  EXPECT_EQ(answer.body.find(kPassword), std::string::npos);

  // One fetch per group, the contact point list once per receiver and once
  // for the listing, the policy tree once.
  std::map<std::string, int> gets;
  for (const auto& r : fake_.Requests())
    if (r.method == "GET" && r.path.starts_with("/api/v1/provisioning/")) ++gets[r.path];
  EXPECT_EQ(gets, (std::map<std::string, int>{{"/api/v1/provisioning/alert-rules", 1},
                                              {"/api/v1/provisioning/contact-points", 3},
                                              {"/api/v1/provisioning/folder/f1/rule-groups/cpu-alerts", 1},
                                              {"/api/v1/provisioning/policies", 1}}));
}

// The answered documents are the reviewed ones: the server's records as the
// server API client reads them. Enabled once the exporter leaves the server
// API to Export's default factory (its own stand-in keeps the raw answers).
TEST_P(GenerateFormats, AnswersTheReviewedFiles) {
  Answer answer = Export("sarkle-" + GetParam());
  ASSERT_EQ(answer.code, 200) << answer.body << answer.err;
  auto got = Answered(answer);
  for (const auto& [name, content] : Reviewed()) {
    // A reviewed name that is absent from the answer is passed over here; the comparison of name
    // lists in AnswersOneFilePerObject reports it.
    if (got.contains(name)) {
      EXPECT_EQ(got[name], content) << name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, GenerateFormats, ::testing::Values("yaml", "json"));

TEST_F(Generate, FailingObjectAnswers500WithTheMultiError) {
  // Overrides a single path. Returning nullopt hands the request on to the loaded records, so the
  // other twelve objects still succeed.
  fake_.Handle([](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
    if (r.path == "/api/library-elements/lv1") return fakes::Reply::JSON(500, R"({"message":"disk full"})");
    return std::nullopt;
  });
  Answer answer = Export("sarkle-yaml");
  EXPECT_EQ(answer.code, 500);
  EXPECT_TRUE(answer.body.starts_with("1 error occurred:\n\t* Error retrieving library element lv1: ")) << answer.body;
  EXPECT_NE(answer.body.find("disk full"), std::string::npos) << answer.body;
  auto events = answer.EventLines();
  // Twelve pulled lines and one failed line: a failure does not stop the remaining objects. The
  // failed line has the bare uid "lv1", without the kind that pulled lines carry.
  EXPECT_EQ(events.size(), 13u) << answer.err;
  EXPECT_NE(std::find_if(events.begin(), events.end(),
                         [](const std::string& l) { return l.starts_with("lv1 failed: failed pulling resource: "); }),
            events.end())
      << answer.err;
}

// Uids with "/" and "../" give files of their own; nothing lands outside the
// export's directory, which is gone after the answer.
TEST_F(Generate, HostileDashboardUIDsGiveFilesOfTheirOwn) {
  // The fake compares paths still escaped: uid "a/b" has to be requested as "a%2Fb", one segment.
  // The folder uid "../.." tries the same escape through the directory part.
  fake_.Handle([](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
    if (r.path == "/api/search" && r.QueryValues("type") == std::vector<std::string>{"dash-db"})
      return fakes::Reply::JSON(200, R"([{"uid":"../../evil"},{"uid":"a/b"}])");
    if (r.path == "/api/dashboards/uid/..%2F..%2Fevil")
      return fakes::Reply::JSON(200, R"({"dashboard":{"uid":"../../evil"},"meta":{"folderUid":"../.."}})");
    if (r.path == "/api/dashboards/uid/a%2Fb")
      return fakes::Reply::JSON(200, R"({"dashboard":{"uid":"a/b"},"meta":{"folderUid":"f1"}})");
    return std::nullopt;
  });
  Answer answer = Call("POST", "/generate", R"({"outputFormat":"sarkle-yaml","onlyResources":["Dashboard"]})");
  ASSERT_EQ(answer.code, 200) << answer.body << answer.err;
  std::vector<std::string> names;
  for (const auto& [name, content] : answer.Files()) names.push_back(name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dashboard-..%2F..%2Fevil.yaml", "dashboard-a%2Fb.yaml"}));
  // Call itself creates these four entries. A fifth would be a file written above the export's
  // directory; Call has already checked that tmp is empty.
  std::vector<std::string> around;
  for (const auto& entry : fs::directory_iterator(dir_.path())) around.push_back(entry.path().filename().string());
  std::sort(around.begin(), around.end());
  EXPECT_EQ(around, (std::vector<std::string>{"err", "out", "settings.json", "tmp"}));
}

TEST_F(Generate, ResourceTypesOfASarkleFormatAreTheHandlerKinds) {
  for (const std::string format : {"sarkle-yaml", "sarkle-json"}) {
    Answer answer = Call("GET", "/resource-types?outputFormat=" + format);
    ASSERT_EQ(answer.code, 200) << answer.body << answer.err;
    std::vector<std::string> kinds;
    // Kept in a named value because a range-for over answer.JSON()["resources"] would refer into a
    // temporary that is already destroyed.
    json listed = answer.JSON();
    for (const auto& r : listed["resources"]) kinds.push_back(r["name"].get<std::string>());
    EXPECT_EQ(kinds, (std::vector<std::string>{"AlertContactPoint", "AlertNotificationPolicy", "AlertRuleGroup",
                                               "Dashboard", "DashboardFolder", "Datasource", "LibraryElement"}))
        << answer.body;
  }
  // The kinds are known without asking the server, in both formats.
  EXPECT_TRUE(fake_.Requests().empty());
}

// Alerting failures fail that object only: the pull goes on and answers 500.
TEST_F(Generate, AlertingFailuresAnswer500WithTheMultiError) {
  struct Case {
    std::string name, path;
    int status;
    std::string in_body, event;
  } cases[] = {
      {"policy tree refused", "/api/v1/provisioning/policies", 403, "GetPolicyTree (status 403)",
       "global failed: failed pulling resource: [GET /v1/provisioning/policies] GetPolicyTree (status 403): {}"},
      {"listed group gone", "/api/v1/provisioning/folder/f1/rule-groups/cpu-alerts", 404, "not found",
       "f1.cpu-alerts not found"},
      {"answer without a decoder", "/api/v1/provisioning/contact-points", 200, "no consumer: \"text/yaml\"",
       "AlertContactPoint failed: failed listing remote values: no consumer: \"text/yaml\""},
  };
  // The handler is installed once and reads the case through this pointer, so it must be set
  // before each Export.
  const Case* current = nullptr;
  fake_.Handle([&current](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
    if (r.path != current->path) return std::nullopt;
    fakes::Reply reply = fakes::Reply::JSON(current->status, R"({"message":"denied"})");
    // Status 200 with a content type that the client has no decoder for makes the listing itself
    // fail. The event then names the kind, AlertContactPoint, as there is no uid yet.
    if (current->status == 200) reply.headers = {{"Content-Type", "text/yaml"}};
    return reply;
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c;
    Answer answer = Export("sarkle-yaml");
    EXPECT_EQ(answer.code, 500) << answer.body;
    EXPECT_TRUE(answer.body.starts_with("1 error occurred:\n")) << answer.body;
    EXPECT_NE(answer.body.find(c.in_body), std::string::npos) << answer.body;
    auto events = answer.EventLines();
    EXPECT_NE(std::find(events.begin(), events.end(), c.event), events.end()) << answer.err;
    // The other objects are still written.
    EXPECT_NE(std::find(events.begin(), events.end(), "Dashboard.abc pulled"), events.end()) << answer.err;
  }
}

// A group title with "/" and ".." is one escaped path segment in the request
// and in the file name; nothing is written outside the export's directory.
TEST_F(Generate, HostileRuleGroupTitleStaysInside) {
  // The title "x/../../evil" has to arrive as "x%2F..%2F..%2Fevil". A client that left the slashes
  // alone would miss this path, and the call would not answer 200.
  fake_.Handle([](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
    if (r.path == "/api/v1/provisioning/alert-rules")
      return fakes::Reply::JSON(200, R"([{"folderUID":"f1","ruleGroup":"x/../../evil","title":"t"}])");
    if (r.path == "/api/v1/provisioning/folder/f1/rule-groups/x%2F..%2F..%2Fevil")
      return fakes::Reply::JSON(200, R"({"folderUid":"f1","title":"x/../../evil","rules":[]})");
    return std::nullopt;
  });
  Answer answer = Call("POST", "/generate", R"({"outputFormat":"sarkle-yaml","onlyResources":["AlertRuleGroup"]})");
  ASSERT_EQ(answer.code, 200) << answer.body << answer.err;
  std::vector<std::string> names;
  for (const auto& [name, content] : answer.Files()) names.push_back(name);
  EXPECT_EQ(names, std::vector<std::string>{"alertRuleGroup-f1.x%2F..%2F..%2Fevil.yaml"});
  std::vector<std::string> around;
  for (const auto& entry : fs::directory_iterator(dir_.path())) around.push_back(entry.path().filename().string());
  std::sort(around.begin(), around.end());
  EXPECT_EQ(around, (std::vector<std::string>{"err", "out", "settings.json", "tmp"}));
  // The event line shows the title as the server gave it; escaping is for the request path and the
  // file name.
  EXPECT_NE(answer.err.find("AlertRuleGroup.f1.x/../../evil pulled"), std::string::npos) << answer.err;
}

}  // namespace
