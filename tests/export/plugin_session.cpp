/*
 * Runs child processes for the export tests and checks what they produce. Spawn is the base: it
 * runs one program to its end and hands back its exit status and both streams, and Call and
 * CheckHCL build their command lines on top of it. Call reduces the host's JSON event lines to one
 * Answer, whose file map can then go to ExpectFiles or CheckHCL. A scratch root has to exist
 * before the environment and settings that point into it, and it is removed last, because its
 * removal also reports what the plugin left behind.
 */
#include "plugin_session.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

extern char** environ;

namespace plugin_session {

namespace fs = std::filesystem;
using json = nlohmann::json;

// A file that cannot be opened gives an empty string, so callers cannot tell a missing file from
// an empty one.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Spawned Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  // The process id separates test processes that share the temporary directory; the atomic counter
  // separates calls and threads within one process.
  static std::atomic<int> counter{0};
  const std::string tag = std::to_string(getpid()) + "-" + std::to_string(counter++);
  fs::path outFile = fs::temp_directory_path() / ("plugin-session-out-" + tag);
  fs::path errFile = fs::temp_directory_path() / ("plugin-session-err-" + tag);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child writes to files, not pipes, so the parent can wait for its exit before reading and
  // no amount of output blocks the child.
  posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> a, e;
  // The pointers borrow the caller's strings, which outlive the call. Both arrays need the closing
  // null, and argv[0] must be a path, since posix_spawn does not search PATH.
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  pid_t pid = 0;
  Spawned r;
  if (posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data()) == 0) {
    int st = 0;
    waitpid(pid, &st, 0);
    // An exit code of 3 gives 3. Death by a signal gives -1, the value status also keeps when the
    // spawn itself fails.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  r.out = Slurp(outFile);
  r.err = Slurp(errFile);
  fs::remove(outFile);
  fs::remove(errFile);
  return r;
}

std::map<std::string, std::string> Answer::Files() const {
  std::map<std::string, std::string> out;
  json j = JSON();
  // Indexing a missing key of a non-const object adds a null, which is no array, so an answer
  // without "files" gives an empty map, as does a body that is not JSON.
  if (j.is_object() && j["files"].is_array())
    for (auto& f : j["files"]) out[f["name"].get<std::string>()] = f["content"].get<std::string>();
  return out;
}

std::vector<std::string> HostEnv(const std::string& standinDir, const fs::path& tmp,
                                 const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> own{{"PATH", standinDir + ":/usr/bin:/bin"}, {"TMPDIR", tmp.string()}};
  // Applied after the defaults, so `extra` can replace even PATH and TMPDIR.
  for (auto& [k, v] : extra) own[k] = v;
  // A program reads the first entry of a name, so each name is given once.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string s(*e);
    // The whole name before '=' is compared with `own`, while the two prefixes drop whole
    // families. Variables of those families given in `extra` still arrive, because `own` is
    // appended after this filter.
    if (own.contains(s.substr(0, s.find('='))) || s.starts_with("STANDIN_TF_") || s.starts_with("TF_LOG")) continue;
    env.push_back(s);
  }
  for (auto& [k, v] : own) env.push_back(k + "=" + v);
  return env;
}

void WriteAppSettings(const fs::path& path, const nlohmann::json& jsonData, const nlohmann::json& secureJsonData) {
  std::ofstream(path) << nlohmann::json{{"orgId", 1},
                                        {"appInstanceSettings",
                                         {{"jsonData", jsonData},
                                          {"decryptedSecureJsonData", secureJsonData},
                                          {"lastUpdatedMS", 1}}}}
                             .dump();
}

fs::path MakeScratchRoot(const std::string& prefix) {
  // mkdtemp overwrites the six X's in place, so it needs a writable buffer.
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl.data());
  fs::create_directory(root / "tmp");
  return root;
}

void RemoveScratchRoot(const fs::path& root) {
  // Listed before the removal below. The failures are non-fatal, so the directory is removed even
  // when something was left.
  for (auto& e : fs::directory_iterator(root / "tmp")) ADD_FAILURE() << "left behind: " << e.path();
  std::error_code ec;
  fs::remove_all(root, ec);
}

std::string ShippedPlugin() { return std::string(std::getenv("STOCKWRIGHT_BIN")) + "/orvane-stockwright-app"; }

