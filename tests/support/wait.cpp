/*
 * Polls a condition on the calling thread, testing it before the clock so that even a zero limit
 * gets a check.
 */
#include "support/wait.hpp"

#include <thread>

namespace testing_support {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace testing_support
