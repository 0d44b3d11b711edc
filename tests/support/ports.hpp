// Loopback ports for tests that need a place where no server listens.
#pragma once

#include <cstdint>

namespace testing_support {

// A TCP port on the loopback address on which nothing listens: one the kernel just handed out
// and that was closed again.
uint16_t closed_port();

// A socket listening on the loopback address at a port the kernel picks; -1 on failure. The port
// is stored in `port`.
int listen_loopback(uint16_t& port);

// A socket connected to the loopback address at `port`; -1 when nothing accepts.
int connect_loopback(uint16_t port);

// The same from another loopback address (such as "127.0.0.2"), as a second client host would.
int connect_loopback_from(uint16_t port, const char* source);

}  // namespace testing_support
