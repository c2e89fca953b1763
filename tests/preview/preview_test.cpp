// stockwright-preview launched as a user runs it, against the fake Orvane server.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/orvane/fake_orvane.h"
#include "http/http.h"
#include "peers/peers.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Reads in binary mode, so comparisons see the exact bytes on disk. A file that cannot be opened
// gives an empty string instead of an error.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates missing parent directories and replaces an existing file. The temporary stream closes at
// the end of the statement, so the text is written out before the function returns.
void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

const char* kDashboard = R"(apiVersion: sarkle.orvane.dev/v1alpha1
kind: Dashboard
metadata:
    folder: general
    name: abc
spec:
    panels: []
    schemaVersion: 39
    title: A<b
    uid: abc
)";

// A resource of a second kind. It lets the tests see that the index leaves it out and that its own
// page is an error.
const char* kFolder = R"(apiVersion: sarkle.orvane.dev/v1alpha1
kind: DashboardFolder
metadata:
    name: f1
spec:
    title: F1
    uid: f1
)";

// The fake server with the probe, a dashboard page that answers 404, a
// redirect loop and a recorded data-source proxy path.
std::unique_ptr<fakes::FakeOrvane> Server() {
  // The token has to equal the one in PreviewTest::Args, or the program ends before it listens.
  auto server = std::make_unique<fakes::FakeOrvane>(fakes::FakeOrvane::Options{.token = "tok"});
  server->Handle([](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
    // Matches the end of the path, because one test puts the server under /sub and the probe then
    // arrives as /sub/api/dashboards/home.
    if (r.path.ends_with("/api/dashboards/home")) return fakes::Reply::JSON(200, R"({"dashboard":{},"meta":{}})");
    // Answers 404 but with a usable page, so a test can tell whether the preview passes on the
    // body without the status.
    if (r.path == "/d/abc/slug") return fakes::Reply{.status = 404, .headers = {{"Content-Type", "text/html"}}, .body = "<html>front end</html>"};
    // Redirects to itself, so following it can never reach a page.
    if (r.path == "/d/loop/slug") return fakes::Reply{.status = 302, .headers = {{"Location", "/d/loop/slug"}}};
    if (r.path.find("/api/datasources/proxy/") != std::string::npos) return fakes::Reply::JSON(200, R"({"proxied":true})");
    return std::nullopt;
  });
  return server;
}

// Starts argv with its standard output on a pipe (returned) and, when err is
// given, its standard error in that file.
int Spawn(std::vector<std::string> argv, const std::vector<std::string>& env, const fs::path& err, pid_t& pid) {
  // p[0] is the read end kept by the test, p[1] the write end given to the child.
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child gets the write end as descriptor 1 and drops the read end, which belongs to the test
  // alone.
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addclose(&fa, p[0]);
  // With an empty err the child simply inherits the test's own standard error, as LiveClient does.
  if (!err.empty()) posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> env_copy = env;
  std::vector<char*> a, e;
  // The array holds pointers into the strings of argv, so argv must not change between here and
  // the spawn. The same goes for env_copy, which exists because env is const and data() must give
  // a char* that can be written through.
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : env_copy) e.push_back(s.data());
  e.push_back(nullptr);
  // posix_spawn does not search PATH, so argv[0] has to be a path to the program and not a bare
  // name.
  EXPECT_EQ(posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must give up its copy of the write end. While it stays open, read() on the other
  // end would not report the end of the output after the child exits, and the reading loops would
  // hang.
  close(p[1]);
  return p[0];
}

std::vector<std::string> Environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  return env;
}

