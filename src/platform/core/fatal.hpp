// Fatal exits: write the text and a trace of the calling code to stderr, then end the process
// with exit status 2. Callable from any thread; never returns.
#pragma once

#include <string_view>

namespace platform {

[[noreturn]] void fatal(std::string_view text);

// Writes only the trace of the calling code to stderr (no text), then ends with status 2.
[[noreturn]] void fatal_trace_only();

}  // namespace platform
