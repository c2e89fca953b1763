/*
 * Creates, prunes and sorts the Terraform files of an export. tidyGeneratedFiles is the main path:
 * it parses the resources file, applies the caller's edit, drops imports whose resource is gone,
 * and writes the resources back in sorted order. The sorting works on views into the text and
 * moves whole chunks, so the text has to outlive the parts.
 */
#include "generate/generated_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <vector>

#include "core/text.h"
#include "generate/blocks.h"
#include "generate/postprocessing/postprocessing.h"
#include "hcl/hcl.h"

namespace fs = std::filesystem;

namespace generate {

core::Status ensurePrivateFile(const std::string& path) {
  // O_EXCL limits this to creating the file. A path that exists, symlinks included, gives EEXIST
  // and keeps its content and mode.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::close(fd);
    return core::Ok();
  }
  if (errno == EEXIST) return core::Ok();
  return core::Failf("open {}: {}", path, std::strerror(errno));
}

core::Status removeOrphanedImports(const std::string& importsFile, const std::string& resourcesFile) {
  auto resources = postprocessing::ReadHCLFile(resourcesFile);
  if (!resources) return core::Fail(resources.error());
  return removeOrphanedImports(importsFile, *resources);
}

core::Status removeOrphanedImports(const std::string& importsFile, const hcl::File& resources) {
  auto imports = postprocessing::ReadHCLFile(importsFile);
  if (!imports) return core::Fail(imports.error());
  // Labels joined by dots give the form an import's `to` expression has: a resource with the
  // labels "orvane_folder" and "ops" is "orvane_folder.ops".
  std::set<std::string> addresses;
  for (const hcl::Block* b : resources.body().blocks("resource")) {
    std::string addr;
    for (const auto& l : b->labels()) addr += (addr.empty() ? "" : ".") + l;
    addresses.insert(std::move(addr));
  }
  std::vector<hcl::Block> kept;
  for (const hcl::Block* b : imports->body().blocks()) {
    if (b->type() == "import") {
      const hcl::Attribute* to = b->body().attribute("to");
      // An import without `to` is dropped as well; blocks of other types are kept.
      if (!to || !addresses.contains(std::string(core::Trim(to->exprText(), " \t\r\n")))) continue;
    }
    // The pointers refer to blocks owned by the parsed file, so copies are passed on.
    kept.push_back(b->clone());
  }
  return writeBlocksFile(importsFile, true, std::move(kept));
}

std::vector<std::string_view> sortedResourceParts(std::string_view text) {
  auto last = text.rfind('}');
  if (last == std::string_view::npos) return {};
  // Text after the last closing brace, such as the final newline, is set aside so that it stays at
  // the end when the chunks move.
  std::string_view body = text.substr(0, last + 1);
  std::string_view tail = text.substr(last + 1);
  std::vector<std::string_view> chunks;
  for (std::size_t start = 0;;) {
    auto at = body.find("\n\n", start);
    if (at == std::string_view::npos) {
      chunks.push_back(body.substr(start));
      break;
    }
    chunks.push_back(body.substr(start, at - start));
    start = at + 2;
  }
  if (chunks.size() < 2) return {body};
  constexpr std::string_view marker = "resource \"";
  // Chunks before the first resource, such as a header comment, are not sorted and stay on top.
  auto firstResource = std::find_if(chunks.begin(), chunks.end(),
                                    [&](std::string_view c) { return c.find(marker) != std::string_view::npos; });
  // The key starts right after the marker, so it begins with the resource type and goes on with
  // the name. Comments ahead of the marker move with their chunk without affecting its place.
  auto key = [&](std::string_view c) -> std::optional<std::string_view> {
    auto at = c.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    return c.substr(at + marker.size());
  };
  std::stable_sort(firstResource, chunks.end(), [&](std::string_view a, std::string_view b) {
    auto ka = key(a), kb = key(b);
    // Chunks without a key come before those with one, and two of them compare as equal, which a
    // valid ordering needs; the stable sort then keeps their sequence.
    if (!ka || !kb) return !ka && kb;
    return *ka < *kb;
  });
  std::vector<std::string_view> parts;
  parts.reserve(2 * chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (i > 0) parts.push_back("\n\n");
    parts.push_back(chunks[i]);
  }
  parts.push_back(tail);
  return parts;
}

std::string sortResources(std::string_view text) {
  std::string out;
  for (std::string_view part : sortedResourceParts(text)) out += part;
  return out;
}

core::Status tidyGeneratedFiles(const std::string& importsFile, const std::string& resourcesFile,
                                const std::function<core::Status(hcl::File&)>& edit) {
  std::error_code ec;
  auto perms = fs::status(resourcesFile, ec).permissions();
  if (ec) return core::Failf("stat {}: {}", resourcesFile, ec.message());
  std::string text;
  {
    auto resources = postprocessing::ReadHCLFile(resourcesFile);
    if (!resources) return core::Fail(resources.error());
    // The edit comes first because it may remove resources, and the imports are checked against
    // the edited tree. If it fails, neither file has been changed.
    if (auto st = edit(*resources); !st) return st;
    if (auto st = removeOrphanedImports(importsFile, *resources); !st) return st;
    text = resources->bytes();
  }
  // The tree is gone before the sorted blocks are written straight from the text.
  return writeFileParts(resourcesFile, sortedResourceParts(text), static_cast<mode_t>(perms));
}

}  // namespace generate
