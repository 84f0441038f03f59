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

WorkerPool::WorkerPool(size_t maxThreads, size_t maxQueued, int niceness,
                       std::chrono::milliseconds maxQueueWait)
    : maxThreads_(maxThreads == 0 ? 1 : maxThreads),
      maxQueued_(maxQueued),
      niceness_(niceness),
      maxQueueWait_(maxQueueWait) {}

WorkerPool::~WorkerPool() { Shutdown(); }

bool WorkerPool::OnWorkerThread() { return onWorkerThread; }

bool WorkerPool::TrySubmit(std::function<void()>& task, std::function<void()> expired) {
  MutexLock lock(mu_);
  // Tasks that a thread takes at once do not wait: the bound is on all the
  // tasks in the pool, running or waiting.
  if (stopping_ || inPool_ >= maxThreads_ + maxQueued_) {
    ++refused_;
    return false;
  }
  ++inPool_;
  queue_.push_back(Queued{std::move(task), std::move(expired), std::chrono::steady_clock::now()});
  if (queue_.size() > idle_ && threads_.size() < maxThreads_) {
    if (threads_.empty() && maxQueueWait_.count() > 0) {
      expiry_ = std::thread([this] { expireQueued(); });
    }
    threads_.emplace_back([this] { run(); });
  } else {
    wake_.NotifyOne();
  }
  if (queue_.size() == 1) expiryWake_.NotifyOne();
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
  expiryWake_.NotifyAll();
  for (std::thread& t : threads) t.join();
  if (expiry_.joinable()) expiry_.join();
}

// Jobs leave the queue in the order they came: the next to run out of time
// is always the front one, which the thread waits for.
void WorkerPool::expireQueued() {
  MutexLock lock(mu_);
  while (!stopping_) {
    if (queue_.empty()) {
      expiryWake_.WaitFor(mu_, maxQueueWait_);
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    const auto due = queue_.front().at + maxQueueWait_;
    if (now < due) {
      expiryWake_.WaitFor(mu_, due - now);
      continue;
    }
    Queued late = std::move(queue_.front());
    queue_.pop_front();
    --inPool_;
    ++refused_;
    lock.Unlock();
    if (late.expired) late.expired();
    late = {};
    lock.Lock();
  }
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
    std::function<void()> task = std::move(queue_.front().task);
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
