/*
 * Runs functions on a stack of their own that can be left midway and entered again, by means of
 * ucontext. run() and resume() both go through enter(), which swaps onto the fiber; suspend(), or
 * the function's return inside entry(), swaps back through leave(). The thread-local running
 * pointer links the two sides: enter() sets it before the switch and restores it afterwards.
 */
#include "web/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

// The sanitizers follow a switch of stacks only when told about it.
#if defined(__SANITIZE_ADDRESS__)
#define TODO_FIBER_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define TODO_FIBER_TSAN 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(TODO_FIBER_ASAN)
#define TODO_FIBER_ASAN 1
#endif
#if __has_feature(thread_sanitizer) && !defined(TODO_FIBER_TSAN)
#define TODO_FIBER_TSAN 1
#endif
#endif
#ifdef TODO_FIBER_ASAN
#include <sanitizer/common_interface_defs.h>
#endif
#ifdef TODO_FIBER_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace todo::web {

namespace {
thread_local Fiber* running = nullptr;
}  // namespace

Fiber::Fiber() {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  mappingSize_ = kStackSize + page;
  mapping_ = mmap(nullptr, mappingSize_, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (mapping_ == MAP_FAILED) throw std::bad_alloc();
  // The lowest page stays unmapped: a stack that overflows faults at once
  // instead of writing over whatever lies below.
  mprotect(mapping_, page, PROT_NONE);
  stackBottom_ = static_cast<char*>(mapping_) + page;
  getcontext(&context_);
  context_.uc_stack.ss_sp = stackBottom_;
  context_.uc_stack.ss_size = kStackSize;
  // No successor context is needed because entry() loops and never returns; if it did return, the
  // thread would exit.
  context_.uc_link = nullptr;
  makecontext(&context_, &Fiber::entry, 0);
#ifdef TODO_FIBER_TSAN
  tsanFiber_ = __tsan_create_fiber(0);
#endif
}

Fiber::~Fiber() {
#ifdef TODO_FIBER_TSAN
  __tsan_destroy_fiber(tsanFiber_);
#endif
  munmap(mapping_, mappingSize_);
}

Fiber* Fiber::current() { return running; }

bool Fiber::run(std::function<void()> fn) {
  fn_ = std::move(fn);
  return enter();
}

bool Fiber::resume() { return enter(); }

// Call only from inside a fiber: elsewhere running is null.
void Fiber::suspend() { running->leave(); }

// On the caller's stack: switches to the fiber and back.
bool Fiber::enter() {
  // Kept so that a fiber entered from within another hands running back to that one.
  Fiber* outer = running;
  running = this;
  // entry() sets this only once the function returns, so still false after the switch means it
  // suspended.
  finished_ = false;
#ifdef TODO_FIBER_ASAN
  void* callerFake = nullptr;
  __sanitizer_start_switch_fiber(&callerFake, stackBottom_, kStackSize);
#endif
#ifdef TODO_FIBER_TSAN
  tsanCaller_ = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(tsanFiber_, 0);
#endif
  swapcontext(&caller_, &context_);
#ifdef TODO_FIBER_ASAN
  __sanitizer_finish_switch_fiber(callerFake, nullptr, nullptr);
#endif
  running = outer;
  if (!finished_) return false;
  // Releases what the finished function captured now, not at the next run().
  fn_ = nullptr;
  return true;
}

// On the fiber's stack: back to enter()'s caller; returns when entered again.
void Fiber::leave() {
#ifdef TODO_FIBER_ASAN
  __sanitizer_start_switch_fiber(&fakeStack_, callerBottom_, callerSize_);
#endif
#ifdef TODO_FIBER_TSAN
  __tsan_switch_to_fiber(tsanCaller_, 0);
#endif
  swapcontext(&context_, &caller_);
#ifdef TODO_FIBER_ASAN
  __sanitizer_finish_switch_fiber(fakeStack_, &callerBottom_, &callerSize_);
#endif
}

void Fiber::entry() {
  // Read once, on the first entry; later entries carry on inside leave() and loop to the new fn_.
  Fiber* self = running;
#ifdef TODO_FIBER_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &self->callerBottom_, &self->callerSize_);
#endif
  for (;;) {
    self->fn_();
    self->finished_ = true;
    self->leave();
  }
}

}  // namespace todo::web
