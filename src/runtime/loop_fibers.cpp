#include "runtime/loop_fibers.h"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <optional>
#include <utility>

namespace todo::runtime {

namespace asio = boost::asio;
using boost::system::error_code;

// A store connection's socket on this loop. It registers a duplicate of the
// descriptor: the store client may close its own at any time (a lost
// connection), and the duplicate keeps the socket, and so the registration,
// what it was until the watch goes, whatever number the system gives out
// meanwhile.
class LoopWatch final : public io::Watch {
 public:
  LoopWatch(LoopFibers& loop, int fd) : loop_(&loop), timer_(std::in_place, loop.ioc_) {
    int copy = ::dup(fd);
    if (copy >= 0) socket_.emplace(loop.ioc_, copy);
    loop.watches_.push_back(this);
  }
  ~LoopWatch() override {
    if (loop_ == nullptr) return;
    std::erase(loop_->watches_, this);
    detach();
  }

  int wait(int events, std::chrono::milliseconds timeout) override {
    if (loop_ == nullptr || loop_->stopping_ || !socket_) return io::kWaitTimeout;
    Fiber* fiber = Fiber::current();
    happened_ = 0;
    outstanding_ = 0;
    auto settle = [this, fiber](int what, error_code ec) {
      if (ec != asio::error::operation_aborted) {
        // Ready, or the socket failed: either way the client reads on and
        // finds out which.
        happened_ |= what;
        cancelOthers();
      }
      if (--outstanding_ == 0) loop_->resume(*fiber);
    };
    if ((events & (io::kWaitRead | io::kWaitExcept)) != 0) {
      ++outstanding_;
      socket_->async_wait(asio::posix::stream_descriptor::wait_read,
                          [settle](error_code ec) { settle(io::kWaitRead, ec); });
    }
    if ((events & io::kWaitWrite) != 0) {
      ++outstanding_;
      socket_->async_wait(asio::posix::stream_descriptor::wait_write,
                          [settle](error_code ec) { settle(io::kWaitWrite, ec); });
    }
    if ((events & io::kWaitTimeout) != 0) {
      ++outstanding_;
      timer_->expires_after(timeout);
      timer_->async_wait([settle](error_code ec) { settle(io::kWaitTimeout, ec); });
    }
    if (outstanding_ == 0) return io::kWaitTimeout;
    Fiber::suspend();
    // Stopped while waiting: nothing happened, and nothing will.
    if (happened_ == 0) return io::kWaitTimeout;
    return happened_;
  }

  bool servedBy(const io::Waiter* waiter) const override {
    return loop_ != nullptr && loop_ == waiter && socket_.has_value();
  }

  // Ends the wait under way, if any, with nothing happened.
  void cancelOthers() {
    error_code ignored;
    if (socket_) socket_->cancel(ignored);
    if (timer_) timer_->cancel();
  }

  // The loop goes first: give back the registration and the duplicate now.
  void detach() {
    error_code ignored;
    if (socket_) socket_->close(ignored);
    socket_.reset();
    timer_.reset();
    loop_ = nullptr;
  }

 private:
  LoopFibers* loop_;
  std::optional<asio::posix::stream_descriptor> socket_;
  std::optional<asio::steady_timer> timer_;
  int happened_ = 0;
  int outstanding_ = 0;
};

LoopFibers::LoopFibers(asio::io_context& ioc, size_t maxFibers, size_t maxQueued,
                       std::chrono::milliseconds maxQueueWait)
    : ioc_(ioc),
      maxFibers_(std::max<size_t>(maxFibers, 1)),
      maxQueued_(maxQueued),
      maxQueueWait_(maxQueueWait),
      expiry_(std::in_place, ioc) {}

LoopFibers::~LoopFibers() { close(); }

void LoopFibers::close() {
  stopping_ = true;
  for (LoopWatch* w : watches_) w->detach();
  watches_.clear();
  for (std::unique_ptr<Slot>& slot : slots_) {
    // A job still suspended holds objects that only its end would release;
    // its stack cannot be taken back safely, so it is left as it is.
    if (!slot->fiber.idle()) (void)slot.release();
  }
  slots_.clear();
  free_.clear();
  queue_.clear();
  expiry_.reset();
}

LoopFibers::Outcome LoopFibers::submit(Job job) {
  if (job.began == std::chrono::steady_clock::time_point{}) {
    job.began = std::chrono::steady_clock::now();
  }
  if (stopping_) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    return Outcome::kRefused;
  }
  if (free_.empty() && slots_.size() < maxFibers_) {
    slots_.push_back(std::make_unique<Slot>());
    slots_.back()->fiber.owner = slots_.back().get();
    fibers_.store(slots_.size(), std::memory_order_relaxed);
    free_.push_back(slots_.back().get());
  }
  if (free_.empty()) {
    if (queue_.size() >= maxQueued_) {
      refused_.fetch_add(1, std::memory_order_relaxed);
      return Outcome::kRefused;
    }
    queue_.push_back(std::move(job));
    queued_.store(queue_.size(), std::memory_order_relaxed);
    active_.fetch_add(1, std::memory_order_relaxed);
    armExpiry();
    return Outcome::kPending;
  }
  Slot& slot = *free_.back();
  free_.pop_back();
  slot.job = std::move(job);
  active_.fetch_add(1, std::memory_order_relaxed);
  if (!start(slot)) return Outcome::kPending;
  release(slot);
  return Outcome::kDone;
}

