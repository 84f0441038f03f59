/*
 * Runs submitted tasks on threads that are started as demand grows. TrySubmit puts a task on the
 * queue and either starts a worker or wakes one; run() is the loop in which each worker takes the
 * oldest task. One mutex guards the queue, the threads and the counters, and a worker gives it up
 * while its task runs.
 */
#include "web/worker_pool.h"

#include <utility>

namespace todo::web {

namespace {
thread_local bool onWorkerThread = false;
}  // namespace

WorkerPool::WorkerPool(size_t maxThreads, size_t maxQueued)
    : maxThreads_(maxThreads == 0 ? 1 : maxThreads), maxQueued_(maxQueued) {}

WorkerPool::~WorkerPool() { Shutdown(); }

bool WorkerPool::OnWorkerThread() { return onWorkerThread; }

bool WorkerPool::TrySubmit(std::function<void()>& task) {
  std::lock_guard<std::mutex> lock(mu_);
  // Tasks that a thread takes at once do not wait: the bound is on all the
  // tasks in the pool, running or waiting.
  if (stopping_ || inPool_ >= maxThreads_ + maxQueued_) {
    ++refused_;
    return false;
  }
  ++inPool_;
  queue_.push_back(std::move(task));
  // A woken worker stays counted in idle_ until it holds the lock again, so the queue length is
  // compared: with one idle worker, a second quick submission makes 2 > 1 and starts a thread.
  if (queue_.size() > idle_ && threads_.size() < maxThreads_) {
    threads_.emplace_back([this] { run(); });
  } else {
    wake_.notify_one();
  }
  return true;
}

WorkStats WorkerPool::Stats() {
  std::lock_guard<std::mutex> lock(mu_);
  return WorkStats{threads_.size(), inPool_ - queue_.size(), queue_.size(), refused_, ran_};
}

void WorkerPool::CountRefused() {
  std::lock_guard<std::mutex> lock(mu_);
  ++refused_;
}

void WorkerPool::Shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    // Joining happens without the mutex, which workers need to finish; a second call finds no
    // threads left to join.
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (std::thread& t : threads) t.join();
}

void WorkerPool::run() {
  onWorkerThread = true;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) return;
      ++idle_;
      wake_.wait(lock, [this] { return !queue_.empty() || stopping_; });
      --idle_;
      continue;
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    ++ran_;
    lock.unlock();
    task();
    task = nullptr;  // release captures before taking the lock again
    lock.lock();
    --inPool_;
  }
}

}  // namespace todo::web
