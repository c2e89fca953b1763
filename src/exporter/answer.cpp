#include "exporter/answer.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/files.h"
#include "core/json.h"
#include "core/sync.h"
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

}  // namespace

void appendJSONString(std::string& out, std::string_view s) { core::AppendJSONString(out, s, kAnswerStrings); }

namespace {

// A generated file, in answer order.
struct GeneratedFile {
  std::string name, rel;
  fs::path path;
  std::size_t nameSize = 0, contentSize = 0;  // escaped, without quotes
  std::optional<core::Error> error;
};

// The files under `d`, depth first, each directory's entries in name order, without
// those whose path below `dir` begins with ".terraform"; links are not followed.
core::Status listGeneratedFiles(const std::string& dir, const fs::path& d, std::vector<GeneratedFile>& out) {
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
      if (auto st = listGeneratedFiles(dir, e.path(), out); !st) return st;
      continue;
    }
    GeneratedFile& f = out.emplace_back();
    f.name = e.path().filename().string();
    f.rel = std::move(rel);
    f.path = e.path();
  }
  return core::Ok();
}

// Runs work(i, buffer) for every i below count on up to eight threads, each with a
// buffer of its own; less than 4 MiB of files stay on the caller's thread. The caller
// runs `alongside` first, while the other threads start on the work.
void forEachFile(std::size_t count, std::size_t bytes, const std::function<void(std::size_t, std::string&)>& work,
                 const std::function<void()>& alongside = {}) {
  const std::size_t threads =
      bytes < (std::size_t{4} << 20)
          ? 1
          : std::min<std::size_t>({8, count, std::max(1u, std::thread::hardware_concurrency())});
  std::atomic<std::size_t> next{0};
  auto run = [&] {
    std::string buffer;
    for (std::size_t i; (i = next.fetch_add(1)) < count;) work(i, buffer);
  };
  std::vector<std::jthread> pool;
  for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(run);
  if (alongside) alongside();
  run();
}

// Reads the file into `content`; an exception (no memory) is the file's error.
std::optional<core::Error> readFile(const fs::path& path, std::string& content) {
  try {
    if (auto st = core::ReadFileInto(path, content); !st) return st.error();
  } catch (const std::exception& e) {
    return core::Error(fmt::format("read {}: {}", path.string(), e.what()));
  }
  return std::nullopt;
}

constexpr std::string_view kFiles = "{\"files\":", kName = "{\"name\":\"", kContent = "\",\"content\":\"",
                           kEnd = "\"}";

}  // namespace

core::Status forEachGeneratedFile(const App& app, const std::string& dir,
                                  const std::function<void(const std::string& name, std::string& content)>& visit) {
  std::vector<GeneratedFile> files;
  if (auto st = listGeneratedFiles(dir, dir, files); !st) return st;
  std::string content;
  for (const auto& f : files) {
    if (auto st = core::ReadFileInto(f.path, content); !st) return st;
    app.logger().Info(f.name, {f.rel});
    visit(f.name, content);
  }
  return core::Ok();
}

core::Status appendGenerateAnswer(std::string& out, const App& app, const std::string& dir,
                                  const std::vector<std::string>& warnings, RemoveAnswered remove) {
  // The files are read twice, on several threads: first to size each escaped content, so
  // that the answer takes its room once and never grows, then to write each in its place.
  std::vector<GeneratedFile> files;
  if (auto st = listGeneratedFiles(dir, dir, files); !st) return st;
  std::size_t bytes = 0;
  for (const auto& f : files) {
    std::error_code ec;
    bytes += fs::file_size(f.path, ec);
  }
  forEachFile(files.size(), bytes, [&](std::size_t i, std::string& content) {
    GeneratedFile& f = files[i];
    if ((f.error = readFile(f.path, content))) return;
    f.nameSize = core::JSONStringBodySize(f.name, kAnswerStrings);
    f.contentSize = core::JSONStringBodySize(content, kAnswerStrings);
  });

  const std::size_t start = out.size();
  std::vector<std::size_t> at(files.size());
  std::size_t pos = start + kFiles.size();
  // Logs the first n files, in answer order.
  auto logFiles = [&](std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) app.logger().Info(files[k].name, {files[k].rel});
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    const GeneratedFile& f = files[i];
    if (f.error) {
      logFiles(i);
      return core::Fail(*f.error);
    }
    at[i] = pos;
    pos += 1 + kName.size() + f.nameSize + kContent.size() + f.contentSize + kEnd.size();  // "[" or "," first
  }
  std::string tail = files.empty() ? "null" : "]";
  if (!warnings.empty()) {
    tail += ",\"warnings\":[";
    for (std::size_t i = 0; i < warnings.size(); ++i) {
      if (i) tail += ',';
      appendJSONString(tail, warnings[i]);
    }
    tail += ']';
  }
  tail += "}\n";

  std::optional<core::Error> failed;
  core::Mutex failedMu;
  auto fail = [&](core::Error err) {
    std::lock_guard lock(failedMu);
    if (!failed) failed = std::move(err);
  };
  // Nothing may leave the operation of resize_and_overwrite by an exception.
  out.resize_and_overwrite(pos + tail.size(), [&](char* base, std::size_t size) noexcept {
    std::copy(kFiles.begin(), kFiles.end(), base + start);
    try {
      forEachFile(files.size(), bytes, [&](std::size_t i, std::string& content) {
        const GeneratedFile& f = files[i];
        if (auto err = readFile(f.path, content)) return fail(std::move(*err));
        if (remove == RemoveAnswered::kYes) ::unlink(f.path.c_str());
        char* p = base + at[i];
        *p++ = i == 0 ? '[' : ',';
        p = std::copy(kName.begin(), kName.end(), p);
        p = core::WriteJSONStringBodyWithin(p, p + f.nameSize, f.name, kAnswerStrings);
        p = std::copy(kContent.begin(), kContent.end(), p);
        // The content must fill its room exactly, as sized: a file that changed does not.
        char* end = p + f.contentSize;
        if (core::WriteJSONStringBodyWithin(p, end, content, kAnswerStrings) != end)
          return fail(
              core::Error(fmt::format("read {}: the file changed while the answer was written", f.path.string())));
        std::copy(kEnd.begin(), kEnd.end(), end);
      }, [&] { logFiles(files.size()); });
    } catch (const std::exception& e) {
      fail(core::Error(fmt::format("writing the answer: {}", e.what())));
    }
    std::copy(tail.begin(), tail.end(), base + pos);
    return size;
  });
  if (failed) {
    out.resize(start);
    return core::Fail(*failed);
  }
  return core::Ok();
}

}  // namespace plugin