bool LoopFibers::start(Slot& slot) {
  busy_.fetch_add(1, std::memory_order_relaxed);
  ran_.fetch_add(1, std::memory_order_relaxed);
  io::setCurrentWaiter(this);
  running_ = &slot;
  const bool ended = slot.fiber.run([&slot] { slot.job.run(); });
  running_ = nullptr;
  io::setCurrentWaiter(nullptr);
  return ended;
}

void LoopFibers::release(Slot& slot) {
  slot.job = {};
  busy_.fetch_sub(1, std::memory_order_relaxed);
  active_.fetch_sub(1, std::memory_order_relaxed);
  free_.push_back(&slot);
}

void LoopFibers::resume(Fiber& fiber) {
  Slot& slot = *static_cast<Slot*>(fiber.owner);
  io::setCurrentWaiter(this);
  running_ = &slot;
  bool ended = fiber.resume();
  running_ = nullptr;
  io::setCurrentWaiter(nullptr);
  while (ended) {
    Job job = std::move(slot.job);
    release(slot);
    job.finished();
    // The fiber goes on with the oldest waiting request, if any.
    if (queue_.empty() || stopping_ || free_.empty() || free_.back() != &slot) return;
    free_.pop_back();
    slot.job = std::move(queue_.front());
    queue_.pop_front();
    queued_.store(queue_.size(), std::memory_order_relaxed);
    ended = start(slot);
  }
}

// One timer for the whole queue, set for its oldest job: jobs leave it in
// the order they came, so the next to expire is always the front one.
void LoopFibers::armExpiry() {
  if (expiryArmed_ || queue_.empty() || maxQueueWait_.count() <= 0 || !expiry_) return;
  expiryArmed_ = true;
  expiry_->expires_at(queue_.front().began + maxQueueWait_);
  expiry_->async_wait([this](error_code ec) {
    expiryArmed_ = false;
    if (ec || stopping_) return;
    expireQueued();
    armExpiry();
  });
}

void LoopFibers::expireQueued() {
  const auto now = std::chrono::steady_clock::now();
  while (!queue_.empty() && now - queue_.front().began >= maxQueueWait_) {
    Job job = std::move(queue_.front());
    queue_.pop_front();
    queued_.store(queue_.size(), std::memory_order_relaxed);
    active_.fetch_sub(1, std::memory_order_relaxed);
    refused_.fetch_add(1, std::memory_order_relaxed);
    if (job.expired) job.expired();
  }
}

void LoopFibers::stop() {
  stopping_ = true;
  active_.fetch_sub(queue_.size(), std::memory_order_relaxed);
  queue_.clear();
  queued_.store(0, std::memory_order_relaxed);
  if (expiry_) expiry_->cancel();
  for (LoopWatch* w : watches_) w->cancelOthers();
}

WorkStats LoopFibers::stats() const {
  WorkStats s;
  s.threads = fibers_.load(std::memory_order_relaxed);
  s.busy = busy_.load(std::memory_order_relaxed);
  s.queued = queued_.load(std::memory_order_relaxed);
  s.refused = refused_.load(std::memory_order_relaxed);
  s.ran = ran_.load(std::memory_order_relaxed);
  return s;
}

std::unique_ptr<io::Watch> LoopFibers::watch(int fd) {
  return std::make_unique<LoopWatch>(*this, fd);
}

std::chrono::steady_clock::time_point LoopFibers::workStart() const {
  return running_ != nullptr ? running_->job.began : std::chrono::steady_clock::time_point::max();
}

void LoopFibers::yield() {
  Fiber* fiber = Fiber::current();
  if (stopping_ || fiber == nullptr) return;
  asio::post(ioc_, [this, fiber] { resume(*fiber); });
  Fiber::suspend();
}

}  // namespace todo::runtime
