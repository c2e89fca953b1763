/*
 * Turns inotify write events into callback calls with the path of the changed file. Add registers
 * watches and records the path behind each descriptor; the thread started by Watch blocks in read,
 * looks the descriptor up and calls back after releasing mu_, so paths can be added while it runs.
 */
#include "sarkle/preview/watcher.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "sarkle/preview/log.h"

namespace sarkle::preview {

namespace fs = std::filesystem;

core::Result<std::unique_ptr<Watcher>> Watcher::New(Func callback) {
  int fd = inotify_init1(IN_CLOEXEC);
  if (fd < 0) return core::Failf("inotify: {}", std::strerror(errno));
  return std::unique_ptr<Watcher>(new Watcher(fd, std::move(callback)));
}

core::Status Watcher::AddOne(const std::string& path, bool dir) {
  int wd = inotify_add_watch(fd_, path.c_str(), IN_MODIFY);
  if (wd < 0) return core::Failf("watch {}: {}", path, std::strerror(errno));
  std::lock_guard lock(mu_);
  // inotify returns the same descriptor for a file already watched, so adding it twice overwrites
  // the entry.
  watches_[wd] = {path, dir};
  return {};
}

core::Status Watcher::Add(const std::string& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (ec) return core::Failf("stat {}: {}", path, ec.message());
  if (!fs::is_directory(status)) return AddOne(path, false);
  if (auto st = AddOne(path, true); !st) return st;
  fs::recursive_directory_iterator it(path, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec))
      if (auto st = AddOne(it->path().string(), true); !st) return st;
  }
  if (ec) return core::Failf("walk {}: {}", path, ec.message());
  return {};
}

void Watcher::Watch() {
  std::thread([this] { Run(); }).detach();
}

void Watcher::Run() {
  Log(Level::kInfo, "Watching for changes");
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      Logf(Level::kError, "error: {}", std::strerror(errno));
      return;
    }
    if (n == 0) return;
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
      // Records vary in length: ev->len bytes of name follow the fixed part, so a 16-byte header
      // with len 16 advances by 32.
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        Log(Level::kError, "error: queue or buffer overflow");
        continue;
      }
      if (!(ev->mask & IN_MODIFY)) continue;
      std::string path;
      {
        std::lock_guard lock(mu_);
        auto w = watches_.find(ev->wd);
        if (w == watches_.end()) continue;
        path = w->second.first;
        // For a directory the event names the entry inside it: "conf" and "a.json" give
        // "conf/a.json". For a watched file the stored path is already complete.
        if (w->second.second && ev->len > 0) path = (fs::path(path) / ev->name).string();
      }
      Log(Level::kInfo, "Changes detected. Parsing");
      if (auto st = callback_(path); !st) Logf(Level::kError, "error: {}", st.error().message());
    }
  }
}

}  // namespace sarkle::preview