// Owns one running preview program and the read end of its output pipe. The constructor blocks
// until the program prints its port or its output ends. In the second case port() stays 0, which
// is why tests assert that it is above 0 before they send requests.
class Preview {
 public:
  Preview(const std::vector<std::string>& args, const fs::path& dir, std::string extra_path = {}) {
    err_ = dir / "preview.err";
    // STOCKWRIGHT_BIN must be set to the directory of the program, since a std::string cannot be
    // built from a null pointer.
    std::vector<std::string> argv{std::string(std::getenv("STOCKWRIGHT_BIN")) + "/stockwright-preview"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = Environment();
    // The old PATH entry goes first, because with two entries of one name it would be unclear
    // which of them the program sees.
    std::erase_if(env, [](const std::string& v) { return v.starts_with("PATH="); });
    const char* path = std::getenv("PATH");
    env.push_back("PATH=" + (extra_path.empty() ? "" : extra_path + ":") + (path ? path : "/usr/bin:/bin"));
    out_ = Spawn(argv, env, err_, pid_);
    // Reads until the listening line or the end of the output.
    std::regex listening("Listening on http://localhost:(\\d+)/\n");
    char buf[4096];
    for (;;) {
      std::smatch m;
      // Searches everything read so far, because the line may arrive in pieces. The pattern ends
      // in a newline for the same reason: without it, "localhost:41" could match as port 41 when
      // the rest of 41873 is still to come.
      if (std::regex_search(stdout_, m, listening)) {
        port_ = std::stoi(m[1]);
        break;
      }
      ssize_t n = read(out_, buf, sizeof buf);
      // Zero is the end of the output and a negative value a read error. Both leave port_ at 0.
      if (n <= 0) break;
      stdout_.append(buf, static_cast<size_t>(n));
    }
  }
  // Stops a program that is still running and reaps it, so no process outlives the test. After
  // Wait() the process id has been given back to the system and may belong to another process, so
  // it must not be signalled again.
  ~Preview() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
  }

  int port() const { return port_; }
  const std::string& stdout_text() const { return stdout_; }
  std::string stderr_text() const { return ReadFile(err_); }
  // The exit status, after the program ended by itself.
  int Wait() {
    int status = 0;
    // Blocks until the program ends by itself, so it suits only runs that are expected to fail at
    // the start.
    waitpid(pid_, &status, 0);
    exited_ = true;
    // Death by a signal gives -1, which cannot be mistaken for an exit status, as those run from 0
    // to 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Sends a request with whatever method is given, GET being the default. A body of nullopt means
  // no body, while "" is a body that is empty.
  transport::Response Get(const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {},
                          std::string method = "GET", std::optional<std::string> body = std::nullopt) {
    // One client serves the whole test program. It is told to follow no redirects, so the status a
    // test sees is the preview's own answer.
    static transport::HTTPClient client(transport::ClientOptions{.max_redirects = 0});
    transport::Request req;
    req.method = std::move(method);
    req.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    for (auto& [k, v] : headers) req.headers.Set(k, v);
    req.body = std::move(body);
    auto resp = client.RoundTrip(core::Context::Background(), req);
    EXPECT_TRUE(resp.has_value()) << (resp ? "" : resp.error().message());
    // A failed exchange has been recorded as a test failure by now. The empty response lets the
    // test run on without reading a missing value.
    return resp ? *resp : transport::Response{};
  }

 private:
  pid_t pid_ = 0;
  int out_ = -1;
  int port_ = 0;
  // Set by Wait() and read by the destructor, so that the process is reaped once.
  bool exited_ = false;
  // Holds the output up to the listening line, plus whatever came in the same read. Nothing reads
  // the pipe after the constructor.
  std::string stdout_;
  fs::path err_;
};

// Gives each test its own directory with one dashboard and one folder, and its own fake server, so
// files written by one test are not seen by another.
class PreviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/preview-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    files_ = dir_ / "files";
    WriteFile(files_ / "dashboards/general/dashboard-abc.yaml", kDashboard);
    WriteFile(files_ / "folders/folder-f1.yaml", kFolder);
    server_ = Server();
  }
  // Preview objects are locals of the test body, so their programs have been stopped before the
  // files are removed.
  void TearDown() override { fs::remove_all(dir_); }

  // Tests overwrite values by position: index 3 is the token and index 5 the path, so the order
  // must stay as it is. Port 0 lets the system pick a free port, which Preview then learns from
  // the listening line.
  std::vector<std::string> Args(std::string url = {}) {
    return {"--url", url.empty() ? server_->URL() : url, "--token", "tok", "--path", files_.string(), "--port", "0"};
  }

  fs::path dir_, files_;
  std::unique_ptr<fakes::FakeOrvane> server_;
};

