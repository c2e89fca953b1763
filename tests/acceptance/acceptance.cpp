/*
 * Runs the host program in a throwaway directory and turns what it prints into values a test can
 * check. Sandbox::SetUp has to run first, as it creates the directories and the default settings
 * the other methods read. Sandbox::Call writes the settings to a file, runs Host, which starts the
 * process through Spawn, and turns the "resource" line of its output into an Answer. Host keeps
 * each Outcome in runs_, and TearDown searches them for the credential before it deletes the
 * directory.
 */
#include "acceptance.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "release_support.h"

extern char** environ;

namespace acceptance {

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {

std::vector<json> jsonLines(const std::string& text) {
  std::vector<json> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    // Parsing without exceptions marks a line that is not JSON as discarded, so plain text between
    // the JSON lines is skipped.
    json j = json::parse(l, nullptr, false);
    if (!j.is_discarded() && j.is_object()) lines.push_back(std::move(j));
  }
  return lines;
}

std::string base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    // Packs up to three bytes into 24 bits and cuts them into four 6-bit indexes; missing bytes
    // become "=". The single byte "M" (77) gives indexes 19 and 16, so "TQ==".
    uint32_t n = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<uint8_t>(in[i + 2]);
    out += t[(n >> 18) & 63];
    out += t[(n >> 12) & 63];
    out += i + 1 < in.size() ? t[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? t[n & 63] : '=';
  }
  return out;
}

}  // namespace

std::vector<json> Outcome::OutLines() const { return jsonLines(out); }
std::vector<json> Outcome::ErrLines() const { return jsonLines(err); }

json Outcome::Call(const std::string& call, int nth) const {
  // The && lets nth count down on matching lines only.
  for (auto& l : OutLines())
    if (l.value("call", "") == call && nth-- == 0) return l;
  return json();
}

Outcome Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& cwd) {
  char tmpl[] = "/tmp/acceptance-io-XXXXXX";
  const fs::path io = mkdtemp(tmpl);
  const std::string outFile = (io / "out").string(), errFile = (io / "err").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Both streams go to files, not pipes, so the child cannot block on a full pipe while waitpid
  // waits for it.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  pid_t pid = 0;
  Outcome r;
  // posix_spawn does not search PATH, so argv[0] has to be a path. On failure the status stays -1
  // and err says why.
  if (int err = posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data()); err != 0) {
    r.err = std::string("cannot start ") + a[0] + ": " + std::strerror(err);
  } else {
    int st = 0;
    waitpid(pid, &st, 0);
    // A death by signal is reported as a shell does it: SIGKILL (9) gives 137.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  posix_spawn_file_actions_destroy(&fa);
  r.out = Slurp(outFile);
  r.err += Slurp(errFile);
  fs::remove_all(io);
  return r;
}

pid_t SpawnPiped(const std::string& program, std::vector<std::string> env, const fs::path& errFile, int& stdoutFd) {
  int out[2];
  // Close-on-exec keeps the two pipe ends out of the child; the copy that dup2 makes as descriptor
  // 1 stays open there.
  if (pipe2(out, O_CLOEXEC) != 0) return 0;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr}, envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid = 0;
  posix_spawn_file_actions_destroy(&fa);
  // The parent has to drop its write end, or reading stdoutFd would never reach end of file after
  // the child ends.
  close(out[1]);
  if (pid == 0) close(out[0]);
  stdoutFd = pid == 0 ? -1 : out[0];
  return pid;
}

std::string BinDir() {
  const char* b = std::getenv("STOCKWRIGHT_BIN");
  return b ? b : "bin";
}
std::string ShippedPlugin() { return BinDir() + "/orvane-stockwright-app"; }
std::string CataloguePlugin() { return ACCEPTANCE_PLUGIN; }

std::vector<std::pair<std::string, std::string>> Answer::Files() const {
  std::vector<std::pair<std::string, std::string>> out;
  json j = JSON();
  // On a mutable object, a missing "files" key is added as null, which is not an array, so the
  // result is empty.
  if (j.is_object() && j["files"].is_array())
    for (auto& f : j["files"]) out.emplace_back(f["name"].get<std::string>(), f["content"].get<std::string>());
  return out;
}

std::map<std::string, std::string> Answer::FileMap() const {
  std::map<std::string, std::string> out;
  for (auto& [n, c] : Files()) out[n] = c;
  return out;
}

std::string Answer::Header(const std::string& name) const {
  if (!headers.contains(name)) return "";
  const json& v = headers[name];
  // Several values are shown as a count, so a comparison with one expected value fails and says
  // why.
  if (v.size() != 1) return "<" + std::to_string(v.size()) + " values>";
  return v[0].get<std::string>();
}

Answer ToAnswer(const json& line) {
  Answer a;
  if (!line.is_object()) return a;
  a.grpcCode = line.value("code", "");
  // The body is joined over the responses, while the code and headers are those of the last one.
  for (auto& resp : line.value("responses", json::array())) {
    ++a.responses;
    a.code = resp.value("code", 0);
    a.headers = resp.value("headers", json::object());
    a.body += resp.value("body", "");
  }
  return a;
}

