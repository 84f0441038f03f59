// Fiber: a stack of its own on which a handler runs, so that it can stop
// where it waits for the store and go on later on the same thread, reading
// top to bottom as blocking code does. Only the store client's wait knows it
// runs on one (see common/io_wait.h); the handlers and store operations are
// the same functions a worker thread runs.
//
// A fiber belongs to one thread: it is started, suspended and resumed there.
// It is reused: after its function returns, the next run() starts another
// on the same stack.
#pragma once

#include <cstddef>
#include <functional>

#if !defined(__x86_64__)
#include <ucontext.h>
#endif

namespace todo::runtime {

class Fiber {
 public:
  // Room for a handler, the store client and the JSON codecs, with a wide
  // margin; pages are only committed when touched.
  static constexpr size_t kStackSize = 512 * 1024;

  Fiber();
  // Must not be suspended in the middle of a function (it would never end).
  ~Fiber();
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // Runs `fn` on this fiber until it returns (true) or suspends (false).
  // The fiber must be idle.
  bool run(std::function<void()> fn);
  // Goes on with a suspended fiber until it returns (true) or suspends
  // again (false).
  bool resume();
  bool idle() const { return !fn_; }
  // Free for whoever runs the fiber (the loop keeps its bookkeeping here).
  void* owner = nullptr;

  // From inside a fiber: back to the run() or resume() that entered it.
  static void suspend();
  // The fiber running on this thread, or null.
  static Fiber* current();

 private:
  static void entry();
  bool enter();
  void leave();

#if defined(__x86_64__)
  // Saved stack pointers: the switch keeps everything else on the stacks.
  void* sp_ = nullptr;
  void* callerSp_ = nullptr;
#else
  ucontext_t context_{};
  ucontext_t caller_{};
#endif
  void* mapping_ = nullptr;
  size_t mappingSize_ = 0;
  char* stackBottom_ = nullptr;
  std::function<void()> fn_;
  bool finished_ = false;
  // Sanitizer bookkeeping of the two stacks (unused in plain builds).
  [[maybe_unused]] void* fakeStack_ = nullptr;
  [[maybe_unused]] const void* callerBottom_ = nullptr;
  [[maybe_unused]] size_t callerSize_ = 0;
  [[maybe_unused]] void* tsanFiber_ = nullptr;
  [[maybe_unused]] void* tsanCaller_ = nullptr;
};

}  // namespace todo::runtime
