// The limit on repeated error lines: the bookkeeping driven by a clock of the test's own, and the
// framework logger's output with a flood of error lines from one call site.
#include "platform/core/repeat_limiter.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/log.hpp"
#include "support/captured.hpp"

namespace {

using namespace std::chrono_literals;
using platform::log::RepeatLimiter;
using Clock = RepeatLimiter::Clock;

// A fixed start far from the clock's epoch. The times are passed in, so these tests neither sleep
// nor depend on how fast the machine is.
const Clock::time_point t0 = Clock::time_point{} + 1000h;
const RepeatLimiter::Site kSite{"controllers/replies.cpp", 14};
const RepeatLimiter::Site kOtherSite{"platform/web/router.cpp", 288};
constexpr int kError = 3;

struct Step {
  Clock::duration at;  // after t0
  RepeatLimiter::Site site;
  bool written;
  uint64_t reported_before;  // held-back count handed out with this line
};

TEST(RepeatLimiter, WritesOneLineASecondPerCallSiteAndReportsTheRestWithTheNextOne) {
  RepeatLimiter limiter;
  // Times rise within a call site but not down the whole table: 999 ms for the first site is
  // followed by 10 ms for the other. That works only as long as each site has its own second,
  // counted from its last written line.
  const Step steps[] = {
      {0ms, kSite, true, 0},          // the first line of a call site goes out
      {1ms, kSite, false, 0},         // held back ...
      {500ms, kSite, false, 0},       // ...
      {999ms, kSite, false, 0},       // ... up to the end of the second
      {10ms, kOtherSite, true, 0},    // another call site is counted apart
      {20ms, kOtherSite, false, 0},   //
      {1000ms, kSite, true, 3},       // a second after the last written line: out, with the 3 held back
      {1001ms, kSite, false, 0},      // a new second starts at the line just written
      {1010ms, kOtherSite, true, 1},  //
      {5000ms, kSite, true, 1},       // a quiet spell: the next line goes out, with the one held back
      {6000ms, kSite, true, 0},       // nothing held since: nothing to report
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(step.at).count()) + " ms, " +
                 std::string(step.site.file));
    const auto verdict = limiter.admit(step.site, kError, t0 + step.at);
    EXPECT_EQ(verdict.write, step.written);
    EXPECT_EQ(verdict.held_back, step.reported_before);
  }
  // The last written line of each site took its held-back count along, at 5000 ms and at 1010 ms,
  // so nothing is left over.
  EXPECT_FALSE(limiter.holding());
}

// Covers the second way to get a count out: take_due collects it when no further line arrives to
// carry it.
TEST(RepeatLimiter, HandsOutEachHeldBackCountOnceWhenTheSecondIsOver) {
  RepeatLimiter limiter;
  EXPECT_TRUE(limiter.admit(kSite, kError, t0).write);
  EXPECT_TRUE(limiter.admit(kOtherSite, kError, t0 + 300ms).write);
  // The five lines have level 2 while the written one had kError, so the check further down can
  // tell which of the two levels is reported.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(limiter.admit(kSite, 2, t0 + 100ms).write);
  EXPECT_TRUE(limiter.holding());

  EXPECT_TRUE(limiter.take_due(t0 + 999ms).empty()) << "the second is not over yet";
  // The bound is inclusive: a second that began at t0 is over at exactly t0 + 1s. The other site's
  // second runs until 1300 ms, but it has no count to give in any case.
  const auto due = limiter.take_due(t0 + 1s);
  ASSERT_EQ(due.size(), 1u) << "the other call site held nothing back";
  EXPECT_EQ(due[0].file, kSite.file);
  EXPECT_EQ(due[0].line, kSite.line);
  EXPECT_EQ(due[0].level, 2) << "the level of the lines held back";
  EXPECT_EQ(due[0].count, 5u);
  EXPECT_FALSE(limiter.holding());
  EXPECT_TRUE(limiter.take_due(t0 + 10s).empty()) << "a count is handed out only once";

  // The count went out through take_due, so the next written line must not report the same five
  // again.
  const auto next = limiter.admit(kSite, kError, t0 + 1s + 1ms);
  EXPECT_TRUE(next.write);
  EXPECT_EQ(next.held_back, 0u) << "already reported";
}

