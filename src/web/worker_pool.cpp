#include "web/worker_pool.h"

#include <utility>

namespace todo::web {

namespace {
thread_local bool onWorkerThread = false;
}  // namespace

WorkerPool::WorkerPool(size_t maxThreads) : maxThreads_(maxThreads == 0 ? 1 : maxThreads) {}

WorkerPool::~WorkerPool() { Shutdown(); }

bool WorkerPool::OnWorkerThread() { return onWorkerThread; }

size_t WorkerPool::ThreadCount() {
  std::lock_guard<std::mutex> lock(mu_);
  return threads_.size();
}

void WorkerPool::Submit(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) return;
  queue_.push_back(std::move(task));
  if (queue_.size() > idle_ && threads_.size() < maxThreads_) {
    threads_.emplace_back([this] { run(); });
  } else {
    wake_.notify_one();
  }
}

void WorkerPool::Shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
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
    lock.unlock();
    task();
    task = nullptr;  // release captures before taking the lock again
    lock.lock();
  }
}

WorkerPool::Load WorkerPool::CurrentLoad() {
  std::lock_guard lock(mu_);
  return Load{threads_.size(), threads_.size() - idle_, queue_.size()};
}

}  // namespace todo::web
