// AnswerBudget: the bytes of large answers being built and sent, counted
// across the whole server against one limit, so that many large answers at
// once slow their callers down (503 with Retry-After) instead of exhausting
// the memory the process may use.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

namespace todo::web {

class AnswerBudget {
 public:
  explicit AnswerBudget(uint64_t limit) : limit_(limit) {}
  AnswerBudget(const AnswerBudget&) = delete;
  AnswerBudget& operator=(const AnswerBudget&) = delete;

  // Takes `bytes` when they fit under the limit with what is taken already;
  // false (nothing taken) when they do not.
  bool tryTake(uint64_t bytes);
  void giveBack(uint64_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

  uint64_t limit() const { return limit_; }
  uint64_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  const uint64_t limit_;
  std::atomic<uint64_t> used_{0};
};

// The default limit: a quarter of the memory the process may use (the
// machine's or its cgroup's limit, the lower; see common/memory.h), 1 GiB
// when that is unknown.
uint64_t defaultAnswerBudget();
// The same for `memory` bytes (none: unknown).
uint64_t answerBudgetFor(std::optional<uint64_t> memory);

// The default limit of buffered request bodies: a quarter of the answer
// budget's default. Bodies are held only while they arrive and their
// request runs; a few hundred full ones at once are plenty.
uint64_t defaultBodyBudget();

// A body's first bytes, not counted against the body budget: most bodies are
// that small, and counting them would touch one shared counter per request.
inline constexpr uint64_t kUncountedBody = 16 * 1024;

// Bytes taken from a budget for one answer, given back when released or
// destroyed. Without a budget every request is granted.
class AnswerReservation {
 public:
  AnswerReservation() = default;
  explicit AnswerReservation(AnswerBudget* budget) : budget_(budget) {}
  AnswerReservation(AnswerReservation&& o) noexcept
      : budget_(o.budget_), bytes_(std::exchange(o.bytes_, 0)) {}
  AnswerReservation& operator=(AnswerReservation&& o) noexcept {
    if (this != &o) {
      release();
      budget_ = o.budget_;
      bytes_ = std::exchange(o.bytes_, 0);
    }
    return *this;
  }
  ~AnswerReservation() { release(); }

  // Takes `more` bytes; false (nothing taken) when the budget refuses.
  bool grow(uint64_t more);
  // Gives back what is held beyond `bytes`.
  void shrinkTo(uint64_t bytes);
  void release() { shrinkTo(0); }
  uint64_t bytes() const { return bytes_; }

 private:
  AnswerBudget* budget_ = nullptr;
  uint64_t bytes_ = 0;
};

}  // namespace todo::web
