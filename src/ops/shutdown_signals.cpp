#include "ops/shutdown_signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace todo::ops {

ShutdownSignals::ShutdownSignals(HangUp hangUp) {
  sigemptyset(&set_);
  sigaddset(&set_, SIGTERM);
  sigaddset(&set_, SIGINT);
  // An ignored signal is dropped even while blocked: a shell starts
  // background jobs with SIGINT ignored, and they must still drain on it
  // (and nohup ignores SIGHUP, which must still reload).
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
  if (hangUp == HangUp::kRead) {
    sigaddset(&set_, SIGHUP);
    ::signal(SIGHUP, SIG_DFL);
  }
  pthread_sigmask(SIG_BLOCK, &set_, &previous_);
  fd_ = ::signalfd(-1, &set_, SFD_CLOEXEC);
  if (fd_ < 0) error_ = std::strerror(errno);
}

ShutdownSignals::~ShutdownSignals() {
  if (fd_ >= 0) ::close(fd_);
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

int ShutdownSignals::wait(int timeoutMs) {
  if (fd_ < 0) return 0;
  pollfd p{fd_, POLLIN, 0};
  int ready = ::poll(&p, 1, timeoutMs);
  if (ready <= 0) return 0;
  signalfd_siginfo info{};
  if (::read(fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return 0;
  return static_cast<int>(info.ssi_signo);
}

void ShutdownSignals::endNow(int signo) {
  ::signal(signo, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signo);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signo);
  std::_Exit(128 + signo);  // not reached: the default action ends the process
}

}  // namespace todo::ops
