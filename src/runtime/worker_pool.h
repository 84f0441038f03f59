// WorkerPool: threads for one class of work that blocks (store calls, bcrypt,
// report files), so that the I/O threads never wait.
//
// Both the threads and the queue are bounded: threads are started on demand
// up to `maxThreads` and kept once started; at most `maxQueued` tasks wait
// for a thread, and TrySubmit refuses the rest at once, so a flood of one
// kind of work costs bounded memory and never delays another pool's work.
// Tasks run in the order submitted once a thread is free.
//
// A pool may run its threads at a lower scheduling priority (`niceness`
// above the process's): CPU-bound work then takes what the I/O threads leave
// and cannot crowd them off the CPUs the process may use.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/work_stats.h"

namespace todo::runtime {

class WorkerPool {
 public:
  WorkerPool(size_t maxThreads, size_t maxQueued, int niceness = 0);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task` unless `maxQueued` tasks already wait (or the pool is shut
  // down): then returns false and `task` is dropped unrun. Starts a thread
  // when every started one is busy and the bound allows it.
  bool TrySubmit(std::function<void()>& task);

  // Runs the tasks already queued, then ends and joins every thread.
  void Shutdown();

  WorkStats Stats();
  // Counts a task that was taken but answered 503 instead of run (it waited
  // too long).
  void CountRefused();

  // True on a thread of any WorkerPool.
  static bool OnWorkerThread();

 private:
  void run();

  const size_t maxThreads_;
  const size_t maxQueued_;
  const int niceness_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  size_t inPool_ = 0;  // running or queued
  uint64_t refused_ = 0;
  uint64_t ran_ = 0;
  bool stopping_ = false;
};

}  // namespace todo::runtime
