// Waiting for a socket without holding a thread.
//
// Store calls made from a handler that runs on an event loop's fiber must not
// block the loop: the store client sends, then tells which readiness of its
// socket it waits for, and the fiber is suspended until the loop sees it.
// The loop that resumes such a fiber publishes its Waiter here for as long as
// the fiber runs; code below the web layer asks for it and, when there is
// none (a worker thread, start-up, a tool), simply blocks as before.
#pragma once

#include <chrono>
#include <memory>

namespace todo::io {

// Readiness a call waits for, and what happened; the same bits as the store
// client library's wait flags.
enum WaitFlags : int {
  kWaitRead = 1,
  kWaitWrite = 2,
  kWaitExcept = 4,
  kWaitTimeout = 8,
};

class Waiter;

// One socket registered with one loop. Owned by whoever owns the socket; the
// loop may go away first (the watch then reports every wait as timed out).
class Watch {
 public:
  virtual ~Watch() = default;
  // Suspends the calling fiber until the socket is ready for one of
  // `events` or `timeout` passes (no timeout when `events` lacks
  // kWaitTimeout). Returns what happened; kWaitTimeout alone once the loop
  // is stopping, so that the call fails instead of waiting any longer.
  virtual int wait(int events, std::chrono::milliseconds timeout) = 0;
  // Whether waits through this watch reach `waiter`'s loop.
  virtual bool servedBy(const Waiter* waiter) const = 0;
};

// An event loop's side: registers sockets and lets a fiber give way.
class Waiter {
 public:
  virtual ~Waiter() = default;
  // Expires when the waiter goes: whoever keeps things for a loop (the
  // store's idle connections) can tell that it is gone.
  std::weak_ptr<const void> lifetime() const { return lifetime_; }
  // Registers `fd` (the caller keeps it open for the watch's lifetime).
  virtual std::unique_ptr<Watch> watch(int fd) = 0;
  // Lets the loop's other work run, then goes on: for a fiber with a long
  // stretch of work that never waits (a large result set arriving faster
  // than it is read).
  virtual void yield() = 0;
  // When the work the running fiber does began (its request arrived, before
  // any wait for a fiber), for deadlines that count from then; max when the
  // loop does not know.
  virtual std::chrono::steady_clock::time_point workStart() const {
    return std::chrono::steady_clock::time_point::max();
  }

 private:
  std::shared_ptr<const void> lifetime_ = std::make_shared<int>(0);
};

// The waiter of the fiber running on this thread; null on any other code.
Waiter* currentWaiter();

// Set by a loop around each stretch a fiber runs; a thread-local, so that
// nothing between the handler and the store client carries it.
void setCurrentWaiter(Waiter* waiter);

}  // namespace todo::io
