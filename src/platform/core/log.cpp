/*
 * Formats log lines and writes them to stdout or stderr, with every output going through
 * write_all() under one mutex. framework() is the path with levels: it first writes summaries that
 * have come due, then asks the shared repeat limiter about errors and worse, and passes what is
 * admitted to write_framework_line(). orm(), standard() and the line and raw functions bypass the
 * limiter.
 */
#include "platform/core/log.hpp"

#include <fmt/format.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/core/repeat_limiter.hpp"

namespace platform::log {
namespace {

std::atomic<bool> show_position{false};
std::mutex write_mutex;

void write_all(int fd, std::string_view bytes) {
  // Held until the whole text is out, so a partial write cannot let another thread's line in
  // between.
  std::lock_guard lock(write_mutex);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a broken output
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

struct LocalNow {
  std::tm tm{};
  long milliseconds = 0;
};

LocalNow local_now() {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  LocalNow now;
  const time_t seconds = tv.tv_sec;
  ::localtime_r(&seconds, &now.tm);
  now.milliseconds = tv.tv_usec / 1000;
  return now;
}

std::string date_time(const LocalNow& now) {
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", now.tm.tm_year + 1900, now.tm.tm_mon + 1, now.tm.tm_mday,
                     now.tm.tm_hour, now.tm.tm_min, now.tm.tm_sec);
}

// Indexed by the numeric value of Level, as is the colour table below, so both must keep its order
// and length.
constexpr std::string_view kTags[] = {"[M]", "[A]", "[C]", "[E]", "[W]", "[N]", "[I]", "[D]"};
// ANSI colours of the tags on a terminal, emergency down to debug.
constexpr std::string_view kColours[] = {"1;37", "1;36", "1;35", "1;31", "1;33", "1;32", "1;34", "1;44"};

bool stdout_is_terminal() {
  // Asked once per process; redirecting stdout later does not change the colouring.
  static const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  return terminal;
}

std::string short_file(std::string_view path) {
  // Keeps what follows the last "/src/", which is five characters long:
  // "/build/src/platform/core/log.cpp" becomes "platform/core/log.cpp".
  if (auto at = path.rfind("/src/"); at != std::string_view::npos) path.remove_prefix(at + 5);
  return std::string(path);
}

void write_framework_line(Level level, std::string_view message, std::string_view file, uint_least32_t line) {
  const auto index = static_cast<size_t>(level);
  const LocalNow now = local_now();
  std::string tag(kTags[index]);
  if (stdout_is_terminal()) tag = fmt::format("\x1b[{}m{}\x1b[0m", kColours[index], tag);
  std::string position;
  if (show_position.load()) position = fmt::format("[{}:{}]", short_file(file), line);
  write_all(STDOUT_FILENO,
            fmt::format("{}.{:03} {} {} {}\n", date_time(now), now.milliseconds, tag, position, message));
}

// Never destroyed: threads may still log while the process exits.
RepeatLimiter& error_limiter() {
  static auto* limiter = new RepeatLimiter;
  return *limiter;
}

void write_held_back(Level level, uint64_t count, std::string_view file, uint_least32_t line) {
  // Goes past framework() so that a summary is neither limited itself nor starts another flush.
  write_framework_line(level, held_back_text(count, short_file(file), line), file, line);
}

}  // namespace

std::string held_back_text(uint64_t count, std::string_view file, uint_least32_t line) {
  return fmt::format("({} similar {} from {}:{} held back)", count, count == 1 ? "line" : "lines", file, line);
}

void flush_held_back(std::chrono::steady_clock::time_point now) {
  if (!error_limiter().holding()) return;
  for (const auto& due : error_limiter().take_due(now)) {
    write_held_back(static_cast<Level>(due.level), due.count, due.file, due.line);
  }
}

void framework(Level level, std::string_view message, Where where) {
  // A steady clock, so that setting the system time does not disturb the limiter's timing.
  const auto now = std::chrono::steady_clock::now();
  flush_held_back(now);
  // Lower values are more severe, so warnings and below are never held back.
  if (level <= Level::error) {
    const auto verdict = error_limiter().admit({where.file, static_cast<uint_least32_t>(where.line)}, static_cast<int>(level), now);
    const auto line = static_cast<uint_least32_t>(where.line);
    // Written before the new line, so the summary stands where the repeats were.
    if (verdict.held_back > 0) write_held_back(level, verdict.held_back, where.file, line);
    if (!verdict.write) return;
  }
  write_framework_line(level, message, where.file, static_cast<uint_least32_t>(where.line));
}

void debug(std::string_view text, Where where) {
  framework(Level::debug, std::string(text) + " ", where);
}

void set_framework_position(bool on) { show_position.store(on); }

void orm(std::string_view message) {
  write_all(STDOUT_FILENO, fmt::format("[ORM]{} {}\n", date_time(local_now()), message));
}

void standard(std::string_view message) {
  std::string line = fmt::format("{} {}", date_time(local_now()), message);
  // Adds a line end only where the message brings none, so none is doubled.
  if (line.empty() || line.back() != '\n') line += '\n';
  write_all(STDERR_FILENO, line);
}

// Text and line end are joined first, so that both go out under one lock.
void out_line(std::string_view text) { write_all(STDOUT_FILENO, std::string(text) + "\n"); }
void err_line(std::string_view text) { write_all(STDERR_FILENO, std::string(text) + "\n"); }
void out_raw(std::string_view bytes) { write_all(STDOUT_FILENO, bytes); }
void err_raw(std::string_view bytes) { write_all(STDERR_FILENO, bytes); }

}  // namespace platform::log