Answer Call(const std::string& plugin, const fs::path& settings, const std::vector<std::string>& env,
            const std::string& method, const std::string& path, const std::optional<std::string>& body,
            std::string* err, bool kill) {
  const char* bin = std::getenv("STOCKWRIGHT_BIN");
  std::vector<std::string> argv{std::string(bin ? bin : "bin") + "/stockwright-host", "--plugin", plugin,
                                "--settings", settings.string()};
  if (kill) argv.push_back("--kill");
  if (body) argv.insert(argv.end(), {"--body", *body});
  // For "/a?b=c" the host gets the full text as --url and "/a" as the resource path. Without a
  // '?', find gives npos and substr keeps the whole path.
  if (path.find('?') != std::string::npos) argv.insert(argv.end(), {"--url", path});
  argv.insert(argv.end(), {"--resource", method, path.substr(0, path.find('?'))});
  Spawned r = Spawn(argv, env);
  if (err) *err = r.err;
  // With `kill` the host must exit with 128 + 9 = 137. The check does not return, so the output is
  // still parsed after a mismatch.
  EXPECT_EQ(r.status, kill ? 128 + SIGKILL : 0) << r.err;
  Answer a;
  std::istringstream lines(r.out);
  for (std::string l; std::getline(lines, l);) {
    json j = json::parse(l, nullptr, false);
    if (!j.is_discarded() && j.value("event", "") == "exit") a.exit = j;
    if (j.is_discarded() || j.value("call", "") != "resource") continue;
    EXPECT_EQ(j.value("code", ""), "OK") << l;
    // An answer may come in several pieces: "ab" with code 200, then "cd" with code 0, gives code
    // 200 and body "abcd". Later non-empty headers replace earlier ones.
    for (auto& resp : j["responses"]) {
      if (resp.contains("code") && resp["code"].get<int>() != 0) a.code = resp["code"].get<int>();
      if (resp.contains("headers") && !resp["headers"].empty()) a.headers = resp["headers"];
      a.body += resp.value("body", "");
    }
  }
  return a;
}

void ExpectFiles(const std::map<std::string, std::string>& files, const fs::path& dir) {
  // The comparison below still runs after a rewrite and reads the new files back from disk.
  if (std::getenv("STOCKWRIGHT_UPDATE_FIXTURES")) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (auto& [n, c] : files) {
      fs::create_directories((dir / n).parent_path());
      std::ofstream(dir / n, std::ios::binary) << c;
    }
  }
  // A missing directory counts as an empty set, so each answered file shows up as a difference
  // instead of the iterator throwing.
  std::set<std::string> expected;
  if (fs::is_directory(dir))
    for (auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file()) expected.insert(fs::relative(e.path(), dir).string());
  std::set<std::string> got;
  for (auto& [n, c] : files) got.insert(n);
  EXPECT_EQ(got, expected);
  for (auto& [n, c] : files) {
    // Names found on one side only were already reported by the set comparison, so contents are
    // compared just for shared names.
    if (expected.contains(n)) {
      EXPECT_EQ(c, Slurp(dir / n)) << n;
    }
  }
}

std::string CheckHCL(const std::map<std::string, std::string>& files, const fs::path& scratch) {
  fs::create_directories(scratch);
  const std::string source = std::getenv("STOCKWRIGHT_SOURCE") ? std::getenv("STOCKWRIGHT_SOURCE") : ".";
  // Spawn does not search PATH, so env looks up node through the PATH set below.
  std::vector<std::string> argv{"/usr/bin/env", "node", source + "/tests/postprocessing/check_peers.js"};
  for (auto& [n, c] : files)
    if (n.ends_with(".tf")) {
      const fs::path p = scratch / fs::path(n).filename();
      std::ofstream(p) << c;
      argv.push_back(p.string());
    }
  std::vector<std::string> env{"PATH=/usr/local/bin:/usr/bin:/bin",
                               "NODE_PATH=" + source + "/tests/peers/node_modules"};
  Spawned node = Spawn(argv, env);
  // The text starts with the exit status, so a failure that printed nothing still differs from the
  // empty success value.
  return node.status == 0 ? std::string() : "exit " + std::to_string(node.status) + ": " + node.err + node.out;
}

}  // namespace plugin_session
