/*
 * Keeps one waiter pointer per thread, null until that thread sets it.
 */
#include "common/io_wait.h"

namespace todo::io {

namespace {
thread_local Waiter* current = nullptr;
}  // namespace

Waiter* currentWaiter() { return current; }

void setCurrentWaiter(Waiter* waiter) { current = waiter; }

}  // namespace todo::io
