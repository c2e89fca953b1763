#include "exporter/answer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "exporter/app.h"

namespace fs = std::filesystem;

namespace plugin {
namespace {

// Bytes below 0x80 that stand in a JSON string as they are.
constexpr std::array<bool, 128> kPlain = [] {
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

// The length of the valid UTF-8 sequence at s[i] (a lead byte >= 0x80), or 0.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0xC2 ? 0 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF5 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  const unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
  if (n == 3 && ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0))) return 0;  // overlong, surrogate
  if (n == 4 && ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90))) return 0;
  return n;
}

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

void appendJSONString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t run = 0, i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80 && kPlain[c]) {
      ++i;
      continue;
    }
    std::size_t n = 0;
    if (c >= 0x80) {
      n = utf8Length(s, i);
      const std::string_view ch = s.substr(i, n);
      if (n != 0 && ch != "\xE2\x80\xA8" && ch != "\xE2\x80\xA9") {
        i += n;
        continue;
      }
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c >= 0x80) out += n == 0 ? "\\ufffd" : (s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
        else out += fmt::format("\\u{:04x}", c);
    }
    i += n == 0 ? 1 : n;
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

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
