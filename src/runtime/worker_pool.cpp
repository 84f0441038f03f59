#include "runtime/worker_pool.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace todo::runtime {

namespace {
thread_local bool onWorkerThread = false;
}  // namespace

WorkerPool::WorkerPool(size_t maxThreads, size_t maxQueued, int niceness)
    : maxThreads_(maxThreads == 0 ? 1 : maxThreads), maxQueued_(maxQueued), niceness_(niceness) {}

WorkerPool::~WorkerPool() { Shutdown(); }

bool WorkerPool::OnWorkerThread() { return onWorkerThread; }

bool WorkerPool::TrySubmit(std::function<void()>& task) {
  MutexLock lock(mu_);
  // Tasks that a thread takes at once do not wait: the bound is on all the
  // tasks in the pool, running or waiting.
  if (stopping_ || inPool_ >= maxThreads_ + maxQueued_) {
    ++refused_;
    return false;
  }
  ++inPool_;
  queue_.push_back(std::move(task));
  if (queue_.size() > idle_ && threads_.size() < maxThreads_) {
    threads_.emplace_back([this] { run(); });
  } else {
    wake_.NotifyOne();
  }
  return true;
}

WorkStats WorkerPool::Stats() const {
  MutexLock lock(mu_);
  return WorkStats{threads_.size(), inPool_ - queue_.size(), queue_.size(), refused_, ran_};
}

void WorkerPool::CountRefused() {
  MutexLock lock(mu_);
  ++refused_;
}

void WorkerPool::Shutdown() {
  std::vector<std::thread> threads;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  wake_.NotifyAll();
  for (std::thread& t : threads) t.join();
}

void WorkerPool::run() {
  onWorkerThread = true;
  if (niceness_ > 0) {
    // On Linux a thread's nice value is its own: this one alone steps back.
    // Lowering one's own priority needs no privilege; a failure leaves the
    // thread as it was.
    const auto tid = static_cast<id_t>(gettid());
    errno = 0;
    const int now = getpriority(PRIO_PROCESS, tid);
    if (errno == 0) (void)setpriority(PRIO_PROCESS, tid, std::min(now + niceness_, 19));
  }
  MutexLock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) return;
      ++idle_;
      while (queue_.empty() && !stopping_) wake_.Wait(mu_);
      --idle_;
      continue;
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    ++ran_;
    lock.Unlock();
    task();
    task = nullptr;  // release captures before taking the lock again
    lock.Lock();
    --inPool_;
  }
}

}  // namespace todo::runtime
