/*
 * Writes an optional message and a call trace of at most 64 frames to stderr, then ends the
 * process with status 2.
 */
#include "platform/core/fatal.hpp"

#include <execinfo.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/core/log.hpp"

namespace platform {
namespace {

[[noreturn]] void trace_and_exit() {
  void* frames[64];
  const int depth = ::backtrace(frames, 64);
  log::err_line("trace:");
  ::backtrace_symbols_fd(frames, depth, STDERR_FILENO);
  // Runs no atexit handlers or static destructors, so other threads never meet destroyed statics.
  std::_Exit(2);
}

}  // namespace

void fatal(std::string_view text) {
  log::err_line(text);
  trace_and_exit();
}

void fatal_trace_only() { trace_and_exit(); }

}  // namespace platform
