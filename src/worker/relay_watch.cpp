/*
 * Keeps the up or down state of the mail relay and the pause between probes, all under one mutex.
 * judge() can only take the relay down and probe_passed() only bring it up; probe_pause() records
 * the pause it gives, which a relapse then doubles.
 */
#include "worker/relay_watch.hpp"

#include <algorithm>

namespace worker {
namespace {

using namespace std::chrono_literals;

constexpr auto kShortestProbePause = 1s;
constexpr auto kLongestProbePause = 30s;
// The pause before a probe is this share of the time the relay has been down.
constexpr int kProbeShareOfOutage = 25;
// The same passing reply to this many different recipients in a row is the relay's.
constexpr size_t kRecipientsInARow = 3;

}  // namespace

std::string reply_for_anyone(std::string text, std::string_view recipient) {
  // An empty search text matches everywhere, so the loop would never end.
  if (recipient.empty()) return text;
  // The search resumes after the three dots just written, so it never matches its own replacement.
  for (size_t at = text.find(recipient); at != std::string::npos; at = text.find(recipient, at + 3)) {
    text.replace(at, recipient.size(), "...");
  }
  return text;
}

RelayWatch::Judgement RelayWatch::judge(const platform::smtp::Outcome& outcome, std::string_view recipient,
                                        Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (outcome.status.ok()) {
    streak_recipients_.clear();
    proven_ = true;
    relapse_pause_ = {};
    return {Verdict::sent, false};
  }
  const platform::Error& error = outcome.status.failure();
  const bool passing = error.kind == platform::ErrorKind::transient;
  if (error.kind == platform::ErrorKind::invalid) return {Verdict::message, false};  // never reached the relay
  // While down, outcomes neither extend the run of replies nor report went_down again.
  if (!up_) return {passing ? Verdict::relay : Verdict::message, false};

  bool whole_relay = passing && (outcome.in_session_start || error.code.empty() || error.code == "421");
  if (passing && !whole_relay) {
    std::string reply = reply_for_anyone(error.text, recipient);
    if (reply != streak_reply_) {
      streak_reply_ = std::move(reply);
      streak_recipients_.clear();
    }
    // A set, so one recipient deferred three times counts once.
    streak_recipients_.emplace(recipient);
    whole_relay = streak_recipients_.size() >= kRecipientsInARow;
  } else if (!passing) {
    streak_recipients_.clear();  // a refusal for good breaks the run
  }
  if (!whole_relay) return {Verdict::message, false};
  go_down(now);
  return {Verdict::relay, true};
}

// The caller must hold mutex_, which is not recursive.
void RelayWatch::go_down(Clock::time_point now) {
  up_ = false;
  streak_recipients_.clear();
  if (proven_) {
    down_since_ = now;
    relapse_pause_ = {};
  } else {
    // A relapse keeps down_since_, so the outage counts from its first failure. After a last pause
    // of 4 s the next is at least 8 s.
    relapse_pause_ = std::clamp<Clock::duration>(last_pause_ * 2, kShortestProbePause, kLongestProbePause);
  }
}

bool RelayWatch::probe_passed() {
  std::lock_guard lock(mutex_);
  if (up_) return false;
  up_ = true;
  proven_ = false;
  streak_recipients_.clear();
  return true;
}

bool RelayWatch::up() const {
  std::lock_guard lock(mutex_);
  return up_;
}

RelayWatch::Clock::duration RelayWatch::probe_pause(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // Down for 100 s gives 4 s; under 25 s the floor of 1 s applies, and from 750 s the cap of 30 s.
  const Clock::duration share = (now - down_since_) / kProbeShareOfOutage;
  last_pause_ = std::clamp<Clock::duration>(std::max(share, relapse_pause_), kShortestProbePause, kLongestProbePause);
  return last_pause_;
}

}  // namespace worker
