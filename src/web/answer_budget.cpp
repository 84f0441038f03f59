#include "web/answer_budget.h"

#include <unistd.h>

#include <algorithm>

namespace todo::web {

bool AnswerBudget::tryTake(uint64_t bytes) {
  uint64_t used = used_.load(std::memory_order_relaxed);
  do {
    if (bytes > limit_ || used > limit_ - bytes) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

uint64_t defaultAnswerBudget() {
  constexpr uint64_t kFloor = uint64_t{1} << 30;
  long pages = sysconf(_SC_PHYS_PAGES);
  long pageSize = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || pageSize <= 0) return kFloor;
  return std::max(kFloor, static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize) / 4);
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
