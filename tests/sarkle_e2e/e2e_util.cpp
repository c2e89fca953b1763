/*
 * Reads a directory tree into a map from slash-separated relative path to file content, and
 * locates the fixture trees to compare with; a root that does not exist gives an empty map.
 */
#include "e2e_util.h"

namespace sarkle_e2e {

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

std::filesystem::path Fixture(const std::string& name) {
  return SourceDir() / "tests" / "sarkle_e2e" / "fixtures" / name;
}

}  // namespace sarkle_e2e
