#include "generate/enumerate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "common/catalogue.h"
#include "core/context.h"
#include "generate/blocks.h"
#include "generate/catalogue.h"
#include "generate/postprocessing/postprocessing.h"
#include "generate/stdlog.h"
#include "hcl/hcl.h"
#include "tfexec/terraform.h"

namespace fs = std::filesystem;

namespace generate {
namespace {

const core::Error kBadPattern("syntax error in pattern");

// Length of the UTF-8 sequence that begins with `lead` (1 for a stray byte).
std::size_t utf8Len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

// Decodes one character at s[i]; advances i. Invalid bytes decode as themselves.
char32_t nextChar(std::string_view s, std::size_t& i) {
  unsigned char lead = static_cast<unsigned char>(s[i]);
  std::size_t n = std::min(utf8Len(lead), s.size() - i);
  char32_t c = n == 1 ? lead : (lead & (0xFF >> (n + 1)));
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return c;
}

// Matches a class "[...]" beginning at p[pi] (just after "[") against c;
// pi ends after "]".
core::Result<bool> matchClass(std::string_view p, std::size_t& pi, char32_t c) {
  bool negated = false;
  if (pi < p.size() && p[pi] == '^') {
    negated = true;
    ++pi;
  }
  bool matched = false;
  bool first = true;
  for (;;) {
    if (pi >= p.size()) return core::Fail(kBadPattern);
    if (p[pi] == ']' && !first) {
      ++pi;
      break;
    }
    first = false;
    auto readChar = [&]() -> core::Result<char32_t> {
      if (pi >= p.size() || p[pi] == '-' || p[pi] == ']') return core::Fail(kBadPattern);
      if (p[pi] == '\\') {
        ++pi;
        if (pi >= p.size()) return core::Fail(kBadPattern);
      }
      return nextChar(p, pi);
    };
    auto lo = readChar();
    if (!lo) return core::Fail(lo.error());
    char32_t hi = *lo;
    if (pi < p.size() && p[pi] == '-') {
      ++pi;
      auto h = readChar();
      if (!h) return core::Fail(h.error());
      hi = *h;
    }
    if (*lo <= c && c <= hi) matched = true;
  }
  return matched != negated;
}

// Checks the rest of a pattern for syntax errors (so a malformed pattern fails
// whatever the text).
core::Status checkPattern(std::string_view p, std::size_t pi) {
  while (pi < p.size()) {
    if (p[pi] == '\\') {
      if (++pi >= p.size()) return core::Fail(kBadPattern);
      nextChar(p, pi);
    } else if (p[pi] == '[') {
      ++pi;
      if (auto r = matchClass(p, pi, 0); !r) return core::Fail(r.error());
    } else {
      nextChar(p, pi);
    }
  }
  return core::Ok();
}

// No match, unless the rest of the pattern is malformed.
core::Result<bool> noMatch(std::string_view p, std::size_t pi) {
  if (auto st = checkPattern(p, pi); !st) return core::Fail(st.error());
  return false;
}

core::Result<bool> match(std::string_view p, std::size_t pi, std::string_view s, std::size_t si) {
  while (pi < p.size()) {
    char pc = p[pi];
    if (pc == '*') {
      while (pi < p.size() && p[pi] == '*') ++pi;
      if (auto st = checkPattern(p, pi); !st) return core::Fail(st.error());
      for (std::size_t k = si;; ) {
        auto r = match(p, pi, s, k);
        if (!r) return r;
        if (*r) return true;
        if (k >= s.size() || s[k] == '/') return false;
        nextChar(s, k);
      }
    }
    if (pc == '?') {
      ++pi;
      if (si >= s.size() || s[si] == '/') return noMatch(p, pi);
      nextChar(s, si);
      continue;
    }
    if (pc == '[') {
      ++pi;
      if (si >= s.size() || s[si] == '/') {
        std::size_t probe = pi;
        if (auto r = matchClass(p, probe, 0); !r) return r;
        return noMatch(p, probe);
      }
      char32_t c = nextChar(s, si);
      auto r = matchClass(p, pi, c);
      if (!r) return r;
      if (!*r) return noMatch(p, pi);
      continue;
    }
    if (pc == '\\') {
      if (++pi >= p.size()) return core::Fail(kBadPattern);
    }
    char32_t want = nextChar(p, pi);
    if (si >= s.size()) return noMatch(p, pi);
    if (nextChar(s, si) != want) return noMatch(p, pi);
  }
  return si == s.size();
}

bool isKept(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// One worker's outcome.
struct result {
  std::shared_ptr<common::Resource> resource;
  std::vector<hcl::Block> blocks;
  std::optional<core::Error> err;
};

result listOne(const core::Context& ctx, const std::shared_ptr<common::Client>& client, const std::any& listerData,
               const std::shared_ptr<common::Resource>& r, const Config& cfg, const std::string& targetName) {
  result out{r, {}, std::nullopt};
  if (!r->ListIDsFunc) {
    logf("skipping {} because it does not have a lister", r->Name);
    return out;
  }
  logf("generating {} resources", r->Name);
  // A lister that throws fails its own type, not the process.
  core::Result<std::vector<std::string>> ids = std::vector<std::string>{};
  try {
    ids = r->ListIDsFunc(ctx, client, listerData);
  } catch (const std::exception& e) {
    ids = core::Fail(core::Error(fmt::format("lister failed: {}", e.what())));
  }
  if (!ids) {
    out.err = ids.error();
    return out;
  }
  for (const auto& imp : nameImports(std::move(*ids), targetName)) {
    auto wanted = filterResourceByName(r->Name, imp.name, cfg.IncludeResources);
    if (!wanted) {
      out.err = wanted.error();
      out.blocks.clear();
      return out;
    }
    if (*wanted) out.blocks.push_back(importBlock(r->Name, imp, targetName));
  }
  return out;
}

}  // namespace

core::Result<bool> globMatch(std::string_view pattern, std::string_view text) { return match(pattern, 0, text, 0); }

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
    i += std::min(utf8Len(c), id.size() - i);
  }
  return out;
}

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

