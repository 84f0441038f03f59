#include "runtime/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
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

#if defined(__x86_64__)
// Switches stacks: saves the callee-saved registers and the floating-point
// control words on the current stack, stores its pointer in *save, loads
// `next` and restores the same from there. swapcontext() does the same and
// also saves and restores the signal mask, a system call each way that a
// fiber switched twice per store call cannot afford.
extern "C" void todo_fiber_switch(void** save, void* next);
asm(R"(
  .pushsection .text
  .globl todo_fiber_switch
  .type todo_fiber_switch, @function
todo_fiber_switch:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $8, %rsp
  stmxcsr (%rsp)
  fnstcw 4(%rsp)
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  ldmxcsr (%rsp)
  fldcw 4(%rsp)
  addq $8, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size todo_fiber_switch, .-todo_fiber_switch
  .popsection
)");
#endif

namespace todo::runtime {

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
#if defined(__x86_64__)
  // The first switch to the fiber "returns" into entry(), as if it had been
  // called: its return address slot (never used) sits at an address that is
  // 8 more than a multiple of 16, as at any function's entry.
  auto* top = reinterpret_cast<uint64_t*>(stackBottom_ + kStackSize);
  top[-1] = 0;                                          // entry()'s return address
  top[-2] = reinterpret_cast<uint64_t>(&Fiber::entry);  // where the switch returns to
  for (int i = 3; i <= 8; ++i) top[-i] = 0;             // rbp rbx r12 r13 r14 r15
  top[-9] = 0x037F'00001F80;                            // default x87 control word, default MXCSR
  sp_ = &top[-9];
#else
  getcontext(&context_);
  context_.uc_stack.ss_sp = stackBottom_;
  context_.uc_stack.ss_size = kStackSize;
  context_.uc_link = nullptr;
  makecontext(&context_, &Fiber::entry, 0);
#endif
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

void Fiber::suspend() { running->leave(); }

// On the caller's stack: switches to the fiber and back.
bool Fiber::enter() {
  Fiber* outer = running;
  running = this;
  finished_ = false;
#ifdef TODO_FIBER_ASAN
  void* callerFake = nullptr;
  __sanitizer_start_switch_fiber(&callerFake, stackBottom_, kStackSize);
#endif
#ifdef TODO_FIBER_TSAN
  tsanCaller_ = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(tsanFiber_, 0);
#endif
#if defined(__x86_64__)
  todo_fiber_switch(&callerSp_, sp_);
#else
  swapcontext(&caller_, &context_);
#endif
#ifdef TODO_FIBER_ASAN
  __sanitizer_finish_switch_fiber(callerFake, nullptr, nullptr);
#endif
  running = outer;
  if (!finished_) return false;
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
#if defined(__x86_64__)
  todo_fiber_switch(&sp_, callerSp_);
#else
  swapcontext(&context_, &caller_);
#endif
#ifdef TODO_FIBER_ASAN
  __sanitizer_finish_switch_fiber(fakeStack_, &callerBottom_, &callerSize_);
#endif
}

void Fiber::entry() {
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

}  // namespace todo::runtime
