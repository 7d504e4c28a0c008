// SPDX-License-Identifier: MIT
// Runs one command and prints what it cost, for scripts/bench:
//
//   bench-run OUTPUT-FILE COMMAND [ARGS...]
//   -> "<wall µs> <cpu µs> <peak RSS KiB> <exit status>"
//
// Wall time spans spawning to reaping; CPU time (user plus system) and peak
// RSS come from the kernel's accounting of the reaped child. The command's
// standard output and error go to OUTPUT-FILE, its input is /dev/null. Linked
// statically and kept small, because the kernel carries a spawning process's
// RSS into the child's peak until its exec.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <cstdint>
#include <cstdio>

extern char** environ;

namespace {

constexpr int64_t NS_PER_US = 1000;
constexpr int64_t US_PER_S = 1000000;
constexpr int EXIT_SIGNALED = 128;

int64_t monotonicUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * US_PER_S + ts.tv_nsec / NS_PER_US;
}

int64_t us(const timeval& tv) { return tv.tv_sec * US_PER_S + tv.tv_usec; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: bench-run OUTPUT-FILE COMMAND [ARGS...]\n");
    return 2;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, argv[1],
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);

  int64_t start = monotonicUs();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[2], &actions, nullptr, argv + 2, environ) != 0) {
    perror("bench-run: spawn");
    return 2;
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) {
    perror("bench-run: wait4");
    return 2;
  }
  int64_t wall = monotonicUs() - start;
  int code = WIFEXITED(status) ? WEXITSTATUS(status)
                               : EXIT_SIGNALED + WTERMSIG(status);
  printf("%lld %lld %ld %d\n", static_cast<long long>(wall),
         static_cast<long long>(us(usage.ru_utime) + us(usage.ru_stime)),
         usage.ru_maxrss, code);
  return 0;
}
