// Runs scripts/openapi-lint (@redocly/cli lint, installed from npm into the build's tools folder)
// on a document, for tests. The tool missing, because npm or the registry is out of reach, skips
// the test outside CI and fails it under CI, as a missing server does.
#pragma once

#include <string>

#include "support/servers.hpp"

namespace testing_support {

struct Linted {
  bool tool_missing = false;  // the tool could not be installed: nothing was checked
  bool valid = false;
  std::string output;  // what the tool printed
};

Linted lint_openapi(const std::string& document);

}  // namespace testing_support

// Lints `document` and fails the test unless it is valid; skips (fails under CI) without the tool.
#define EXPECT_OPENAPI_VALID(document)                                                                          \
  do {                                                                                                          \
    const ::testing_support::Linted linted = ::testing_support::lint_openapi(document);                         \
    if (linted.tool_missing) {                                                                                  \
      if (::testing_support::under_ci()) FAIL() << "the OpenAPI linter is missing under CI\n" << linted.output; \
      GTEST_SKIP() << "the OpenAPI linter could not be installed from npm:\n" << linted.output;                 \
    }                                                                                                           \
    EXPECT_TRUE(linted.valid) << linted.output;                                                                 \
  } while (0)
