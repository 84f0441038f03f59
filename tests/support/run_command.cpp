/*
 * Spawns a child process, collects its standard output through a pipe and turns its end into a
 * CommandResult. runCommand() does the work for the other runners; commandOutput() and
 * shellOutput() also record a test failure when the status is not 0, yet still return the output.
 */
#include "support/run_command.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>

extern char** environ;

namespace todo::testing {

CommandResult runCommand(const std::vector<std::string>& args) {
  CommandResult result;
  if (args.empty()) return result;
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 places on its standard
  // output does not inherit the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc == 0) {
    char buffer[65536];
    // Reading comes before waitpid(), because a child that fills the pipe blocks until someone
    // empties it. End of file needs all write ends closed, including the parent's own.
    for (;;) {
      const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      result.out.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fds[0]);
  if (rc != 0) return result;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal has no exit status and keeps the initial -1.
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

CommandResult runShell(const std::string& command) {
  return runCommand({"/bin/sh", "-c", command});
}

std::string commandOutput(const std::vector<std::string>& argv) {
  CommandResult r = runCommand(argv);
  if (r.status != 0) {
    std::string shown;
    for (const std::string& a : argv) shown += (shown.empty() ? "" : " ") + a;
    ADD_FAILURE() << "running " << shown << " failed (status " << r.status << ")\n" << r.out;
  }
  return std::move(r.out);
}

std::string shellOutput(const std::string& command) {
  return commandOutput({"/bin/sh", "-c", command});
}

std::string chomp(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace todo::testing
