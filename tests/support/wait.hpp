// Waiting in tests for something another process or thread brings about.
#pragma once

#include <chrono>
#include <functional>

namespace testing_support {

// Polls `done` every 50 ms until it holds (true) or `limit` passes (false).
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace testing_support
