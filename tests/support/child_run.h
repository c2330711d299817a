// A program run as a child of the test, with what it writes collected from
// a pipe and a bound on how long it may take. The child inherits the test's
// environment (umockdev's preload library and testbed folder among it).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace dvd {
namespace test {

struct ChildRun {
  int status = -1;  // exit code, or -1 when it did not end by itself
  std::string out;  // standard output (and standard error when asked)
};

// Runs `program` with `args` for at most `seconds`; a child still running
// then is killed. withStderr: its standard error goes to the same pipe.
inline ChildRun RunChild(const std::string& program, const std::vector<std::string>& args,
                         int seconds, bool withStderr) {
  int pipes[2];
  if (pipe2(pipes, O_CLOEXEC) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipes[1], 1);
    if (withStderr) dup2(pipes[1], 2);
    std::vector<char*> argv;
    std::string name = program;
    argv.push_back(&name[0]);
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(pipes[1]);
  ChildRun run;
  bool ended = false;  // its output closed: it is exiting
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    pollfd p{pipes[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[65536];
    const ssize_t n = read(pipes[0], buffer, sizeof buffer);
    if (n <= 0) {
      ended = true;
      break;
    }
    run.out.append(buffer, static_cast<size_t>(n));
  }
  close(pipes[0]);
  int status = 0;
  if (!ended || waitpid(pid, &status, 0) != pid) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return run;
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace test
}  // namespace dvd
