// The bookkeeping behind the logger's limit on repeated error lines: per call site (source file
// and line), at most one line per interval goes out; the lines in between are counted and the
// count is handed back once, either with the next line that goes out or by take_due() once the
// interval is over. The time is passed in, so any clock can drive it. Thread-safe.
//
// Call sites are keyed by file and line rather than by message text: the set of call sites is
// fixed by the code, so the bookkeeping stays small and a flood of lines whose texts all differ
// (an error text that echoes a client's input, say) is limited just the same.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::log {

class RepeatLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  // Past this many call sites, lines of new call sites are never held back.
  static constexpr size_t kMaxSites = 4096;

  struct Site {
    std::string_view file;
    uint_least32_t line = 0;
  };
  struct Verdict {
    bool write = true;       // false: the line is held back
    uint64_t held_back = 0;  // lines of this call site held back before this one: report them first
  };
  struct HeldBack {
    std::string file;
    uint_least32_t line = 0;
    int level = 0;  // the caller's level of the last line held back
    uint64_t count = 0;
  };

  explicit RepeatLimiter(Clock::duration interval = std::chrono::seconds(1)) : interval_(interval) {}

  // Decides about one line of `site` at level `level` at `now`.
  Verdict admit(Site site, int level, Clock::time_point now);

  // The counts of the call sites whose last written line lies at least the interval before `now`
  // and that held lines back since; each count is handed out once.
  std::vector<HeldBack> take_due(Clock::time_point now);

  // One atomic load: whether any call site holds lines back.
  bool holding() const { return sites_holding_.load(std::memory_order_relaxed) > 0; }

 private:
  struct State {
    Clock::time_point written_at;
    uint64_t held_back = 0;
    int level = 0;
  };
  using Key = std::pair<std::string, uint_least32_t>;
  using KeyView = std::pair<std::string_view, uint_least32_t>;
  struct KeyLess {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return KeyView(a.first, a.second) < KeyView(b.first, b.second);
    }
  };

  const Clock::duration interval_;
  std::mutex mutex_;
  std::map<Key, State, KeyLess> sites_;
  std::atomic<size_t> sites_holding_{0};
};

}  // namespace platform::log
