// ShutdownSignals: SIGTERM and SIGINT (and, when asked for, SIGHUP) read from
// a signalfd instead of being handled asynchronously, so that no handler and
// no global flag is needed.
#pragma once

#include <signal.h>

#include <string>

namespace todo::ops {

// What SIGHUP does: its default action (the process ends), or it is read
// like the others, for a reload.
enum class HangUp { kDefault, kRead };

class ShutdownSignals {
 public:
  // Gives the signals read their default action (a parent may have ignored
  // them), blocks them in the calling thread, which threads started later
  // inherit, and opens the signalfd.
  explicit ShutdownSignals(HangUp hangUp = HangUp::kDefault);
  // Closes the signalfd and restores the thread's signal mask.
  ~ShutdownSignals();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

  bool ok() const { return fd_ >= 0; }
  std::string error() const { return error_; }

  // Waits up to `timeoutMs` (-1: without end) for one of the signals and
  // returns its number, or 0 when none came.
  int wait(int timeoutMs);

  // Ends the process at once, killed by `signo` as if it had not been caught.
  [[noreturn]] void endNow(int signo);

 private:
  sigset_t set_{};
  sigset_t previous_{};
  int fd_ = -1;
  std::string error_;
};

}  // namespace todo::ops
