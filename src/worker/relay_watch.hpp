// Inside the worker: whether the SMTP relay as a whole takes mail, judged from the outcomes of the
// sends and of the probes made while it is down.
//
// The relay goes down on a send that failed for a reason not about its message: anything in the
// session start (connection, TLS, greeting, EHLO/HELO, STARTTLS, AUTH), a failure without a
// reply (the connection broke, a time-out, a relay that breaks the protocol), a 421 at any step,
// or the same passing reply (code and text, the recipient's address left out) to 3 different
// recipients in a row. It comes up again only when a probe passes. Replies that concern one
// message keep their meaning: a 5xx gives the message up, another passing reply sends it to
// the retry queues; while the relay is down every passing failure counts as the relay's.
//
// The pause before each probe is a 25th of the time the relay has been down, from 1 s up to 30 s,
// so that a short outage ends within seconds and a long one costs the relay one connection every
// 30 s. A relay that goes down again before it has taken a single mail (one that passes the probe
// but defers every recipient, say) waits twice the last pause, so that it cannot make the worker
// flap between up and down. Both start over once a mail is sent.
//
// Thread-safe: the mail loops of any io thread share one watch.
#pragma once

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "platform/smtp/smtp.hpp"

namespace worker {

// A relay's reply as it would read for any recipient: `recipient`'s address replaced by "...".
std::string reply_for_anyone(std::string text, std::string_view recipient);

class RelayWatch {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Verdict {
    sent,     // the relay took the mail
    message,  // a failure of this message alone: given up (not transient) or tried again later
    relay,    // the relay failed as a whole: the mail goes back to its queue, no attempt counted
  };
  struct Judgement {
    Verdict verdict = Verdict::sent;
    bool went_down = false;  // this outcome took the relay down (it was up until now)
  };

  // The outcome of a send of one mail to `recipient`.
  Judgement judge(const platform::smtp::Outcome& outcome, std::string_view recipient,
                  Clock::time_point now = Clock::now());
  // A probe passed: true when this took the relay up again.
  bool probe_passed();

  bool up() const;
  // How long to wait before the next probe.
  Clock::duration probe_pause(Clock::time_point now = Clock::now());

 private:
  void go_down(Clock::time_point now);

  mutable std::mutex mutex_;
  bool up_ = true;
  bool proven_ = true;  // a mail went through since the relay last came up
  Clock::time_point down_since_{};
  Clock::duration relapse_pause_{};  // after a relapse: at least this before the next probe
  Clock::duration last_pause_{};
  // The run of passing replies: the reply, and the recipients that got it in a row.
  std::string streak_reply_;
  std::set<std::string, std::less<>> streak_recipients_;
};

}  // namespace worker
