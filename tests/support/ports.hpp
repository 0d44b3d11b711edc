// Loopback ports for tests that need a place where no server listens.
#pragma once

#include <cstdint>

namespace testing_support {

// A TCP port on the loopback address on which nothing listens: one the kernel just handed out
// and that was closed again.
uint16_t closed_port();

}  // namespace testing_support
