// What the code under test writes to a file descriptor (1 or 2: the loggers' lines), caught in a
// temporary file until stop().
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace testing_support {

class Captured {
 public:
  explicit Captured(int fd) : fd_(fd), file_(std::tmpfile()) {
    std::fflush(nullptr);
    saved_ = ::dup(fd_);
    ::dup2(::fileno(file_), fd_);
  }
  ~Captured() {
    stop();
    std::fclose(file_);
  }
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;

  // Restores the descriptor and returns everything written meanwhile.
  std::string stop() {
    if (saved_ >= 0) {
      std::fflush(nullptr);
      ::dup2(saved_, fd_);
      ::close(saved_);
      saved_ = -1;
      std::rewind(file_);
      char buffer[4096];
      for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) text_.append(buffer, n);
    }
    return text_;
  }

 private:
  int fd_;
  std::FILE* file_;
  int saved_ = -1;
  std::string text_;
};

}  // namespace testing_support
