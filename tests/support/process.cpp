/*
 * Starts a child process with both output streams on pipes, and lets a test watch, signal and
 * collect it. The constructor forks, then starts a reader thread that appends output to the shared
 * State under its mutex and wakes waiters. running() also reaps the child and stores its status,
 * so wait() and kill_now() go through it. wait() joins the reader before copying the output, so a
 * Finished holds all that was read.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testing_support {

// The program, pid and descriptors are set before the reader thread starts and stay unchanged, so
// they are read without the mutex. It guards the texts, the flags and exit_status.
struct Process::State {
  std::string program;
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::string out;
  std::string err;
  bool streams_closed = false;
  bool reaped = false;
  int exit_status = -1;
  bool report_checked = false;
  std::thread reader;
};

namespace {

void read_streams(Process::State* s);

}  // namespace

Process::Process(const std::string& program, const ProcessOptions& options) : state_(std::make_shared<State>()) {
  int out_pipe[2], err_pipe[2];
  // With O_CLOEXEC the original descriptors close at exec. A write end left open in some child
  // would keep the reader from seeing end of file.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  // Starts from the test's own environment, with one entry per name. The split is at the first
  // '=', so "A=b=c" gives A the value "b=c".
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : options.env) {
    if (value)
      env[name] = *value;
    else
      env.erase(name);
  }
  // The pointers are taken once the strings are complete, since growing the vector could move
  // them. All of it is built before fork(), because allocating in the child of a threaded process
  // can deadlock.
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings;
  argv_strings.push_back(options.argv0.empty() ? program : options.argv0);
  for (const auto& a : options.args) argv_strings.push_back(a);
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    // A child that reads its input gets end of file at once instead of waiting on the test's
    // terminal.
    int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, STDIN_FILENO);
    if (!options.working_directory.empty() && ::chdir(options.working_directory.c_str()) != 0) ::_exit(127);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  state_->program = program;
  state_->pid = pid;
  state_->out_fd = out_pipe[0];
  state_->err_fd = err_pipe[0];
  // Started last, because it reads the descriptors from State. The parent's write ends are closed
  // by now, so the pipes can reach end of file.
  state_->reader = std::thread(read_streams, state_.get());
}

namespace {

// One thread serves both pipes, so a child that fills one is not blocked while the other is
// silent.
void read_streams(Process::State* s) {
  pollfd fds[2] = {{s->out_fd, POLLIN, 0}, {s->err_fd, POLLIN, 0}};
  int open_count = 2;
  char buffer[65536];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A finished pipe has fd -1, which poll() ignores. A hang-up also sets revents, and read()
      // then returns the remaining data or 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
        continue;
      }
      std::lock_guard lock(s->mutex);
      (i == 0 ? s->out : s->err).append(buffer, static_cast<size_t>(n));
      s->changed.notify_all();
    }
  }
  std::lock_guard lock(s->mutex);
  s->streams_closed = true;
  s->changed.notify_all();
}

bool wait_for_text(Process::State& s, std::string Process::State::*which, const std::string& text,
                   std::chrono::milliseconds limit) {
  std::unique_lock lock(s.mutex);
  // Closed streams end the wait early, as no more text can come; the second search tells that case
  // from a match.
  return s.changed.wait_for(lock, limit, [&] {
    return (s.*which).find(text) != std::string::npos || s.streams_closed;
  }) && (s.*which).find(text) != std::string::npos;
}

// The sanitizer report on a child's standard error, from its first line; empty when there is
// none. Under scripts/test --sanitize a report ends the child; this makes it fail the test too,
// whatever the test then expected of the child.
std::string sanitizer_report(const std::string& err) {
  size_t first = std::string::npos;
  for (const char* marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                             "ERROR: ThreadSanitizer", ": runtime error: "}) {
    first = std::min(first, err.find(marker));
  }
  if (first == std::string::npos) return {};
  // Goes back to the start of the line, so a prefix such as "==7==" before the marker is kept.
  const size_t line = err.rfind('\n', first);
  return err.substr(line == std::string::npos ? 0 : line + 1);
}

}  // namespace

Process::~Process() {
  if (running()) kill_now(SIGKILL);
  // Needed for an ended child too: it joins the reader, and destroying a joinable thread would
  // terminate the test program.
  wait(std::chrono::seconds(10));
}

std::string Process::out() const {
  std::lock_guard lock(state_->mutex);
  return state_->out;
}

std::string Process::err() const {
  std::lock_guard lock(state_->mutex);
  return state_->err;
}

bool Process::wait_for_out(const std::string& text, std::chrono::milliseconds limit) const {
  return wait_for_text(*state_, &State::out, text, limit);
}

bool Process::wait_for_err(const std::string& text, std::chrono::milliseconds limit) const {
  return wait_for_text(*state_, &State::err, text, limit);
}

bool Process::running() const {
  std::lock_guard lock(state_->mutex);
  if (state_->reaped) return false;
  int status = 0;
  // Returns 0 while the child lives and its pid once it has ended. The child can be reaped just
  // once, so reaped remembers it.
  const pid_t r = ::waitpid(state_->pid, &status, WNOHANG);
  if (r == state_->pid) {
    state_->reaped = true;
    state_->exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
  }
  return r == 0;
}

void Process::kill_now(int signal) {
  if (running()) ::kill(state_->pid, signal);
}

int Process::pid() const { return state_->pid; }

Finished Process::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (running()) {
    ::kill(state_->pid, SIGKILL);
    while (running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Joined before the mutex is taken, because the reader needs that mutex to finish.
  if (state_->reader.joinable()) state_->reader.join();
  std::lock_guard lock(state_->mutex);
  if (!state_->report_checked) {
    state_->report_checked = true;
    if (const std::string report = sanitizer_report(state_->err); !report.empty()) {
      ADD_FAILURE() << state_->program << " (pid " << state_->pid << ") made a sanitizer report:\n" << report;
    }
  }
  return Finished{state_->exit_status, state_->out, state_->err};
}

Finished run(const std::string& program, const ProcessOptions& options, std::chrono::milliseconds limit) {
  Process process(program, options);
  return process.wait(limit);
}

std::string danaloka_binary() { return DANALOKA_BINARY; }
std::string source_dir() { return DANALOKA_SOURCE_DIR; }

}  // namespace testing_support
