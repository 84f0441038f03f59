// WorkerPool: threads for one class of work that blocks (store calls, bcrypt,
// report files), so that the I/O threads never wait.
//
// Both the threads and the queue are bounded: threads are started on demand
// up to `maxThreads` and kept once started; at most `maxQueued` tasks wait
// for a thread, and TrySubmit refuses the rest at once, so a flood of one
// kind of work costs bounded memory and never delays another pool's work.
// Tasks run in the order submitted once a thread is free. With a bound on
// the wait, a task still queued when it runs out is taken from the queue by
// a thread of the pool's own at that moment and its `expired` runs instead.
//
// A pool may run its threads at a lower scheduling priority (`niceness`
// above the process's): CPU-bound work then takes what the I/O threads leave
// and cannot crowd them off the CPUs the process may use.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "runtime/work_stats.h"

namespace todo::runtime {

class WorkerPool {
 public:
  // A zero `maxQueueWait` lets queued tasks wait for their turn however long.
  WorkerPool(size_t maxThreads, size_t maxQueued, int niceness = 0,
             std::chrono::milliseconds maxQueueWait = std::chrono::milliseconds::zero());
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task` unless `maxQueued` tasks already wait (or the pool is shut
  // down): then returns false and `task` is dropped unrun. Starts a thread
  // when every started one is busy and the bound allows it.
  // `expired`, when given, runs (on the pool's expiry thread) instead of the
  // task when the task waited maxQueueWait in the queue.
  bool TrySubmit(std::function<void()>& task, std::function<void()> expired = {}) EXCLUDES(mu_);

  // Runs the tasks already queued, then ends and joins every thread.
  void Shutdown() EXCLUDES(mu_);

  WorkStats Stats() const EXCLUDES(mu_);
  // Counts a task that was taken but answered 503 instead of run (it waited
  // too long).
  void CountRefused() EXCLUDES(mu_);

  // True on a thread of any WorkerPool.
  static bool OnWorkerThread();

 private:
  void run() EXCLUDES(mu_);
  void expireQueued() EXCLUDES(mu_);
  struct Queued {
    std::function<void()> task;
    std::function<void()> expired;
    std::chrono::steady_clock::time_point at;
  };

  const size_t maxThreads_;
  const size_t maxQueued_;
  const int niceness_;
  const std::chrono::milliseconds maxQueueWait_;
  mutable Mutex mu_;
  CondVar wake_;
  std::deque<Queued> queue_ GUARDED_BY(mu_);
  CondVar expiryWake_;
  std::thread expiry_;  // started with the first thread, when waits are bounded
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;
  size_t inPool_ GUARDED_BY(mu_) = 0;  // running or queued
  uint64_t refused_ GUARDED_BY(mu_) = 0;
  uint64_t ran_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace todo::runtime