TEST(RepeatLimiter, CountsEveryLineOnceWhenManyThreadsLogFromOneCallSite) {
  RepeatLimiter limiter;
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 20000;
  std::atomic<uint64_t> written{0};
  std::atomic<uint64_t> reported{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while earlier threads are still running;
    // the limiter and the totals are shared by reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLinesEach; ++i) {
        // Four seconds of lines, interleaved between the threads.
        const auto at = t0 + std::chrono::microseconds((i * kThreads + t) * 4'000'000LL / (kThreads * kLinesEach));
        const auto verdict = limiter.admit(kSite, kError, at);
        if (verdict.write) ++written;
        reported += verdict.held_back;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Lines held back after the last written one are in no verdict yet. Without this collection,
  // after the threads have joined, the sum below would fall short.
  for (const auto& due : limiter.take_due(t0 + 1h)) reported += due.count;
  EXPECT_EQ(written + reported, uint64_t{kThreads} * kLinesEach);
  // One line per second at most, whichever order the threads came in.
  EXPECT_GE(written.load(), 2u);
  // The times run from 0 to just under 4 seconds, which leaves room for four lines a second apart.
  EXPECT_LE(written.load(), 4u);
}

TEST(RepeatLimiter, NeverHoldsBackLinesOfCallSitesBeyondItsBound) {
  RepeatLimiter limiter;
  std::vector<std::string> files;
  // The <= makes one name more than the limiter keeps track of, so the last file is the one beyond
  // the bound.
  for (size_t i = 0; i <= RepeatLimiter::kMaxSites; ++i) files.push_back("file" + std::to_string(i) + ".cpp");
  for (const auto& file : files) EXPECT_TRUE(limiter.admit({file, 1}, kError, t0).write);
  const RepeatLimiter::Site beyond{files.back(), 1};
  // All at the same moment, when a tracked site would be held back. A site that finds no room is
  // written every time, so a full table loses no lines.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.admit(beyond, kError, t0).write);
  EXPECT_FALSE(limiter.admit({files.front(), 1}, kError, t0).write) << "known call sites are still limited";
}

// Splits at line breaks and drops them. A break at the very end adds no empty entry, so the size
// is the number of lines printed.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

const std::string kStamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3})";

// The number in the text makes each message different, yet they all come from one call in the
// source. The limit therefore has to go by the place of the call and not by the text.
TEST(FrameworkLogger, WritesAFloodOfErrorsFromOneCallSiteAsOneLineAndACountOfTheRest) {
  constexpr int kLines = 1000;
  std::vector<std::string> lines;
  std::chrono::steady_clock::duration took{};
  {
    // The block ends the capture before the checks start, so what a failed check prints does not
    // go into the captured output.
    testing_support::Captured captured(STDOUT_FILENO);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kLines; ++i) {
      platform::log::framework(platform::log::Level::error,
                               "GetAllKonsumens: connection refused #" + std::to_string(i));
    }
    // Taken before the flush, as the number of error lines allowed below depends on the time the
    // loop itself ran.
    took = std::chrono::steady_clock::now() - start;
    // Two seconds on: whatever is still held back comes out now.
    platform::log::flush_held_back(std::chrono::steady_clock::now() + 2s);
    lines = lines_of(captured.stop());
  }
  const std::regex error_line(kStamp + R"( \[E\]  GetAllKonsumens: connection refused #(\d+))");
  const std::regex count_line(kStamp +
                              R"( \[E\]  \((\d+) similar lines? from .*repeat_limiter_test\.cpp:\d+ held back\))");
  ASSERT_FALSE(lines.empty());
  std::smatch first;
  ASSERT_TRUE(std::regex_match(lines.front(), first, error_line)) << lines.front();
  EXPECT_EQ(first[1], "0") << "the first line of the flood goes out as it is";
  uint64_t accounted = 0;
  uint64_t written = 0;
  // An error line accounts for itself and a count line for the number it states. If the loop ends
  // within a second, that is 1 written plus 999 held back, 1000 in all. A slower run has more of
  // both kinds, and the sum must stay the same.
  for (const auto& line : lines) {
    std::smatch match;
    if (std::regex_match(line, match, error_line)) {
      ++accounted;
      ++written;
    } else {
      ASSERT_TRUE(std::regex_match(line, match, count_line)) << line;
      accounted += std::stoull(match[1]);
    }
  }
  EXPECT_EQ(accounted, uint64_t{kLines}) << "every line is written or counted, once";
  // The first line is free and each full second allows one more: a loop of 0.4 seconds may write 1
  // line, one of 2.3 seconds may write 3.
  EXPECT_LE(written, 1 + std::chrono::duration_cast<std::chrono::seconds>(took).count())
      << "one error line for every second the loop ran";
  EXPECT_TRUE(std::regex_match(lines.back(), count_line)) << "the count comes last: " << lines.back();
}

TEST(FrameworkLogger, NeverHoldsBackWarningsOrDebugLines) {
  std::vector<std::string> lines;
  {
    testing_support::Captured captured(STDOUT_FILENO);
    for (int i = 0; i < 50; ++i) platform::log::framework(platform::log::Level::warning, "slow");
    for (int i = 0; i < 50; ++i) platform::log::debug("Filters init...");
    lines = lines_of(captured.stop());
  }
  // 50 warnings and 50 debug lines, with no count line among them; the size must be right before
  // index 99 is used.
  ASSERT_EQ(lines.size(), 100u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(kStamp + R"( \[W\]  slow)")));
  // The whole line has to match, including the space that a debug line has after its text.
  EXPECT_TRUE(std::regex_match(lines[99], std::regex(kStamp + R"( \[D\]  Filters init\.\.\. )")));
}

TEST(FrameworkLogger, CountLineSaysLineForOne) {
  EXPECT_EQ(platform::log::held_back_text(1, "controllers/replies.cpp", 14),
            "(1 similar line from controllers/replies.cpp:14 held back)");
  EXPECT_EQ(platform::log::held_back_text(13902, "controllers/replies.cpp", 14),
            "(13902 similar lines from controllers/replies.cpp:14 held back)");
}

}  // namespace
