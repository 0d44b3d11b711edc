// Running the built binary (or any program) as a child process in tests: its arguments, extra
// environment, working directory; its standard output, standard error and exit status. Output
// is collected by a reader thread, so a long-running child can be inspected while it runs.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct ProcessOptions {
  std::vector<std::string> args;                          // without argv[0]
  std::map<std::string, std::optional<std::string>> env;  // nullopt removes the variable
  std::string working_directory;                          // empty: the test's own
  std::string argv0;                                      // empty: the program path
};

struct Finished {
  int exit_status = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
};

class Process {
 public:
  Process(const std::string& program, const ProcessOptions& options);
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Output collected so far.
  std::string out() const;
  std::string err() const;

  // Waits until `text` appears on stdout (or stderr with on_err) or the time passes.
  bool wait_for_out(const std::string& text, std::chrono::milliseconds limit) const;
  bool wait_for_err(const std::string& text, std::chrono::milliseconds limit) const;

  // Waits for the child to end (killing it after `limit`) and returns what it wrote. A sanitizer
  // report on the child's standard error fails the running test (once, here or at destruction).
  Finished wait(std::chrono::milliseconds limit = std::chrono::seconds(60));
  void kill_now(int signal = 9);
  bool running() const;
  int pid() const;

  struct State;  // shared with the reader thread

 private:
  std::shared_ptr<State> state_;
};

// Runs a program to its end.
Finished run(const std::string& program, const ProcessOptions& options,
             std::chrono::milliseconds limit = std::chrono::seconds(60));

// The built danaloka binary.
std::string danaloka_binary();
std::string source_dir();

}  // namespace testing_support