TEST_F(PreviewTest, PagesAndPlaceholders) {
  Preview preview(Args(), dir_);
  ASSERT_GT(preview.port(), 0) << preview.stderr_text();

  auto index = preview.Get("/");
  EXPECT_EQ(index.status, 200);
  EXPECT_THAT(index.body, HasSubstr("<a href=\"/sarkle/Dashboard/abc\">A&lt;b</a>"));
  // The folder is among the files but has no entry in the index.
  EXPECT_THAT(index.body, Not(HasSubstr("f1")));

  auto frame = preview.Get("/sarkle/Dashboard/abc");
  EXPECT_EQ(frame.status, 200);
  EXPECT_THAT(frame.body, HasSubstr("<iframe src=\"/d/abc/slug\">"));

  // Bodies are compared whole, including the newline that ends the error texts. A folder exists in
  // the files and a team does not, and the two kinds fail with different messages.
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/sarkle/DashboardFolder/f1", 500, "DashboardFolder is not supported by the Sarkle server\n"},
      {"/sarkle/Team/x", 500, "Error getting handler for Team/x\n"},
      {"/api/search", 200, "[]"},
      {"/api/access-control/user/actions", 200, R"({"dashboards:write":true})"},
      {"/sarkle/assets/nothing.svg", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    auto resp = preview.Get(c.path);
    EXPECT_EQ(resp.status, c.status) << c.path;
    EXPECT_EQ(resp.body, c.body) << c.path;
  }
  EXPECT_EQ(preview.Get("/api/search").headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(preview.Get("/api/search", {}, "POST", "").status, 405);
  auto css = preview.Get("/sarkle/assets/style.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_THAT(css.body, HasSubstr("61rem"));
  // A PNG file starts with the byte 0x89 followed by the letters PNG, so the check skips one byte.
  EXPECT_EQ(preview.Get("/sarkle/assets/info.png").body.substr(1, 3), "PNG");
  // The search placeholder is answered by the preview itself, so the server must have seen no such
  // request.
  for (const auto& r : server_->Requests()) EXPECT_THAT(r.path, Not(HasSubstr("/api/search"))) << r.target;
}

TEST_F(PreviewTest, OnlyLocalHostAndSameOriginAreServed) {
  Preview preview(Args(), dir_);
  ASSERT_GT(preview.port(), 0) << preview.stderr_text();
  std::string port = std::to_string(preview.port());
  // A request passes when Host is a local name with the preview's own port and Origin is absent or
  // local too. "localhost:1" has the right name but the wrong port. "null" is what browsers send
  // for a page without a usable origin, and it counts as foreign.
  struct Case {
    std::string host, origin;
    int status;
  } cases[] = {
      {"localhost:" + port, "", 200},
      {"127.0.0.1:" + port, "http://127.0.0.1:" + port, 200},
      {"[::1]:" + port, "", 200},
      {"evil.example:" + port, "", 403},
      {"localhost:1", "", 403},
      {"localhost:" + port, "http://evil.example", 403},
      {"localhost:" + port, "null", 403},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers{{"Host", c.host}};
    if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
    // The paths cover a page of the preview, a placeholder, a proxied call and a read from the
    // files, so the check has to come before the choice of handler.
    for (std::string path : {"/", "/api/search", "/api/datasources/proxy/uid/p/q", "/api/dashboards/uid/abc"})
      EXPECT_EQ(preview.Get(path, headers).status, c.status) << c.host << " " << c.origin << " " << path;
    // Refused writes carry the title X and accepted ones "served", so finding X in the file
    // afterwards would mean that a refused write got through.
    std::string title = c.status == 200 ? "served" : "X";
    auto post = preview.Get("/api/dashboards/db", headers, "POST", R"({"dashboard":{"uid":"abc","title":")" + title + R"("}})");
    EXPECT_EQ(post.status, c.status) << c.host << " " << c.origin;
  }
  // Refused writes left the file as it was.
  EXPECT_EQ(ReadFile(files_ / "dashboards/general/dashboard-abc.yaml").find("title: X"), std::string::npos);
  for (const auto& r : server_->Requests()) EXPECT_NE(r.Header("Host"), "evil.example:" + port);
}

TEST_F(PreviewTest, ProxiesWithTheServerPathQueryAndCredentials) {
  // The server URL has a path and a query of its own, and both must end up in the proxied request:
  // /api/datasources/proxy/uid/p/q?x=1 becomes /sub/api/datasources/proxy/uid/p/q?orgId=1&x=1.
  Preview preview(Args(server_->URL() + "/sub?orgId=1"), dir_);
  ASSERT_GT(preview.port(), 0) << preview.stderr_text();
  std::string self = "http://127.0.0.1:" + std::to_string(preview.port());
  // Origin has to be the preview's own to be let in, but must not travel on to the server. The
  // caller's Authorization must give way to the configured token.
  auto resp = preview.Get("/api/datasources/proxy/uid/p/q?x=1", {{"Origin", self}, {"Authorization", "Bearer other"}});
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, R"({"proxied":true})");
  std::vector<fakes::RecordedRequest> proxied;
  for (const auto& r : server_->Requests())
    if (r.path.find("datasources") != std::string::npos) proxied.push_back(r);
  ASSERT_EQ(proxied.size(), 1u);
  EXPECT_EQ(proxied[0].path, "/sub/api/datasources/proxy/uid/p/q");
  EXPECT_EQ(proxied[0].target, "/sub/api/datasources/proxy/uid/p/q?orgId=1&x=1");
  // Compares the full list of values, so a second Authorization header beside the right one would
  // also fail.
  EXPECT_EQ(proxied[0].Headers("Authorization"), std::vector<std::string>{"Bearer tok"});
  EXPECT_EQ(proxied[0].Header("User-Agent"), "Sarkle Proxy Server");
  EXPECT_FALSE(proxied[0].HasHeader("Origin"));
  EXPECT_EQ(proxied[0].Header("Host"), server_->Host());
}

TEST_F(PreviewTest, RefusedTokenEndsTheProgram) {
  std::vector<std::string> args = Args();
  args[3] = "wrong";
  // No listening line comes, so the constructor returns when the output ends, and Wait() can then
  // collect the status.
  Preview preview(args, dir_);
  EXPECT_EQ(preview.Wait(), 1);
  EXPECT_THAT(preview.stderr_text(), HasSubstr("error checking authentication: "));
  EXPECT_THAT(preview.stdout_text(), Not(HasSubstr("Listening")));
}

TEST_F(PreviewTest, DashboardPageRelaysTheServer) {
  Preview preview(Args(), dir_);
  ASSERT_GT(preview.port(), 0) << preview.stderr_text();
  auto page = preview.Get("/d/abc/slug?orgId=1");
  // The server answered this page with 404, but the preview delivers the body with 200.
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<html>front end</html>");
  EXPECT_EQ(page.headers.Get("Content-Type"), "text/html");
  auto loop = preview.Get("/d/loop/slug");
  // The endless redirect is reported to the browser as an authentication error.
  EXPECT_EQ(loop.status, 401);
  EXPECT_EQ(loop.body, "<p>Authentication error</p>");
  for (const auto& r : server_->Requests()) {
    // The requests above carried no Authorization, so the token found here was added by the
    // preview.
    if (r.path.starts_with("/d/")) {
      EXPECT_EQ(r.Header("Authorization"), "Bearer tok");
    }
  }

  auto bad = preview.Get("/d/abc/slug?sarkle_from_file=" + (dir_ / "missing.yaml").string());
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "could not parse resource\n");
}