double Metric(const std::string& exposition, const std::string& series) {
  std::istringstream in(exposition);
  // The space has to follow the series directly: "runs" matches "runs 3" but not "runs_total 3".
  for (std::string l; std::getline(in, l);)
    if (l.size() > series.size() && l.starts_with(series) && l[series.size()] == ' ')
      return std::stod(l.substr(series.size() + 1));
  return -1;
}

void Sandbox::SetUp() {
  char tmpl[] = "/tmp/acceptance-XXXXXX";
  root_ = mkdtemp(tmpl);
  tmp_ = root_ / "tmp";
  fs::create_directory(tmp_);
  fs::create_directory(root_ / "sock");
  settings_ = {{"orgId", 1},
               {"appInstanceSettings",
                {{"jsonData", {{"orvaneUrl", "http://127.0.0.1:9"}}},
                 {"decryptedSecureJsonData", {{"orvaneAuth", kSecret}}},
                 {"lastUpdatedMS", 1}}}};
  env_["STANDIN_TF_LOG"] = (root_ / "terraform.log").string();
}

void Sandbox::TearDown() {
  // Every export's output and planning directory is gone after the answer.
  for (const auto& name : TempEntries(""))
    EXPECT_FALSE(name.starts_with("generate-") || name.starts_with("terraform-generate")) << name << " left behind";
  // Installation directories go with the instances, at the latest with the process.
  EXPECT_TRUE(TempEntries("tfexec").empty());
  // No credential in any log line or answer, neither plain nor as a basic-auth header.
  const std::string basic = base64(std::string("admin:") + kSecret);
  // The encoded form does not contain the plain text, so both have to be searched for.
  for (const auto& r : runs_)
    for (const std::string& secret : {std::string(kSecret), basic}) {
      EXPECT_EQ(r.out.find(secret), std::string::npos) << "credential in an answer:\n" << r.out;
      EXPECT_EQ(r.err.find(secret), std::string::npos) << "credential in a log line:\n" << r.err;
    }
  std::error_code ec;
  fs::remove_all(root_, ec);
}

std::vector<std::string> Sandbox::Env() const {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string s(*e);
    if (s.starts_with("PATH=") || s.starts_with("TMPDIR=") || s.starts_with("STANDIN_TF_") ||
        s.starts_with("ACCEPT_") || s.starts_with("ORVANE_") || s.starts_with("OV_"))
      continue;
    env.push_back(s);
  }
  if (!env_.contains("PATH"))
    env.push_back(std::string("PATH=") + ACCEPTANCE_WRAPPER_DIR + ":" + ACCEPTANCE_STANDIN_DIR + ":/usr/bin:/bin");
  env.push_back("ACCEPT_STANDIN=" + std::string(ACCEPTANCE_STANDIN_DIR) + "/terraform");
  env.push_back("TMPDIR=" + tmp_.string());
  for (auto& [k, v] : env_) env.push_back(k + "=" + v);
  return env;
}

Outcome Sandbox::Host(std::vector<std::string> args, const std::string& plugin) {
  std::vector<std::string> argv{BinDir() + "/stockwright-host", "--plugin", plugin, "--socket-dir",
                                (root_ / "sock").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  Outcome r = Spawn(argv, Env());
  runs_.push_back(r);
  return r;
}

void Sandbox::InstallTerraformFrom(tfexec_test::Archive& archive) {
  archive.Publish("1.8.5");
  const auto s = archive.Settings();
  env_["PATH"] = "/usr/bin:/bin";
  env_["OV_TERRAFORM_RELEASES_URL"] = s.BaseURL;
  env_["OV_TERRAFORM_RELEASES_KEYRING"] = s.Keyring;
  env_["OV_TERRAFORM_RELEASES_CA_FILE"] = s.CAFile;
}

fs::path Sandbox::WriteSettings(const json& settings, const std::string& name) {
  fs::path p = root_ / name;
  std::ofstream(p) << settings.dump();
  return p;
}

Answer Sandbox::Call(const std::string& method, const std::string& url, const std::optional<std::string>& body,
                     const std::string& plugin) {
  std::vector<std::string> args{"--settings", WriteSettings(settings_).string()};
  if (body) {
    std::ofstream(root_ / "body") << *body;
    args.insert(args.end(), {"--body-file", (root_ / "body").string()});
  }
  // For "/a?x=1" the full text goes into --url and "/a" into --resource. Without a "?", q is npos
  // and substr returns the whole url.
  const auto q = url.find('?');
  if (q != std::string::npos) args.insert(args.end(), {"--url", url});
  args.insert(args.end(), {"--resource", method, url.substr(0, q)});
  Outcome r = Host(args, plugin);
  EXPECT_EQ(r.status, 0) << r.err;
  Answer a = ToAnswer(r.Call("resource"));
  EXPECT_EQ(a.grpcCode, "OK") << r.out << r.err;
  EXPECT_EQ(a.responses, 1) << r.out;
  return a;
}

std::vector<std::string> Sandbox::TempEntries(const std::string& prefix) const {
  std::vector<std::string> out;
  // With an error code, a directory that cannot be opened gives an empty list instead of an
  // exception.
  std::error_code ec;
  for (auto& e : fs::directory_iterator(tmp_, ec)) {
    std::string n = e.path().filename().string();
    if (n.starts_with(prefix)) out.push_back(n);
  }
  return out;
}

std::vector<json> Sandbox::TerraformRuns() const { return jsonLines(Slurp(root_ / "terraform.log")); }

}  // namespace acceptance
