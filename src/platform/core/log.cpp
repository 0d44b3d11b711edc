#include "platform/core/log.hpp"

#include <fmt/format.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

namespace platform::log {
namespace {

std::atomic<bool> show_position{false};
std::mutex write_mutex;

void write_all(int fd, std::string_view bytes) {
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

constexpr std::string_view kTags[] = {"[M]", "[A]", "[C]", "[E]", "[W]", "[N]", "[I]", "[D]"};
// ANSI colours of the tags on a terminal, emergency down to debug.
constexpr std::string_view kColours[] = {"1;37", "1;36", "1;35", "1;31", "1;33", "1;32", "1;34", "1;44"};

bool stdout_is_terminal() {
  static const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  return terminal;
}

std::string short_file(std::string_view path) {
  if (auto at = path.rfind("/src/"); at != std::string_view::npos) path.remove_prefix(at + 5);
  return std::string(path);
}

}  // namespace

void framework(Level level, std::string_view message, Where where) {
  const auto index = static_cast<size_t>(level);
  const LocalNow now = local_now();
  std::string tag(kTags[index]);
  if (stdout_is_terminal()) tag = fmt::format("\x1b[{}m{}\x1b[0m", kColours[index], tag);
  std::string position;
  if (show_position.load()) position = fmt::format("[{}:{}]", short_file(where.file), where.line);
  write_all(STDOUT_FILENO,
            fmt::format("{}.{:03} {} {} {}\n", date_time(now), now.milliseconds, tag, position, message));
}

void debug(std::string_view text, Where where) { framework(Level::debug, std::string(text) + " ", where); }

void set_framework_position(bool on) { show_position.store(on); }

void orm(std::string_view message) {
  write_all(STDOUT_FILENO, fmt::format("[ORM]{} {}\n", date_time(local_now()), message));
}

void standard(std::string_view message) {
  std::string line = fmt::format("{} {}", date_time(local_now()), message);
  if (line.empty() || line.back() != '\n') line += '\n';
  write_all(STDERR_FILENO, line);
}

void out_line(std::string_view text) { write_all(STDOUT_FILENO, std::string(text) + "\n"); }
void err_line(std::string_view text) { write_all(STDERR_FILENO, std::string(text) + "\n"); }
void out_raw(std::string_view bytes) { write_all(STDOUT_FILENO, bytes); }
void err_raw(std::string_view bytes) { write_all(STDERR_FILENO, bytes); }

}  // namespace platform::log
