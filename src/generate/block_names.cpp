/*
 * Turns resource ids into block names of ASCII letters, digits, "_" and "-", then numbers those
 * that collide so that each id in a list gets its own name.
 */
#include "generate/block_names.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "core/text.h"

namespace generate {
namespace {

bool isKept(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

std::string sanitizeBlockName(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (std::size_t i = 0; i < id.size();) {
    unsigned char c = static_cast<unsigned char>(id[i]);
    if (isKept(c)) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    out.push_back('_');
    // Skips the whole code point, so a valid multi-byte character becomes one underscore.
    core::NextCodePoint(id, i);
  }
  return out;
}

// For the target "my-stack", "a/b" gives "my_stack_a_b"; for "cloud" it gives "a_b".
std::string blockName(std::string_view targetName, std::string_view id) {
  std::string sanitized = sanitizeBlockName(id);
  if (targetName == "cloud") return sanitized;
  std::string prefix(targetName);
  std::replace(prefix.begin(), prefix.end(), '-', '_');
  return prefix + "_" + sanitized;
}

std::vector<NamedID> nameImports(std::vector<std::string> ids, std::string_view targetName) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<NamedID> out;
  out.reserve(ids.size());
  std::unordered_set<std::string> plain;  // every name the rule gives
  for (auto& id : ids) {
    std::string name = blockName(targetName, id);
    plain.insert(name);
    out.push_back({std::move(id), std::move(name)});
  }
  // The second pass needs the full set of plain names. For the cloud ids "a.b", "a/b" and "a_b_2",
  // the second becomes "a_b_3", because "a_b_2" belongs to the third.
  std::unordered_set<std::string> taken;
  for (auto& imp : out) {
    if (taken.insert(imp.name).second) continue;
    for (int n = 2;; ++n) {
      std::string candidate = fmt::format("{}_{}", imp.name, n);
      if (!plain.contains(candidate) && !taken.contains(candidate)) {
        imp.name = candidate;
        taken.insert(std::move(candidate));
        break;
      }
    }
  }
  return out;
}

}  // namespace generate
