// Under a sanitizer build (scripts/test --sanitize address|thread) a report in a process that a
// test starts must fail that test: the process inherits the options that make the sanitizer halt
// at the first report, and testing_support::Process fails the test that started it. In the plain
// build these tests skip.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.hpp"

namespace {

using testing_support::Finished;

const std::string kSanitizer = DANALOKA_SANITIZE;

std::vector<std::string> faults_of_this_build() {
  if (kSanitizer == "address") return {"heap-overflow", "signed-overflow", "leak"};
  if (kSanitizer == "thread") return {"data-race"};
  return {};
}

Finished finished;  // EXPECT_NONFATAL_FAILURE's statement may not use locals

TEST(SanitizerReports, AReportInAChildHaltsItAndFailsTheTest) {
  if (kSanitizer.empty()) GTEST_SKIP() << "not a sanitizer build";
  for (const std::string& fault : faults_of_this_build()) {
    SCOPED_TRACE(fault);
    static std::string argument;
    argument = fault;
    EXPECT_NONFATAL_FAILURE(finished = testing_support::run(SANITIZER_FAULT, {.args = {argument}}),
                            "made a sanitizer report");
    EXPECT_NE(finished.exit_status, 0) << finished.err;
    // A leak is found at exit, after the last line; every other fault halts the program before it.
    if (fault != "leak") {
      EXPECT_EQ(finished.out.find("survived"), std::string::npos) << finished.out;
    }
  }
}

TEST(SanitizerReports, AChildWithoutAFaultPasses) {
  const Finished clean = testing_support::run(SANITIZER_FAULT, {});
  EXPECT_EQ(clean.exit_status, 0) << clean.err;
  EXPECT_EQ(clean.out, "survived 0\n");
}

TEST(SanitizerReports, TheServiceBinaryCarriesTheSanitizer) {
  if (kSanitizer.empty()) GTEST_SKIP() << "not a sanitizer build";
  // help=1 makes the runtime list its flags at start; the service then fails on its closed
  // database port at once.
  const std::string variable = kSanitizer == "address" ? "ASAN_OPTIONS" : "TSAN_OPTIONS";
  const Finished run = testing_support::run(
      testing_support::danaloka_binary(),
      {.env = {{variable, "help=1"},
               {"DATABASE_SOURCE", "host=127.0.0.1 port=1 user=nobody dbname=none sslmode=disable connect_timeout=5"},
               {"APP_CONFIG_PATH", std::nullopt},
               {"APP_RUNMODE", std::nullopt}}});
  const std::string expected = kSanitizer == "address" ? "AddressSanitizer" : "ThreadSanitizer";
  EXPECT_NE((run.out + run.err).find("Available flags for " + expected), std::string::npos) << run.err;
}

}  // namespace
