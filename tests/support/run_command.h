// Runs a helper program (python, openssl, the MariaDB client, PDF tools) for
// tests, so that expected values come from an implementation other than ours.
#pragma once

#include <string>
#include <vector>

namespace todo::testing {

struct CommandResult {
  int status = -1;  // the exit status; -1 when it could not run or was killed
  std::string out;  // standard output; standard error goes to the test log
};

// Runs argv[0] (looked up on PATH unless absolute) with the given arguments,
// without a shell.
CommandResult runCommand(const std::vector<std::string>& argv);
// Runs `command` with /bin/sh -c.
CommandResult runShell(const std::string& command);

// The standard output of a command that must succeed: anything else fails
// the test, with the command and its output in the message.
std::string commandOutput(const std::vector<std::string>& argv);
std::string shellOutput(const std::string& command);

// `text` without its trailing line feeds.
std::string chomp(std::string text);

}  // namespace todo::testing
