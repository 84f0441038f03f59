// LoopFibers: the store-bound requests of one I/O thread, run on fibers of
// that thread instead of being handed to other threads.
//
// A request's handler starts on a free fiber at once, where the request
// arrived. Each store call it makes goes through the store client's
// non-blocking form: the fiber is suspended while the call waits for its
// socket and resumed by this loop when the socket is ready, so one thread
// serves its connections and their store calls with no hand-off and no
// wake-up of another thread. At most `maxFibers` requests run at once
// (each holds at most one store connection, so that is also the bound on
// this loop's connections); up to `maxQueued` more wait their turn in
// order, and beyond that a request is refused (503). A request that waits
// longer than `maxQueueWait` is taken from the queue by a timer at that
// moment (its expired() answers it), not when its turn would have come.
//
// Loop thread only, except stats().
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/io_wait.h"
#include "runtime/fiber.h"
#include "runtime/work_stats.h"

namespace todo::runtime {

class LoopWatch;

class LoopFibers final : public io::Waiter {
 public:
  struct Job {
    // Runs on a fiber; keeps its own result.
    std::function<void()> run;
    // Runs on the loop once run() has ended, when it did not end within
    // submit() (see Outcome).
    std::function<void()> finished;
    // Runs on the loop instead of run() and finished() when the job waited
    // in the queue for maxQueueWait.
    std::function<void()> expired;
    // When the work began (its request arrived), as workStart() tells it
    // and as the queue's wait counts; unset: when submitted.
    std::chrono::steady_clock::time_point began{};
  };
  enum class Outcome {
    kDone,     // ran to its end without waiting, within submit()
    kPending,  // running or queued: finished() runs when it has ended
    kRefused,  // no room (or stopping): not run
  };

  // A zero `maxQueueWait` lets queued jobs wait for their turn however long.
  LoopFibers(boost::asio::io_context& ioc, size_t maxFibers, size_t maxQueued,
             std::chrono::milliseconds maxQueueWait = std::chrono::milliseconds::zero());
  // close(), if not done yet.
  ~LoopFibers() override;
  LoopFibers(const LoopFibers&) = delete;
  LoopFibers& operator=(const LoopFibers&) = delete;

  Outcome submit(Job job);
  // The server stops: queued jobs are dropped unrun, every wait ends at once
  // as timed out (so the store calls fail and their requests end), no new
  // job is taken.
  void stop();
  // After the loop has stopped and before its io_context goes: every watch
  // lets go of the loop, idle fibers are freed. stats() still answers.
  void close();
  // Jobs running or queued; any thread.
  size_t active() const { return active_.load(std::memory_order_relaxed); }
  // A job taken from the queue that was answered 503 instead of run.
  void countRefused() { refused_.fetch_add(1, std::memory_order_relaxed); }
  // Any thread.
  WorkStats stats() const;

  std::unique_ptr<io::Watch> watch(int fd) override;
  void yield() override;
  std::chrono::steady_clock::time_point workStart() const override;

 private:
  friend class LoopWatch;
  struct Slot {
    Fiber fiber;
    Job job;
  };

  // Starts the slot's job on its fiber; true when it ended without waiting.
  bool start(Slot& slot);
  // Goes on with a suspended fiber; when its job ends, hands the result on
  // and takes the next queued job.
  void resume(Fiber& fiber);
  void release(Slot& slot);
  // The queue's oldest job is due to expire: the timer waits for it.
  void armExpiry();
  void expireQueued();

  boost::asio::io_context& ioc_;
  const size_t maxFibers_;
  const size_t maxQueued_;
  const std::chrono::milliseconds maxQueueWait_;
  bool stopping_ = false;
  // Gone with close(), before the io_context.
  std::optional<boost::asio::steady_timer> expiry_;
  bool expiryArmed_ = false;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<Slot*> free_;
  std::deque<Job> queue_;
  Slot* running_ = nullptr;          // whose fiber runs now
  std::vector<LoopWatch*> watches_;  // every live watch, for stop() and the destructor
  std::atomic<size_t> active_{0};
  std::atomic<size_t> fibers_{0};
  std::atomic<size_t> busy_{0};
  std::atomic<size_t> queued_{0};
  std::atomic<uint64_t> refused_{0};
  std::atomic<uint64_t> ran_{0};
};

}  // namespace todo::runtime