TEST_F(PreviewTest, DashboardAPIReadsAndWritesTheFiles) {
  Preview preview(Args(), dir_);
  ASSERT_GT(preview.port(), 0) << preview.stderr_text();
  auto got = preview.Get("/api/dashboards/uid/abc");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body,
            R"({"dashboard":{"panels":[],"schemaVersion":39,"title":"A\u003cb","uid":"abc","version":1},)"
            R"("meta":{"folderID":0,"folderUID":"","isStarred":false,"type":"db","url":"/d/abc/slug"}})");
  auto missing = preview.Get("/api/dashboards/uid/zz");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "Dashboard with UID zz not found\n");

  // A UID that is a number counts as missing, and the path with a trailing slash reaches the same
  // handler. The accepted write comes last, so the file check below sees its result.
  struct Case {
    std::string path, body;
    int status;
    std::string reply;
  } cases[] = {
      {"/api/dashboards/db", R"({"dashboard":{"uid":1}})", 400, "Dashboard has no UID\n"},
      {"/api/dashboards/db", "not json", 400, "Error parsing JSON\n"},
      {"/api/dashboards/db/", R"({"dashboard":{"uid":"zz"}})", 400, "unknown dashboard: zz\n"},
      {"/api/dashboards/db", R"({"dashboard":{"uid":"abc","title":"B"}})", 200,
       R"({"id":1,"slug":"slug","status":"success","uid":"abc","url":"/d/abc/slug","version":1})"},
  };
  for (const Case& c : cases) {
    auto resp = preview.Get(c.path, {}, "POST", c.body);
    EXPECT_EQ(resp.status, c.status) << c.body;
    EXPECT_EQ(resp.body, c.reply) << c.body;
  }
  // The posted dashboard replaces the whole spec and is not merged into it: panels and
  // schemaVersion are gone, while the metadata is kept.
  EXPECT_EQ(ReadFile(files_ / "dashboards/general/dashboard-abc.yaml"),
            "apiVersion: sarkle.orvane.dev/v1alpha1\n"
            "kind: Dashboard\n"
            "metadata:\n"
            "    folder: general\n"
            "    name: abc\n"
            "spec:\n"
            "    title: B\n"
            "    uid: abc\n");
  // The new title shows without a restart.
  EXPECT_THAT(preview.Get("/").body, HasSubstr(">B</a>"));
}

