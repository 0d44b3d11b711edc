// The worker's judgement of the relay as a whole: which outcomes take it down, which stay with
// their message, and how long it waits between probes.
#include "worker/relay_watch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::Error;
using platform::ErrorKind;
using platform::smtp::Outcome;
using worker::RelayWatch;
using Verdict = RelayWatch::Verdict;

// A default-constructed Outcome is a mail that went through, and judge() answers it with
// Verdict::sent.
Outcome sent() { return Outcome{}; }

// A failure without a reply, at `step`.
Outcome broken(std::string text, std::string step, bool in_session_start) {
  // The kind is transient and no reply code is attached, which sets these outcomes apart from
  // those reply() builds.
  return Outcome{Error::transient(std::move(text)), std::move(step), in_session_start};
}

// The relay's reply `text` ("451 4.3.0 ...") at `step`.
Outcome reply(const std::string& text, std::string step = "RCPT TO", bool in_session_start = false) {
  // A leading '5' makes the failure permanent only outside the session start. "550 5.1.1 ..." at
  // RCPT TO is permanent, while "535 5.7.8 ..." at AUTH stays transient, because it turns away the
  // worker's session and not one message.
  const ErrorKind kind = text[0] == '5' && !in_session_start ? ErrorKind::permanent : ErrorKind::transient;
  // The first three characters become the code, so `text` has to start with it: "451 4.3.0 Try
  // again later" gives "451".
  return Outcome{Error{kind, text}.with_code(text.substr(0, 3)), std::move(step), in_session_start};
}

// A failure at the session start takes the relay down with a single call, so the other tests use
// this one to begin an outage.
Outcome refused() { return broken("dial tcp 127.0.0.1:2525: connect: connection refused", "connect", true); }

// One step of a case: the outcome handed to judge() and what it must answer. `went_down` is true
// just for the step that turns the relay from up to down; a later failure during the same outage
// has the verdict relay but leaves it false.
struct Send {
  Outcome outcome;
  std::string recipient;
  Verdict verdict;
  bool went_down = false;
};

