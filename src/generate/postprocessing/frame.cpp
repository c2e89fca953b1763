#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "common/catalogue.h"
#include "generate/postprocessing/encode.h"
#include "generate/postprocessing/files.h"
#include "generate/postprocessing/postprocessing.h"
#include "hcl/hcl.h"
#include "schema/schema.h"
#include "core/text.h"

namespace postprocessing {
namespace fs = std::filesystem;

namespace {

// Replaces the file's content through a temporary file beside it, so that a failed write
// leaves the old content; the new file gets `mode`.
core::Status replaceFile(const fs::path& path, std::string_view bytes, mode_t mode) {
  std::string tmp = path.string() + ".XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return core::Fail(detail::sysError("create", path, errno));
  core::Status st = detail::writeAll(fd, bytes, path);
  if (st && ::fchmod(fd, mode) != 0) st = core::Fail(detail::sysError("chmod", path, errno));
  if (::close(fd) != 0 && st) st = core::Fail(detail::sysError("write", path, errno));
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = core::Fail(detail::sysError("rename", path, errno));
  if (!st) ::unlink(tmp.c_str());
  return st;
}

// Credentials by attribute name: the substrings "auth" and "token", and the other provider
// settings that carry secrets.
bool isCredentialName(std::string_view name) {
  static constexpr std::string_view kSubstrings[] = {"auth", "token", "password", "secret"};
  static constexpr std::string_view kNames[] = {"tls_key", "http_headers"};
  for (auto s : kSubstrings)
    if (name.find(s) != std::string_view::npos) return true;
  for (auto n : kNames)
    if (name == n) return true;
  return false;
}

// A quoted URL literal with user information ("https://user:pass@host") loses it.
void redactURLUserinfo(hcl::Attribute& attr) {
  std::string text = attr.exprText();
  std::size_t b = text.find_first_not_of(" \t");
  if (b == std::string::npos || text[b] != '"' || text.back() != '"') return;
  auto decoded = detail::unquote(std::string_view(text).substr(b));
  if (!decoded) return;
  std::string& url = *decoded;
  std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return;
  std::size_t hostStart = scheme + 3;
  std::size_t hostEnd = url.find_first_of("/?#", hostStart);
  std::size_t at = url.rfind('@', hostEnd == std::string::npos ? std::string::npos : hostEnd);
  if (at == std::string::npos || at < hostStart) return;
  attr.setString(url.substr(0, hostStart) + std::string(kRedacted) + url.substr(at));
}

void redactBody(hcl::Body& body) {
  for (hcl::Attribute* attr : body.attributes()) {
    if (isCredentialName(attr->name())) attr->setString(kRedacted);
    else redactURLUserinfo(*attr);
  }
  for (hcl::Block* nested : body.blocks()) redactBody(nested->body());
}


void stripDefaultsFromBlock(hcl::Block& block, const ExtraFields& extra) {
  hcl::Body& body = block.body();
  for (hcl::Block* nested : body.blocks()) {
    stripDefaultsFromBlock(*nested, extra);
    if (nested->body().empty()) body.removeBlock(nested);
  }
  std::vector<std::string> remove;
  for (hcl::Attribute* attr : body.attributes()) {
    std::string text = attr->exprText();
    if (text == " null" || text == " {}" || text == " []") {
      remove.emplace_back(attr->name());
      continue;
    }
    auto it = extra.find(attr->name());
    if (it == extra.end()) continue;
    std::string cmp(core::Trim(text, " \t\r\n"));
    if (cmp.starts_with("jsonencode(")) cmp = extractJSONEncode(cmp);
    bool drop = std::visit(
        [&](const auto& v) {
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, bool>) return v;
          else return v == cmp;
        },
        it->second);
    if (drop) remove.emplace_back(attr->name());
  }
  for (const auto& name : remove) body.removeAttribute(name);
}

}  // namespace

core::Result<hcl::File> ReadHCLFile(const fs::path& path) {
  auto text = detail::readFile(path);
  if (!text) return core::Fail(text.error());
  return hcl::parseFile(std::move(*text), path.string());
}

core::Status postprocessFile(const fs::path& path, const Step& step) {
  return postprocessFile(path, std::span<const Step>(&step, 1));
}

core::Status postprocessFile(const fs::path& path, std::span<const Step> steps) {
  std::string after;
  {
    auto file = ReadHCLFile(path);
    if (!file) return core::Fail(file.error());
    for (const Step& step : steps)
      if (auto st = step(*file); !st) return st;
    // The bytes of a file stand as its text until an edit; an unchanged file is not written.
    after = file->bytes();
    if (after == file->sourceText()) return core::Ok();
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return core::Fail(detail::sysError("stat", path, errno));
  return replaceFile(path, after, info.st_mode & 07777);
}

core::Status RedactCredentials(const fs::path& outputDir) {
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(outputDir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().ends_with(".tf") && !it->is_directory()) files.push_back(it->path());
  }
  if (ec) return core::Fail(core::Error::Format("read directory {}: {}", outputDir.string(), ec.message()));
  std::sort(files.begin(), files.end());
  for (const auto& path : files) {
    auto st = postprocessFile(path, [](hcl::File& file) -> core::Status {
      for (hcl::Block* block : file.body().blocks("provider")) redactBody(block->body());
      return core::Ok();
    });
    if (!st) return st;
  }
  return core::Ok();
}

core::Status ReplaceNullSensitiveAttributes(const fs::path& resourcesFile, Catalogue catalogue) {
  return postprocessFile(resourcesFile, ReplaceNullSensitiveStep(catalogue));
}

Step ReplaceNullSensitiveStep(Catalogue catalogue) {
  std::map<std::string_view, const common::Resource*> index;
  for (const auto& r : catalogue)
    if (r) index.emplace(r->Name, r.get());
  return [index = std::move(index)](hcl::File& file) -> core::Status {
    for (hcl::Block* block : file.body().blocks("resource")) {
      if (block->labels().empty()) continue;
      const std::string& type = block->labels().front();
      auto it = index.find(type);
      if (it == index.end()) continue;
      const auto& schema = it->second->Schema;
      if (!schema) {
        detail::logLine(fmt::format("resource {} doesn't use the legacy SDK", type));
        continue;
      }
      for (hcl::Attribute* attr : block->body().attributes()) {
        auto s = schema->Schema.find(std::string(attr->name()));
        if (s != schema->Schema.end() && s->second && s->second->Sensitive && s->second->Required)
          attr->setString(kSensitivePlaceholder);
      }
    }
    return core::Ok();
  };
}

Step StripDefaultsStep(const ExtraFields& extraFields) {
  return [extraFields](hcl::File& file) -> core::Status {
    for (hcl::Block* block : file.body().blocks()) stripDefaultsFromBlock(*block, extraFields);
    return core::Ok();
  };
}

core::Status StripDefaults(const fs::path& resourcesFile, const ExtraFields& extraFields) {
  return postprocessFile(resourcesFile, StripDefaultsStep(extraFields));
}

}  // namespace postprocessing
