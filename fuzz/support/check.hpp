// What the harnesses share: the libFuzzer entry points and a check that stops the run with a
// message. A failed check aborts, so libFuzzer keeps the input as a crash and the replay test
// (replay.cpp) fails on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fuzz_support {

[[noreturn]] inline void fail(const char* condition, const char* file, int line, const std::string& detail) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n%s\n", file, line, condition, detail.c_str());
  std::abort();
}

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace fuzz_support

// FUZZ_CHECK(condition, detail): detail is any expression convertible to std::string, evaluated
// only on failure.
#define FUZZ_CHECK(condition, detail)                                                            \
  do {                                                                                           \
    if (!(condition)) ::fuzz_support::fail(#condition, __FILE__, __LINE__, std::string(detail)); \
  } while (0)
