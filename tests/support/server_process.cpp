#include "support/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/test_env.h"

extern char** environ;

namespace todo::testing {

std::string makeTempDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  // mkdtemp() fills in the X characters in place, so it needs a writable buffer with a closing
  // null.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  char* dir = mkdtemp(buf.data());
  return dir ? std::string(dir) : std::string();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string testDotEnv(const std::string& database, const std::string& loc) {
  TestDb db = testDb();
  return "DB_USER=" + db.user + "\nDB_PASSWORD='" + db.password +
         "'\nDB_PROTOCOL=tcp\nDB_ADDRESS=" + db.address + "\nDB_NAME=" + database +
         "\nDB_CHARSET=utf8mb4\nDB_PARSETIME=true\nDB_LOC=" + loc + "\n";
}

ServerProcess::ServerProcess(const std::string& workDir, const std::vector<std::string>& extraEnv,
                             const std::vector<std::string>& args)
    : dir_(workDir) {
  std::vector<std::string> argStrings = {TODO_BINARY};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    // The test run's own DB_* settings must not reach the service. `extraEnv` is added after this
    // filter and so may still bring some in.
    if (std::strncmp(*e, "DB_", 3) == 0) continue;
    envStrings.emplace_back(*e);
  }
  for (const auto& e : extraEnv) envStrings.push_back(e);
  std::string outPath = workDir + "/stdout.txt";
  std::string errPath = workDir + "/stderr.txt";
  pid_ = fork();
  if (pid_ == 0) {
    // _exit() skips the exit handlers and stdio buffers inherited from the test program, which
    // would otherwise run or be flushed twice. Status 127 shows up in waitExit() when chdir() or
    // execve() fails.
    if (chdir(workDir.c_str()) != 0) _exit(127);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    // These pointers refer into the strings built before the fork, which stay alive until execve()
    // replaces the process.
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);
    execve(TODO_BINARY, argv.data(), envp.data());
    _exit(127);
  }
}

ServerProcess::~ServerProcess() { stop(); }

std::optional<int> ServerProcess::waitExit(int timeoutMs) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A death by signal is reported the way shells do it: SIGTERM (15) gives 143, SIGKILL (9)
      // gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

bool ServerProcess::waitListening(int port, int timeoutMs, const std::string& host) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitExit(0)) return false;
    // Each attempt takes a new socket, since one whose connect() failed cannot be relied on for
    // another try.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void ServerProcess::stop() {
  // A failed fork leaves pid_ at -1, and kill(-1) would signal every process it may. The status_
  // test makes a second call, such as the destructor's after an explicit stop(), do nothing once
  // the child is reaped.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGTERM);
    // The service gets five seconds to shut down on its own. After SIGKILL the second wait
    // collects the child, which would otherwise remain as a zombie.
    if (!waitExit(5000)) {
      kill(pid_, SIGKILL);
      waitExit(5000);
    }
  }
}

std::string ServerProcess::out() const { return readFile(dir_ + "/stdout.txt"); }
std::string ServerProcess::err() const { return readFile(dir_ + "/stderr.txt"); }

}  // namespace todo::testing