core::Result<ResourceList> filterResources(const ResourceList& resources, const std::vector<std::string>& selectors) {
  if (selectors.empty()) return resources;
  std::vector<std::string> typePatterns;
  for (const auto& s : selectors) {
    auto dot = s.find('.');
    if (dot == std::string::npos)
      return core::Failf("included resource \"{}\" is not in the format <type>.<name>", s);
    typePatterns.push_back(s.substr(0, dot));
  }
  ResourceList out;
  for (const auto& r : resources) {
    for (const auto& p : typePatterns) {
      auto m = globMatch(p, r->Name);
      if (!m) return core::Fail(m.error());
      if (*m) {
        out.push_back(r);
        break;
      }
    }
  }
  return out;
}

core::Result<bool> filterResourceByName(std::string_view type, std::string_view name,
                                        const std::vector<std::string>& selectors) {
  if (selectors.empty()) return true;
  const std::string address = fmt::format("{}.{}", type, name);
  for (const auto& s : selectors) {
    auto m = globMatch(s, address);
    if (!m) return m;
    if (*m) return true;
  }
  return false;
}

hcl::Block importBlock(std::string_view type, const NamedID& imp, std::string_view targetName) {
  hcl::Block b("import");
  b.body().setAttributeTraversal("to", hcl::traversal(std::string(type), {imp.name}));
  b.body().setAttributeString("id", imp.id);
  if (!targetName.empty())
    b.body().setAttributeTraversal("provider", hcl::traversal("orvane", {std::string(targetName)}));
  return b;
}

std::string targetFile(std::string_view targetName, std::string_view file) {
  if (targetName.empty()) return std::string(file);
  return fmt::format("{}-{}", targetName, file);
}

core::Status ensurePrivateFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::close(fd);
    return core::Ok();
  }
  if (errno == EEXIST) return core::Ok();
  return core::Failf("open {}: {}", path, std::strerror(errno));
}

core::Status removeOrphanedImports(const std::string& importsFile, const std::string& resourcesFile) {
  auto imports = postprocessing::ReadHCLFile(importsFile);
  if (!imports) return core::Fail(imports.error());
  auto resources = postprocessing::ReadHCLFile(resourcesFile);
  if (!resources) return core::Fail(resources.error());
  std::set<std::string> addresses;
  for (const hcl::Block* b : resources->body().blocks("resource")) {
    std::string addr;
    for (const auto& l : b->labels()) addr += (addr.empty() ? "" : ".") + l;
    addresses.insert(std::move(addr));
  }
  std::vector<hcl::Block> kept;
  for (const hcl::Block* b : imports->body().blocks()) {
    if (b->type() == "import") {
      const hcl::Attribute* to = b->body().attribute("to");
      if (!to || !addresses.contains(trim(to->exprText()))) continue;
    }
    kept.push_back(b->clone());
  }
  return writeBlocksFile(importsFile, true, std::move(kept));
}

