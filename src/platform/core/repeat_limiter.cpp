/*
 * Keeps, per call site and under one mutex, when a line was last written and how many were held
 * back since; sites_holding_ counts the sites with a nonzero count, so take_due() can return
 * without locking when there are none.
 */
#include "platform/core/repeat_limiter.hpp"

namespace platform::log {

RepeatLimiter::Verdict RepeatLimiter::admit(Site site, int level, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto found = sites_.find(KeyView(site.file, site.line));
  if (found == sites_.end()) {
    if (sites_.size() < kMaxSites) sites_.emplace(Key(site.file, site.line), State{.written_at = now, .level = level});
    return Verdict{};
  }
  State& state = found->second;
  if (now - state.written_at < interval_) {
    // Only the step from 0 to 1 counts the site in; the resets in admit() and take_due() count it
    // out.
    if (state.held_back++ == 0) sites_holding_.fetch_add(1, std::memory_order_relaxed);
    state.level = level;
    return Verdict{.write = false};
  }
  const Verdict verdict{.write = true, .held_back = state.held_back};
  if (state.held_back > 0) sites_holding_.fetch_sub(1, std::memory_order_relaxed);
  state.written_at = now;
  state.held_back = 0;
  return verdict;
}

std::vector<RepeatLimiter::HeldBack> RepeatLimiter::take_due(Clock::time_point now) {
  std::vector<HeldBack> due;
  if (!holding()) return due;
  std::lock_guard lock(mutex_);
  for (auto& [key, state] : sites_) {
    if (state.held_back == 0 || now - state.written_at < interval_) continue;
    due.push_back(HeldBack{.file = key.first, .line = key.second, .level = state.level, .count = state.held_back});
    // written_at stays, so the site's next line still goes out at once.
    state.held_back = 0;
    sites_holding_.fetch_sub(1, std::memory_order_relaxed);
  }
  return due;
}

}  // namespace platform::log
