#include "exporter/answer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/json.h"
#include "exporter/app.h"

namespace fs = std::filesystem;

namespace plugin {
namespace {

// HTML characters, U+2028/2029 and control bytes as \u escapes (backspace and form feed
// too); each byte that starts no valid UTF-8 sequence as the text \ufffd.
constexpr core::JSONStringStyle kAnswerStrings = [] {
  core::JSONStringStyle style;
  style.short_backspace_formfeed = false;
  style.invalid = core::JSONStringStyle::Invalid::kEscapedReplacement;
  return style;
}();

core::Status readInto(std::string& buf, const fs::path& path) {
  buf.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Failf("open {}: {}", path.string(), std::strerror(errno));
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (!ec) buf.reserve(size);
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return core::Failf("read {}: {}", path.string(), std::strerror(e));
    }
    if (n == 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return core::Ok();
}

}  // namespace

void appendJSONString(std::string& out, std::string_view s) { core::AppendJSONString(out, s, kAnswerStrings); }

core::Status forEachGeneratedFile(const App& app, const std::string& dir,
                                  const std::function<void(const std::string& name, std::string& content)>& visit) {
  std::string content;
  std::function<core::Status(const fs::path&)> walk = [&](const fs::path& d) -> core::Status {
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    for (auto it = fs::directory_iterator(d, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      entries.push_back(*it);
    if (ec) return core::Failf("open {}: {}", d.string(), ec.message());
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
    for (const auto& e : entries) {
      std::string rel = e.path().string().substr(std::min(dir.size(), e.path().string().size()));
      while (rel.starts_with('/')) rel.erase(0, 1);
      const bool isDir = e.is_directory(ec) && !e.is_symlink(ec);
      if (rel.starts_with(".terraform")) continue;
      if (isDir) {
        if (auto st = walk(e.path()); !st) return st;
        continue;
      }
      if (auto st = readInto(content, e.path()); !st) return st;
      const std::string name = e.path().filename().string();
      app.logger().Info(name, {rel});
      visit(name, content);
    }
    return core::Ok();
  };
  return walk(dir);
}

core::Status appendGenerateAnswer(std::string& out, const App& app, const std::string& dir,
                                  const std::vector<std::string>& warnings) {
  out += "{\"files\":";
  const std::size_t listStart = out.size();
  bool any = false;
  auto st = forEachGeneratedFile(app, dir, [&](const std::string& name, std::string& content) {
    out += any ? ",{\"name\":" : "[{\"name\":";
    any = true;
    appendJSONString(out, name);
    out += ",\"content\":";
    appendJSONString(out, content);
    out += '}';
  });
  if (!st) return st;
  if (any) out += ']';
  else out.replace(listStart, std::string::npos, "null");
  if (!warnings.empty()) {
    out += ",\"warnings\":[";
    for (std::size_t i = 0; i < warnings.size(); ++i) {
      if (i) out += ',';
      appendJSONString(out, warnings[i]);
    }
    out += ']';
  }
  out += "}\n";
  return core::Ok();
}

}  // namespace plugin
