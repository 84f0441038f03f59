/*
 * Counts bytes against one limit with a lock-free compare-and-swap loop, while each reservation
 * remembers its own share so that it can give back what it took.
 */
#include "web/answer_budget.h"

#include <algorithm>

#include "common/memory.h"

namespace todo::web {

bool AnswerBudget::tryTake(uint64_t bytes) {
  uint64_t used = used_.load(std::memory_order_relaxed);
  do {
    // Comparing with limit_ - bytes avoids the overflow that used + bytes could have; the first
    // test keeps that subtraction from wrapping.
    if (bytes > limit_ || used > limit_ - bytes) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

uint64_t defaultAnswerBudget() { return answerBudgetFor(usableMemory()); }

uint64_t answerBudgetFor(std::optional<uint64_t> memory) {
  constexpr uint64_t kUnknown = uint64_t{1} << 30;
  return memory ? std::max<uint64_t>(*memory / 4, 1) : kUnknown;
}

uint64_t defaultBodyBudget() { return defaultAnswerBudget() / 4; }

bool AnswerReservation::grow(uint64_t more) {
  if (budget_ != nullptr && !budget_->tryTake(more)) return false;
  bytes_ += more;
  return true;
}

void AnswerReservation::shrinkTo(uint64_t bytes) {
  if (bytes >= bytes_) return;
  if (budget_ != nullptr) budget_->giveBack(bytes_ - bytes);
  bytes_ = bytes;
}

}  // namespace todo::web
