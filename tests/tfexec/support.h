// Shared pieces of the Terraform runner tests: a scratch directory and the
// stand-in's log of its runs.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tfexec_test {

// The light stand-in: the commands and their logs, no resource definitions.
inline const std::string kStandin = STANDIN_TERRAFORM;

class Scratch {
 public:
  Scratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tfexec-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  std::string str() const { return path_.string(); }
  std::string Write(const std::string& name, const std::string& text, bool executable = false) const {
    const std::string p = *this / name;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    if (executable) std::filesystem::permissions(p, std::filesystem::perms(0755));
    return p;
  }

 private:
  std::filesystem::path path_;
};

struct Run {
  std::vector<std::string> args;
  std::string cwd;
  std::map<std::string, std::string> env;
};

inline std::vector<Run> ReadLog(const std::string& path) {
  std::vector<Run> runs;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line);
    runs.push_back({j["args"].get<std::vector<std::string>>(), j["cwd"].get<std::string>(),
                    j["env"].get<std::map<std::string, std::string>>()});
  }
  return runs;
}

// The runs other than version detection.
inline std::vector<Run> Commands(const std::vector<Run>& runs) {
  std::vector<Run> out;
  for (const auto& r : runs)
    if (r.args.empty() || r.args[0] != "version") out.push_back(r);
  return out;
}

// A script that runs the stand-in as the given Terraform version.
inline std::string StandinAs(const Scratch& dir, const std::string& sub, const std::string& version) {
  return dir.Write(sub + "/terraform",
                   "#!/bin/sh\nSTANDIN_TF_VERSION=" + version + " exec '" + kStandin + "' \"$@\"\n", true);
}

}  // namespace tfexec_test

namespace tfexec_test {

// Sets PATH for one test and restores it afterwards.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& dirs) {
    if (const char* p = std::getenv("PATH")) old_ = p;
    ::setenv("PATH", (dirs.empty() ? std::string() : dirs + ":") .append("/usr/bin:/bin").c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

}  // namespace tfexec_test
