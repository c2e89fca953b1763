// Helpers of the resource-file export tests: temporary directories, file
// trees, the reviewed fixture trees and a self-signed certificate.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace sarkle_e2e {

// A fresh 0700 directory, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

std::string ReadFile(const std::filesystem::path& p);

// Every regular file below root, by its path relative to root.
std::map<std::string, std::string> ReadTree(const std::filesystem::path& root);

// The source tree.
std::filesystem::path SourceDir();

// tests/sarkle_e2e/fixtures/<name> of the source tree.
std::filesystem::path Fixture(const std::string& name);

// A self-signed certificate for "test.local", made with openssl for this run;
// both empty when openssl is missing.
struct TestCert {
  std::string cert, key;
  TestCert();
};

}  // namespace sarkle_e2e
