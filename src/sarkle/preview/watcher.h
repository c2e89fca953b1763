// Reports writes to watched files (inotify, write events only).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/error.h"

namespace sarkle::preview {

class Watcher {
 public:
  using Func = std::function<core::Status(const std::string& path)>;

  static core::Result<std::unique_ptr<Watcher>> New(Func callback);

  // A directory is watched with every directory below it; a file by itself.
  core::Status Add(const std::string& path);
  // Starts the watch thread, which runs until the process ends and calls the
  // callback once per reported write.
  void Watch();

 private:
  Watcher(int fd, Func callback) : fd_(fd), callback_(std::move(callback)) {}
  core::Status AddOne(const std::string& path, bool dir);
  void Run();

  int fd_;
  Func callback_;
  std::mutex mu_;
  std::map<int, std::pair<std::string, bool>> watches_;  // descriptor -> path, is a directory
};

}  // namespace sarkle::preview
