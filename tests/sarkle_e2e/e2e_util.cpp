#include "e2e_util.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace sarkle_e2e {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "sarkle-e2e-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::map<std::string, std::string> ReadTree(const std::filesystem::path& root) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  if (!std::filesystem::exists(root, ec)) return files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    files[std::filesystem::relative(entry.path(), root).generic_string()] = ReadFile(entry.path());
  }
  return files;
}

std::filesystem::path SourceDir() {
  const char* src = std::getenv("STOCKWRIGHT_SOURCE");
  return src != nullptr && *src != '\0' ? src : STOCKWRIGHT_SOURCE_DIR;
}

std::filesystem::path Fixture(const std::string& name) { return SourceDir() / "tests" / "sarkle_e2e" / "fixtures" / name; }

TestCert::TestCert() {
  TempDir dir;
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=test.local "
                    "-addext subjectAltName=DNS:test.local -keyout " +
                    (dir.path() / "key.pem").string() + " -out " + (dir.path() / "cert.pem").string() +
                    " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) == 0) {
    cert = ReadFile(dir.path() / "cert.pem");
    key = ReadFile(dir.path() / "key.pem");
  }
}

}  // namespace sarkle_e2e
