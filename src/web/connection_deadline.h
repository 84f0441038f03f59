// ConnectionDeadline: the one timer of a connection, armed for the earliest
// moment its deadline can fall due. Moving the deadline later only stores
// the new time (the timer, when it fires, is armed again for it), so a busy
// keep-alive connection does not touch its timer on each request. What is
// due (close, 408) is the session's to decide. I/O thread only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <utility>

namespace todo::web {

class ConnectionDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ConnectionDeadline(boost::asio::any_io_executor executor)
      : timer_(std::move(executor)) {}

  // The deadline is now `d` from now; the timer is left as it is.
  void moveTo(Clock::duration d) { due_ = Clock::now() + d; }
  Clock::time_point due() const { return due_; }
  // Whether the timer would fire only after the deadline.
  bool armedLate() const { return due_ < armedFor_; }

  // Arms the timer for `at`, in place of any earlier arming; `onFire` runs
  // when it fires (not when it is cancelled or armed again).
  template <class OnFire>
  void arm(Clock::time_point at, OnFire onFire) {
    armedFor_ = at;
    timer_.expires_at(at);
    timer_.async_wait([onFire = std::move(onFire)](const boost::system::error_code& ec) {
      if (!ec) onFire();
    });
  }
  void cancel() { timer_.cancel(); }

 private:
  boost::asio::steady_timer timer_;
  Clock::time_point due_{};
  Clock::time_point armedFor_{};
};

}  // namespace todo::web
