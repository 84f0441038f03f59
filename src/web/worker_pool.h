// WorkerPool: threads for work that blocks (store calls, bcrypt, report files),
// so that the I/O threads never wait.
//
// Threads are started on demand, up to a bound, and kept once started: a
// thread that finds no work waits for the next task. Tasks run in the order
// submitted once a thread is free.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace todo::web {

class WorkerPool {
 public:
  explicit WorkerPool(size_t maxThreads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`; starts a thread when every started one is busy and the
  // bound allows it. Tasks submitted after Shutdown() are dropped.
  void Submit(std::function<void()> task);

  // Runs the tasks already queued, then ends and joins every thread.
  void Shutdown();

  // True on a thread of any WorkerPool.
  static bool OnWorkerThread();

  size_t ThreadCount();

  struct Load {
    size_t threads = 0;
    size_t busy = 0;
    size_t queued = 0;
  };
  Load CurrentLoad();

 private:
  void run();

  const size_t maxThreads_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace todo::web