std::string sortResources(std::string_view text) {
  auto last = text.rfind('}');
  if (last == std::string_view::npos) return {};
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
  if (chunks.size() < 2) return std::string(body);
  constexpr std::string_view marker = "resource \"";
  auto firstResource = std::find_if(chunks.begin(), chunks.end(),
                                    [&](std::string_view c) { return c.find(marker) != std::string_view::npos; });
  std::vector<std::string_view> header(chunks.begin(), firstResource);
  std::vector<std::string_view> rest(firstResource, chunks.end());
  auto key = [&](std::string_view c) -> std::optional<std::string_view> {
    auto at = c.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    return c.substr(at + marker.size());
  };
  std::stable_sort(rest.begin(), rest.end(), [&](std::string_view a, std::string_view b) {
    auto ka = key(a), kb = key(b);
    if (!ka || !kb) return !ka && kb;
    return *ka < *kb;
  });
  std::vector<std::string_view> parts(header.begin(), header.end());
  parts.insert(parts.end(), rest.begin(), rest.end());
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += parts[i];
  }
  out += tail;
  return out;
}

core::Status sortResourcesFile(const std::string& path) {
  std::error_code ec;
  auto perms = fs::status(path, ec).permissions();
  if (ec) return core::Failf("stat {}: {}", path, ec.message());
  auto text = readFileText(path);
  if (!text) return core::Fail(text.error());
  return writeFileText(path, sortResources(*text), static_cast<mode_t>(perms));
}

GenerationResult generateImportBlocks(const core::Context& ctx, const std::shared_ptr<common::Client>& client,
                                      const std::any& listerData, const ResourceList& resources, const Config& cfg,
                                      const std::string& targetName) {
  GenerationResult res;
  auto selected = filterResources(resources, cfg.IncludeResources);
  if (!selected) {
    res.Errors.push_back(selected.error());
    return res;
  }

  // A bounded pool of workers takes the types in turn; each result goes to the
  // slot of its type, so the order of completion does not matter.
  std::vector<result> results(selected->size());
  std::atomic<std::size_t> next{0};
  {
    const std::size_t workers = std::min(selected->size(), kMaxListerThreads);
    std::vector<std::jthread> pool;
    pool.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w)
      pool.emplace_back([&] {
        for (std::size_t i; (i = next.fetch_add(1)) < selected->size();) {
          results[i] = listOne(ctx, client, listerData, (*selected)[i], cfg, targetName);
          if ((*selected)[i]->ListIDsFunc) logf("finished generating blocks for {} resources", (*selected)[i]->Name);
        }
      });
  }

  std::sort(results.begin(), results.end(),
            [](const result& a, const result& b) { return a.resource->Name < b.resource->Name; });
  std::vector<hcl::Block> blocks;
  for (auto& r : results) {
    if (r.err) {
      res.Errors.push_back(ResourceError{r.resource, *r.err}.ToError());
      continue;
    }
    res.Successes.push_back({r.resource, static_cast<int>(r.blocks.size())});
    for (auto& b : r.blocks) blocks.push_back(std::move(b));
  }
  if (blocks.empty()) return res;

  const std::string importsFile = (fs::path(cfg.OutputDir) / targetFile(targetName, "imports.tf")).string();
  const std::string resourcesFile = (fs::path(cfg.OutputDir) / targetFile(targetName, "resources.tf")).string();
  auto alone = [&](core::Error e) {
    GenerationResult failed;
    failed.Errors.push_back(std::move(e));
    return failed;
  };
  if (auto st = ensurePrivateFile(importsFile); !st) return alone(st.error());
  if (auto st = writeBlocksFile(importsFile, false, std::move(blocks)); !st) return alone(st.error());

  if (!cfg.Terraform) return alone(core::Error("failed to generate resources: no Terraform runner"));
  auto planned = cfg.Terraform->Plan(ctx, {tfexec::GenerateConfigOut(resourcesFile)});
  if (!planned && planned.error().message().find("Missing required argument") == std::string::npos) {
    std::error_code ec;
    auto size = fs::file_size(resourcesFile, ec);
    if (ec || size == 0) {
      core::Error e = planned.error().Wrap("failed to generate resources");
      e.SetCause(planned.error());
      return alone(std::move(e));
    }
    res.Errors.push_back(NonCriticalGenerationFailure(planned.error()));
  }
  // Terraform writes the generated file with its own mode; credentials may sit in it.
  std::error_code ec;
  fs::permissions(resourcesFile, fs::perms::owner_read | fs::perms::owner_write, ec);

  auto all = AllResources();
  if (auto st = postprocessing::ReplaceNullSensitiveAttributes(resourcesFile, all); !st) return alone(st.error());
  if (auto st = removeOrphanedImports(importsFile, resourcesFile); !st) return alone(st.error());
  if (auto st = sortResourcesFile(resourcesFile); !st) return alone(st.error());
  return res;
}

}  // namespace generate
