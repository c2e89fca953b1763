// One run of the stand-in: its arguments, working directory and environment,
// and the behaviour the environment asks of the current command.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace standin {

struct Invocation {
  std::string command;            // "version", "init", "plan", "show", "apply"
  std::vector<std::string> args;  // everything after the program name
  std::string cwd;
  std::map<std::string, std::string> env;

  static Invocation FromProcess(int argc, char** argv);

  std::optional<std::string> Env(const std::string& name) const;
  // STANDIN_TF_<COMMAND>_<NAME>, e.g. STANDIN_TF_PLAN_EXIT.
  std::optional<std::string> Setting(const std::string& name) const;
  bool HasFlag(const std::string& flag) const;
  // The value of "-name=value", if given.
  std::optional<std::string> Option(const std::string& name) const;
  // Arguments that are not flags, after the command.
  std::vector<std::string> Positional() const;
};

// Appends one JSON line {"args","cwd","env"} to the file named by STANDIN_TF_LOG.
void LogInvocation(const Invocation& inv);

// Applies the per-command settings that come before the command's own work:
// _SPAWN (a grandchild in the same process group writing its pid to the named
// file), _SLEEP (seconds) and _SIGNAL (a signal number to raise).
void BeforeCommand(const Invocation& inv);
// Provider log lines go where Terraform sends them: nowhere unless TF_LOG
// names WARN or a finer level, then to TF_LOG_PATH, or else standard error.
void RouteProviderLogs(const Invocation& inv);

// The exit status the command ends with: _EXIT when set, else `fallback`;
// _STDERR is written to standard error first.
int Finish(const Invocation& inv, int fallback);

}  // namespace standin
