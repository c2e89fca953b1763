/*
 * Finds the test corpus and handles whole files and temporary directories for the HCL tests. Paths
 * start from sourceDir, and files are read and written in binary so that their bytes stay
 * unchanged.
 */
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace hcltest {

inline std::filesystem::path sourceDir() {
  // The environment comes first, then the path set at build time, then the working directory.
  if (const char* s = std::getenv("STOCKWRIGHT_SOURCE")) return s;
#ifdef HCL_TEST_SOURCE_DIR
  return HCL_TEST_SOURCE_DIR;
#else
  return ".";
#endif
}

inline std::filesystem::path corpusDir() { return sourceDir() / "tests" / "hcl" / "corpus"; }

inline std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::vector<std::filesystem::path> corpusFiles() {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(corpusDir()))
    if (e.path().extension() == ".tf") out.push_back(e.path());
  // Directory iteration has no defined order.
  std::sort(out.begin(), out.end());
  return out;
}

// A temporary directory removed at the end of the test.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "hcltest-XXXXXX").string();
    // mkdtemp fills in the X's in place, so it needs a writable buffer.
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // With an error code, remove_all reports failure without throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

inline void writeAll(const std::filesystem::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary);
  out << s;
}

}  // namespace hcltest
