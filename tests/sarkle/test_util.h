/*
 * Gives tests a scratch directory that removes itself, a reader for whole files, and paths to
 * fixtures in the source tree.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace sarkle::testing {

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sarkle-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and path_ is
    // taken from it afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the directory while the other object still used it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// An unset or empty variable falls back to the macro, which the build must define.
inline std::filesystem::path SourceDir() {
  const char* src = std::getenv("STOCKWRIGHT_SOURCE");
  if (src != nullptr && *src != '\0') return src;
  return STOCKWRIGHT_SOURCE_DIR;
}

inline std::filesystem::path Fixture(const std::string& name) {
  return SourceDir() / "tests" / "sarkle" / "fixtures" / name;
}

}  // namespace sarkle::testing
