/*
 * Converts configuration to JSON by writing it to a temporary file, running a Node script on that
 * file and taking the entry the script prints under the file's path.
 */
#include "peer.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace standin_test {

std::optional<nlohmann::json> Hcl2JSON(const std::string& text) {
  const char* source = std::getenv("STOCKWRIGHT_SOURCE");
  if (!source) return std::nullopt;
  const std::filesystem::path root(source);
  if (!std::filesystem::exists(root / "tests/peers/node_modules/@cdktf/hcl2json")) return std::nullopt;
  char dir[] = "/tmp/standin-peer-XXXXXX";
  if (!::mkdtemp(dir)) return std::nullopt;
  const auto file = std::filesystem::path(dir) / "generated.tf";
  // The unnamed stream closes at the end of this statement, so the text is written out before node
  // reads it.
  std::ofstream(file, std::ios::binary) << text;
  const std::string cmd = "node '" + (root / "tests/hcl/hcl2json.js").string() + "' '" + file.string() + "'";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[65536];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // Output of a failed run is dropped; the empty text then fails to parse, which gives nothing.
    if (::pclose(p) != 0) out.clear();
  }
  std::filesystem::remove_all(dir);
  auto doc = nlohmann::json::parse(out, nullptr, false);
  if (doc.is_discarded() || !doc.contains(file.string())) return std::nullopt;
  return doc[file.string()];
}

}  // namespace standin_test
