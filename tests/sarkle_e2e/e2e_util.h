// Helpers of the resource-file export tests: file trees and the reviewed
// fixture trees.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "sarkle/test_util.h"

namespace sarkle_e2e {

using sarkle::testing::ReadFile;
using sarkle::testing::SourceDir;
using sarkle::testing::TempDir;

// Every regular file below root, by its path relative to root.
std::map<std::string, std::string> ReadTree(const std::filesystem::path& root);

// tests/sarkle_e2e/fixtures/<name> of the source tree.
std::filesystem::path Fixture(const std::string& name);

}  // namespace sarkle_e2e
