// A gate that test handlers wait at until the test opens it, so that a test
// can hold work on a worker thread for exactly as long as it needs.
#pragma once

#include <atomic>

namespace todo::web::testing {

class Gate {
 public:
  void wait() { opened_.wait(false); }
  void open() {
    opened_ = true;
    opened_.notify_all();
  }

 private:
  std::atomic<bool> opened_{false};
};

}  // namespace todo::web::testing
