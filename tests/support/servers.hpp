// The real servers that scripts/services starts for the tests, found through the settings it
// writes (.local/env, sourced by scripts/test). A test whose server is not configured skips with
// a clear message, except under CI=true, where a missing server is a failure.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace testing_support {

// The value of an environment variable, or empty.
std::string env(const std::string& name);

// True when CI=true is set.
bool under_ci();

// Runs `scripts/services <arguments>` and returns its exit status.
int services(const std::string& arguments);

}  // namespace testing_support

// Skips the test (or fails it under CI) when the named variable is unset.
#define REQUIRE_SERVER_SETTING(name)                                                     \
  do {                                                                                   \
    if (::testing_support::env(name).empty()) {                                          \
      if (::testing_support::under_ci()) FAIL() << name " is not set under CI";          \
      GTEST_SKIP() << name " is not set: start the servers with scripts/services start"; \
    }                                                                                    \
  } while (0)