TEST_F(PreviewTest, JSONFilesAreNotRewrittenAsYAML) {
  // Removes the YAML files of the fixture, so that the JSON file is the only source for abc.
  fs::remove_all(files_);
  WriteFile(files_ / "dashboard-abc.json",
            R"({"apiVersion":"sarkle.orvane.dev/v1alpha1","kind":"Dashboard","metadata":{"name":"abc"},"spec":{"uid":"abc","title":"A"}})");
  Preview preview(Args(), dir_);
  ASSERT_GT(preview.port(), 0) << preview.stderr_text();
  auto resp = preview.Get("/api/dashboards/db", {}, "POST", R"({"dashboard":{"uid":"abc","title":"B"}})");
  EXPECT_EQ(resp.status, 500);
  EXPECT_EQ(resp.body, "the source for this dashboard is not rewritable\n");
  EXPECT_THAT(ReadFile(files_ / "dashboard-abc.json"), HasSubstr(R"("title":"A")"));
}

TEST_F(PreviewTest, OpenStartsTheBrowserOnTheOnlyDashboard) {
  // The page opens directly on the dashboard when it is the only resource, so the folder has to
  // go.
  fs::remove(files_ / "folders/folder-f1.yaml");
  fs::path bin = dir_ / "bin";
  std::string opened = (dir_ / "opened").string();
  // Stands in for the browser launcher and records the number of arguments and then the arguments,
  // one per line. It writes to a temporary name and renames it, so the file the test waits for is
  // complete as soon as it exists.
  WriteFile(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"" + opened + ".tmp\" && mv \"" + opened + ".tmp\" \"" + opened + "\"\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  std::vector<std::string> args = Args();
  args.push_back("--open");
  {
    // The inner block ends this program before the second one starts.
    Preview preview(args, dir_, bin.string());
    ASSERT_GT(preview.port(), 0) << preview.stderr_text();
    // Polls for at most 200 times 25 ms, which is 5 seconds.
    for (int i = 0; i < 200 && !fs::exists(dir_ / "opened"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(ReadFile(dir_ / "opened"), "1\nhttp://localhost:" + std::to_string(preview.port()) + "/d/abc/slug\n");
  }
  fs::path empty = dir_ / "empty";
  fs::create_directories(empty);
  args[5] = empty.string();
  Preview failing(args, dir_, bin.string());
  EXPECT_EQ(failing.Wait(), 1);
  EXPECT_THAT(failing.stderr_text(), HasSubstr("no resources found to proxy"));
}

// The node client of tests/preview/live_client.js; its output read line by line.
class LiveClient {
 public:
  explicit LiveClient(std::vector<std::string> args) {
    fs::path peers = fs::path(PREVIEW_TEST_SOURCE) / ".." / "peers" / "node_modules";
    // Spawn does not search PATH, so env is started by its full path; it sets NODE_PATH and finds
    // node.
    std::vector<std::string> argv{"/usr/bin/env", "NODE_PATH=" + peers.string(), "node",
                                  std::string(PREVIEW_TEST_SOURCE) + "/live_client.js"};
    argv.insert(argv.end(), args.begin(), args.end());
    out_ = Spawn(argv, Environment(), {}, pid_);
  }
  ~LiveClient() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    close(out_);
  }
  // The next line, or empty after 20 seconds or at the end of the output.
  std::string Line() {
    for (;;) {
      // One read may bring several lines. What follows the first newline stays in buffer_ for the
      // next call.
      if (size_t nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      pollfd pfd{out_, POLLIN, 0};
      // The 20 seconds start again after each piece of output. A timeout and an error both give an
      // empty line.
      if (poll(&pfd, 1, 20000) <= 0) return {};
      char buf[4096];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return {};
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = 0;
  int out_ = -1;
  std::string buffer_;
};

bool PeersInstalled() {
  return fs::exists(fs::path(PREVIEW_TEST_SOURCE) / ".." / "peers" / "node_modules" / "ws") && fs::exists("/usr/bin/node");
}

TEST_F(PreviewTest, WatchPushesSavedDashboardsToOpenPages) {
  if (!PeersInstalled()) PEERS_MISSING("node or tests/peers/node_modules/ws missing (run npm ci in tests/peers)");
  std::vector<std::string> args = Args();
  args.push_back("--watch");
  Preview preview(args, dir_);
  ASSERT_GT(preview.port(), 0) << preview.stderr_text();
  std::string ws = "ws://127.0.0.1:" + std::to_string(preview.port()) + "/api/live/ws";

  LiveClient page({ws});
  // An empty line from a timeout is not valid JSON, so parse throws and the test fails here.
  auto connect = nlohmann::json::parse(page.Line());
  EXPECT_EQ(connect["id"], 7);
  std::string client = connect["connect"]["client"];
  EXPECT_EQ(client.size(), 36u);
  // The form of a random UUID: the third group starts with 4, and the fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(client, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(connect["connect"]["ping"], 25);
  EXPECT_EQ(connect["connect"]["pong"], true);
  EXPECT_EQ(page.Line(), R"({"id":2,"subscribe":{}})");
  EXPECT_EQ(nlohmann::json::parse(page.Line()),
            nlohmann::json::parse(R"({"push":{"channel":"1/orvane/dashboard/uid/abc","join":{"info":{"client":")" +
                                  client + R"(","user":"1"}}}})"));

  // Builds the complete push expected for a title. The title is pasted in unescaped, so it must
  // not contain quotes or backslashes.
  auto saved = [](const std::string& title) {
    return nlohmann::json::parse(R"({"push":{"channel":"1/orvane/dashboard/uid/abc","pub":{"data":{"uid":"abc",
      "action":"saved","user":{"id":1,"login":"admin"},"dashboard":{"uid":"abc","folderID":0,"IsFolder":false,
      "data":{"panels":[],"schemaVersion":39,"title":")" + title + R"(","uid":"abc"}}}}}})");
  };
  // A write may be seen in pieces; the last push carries the whole file.
  auto push_with = [&](const std::string& title) {
    // Passes over pushes that differ, such as one made from a half-written file, and gives up at
    // the first empty line.
    for (std::string line = page.Line(); !line.empty(); line = page.Line())
      if (nlohmann::json::parse(line) == saved(title)) return true;
    return false;
  };
  std::string edited = kDashboard;
  edited.replace(edited.find("A<b"), 3, "C");
  // Changes the file behind the program's back, so the push has to come from watching the
  // directory.
  WriteFile(files_ / "dashboards/general/dashboard-abc.yaml", edited);
  EXPECT_TRUE(push_with("C"));

  // The second way to a push is a save through the API. The body repeats panels and schemaVersion
  // because a save replaces the whole spec and saved() expects both.
  auto posted = preview.Get("/api/dashboards/db", {}, "POST",
                            R"({"dashboard":{"uid":"abc","title":"D","panels":[],"schemaVersion":39}})");
  EXPECT_EQ(posted.status, 200);
  EXPECT_TRUE(push_with("D"));

  // The second argument is the Origin to claim, and a foreign one is turned away at the upgrade.
  LiveClient evil({ws, "http://evil.example"});
  EXPECT_EQ(evil.Line(), "refused 403");
  EXPECT_THAT(preview.stderr_text(), HasSubstr("Error upgrading websocket: "));
}

}  // namespace