TEST(RelayWatch, TellsTheRelaysFailuresFromTheMessages) {
  struct Case {
    std::string name;
    std::vector<Send> sends;
    bool up_after;
  };
  const Outcome deferred = reply("451 4.3.0 Try again later");
  // The relay goes down at once on a failure at the session start, a 421 or a time-out without a
  // reply. Otherwise it takes the same passing reply to three different recipients in a row: a@x
  // and b@x still get the verdict message, and c@x tips it to relay. Replies that differ only in
  // the recipient they name count as the same, which is why judge() is given the recipient too.
  const std::vector<Case> cases = {
      {"a refused connection", {{refused(), "a@x", Verdict::relay, true}}, false},
      {"refused credentials",
       {{reply("535 5.7.8 authentication failed", "AUTH", true), "a@x", Verdict::relay, true}},
       false},
      {"a TLS failure",
       {{broken("tls: failed to verify certificate: unable to get local issuer certificate", "STARTTLS", true), "a@x",
         Verdict::relay, true}},
       false},
      {"a 421 after the session start",
       {{reply("421 4.4.5 closing, too busy"), "a@x", Verdict::relay, true}},
       false},
      {"a time-out in the middle of a mail",
       {{broken("smtp: timed out waiting for the reply to DATA", "DATA", false), "a@x", Verdict::relay, true}},
       false},
      {"the same passing reply to three recipients in a row",
       {{deferred, "a@x", Verdict::message}, {deferred, "b@x", Verdict::message}, {deferred, "c@x", Verdict::relay, true}},
       false},
      {"the same reply, each naming its own recipient",
       {{reply("450 4.2.1 <a@x>: busy"), "a@x", Verdict::message},
        {reply("450 4.2.1 <b@x>: busy"), "b@x", Verdict::message},
        {reply("450 4.2.1 <c@x>: busy"), "c@x", Verdict::relay, true}},
       false},
      {"one recipient deferred again and again",
       {{deferred, "a@x", Verdict::message}, {deferred, "a@x", Verdict::message}, {deferred, "a@x", Verdict::message}},
       true},
      {"a mail sent breaks the run",
       {{deferred, "a@x", Verdict::message},
        {deferred, "b@x", Verdict::message},
        {sent(), "c@x", Verdict::sent},
        {deferred, "d@x", Verdict::message}},
       true},
      {"another reply breaks the run",
       {{deferred, "a@x", Verdict::message},
        {reply("452 4.2.2 mailbox full"), "b@x", Verdict::message},
        {deferred, "c@x", Verdict::message}},
       true},
      {"a refusal for good breaks the run",
       {{deferred, "a@x", Verdict::message},
        {deferred, "b@x", Verdict::message},
        {reply("550 5.1.1 no such user"), "c@x", Verdict::message},
        {deferred, "d@x", Verdict::message}},
       true},
      {"refusals for good stay with their messages",
       {{reply("550 5.1.1 no such user"), "a@x", Verdict::message},
        {reply("550 5.1.1 no such user"), "b@x", Verdict::message},
        {reply("550 5.1.1 no such user"), "c@x", Verdict::message}},
       true},
      {"an address the client refuses never reached the relay",
       {{Outcome{Error::invalid("smtp: A line must not contain CR or LF"), "", false}, "a\r\n", Verdict::message}},
       true},
      {"while down, a passing failure is the relay's and a refusal for good the message's",
       {{refused(), "a@x", Verdict::relay, true},
        {deferred, "b@x", Verdict::relay},
        {refused(), "c@x", Verdict::relay},
        {reply("550 5.1.1 no such user"), "d@x", Verdict::message},
        {sent(), "e@x", Verdict::sent}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own watch, since the run of deferrals and the down state carry over from
    // one judge() call to the next.
    RelayWatch watch;
    for (size_t i = 0; i < c.sends.size(); ++i) {
      SCOPED_TRACE(i);
      const auto judged = watch.judge(c.sends[i].outcome, c.sends[i].recipient);
      EXPECT_EQ(judged.verdict, c.sends[i].verdict);
      EXPECT_EQ(judged.went_down, c.sends[i].went_down);
    }
    EXPECT_EQ(watch.up(), c.up_after);
  }
}

TEST(RelayWatch, OnlyAProbeTakesItUpAgain) {
  RelayWatch watch;
  // probe_passed() answers whether the call changed anything, so on a watch that is already up it
  // returns false.
  EXPECT_FALSE(watch.probe_passed()) << "up already";
  (void)watch.judge(refused(), "a@x");
  (void)watch.judge(sent(), "b@x");  // a mail that was under way when it went down
  // The sent mail gets its own verdict but does not end the outage; that is left to the probe.
  EXPECT_FALSE(watch.up());
  EXPECT_TRUE(watch.probe_passed());
  EXPECT_TRUE(watch.up());
  // Up again, the run of deferrals starts from nothing.
  const Outcome deferred = reply("451 4.3.0 Try again later");
  EXPECT_EQ(watch.judge(deferred, "a@x").verdict, Verdict::message);
  EXPECT_EQ(watch.judge(deferred, "b@x").verdict, Verdict::message);
}

// The pause is a twenty-fifth of the time the relay has been down, held between 1 s and 30 s.
// After 10 s that would be 0.4 s, raised to 1 s; 40 s gives 1.6 s, 300 s gives 12 s and 750 s just
// reaches 30 s; 3600 s would give 144 s and is cut to 30 s.
TEST(RelayWatch, ProbesComeSoonAfterAShortOutageAndSeldomInALongOne) {
  // Times are passed in by hand from here on, so the test covers an hour of outage without
  // sleeping.
  const auto t0 = RelayWatch::Clock::time_point{} + 1000h;
  RelayWatch watch;
  (void)watch.judge(refused(), "a@x", t0);
  struct Case {
    std::chrono::seconds down_for;
    std::chrono::milliseconds pause;
  };
  for (const Case& c : std::vector<Case>{{0s, 1s}, {10s, 1s}, {40s, 1600ms}, {300s, 12s}, {750s, 30s}, {3600s, 30s}}) {
    EXPECT_EQ(watch.probe_pause(t0 + c.down_for), c.pause) << c.down_for.count() << " s down";
  }
}

// A relay that passes every probe and defers every recipient goes down again before it takes a
// mail: each relapse doubles the pause, so that it cannot make the worker flap.
TEST(RelayWatch, ARelapseBeforeAnyMailWaitsTwiceAsLong) {
  const auto t0 = RelayWatch::Clock::time_point{} + 1000h;
  const Outcome deferred = reply("451 4.3.0 Try again later");
  RelayWatch watch;
  (void)watch.judge(refused(), "a@x", t0);
  EXPECT_EQ(watch.probe_pause(t0), 1s);
  auto now = t0;
  // The first outage waits 1 s and each relapse doubles that: 2, 4, 8, 16. The fifth would give 32
  // s and is held at 30 s, where the sixth stays.
  for (const auto expected : {2s, 4s, 8s, 16s, 30s, 30s}) {
    now += 2s;
    ASSERT_TRUE(watch.probe_passed());
    // Three different recipients are needed, as the third equal deferral is the one that takes the
    // relay down.
    for (const char* recipient : {"a@x", "b@x", "c@x"}) (void)watch.judge(deferred, recipient, now);
    ASSERT_FALSE(watch.up());
    // The new outage began at `now`, so no time down has built up and the pause comes from the
    // count of relapses alone.
    EXPECT_EQ(watch.probe_pause(now), expected);
  }
  // A mail that goes through ends the relapses: the next outage starts from a short pause.
  ASSERT_TRUE(watch.probe_passed());
  EXPECT_EQ(watch.judge(sent(), "a@x", now).verdict, Verdict::sent);
  now += 60s;
  (void)watch.judge(refused(), "a@x", now);
  // Had the sent mail not cleared the relapses, this pause would still be at the 30 s limit.
  EXPECT_EQ(watch.probe_pause(now), 1s);
}

}  // namespace
