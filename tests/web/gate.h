// A gate that test handlers wait at until the test opens it, so that a test
// can hold work in a handler for exactly as long as it needs.
//
// On a worker thread the handler simply blocks. A store-bound handler runs on
// a fiber of an I/O thread, where blocking would stall the loop: there it
// waits the way a store call does, by suspending its fiber until a
// descriptor (here an eventfd the gate signals) is ready.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "common/io_wait.h"

namespace todo::web::testing {

class Gate {
 public:
  Gate() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Gate() { close(fd_); }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  void wait() {
    if (io::Waiter* loop = io::currentWaiter()) {
      auto watch = loop->watch(fd_);
      while (!opened_) {
        // Only a stopping loop ends a wait with nothing ready.
        if (watch->wait(io::kWaitRead, std::chrono::milliseconds(0)) == io::kWaitTimeout) return;
      }
      return;
    }
    opened_.wait(false);
  }
  void open() {
    opened_ = true;
    opened_.notify_all();
    uint64_t one = 1;
    (void)!write(fd_, &one, sizeof one);
  }

 private:
  std::atomic<bool> opened_{false};
  int fd_;
};

}  // namespace todo::web::testing
