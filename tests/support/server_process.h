// Runs the real service binary in a working directory of its own, with its
// standard output and error captured to files, and ends it by its pid.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace todo::testing {

// A fresh temporary directory (removed by the caller if wanted).
std::string makeTempDir(const std::string& prefix = "todo-test");
void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);

// The text of a .env that points at the test database `database`.
std::string testDotEnv(const std::string& database, const std::string& loc = "UTC");

class ServerProcess {
 public:
  // Starts the binary with `workDir` as working directory. Extra environment
  // entries ("NAME=value") are added to a copy of the current environment
  // from which every DB_* variable is removed; `args` follow the program name.
  explicit ServerProcess(const std::string& workDir, const std::vector<std::string>& extraEnv = {},
                         const std::vector<std::string>& args = {});
  ~ServerProcess();

  // Waits until the process exits (returns its exit status) or the timeout
  // passes (returns nothing).
  std::optional<int> waitExit(int timeoutMs);
  // Waits until host:port accepts connections while the process lives.
  bool waitListening(int port, int timeoutMs, const std::string& host = "127.0.0.1");
  void stop();

  std::string out() const;  // captured stdout so far
  std::string err() const;  // captured stderr so far
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string dir_;
  std::optional<int> status_;
};

}  // namespace todo::testing
