// The process's output lines. Every function writes one whole line with a single write to its
// file descriptor, unbuffered, so a line reaches a pipe or file at once and lines of different
// threads never interleave. Safe to call from any thread.
//
//   framework logger (stdout): "2026/12/15 19:34:04.123 [D] <position> <message>", the position
//                              ("[file.cpp:42]") empty until a configuration file was parsed, so
//                              that two blanks stand between tag and message by default; the tag
//                              is coloured only when stdout is a terminal.
//   ORM debug log (stdout):    "[ORM]2026/12/15 19:34:04 <message>"
//   standard logger (stderr):  "2026/12/15 19:34:04 <message>"
//   plain lines:               the text alone, on stdout or stderr.
//
// Repeated errors: framework lines at error level or above are limited to one a second per
// logging call site (source file and line; see repeat_limiter.hpp for why not per text). Further
// lines of that call site within the second after the last one written are held back and counted;
// the count comes out as a framework line of the same level,
//   "(N similar lines from controllers/replies.cpp:14 held back)"   ("1 similar line" for one),
// just before the next line of that call site that is written, or, once the second is over, at the
// next framework line of any call site or the next flush_held_back(), whichever comes first.
// Other levels and the other loggers are never held back.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::log {

enum class Level { emergency, alert, critical, error, warning, notice, informational, debug };

// The position of the logging call. The defaults use the compiler built-ins rather than
// std::source_location, which clang 14 (the fuzzing build) cannot compile from libstdc++ 12.
struct Where {
  const char* file = __builtin_FILE();
  int line = __builtin_LINE();
};

void framework(Level level, std::string_view message, Where where = {});

// The framework's debug call: the message is the text followed by one blank.
void debug(std::string_view text, Where where = {});

// Once a configuration file was parsed, framework lines carry the source position.
void set_framework_position(bool on);

// Writes the count line of every call site whose held-back error lines are at least a second old.
// Meant for a once-a-second timer of the process; `now` is the steady clock's time.
void flush_held_back(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

void orm(std::string_view message);
void standard(std::string_view message);

void out_line(std::string_view text);
void err_line(std::string_view text);
// Writes the bytes as they are (no line end added) to stdout / stderr in one write.
void out_raw(std::string_view bytes);
void err_raw(std::string_view bytes);

// The text of the line that reports `count` held-back lines of the call site `file`:`line`.
std::string held_back_text(uint64_t count, std::string_view file, uint_least32_t line);

}  // namespace platform::log
