// terraform_timer: stands between the plugin and the stand-in terraform during bench_export.
// It runs the program named by BENCH_TERRAFORM with its own arguments and appends the
// monotonic nanoseconds of its own start and of the child's end to BENCH_TERRAFORM_LOG.
// It links nothing but the C library, so its start-up is not counted as the plugin's time.
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

extern char** environ;

namespace {

long long now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

}  // namespace

int main(int, char** argv) {
  const long long start = now();
  const char* program = std::getenv("BENCH_TERRAFORM");
  const char* log = std::getenv("BENCH_TERRAFORM_LOG");
  if (!program || !log) {
    std::fputs("terraform_timer: BENCH_TERRAFORM and BENCH_TERRAFORM_LOG must be set\n", stderr);
    return 127;
  }
  argv[0] = const_cast<char*>(program);
  pid_t pid = 0;
  if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) {
    std::perror("terraform_timer: spawn");
    return 127;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  const long long end = now();
  if (FILE* f = std::fopen(log, "a")) {
    std::fprintf(f, "%lld %lld\n", start, end);
    std::fclose(f);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
