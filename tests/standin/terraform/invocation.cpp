/*
 * Takes one snapshot of the arguments, working directory and environment, and answers questions
 * about the run from it. The query methods read only that snapshot, so a later change to the
 * process environment goes unseen. Setting builds a variable name out of the command, and
 * BeforeCommand and Finish use it to act around the command's own work. LogInvocation and
 * RouteProviderLogs read variables whose names do not depend on the command, so they work before
 * the command is known to exist.
 */
#include "invocation.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/helpers.h"

extern char** environ;

namespace standin {

Invocation Invocation::FromProcess(int argc, char** argv) {
  Invocation inv;
  for (int i = 1; i < argc; ++i) inv.args.emplace_back(argv[i]);
  // The first argument without a leading dash is the command, so global flags may come before it.
  // When there is none, the command stays empty.
  for (const auto& a : inv.args)
    if (!a.starts_with("-")) {
      inv.command = a;
      break;
    }
  std::error_code ec;
  inv.cwd = std::filesystem::current_path(ec).string();
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // Splits at the first equals sign, as a value may hold more of them: "A=b=c" gives A the value
    // "b=c".
    size_t eq = entry.find('=');
    if (eq == std::string::npos) inv.env[entry] = "";
    else inv.env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return inv;
}

std::optional<std::string> Invocation::Env(const std::string& name) const {
  auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Invocation::Setting(const std::string& name) const {
  std::string cmd = command;
  // The lambda takes an unsigned char because toupper is undefined for negative values other than
  // EOF.
  std::transform(cmd.begin(), cmd.end(), cmd.begin(), [](unsigned char c) { return std::toupper(c); });
  return Env("STANDIN_TF_" + cmd + "_" + name);
}

bool Invocation::HasFlag(const std::string& flag) const {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

std::optional<std::string> Invocation::Option(const std::string& name) const {
  const std::string prefix = "-" + name + "=";
  std::optional<std::string> found;
  // The last occurrence wins: "-out=a -out=b" gives "b". "-out=" gives an empty text, which is not
  // the same as no option.
  for (const auto& a : args)
    if (a.starts_with(prefix)) found = a.substr(prefix.size());
  return found;
}

std::vector<std::string> Invocation::Positional() const {
  std::vector<std::string> out;
  bool seenCommand = false;
  for (const auto& a : args) {
    if (a.starts_with("-")) continue;
    // Skips the same argument that FromProcess took as the command.
    if (!seenCommand) {
      seenCommand = true;
      continue;
    }
    out.push_back(a);
  }
  return out;
}

void LogInvocation(const Invocation& inv) {
  auto path = inv.Env("STANDIN_TF_LOG");
  if (!path || path->empty()) return;
  nlohmann::json line{{"args", inv.args}, {"cwd", inv.cwd}, {"env", inv.env}};
  const std::string text = line.dump() + "\n";
  // Append mode and the exclusive lock keep the lines of concurrent runs whole; closing the
  // descriptor releases the lock. If the file cannot be opened, the line is dropped and the run
  // goes on.
  int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::flock(fd, LOCK_EX);
  [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());
  ::close(fd);
}

void RouteProviderLogs(const Invocation& inv) {
  std::string level = inv.Env("TF_LOG").value_or("");
  std::transform(level.begin(), level.end(), level.begin(), [](unsigned char c) { return std::toupper(c); });
  static const std::set<std::string> kShowsWarnings{"TRACE", "DEBUG", "INFO", "WARN", "JSON"};
  if (!kShowsWarnings.contains(level)) {
    common::SetLogSink(nullptr);
    return;
  }
  const std::string path = inv.Env("TF_LOG_PATH").value_or("");
  if (path.empty()) return;  // standard error, as the definitions log by default
  // The sink holds its own copy of the path and opens the file for each line, so it does not
  // depend on `inv` staying alive.
  common::SetLogSink([path](std::string_view line) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
    ::close(fd);
  });
}

void BeforeCommand(const Invocation& inv) {
  if (auto pidFile = inv.Setting("SPAWN")) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // Stays in our process group, as a provider plugin would.
      ::close(1);
      ::close(2);
      // Bounds the child's life to about ten minutes when nobody kills it.
      for (int i = 0; i < 600; ++i) ::sleep(1);
      ::_exit(0);
    }
    std::ofstream(*pidFile) << pid << "\n";
  }
  if (auto secs = inv.Setting("SLEEP"))
    std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(secs->c_str())));
  // The default action is restored before raising, since an ignored signal stays ignored across
  // exec and would let the run continue.
  if (auto sig = inv.Setting("SIGNAL")) {
    std::cerr << "about to be signalled\n";
    std::cerr.flush();
    ::signal(std::atoi(sig->c_str()), SIG_DFL);
    ::raise(std::atoi(sig->c_str()));
  }
}

int Finish(const Invocation& inv, int fallback) {
  if (auto err = inv.Setting("STDERR")) std::cerr << *err << std::flush;
  // Replaces a failing status as well as a successful one.
  if (auto code = inv.Setting("EXIT")) return std::atoi(code->c_str());
  return fallback;
}

}  // namespace standin
