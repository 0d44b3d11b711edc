/*
 * Runs the SMTP client's send_mail and probe as coroutines over real TCP connections and compares
 * the returned status and the bytes the other side saw with exact expected text. A typical test
 * builds a ScriptedRelay first, because its ephemeral port goes into the Config, then runs one
 * session to its end on a private event loop and reads received() last, since that call waits for
 * the conversation to end and stops the relay. A ScriptedRelay takes one connection, so tables of
 * cases build a fresh one per case. Other tests put refusing ports, silent listeners or Python
 * relays in its place, or let several sessions share one loop to check that they neither block nor
 * disturb each other.
 */
#include "platform/smtp/smtp.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <future>
#include <iomanip>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "smtp/scripted_relay.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using platform::ErrorKind;
using platform::Status;
using platform::smtp::Config;
using platform::smtp::Outcome;
using platform::smtp::send_mail;
using smtp_testing::Script;
using smtp_testing::ScriptedRelay;

const std::string kSender = "danaloka@example.test";
const std::string kRecipient = "budi@example.test";
// Each line ends in CRLF and none begins with a dot, so the client sends this text unchanged and
// delivery() can embed it as it stands.
const std::string kWelcome =
    "From: danaloka@example.test\r\n"
    "To: budi@example.test\r\n"
    "Subject: Welcome, Budi Santoso\r\n"
    "\r\n"
    "Hi, Budi Santoso. Welcome to our company\r\n";
// expect_no_secret searches error texts for this word, so no expected error may contain it by
// chance.
const std::string kPassword = "secret";
// Has to be recomputed when kPassword or the user name in with_credentials changes, because the
// expected conversations embed it.
const std::string kCredentials = "AHMyIYPRs7KhncL7";  // Base64 of "\0user\0secret"

// Limits that never run out in a healthy exchange with a relay in the same process.
Config config_for(uint16_t port, const std::string& host = "127.0.0.1") {
  // Fields not set here keep the defaults of Config. Tests that need TLS, credentials or shorter
  // limits change the copy they get back.
  Config config;
  config.host = host;
  config.port = port;
  config.connect_timeout = 10s;
  config.reply_timeout = 10s;
  config.data_end_timeout = 10s;
  return config;
}

// Takes the configuration by value and returns the changed copy, so it can wrap config_for in one
// expression. The user name and password must be the pair encoded in kCredentials.
Config with_credentials(Config config) {
  config.username = "user";
  config.password = kPassword;
  return config;
}

// What follows the greeting and authentication part of a successful exchange of `message`.
std::string delivery(const std::string& mail_parameters, const std::string& message) {
  // The message goes in unchanged, so the caller passes it in wire form: CRLF line ends, leading
  // dots doubled, and a final CRLF so that the closing dot starts a line. With "Hi\r\n" the tail
  // becomes "DATA\r\nHi\r\n.\r\nQUIT\r\n". The MAIL parameters bring their own leading space, as
  // in " SMTPUTF8".
  return "MAIL FROM:<" + kSender + ">" + mail_parameters + "\r\nRCPT TO:<" + kRecipient + ">\r\nDATA\r\n" + message +
         ".\r\nQUIT\r\n";
}

// One session run to its end on an event loop of its own.
Outcome exchange(const Config& config, const std::string& from, const std::vector<std::string>& recipients,
                 const std::string& message) {
  boost::asio::io_context io;
  // Spawning only queues the coroutine; nothing of the session happens before run() below. The
  // future carries the result out of the loop.
  auto outcome = boost::asio::co_spawn(io, send_mail(config, from, recipients, message), boost::asio::use_future);
  io.run();
  // run() returns once the loop has no work left, so the result is ready here. An exception that
  // left the coroutine is thrown again by get() and fails the test.
  return outcome.get();
}

// For tests that judge the status alone; those that also check the step or the session-start flag
// call exchange instead.
Status send(const Config& config, const std::string& from, const std::vector<std::string>& recipients,
            const std::string& message) {
  return exchange(config, from, recipients, message).status;
}

// The counterpart of exchange for a probe, which needs no sender, recipients or message.
Outcome run_probe(const Config& config) {
  boost::asio::io_context io;
  auto outcome = boost::asio::co_spawn(io, platform::smtp::probe(config), boost::asio::use_future);
  io.run();
  return outcome.get();
}

// Whether the failure says that trying the same message again cannot help.
bool gives_up(const Status& outcome) { return !outcome.ok() && outcome.kind() != ErrorKind::transient; }

// Looks for the password both as typed and in its Base64 form, because an error that quoted the
// AUTH command would reveal the second without containing the first.
void expect_no_secret(const Status& outcome) {
  EXPECT_EQ(outcome.error().find(kPassword), std::string::npos) << outcome.error();
  EXPECT_EQ(outcome.error().find(kCredentials), std::string::npos) << outcome.error();
}

// A port on 127.0.0.1 that refuses connections: bound, never listening.
class RefusingPort {
 public:
  // Port 0 lets the kernel choose a free port. The socket stays bound as long as the object lives,
  // which keeps the number from being handed to another listener during the test.
  RefusingPort() : socket_(io_) {
    socket_.open(boost::asio::ip::tcp::v4());
    socket_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
  }
  uint16_t port() const { return socket_.local_endpoint().port(); }

 private:
  // Declared before the socket, which is built on it and must be destroyed first.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
};

TEST(SmtpConversation, SendsTheWelcomeMailWordForWord) {
  // The first line of an EHLO reply is the relay's greeting, and extensions start on the second.
  // Two of those announced here, 8BITMIME and SMTPUTF8, must come back as parameters of MAIL FROM.
  ScriptedRelay relay(Script{.replies = {{"EHLO",
                                          "250-relay.test greets localhost\r\n"
                                          "250-PIPELINING\r\n"
                                          "250-8BITMIME\r\n"
                                          "250 SMTPUTF8\r\n"}}});
  const Status outcome = send(config_for(relay.port()), kSender, {kRecipient}, kWelcome);
  EXPECT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome.error(), "");
  // Comparing the whole conversation, not parts of it, also catches extra commands and anything
  // sent after QUIT.
  EXPECT_EQ(relay.received(), "EHLO localhost\r\n" + delivery(" BODY=8BITMIME SMTPUTF8", kWelcome));
}

TEST(SmtpConversation, MailFromCarriesTheAnnouncedParameters) {
  struct Case {
    std::string ehlo;
    std::string parameters;
  };
  // The last case announces its keywords in lower case, in the opposite order and with SIZE
  // between them. The client must match them regardless of case, keep BODY ahead of SMTPUTF8 and
  // add nothing for SIZE.
  const std::vector<Case> cases = {
      {"250 relay.test\r\n", ""},
      {"250-relay.test\r\n250 8BITMIME\r\n", " BODY=8BITMIME"},
      {"250-relay.test\r\n250 SMTPUTF8\r\n", " SMTPUTF8"},
      {"250-relay.test\r\n250-smtputf8\r\n250-SIZE 1000000\r\n250 8bitmime\r\n", " BODY=8BITMIME SMTPUTF8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ehlo);
    ScriptedRelay relay(Script{.replies = {{"EHLO", c.ehlo}}});
    const Status outcome = send(config_for(relay.port()), kSender, {kRecipient}, "Hi\r\n");
    EXPECT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(relay.received(), "EHLO localhost\r\n" + delivery(c.parameters, "Hi\r\n"));
  }
}

TEST(SmtpConversation, FallsBackToHeloWithoutTlsOrAuthentication) {
  // The relay would offer everything after EHLO, but refuses EHLO itself; the host is not the
  // local machine, so only the HELO path explains why no "unencrypted connection" comes back.
  ScriptedRelay relay(Script{.address = "127.0.0.2",
                             .replies = {{"EHLO", "502 5.5.2 command not recognized\r\n"},
                                         {"HELO", "250-relay.test\r\n250-STARTTLS\r\n250 AUTH PLAIN\r\n"}}});
  // Credentials are configured, yet the expected conversation has no AUTH line: what the HELO
  // reply says about STARTTLS and AUTH is plain text to the client, not a list of extensions. The
  // mail therefore goes out unauthenticated and without MAIL parameters.
  const Status outcome = send(with_credentials(config_for(relay.port(), "127.0.0.2")), kSender, {kRecipient}, kWelcome);
  EXPECT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(relay.received(), "EHLO localhost\r\nHELO localhost\r\n" + delivery("", kWelcome));
}

TEST(SmtpConversation, NamesEachRecipient) {
  // Code 251 must count as acceptance of a recipient just as 250 does, or the session would stop
  // after the first RCPT.
  ScriptedRelay relay(Script{.replies = {{"RCPT", "251 2.1.5 user not local; will forward\r\n"}}});
  const Status outcome = send(config_for(relay.port()), kSender, {"a@example.test", "b@example.test"}, "Hi\r\n");
  EXPECT_TRUE(outcome.ok()) << outcome.error();
  // One RCPT per recipient, in the order given, and all of them before a single DATA: the message
  // is transferred once, however many recipients it has.
  EXPECT_EQ(relay.received(),
            "EHLO localhost\r\nMAIL FROM:<danaloka@example.test>\r\n"
            "RCPT TO:<a@example.test>\r\nRCPT TO:<b@example.test>\r\n"
            "DATA\r\nHi\r\n.\r\nQUIT\r\n");
}

TEST(SmtpConversation, DataIsSentTransparently) {
  struct Case {
    std::string message;
    std::string on_the_wire;
  };
  // Two rules combine here. A lone CR or LF becomes CRLF, and a line that starts with a dot gets
  // one more, so "..two" travels as "...two" while "mid.dle" stays. Line ends must be settled
  // first: in "Hi x\r.\r\n" the dot starts a line only once the lone CR counts as a line end. An
  // empty message is just the closing dot, with no blank line before it.
  const std::vector<Case> cases = {
      {"Hi\r\n", "Hi\r\n.\r\n"},
      {"no line end", "no line end\r\n.\r\n"},
      {"", ".\r\n"},
      {"lone\nline\nfeeds\n", "lone\r\nline\r\nfeeds\r\n.\r\n"},
      {".dot\r\n..two\r\nmid.dle\r\n.", "..dot\r\n...two\r\nmid.dle\r\n..\r\n.\r\n"},
      // A name from a queue message must not be able to end the data and add commands.
      {"Hi x\n.\nRCPT TO:<evil@x>\r\n", "Hi x\r\n..\r\nRCPT TO:<evil@x>\r\n.\r\n"},
      {"Hi x\r.\r\nMAIL FROM:<evil@x>\r\n", "Hi x\r\n..\r\nMAIL FROM:<evil@x>\r\n.\r\n"},
      {"Hi, Dewi Ayu Lestar\xc3\xad\r\n", "Hi, Dewi Ayu Lestar\xc3\xad\r\n.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ScriptedRelay relay(Script{});
    const Status outcome = send(config_for(relay.port()), kSender, {kRecipient}, c.message);
    EXPECT_TRUE(outcome.ok()) << outcome.error();
    const std::string& received = relay.received();
    const size_t data = received.find("DATA\r\n");
    // Stops the case when DATA was not sent: std::string::npos + 6 wraps around to 5, and the
    // comparison below would start in the middle of the EHLO line.
    ASSERT_NE(data, std::string::npos) << received;
    // "DATA\r\n" is 6 bytes long, so this is everything from the first byte of the message on. The
    // first match is the command itself, since the commands precede the message text.
    EXPECT_EQ(received.substr(data + 6), c.on_the_wire + "QUIT\r\n");
  }
}

TEST(SmtpConversation, RelayRefusalsEndTheExchangeWithTheirReply) {
  struct Case {
    std::map<std::string, std::string> replies;
    std::string error;
    // What gives_up must say: true means that sending the same message again is pointless.
    bool permanent;
    std::string last_sent;  // nothing follows it, not even QUIT
    // The client's own name for the point of failure; it differs from the script's key in places,
    // such as "end of DATA" for ".".
    std::string step;
    std::string code;
    bool in_session_start;
  };
  // After MAIL FROM has been sent, a 5xx reply is permanent and a 4xx reply is not. A 250 in
  // answer to DATA is also a failure, because the client needs the go-ahead for the text, but not
  // a permanent one. A reply of several lines keeps its code once and joins the texts with a line
  // feed: "550-5.1.1 no such user" and "550 5.1.1 see the manual" give "550 5.1.1 no such
  // user\n5.1.1 see the manual".
  const std::vector<Case> cases = {
      // Refusals before MAIL FROM are about the relay or our settings: never permanent.
      {{{"greeting", "554 5.3.2 no service here\r\n"}}, "554 5.3.2 no service here", false, "", "greeting", "554", true},
      {{{"greeting", "421 4.3.2 shutting down\r\n"}}, "421 4.3.2 shutting down", false, "", "greeting", "421", true},
      {{{"EHLO", "500 5.5.1 what\r\n"}, {"HELO", "501 5.5.4 bad name\r\n"}},
       "501 5.5.4 bad name",
       false,
       "HELO localhost\r\n",
       "HELO",
       "501",
       true},
      {{{"MAIL", "451 4.3.0 try again later\r\n"}},
       "451 4.3.0 try again later",
       false,
       "MAIL FROM:<danaloka@example.test>\r\n",
       "MAIL FROM",
       "451",
       false},
      {{{"MAIL", "550 5.7.1 sender refused\r\n"}},
       "550 5.7.1 sender refused",
       true,
       "MAIL FROM:<danaloka@example.test>\r\n",
       "MAIL FROM",
       "550",
       false},
      {{{"RCPT", "550-5.1.1 no such user\r\n550 5.1.1 see the manual\r\n"}},
       "550 5.1.1 no such user\n5.1.1 see the manual",
       true,
       "RCPT TO:<budi@example.test>\r\n",
       "RCPT TO",
       "550",
       false},
      {{{"RCPT", "452 4.5.3 too many recipients\r\n"}},
       "452 4.5.3 too many recipients",
       false,
       "RCPT TO:<budi@example.test>\r\n",
       "RCPT TO",
       "452",
       false},
      {{{"RCPT", "421 4.4.5 closing, too busy\r\n"}},
       "421 4.4.5 closing, too busy",
       false,
       "RCPT TO:<budi@example.test>\r\n",
       "RCPT TO",
       "421",
       false},
      {{{"DATA", "554 5.5.1 no valid recipients\r\n"}},
       "554 5.5.1 no valid recipients",
       true,
       "DATA\r\n",
       "DATA",
       "554",
       false},
      {{{"DATA", "250 2.0.0 ok\r\n"}}, "250 2.0.0 ok", false, "DATA\r\n", "DATA", "250", false},
      {{{".", "552 5.3.4 message too big\r\n"}},
       "552 5.3.4 message too big",
       true,
       "Hi\r\n.\r\n",
       "end of DATA",
       "552",
       false},
      {{{".", "451 4.3.0 queue full\r\n"}}, "451 4.3.0 queue full", false, "Hi\r\n.\r\n", "end of DATA", "451", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    ScriptedRelay relay(Script{.replies = c.replies});
    // The full Outcome is needed here, since the step and the session-start flag are lost in send.
    const Outcome outcome = exchange(config_for(relay.port()), kSender, {kRecipient}, "Hi\r\n");
    EXPECT_FALSE(outcome.status.ok());
    EXPECT_EQ(outcome.status.error(), c.error);
    EXPECT_EQ(gives_up(outcome.status), c.permanent);
    EXPECT_EQ(outcome.step, c.step);
    // The failure details are read only from a failed status; the EXPECT_FALSE above records a
    // surprise success but does not leave the loop.
    if (!outcome.status.ok()) EXPECT_EQ(outcome.status.failure().code, c.code);
    EXPECT_EQ(outcome.in_session_start, c.in_session_start);
    EXPECT_TRUE(relay.received().ends_with(c.last_sent)) << relay.received();
    EXPECT_EQ(relay.received().find("QUIT"), std::string::npos) << relay.received();
  }
}

// A probe runs what a send runs before MAIL FROM, then leaves: a relay that refuses the
// credentials fails it just as it fails every mail.
TEST(SmtpProbe, RunsTheSessionStartThenQuits) {
  struct Case {
    std::map<std::string, std::string> replies;
    std::string error;  // empty: the probe passes
    std::string step;
    std::string code;
    std::string conversation;
  };
  const std::string auth = "EHLO localhost\r\nAUTH PLAIN " + kCredentials + "\r\n";
  const std::string with_auth = "250-relay.test\r\n250 AUTH PLAIN\r\n";
  // The ways to leave differ. After a refused AUTH the client sends "*" and then QUIT; after a
  // refused greeting it sends nothing at all; without an AUTH offer it stops right after EHLO.
  // That last failure is the client's own finding and not a reply, so it names the step AUTH but
  // has an empty code.
  const std::vector<Case> cases = {
      {{{"EHLO", with_auth}}, "", "", "", auth + "QUIT\r\n"},
      {{{"EHLO", with_auth}, {"AUTH", "535 5.7.8 authentication failed\r\n"}},
       "535 5.7.8 authentication failed",
       "AUTH",
       "535",
       auth + "*\r\nQUIT\r\n"},
      {{{"greeting", "421 4.3.2 shutting down\r\n"}}, "421 4.3.2 shutting down", "greeting", "421", ""},
      {{{"EHLO", "250 relay.test\r\n"}}, "smtp: server doesn't support AUTH", "AUTH", "", "EHLO localhost\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conversation);
    ScriptedRelay relay(Script{.replies = c.replies});
    const Outcome outcome = run_probe(with_credentials(config_for(relay.port())));
    EXPECT_EQ(outcome.status.error(), c.error);
    EXPECT_EQ(outcome.step, c.step);
    if (!outcome.status.ok()) {
      // Even the 535 is transient here: it concerns the relay or the settings, so it must not
      // condemn any message.
      EXPECT_EQ(outcome.status.kind(), ErrorKind::transient);
      EXPECT_EQ(outcome.status.failure().code, c.code);
      EXPECT_TRUE(outcome.in_session_start);
    }
    EXPECT_EQ(relay.received(), c.conversation);
    expect_no_secret(outcome.status);
  }

  // No relay is needed for the failure before the first byte. The step is "connect", and the code
  // stays empty because there was no reply to take one from.
  RefusingPort refusing;
  const Outcome refused = run_probe(config_for(refusing.port()));
  EXPECT_EQ(refused.status.error(),
            "dial tcp 127.0.0.1:" + std::to_string(refusing.port()) + ": connect: connection refused");
  EXPECT_EQ(refused.step, "connect");
  EXPECT_TRUE(refused.in_session_start);
  EXPECT_EQ(refused.status.failure().code, "");
}

TEST(SmtpConversation, AcceptedMessageStaysSentWhateverQuitBrings) {
  // One relay refuses QUIT and the other stays silent. By then the message has been accepted, so
  // reporting an error would lead the caller to send it a second time.
  for (const std::string quit_reply : {"500 5.5.1 unknown\r\n", ""}) {
    SCOPED_TRACE(quit_reply);
    ScriptedRelay relay(Script{.replies = {{"QUIT", quit_reply}}});
    Config config = config_for(relay.port());
    config.reply_timeout = 300ms;  // the silent relay's QUIT runs out of it
    const Status outcome = send(config, kSender, {kRecipient}, "Hi\r\n");
    EXPECT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(outcome.error(), "");
    EXPECT_TRUE(relay.received().ends_with(".\r\nQUIT\r\n"));
  }
}

TEST(SmtpAuthentication, FollowsTheRulesForCredentials) {
  // LOGIN is offered beside PLAIN; the expected conversations show that the client picks PLAIN and
  // sends the credentials along with the command.
  const std::string offers_auth = "250-relay.test\r\n250 AUTH PLAIN LOGIN\r\n";
  struct Case {
    std::string name;
    std::string address;  // where the relay listens
    std::string host;     // how the client names it
    bool credentials;
    std::map<std::string, std::string> replies;
    std::string error;  // empty: sent
    bool permanent;
    std::string received;
  };
  const std::vector<Case> cases = {
      {"loopback address in plain text",
       "127.0.0.1",
       "127.0.0.1",
       true,
       {{"EHLO", offers_auth}},
       "",
       false,
       "EHLO localhost\r\nAUTH PLAIN " + kCredentials + "\r\n" + delivery("", "Hi\r\n")},
      {"loopback name in plain text",
       "127.0.0.1",
       "localhost",
       true,
       {{"EHLO", offers_auth}},
       "",
       false,
       "EHLO localhost\r\nAUTH PLAIN " + kCredentials + "\r\n" + delivery("", "Hi\r\n")},
      {"another host in plain text",
       "127.0.0.2",
       "127.0.0.2",
       true,
       {{"EHLO", offers_auth}},
       "unencrypted connection",
       false,
       "EHLO localhost\r\nQUIT\r\n"},
      {"no AUTH offered",
       "127.0.0.1",
       "127.0.0.1",
       true,
       {{"EHLO", "250-relay.test\r\n250 8BITMIME\r\n"}},
       "smtp: server doesn't support AUTH",
       false,
       "EHLO localhost\r\n"},
      {"no user name, no AUTH offered",
       "127.0.0.1",
       "127.0.0.1",
       false,
       {{"EHLO", "250-relay.test\r\n250 8BITMIME\r\n"}},
       "",
       false,
       "EHLO localhost\r\n" + delivery(" BODY=8BITMIME", "Hi\r\n")},
      {"no user name, another host",
       "127.0.0.2",
       "127.0.0.2",
       false,
       {{"EHLO", offers_auth}},
       "",
       false,
       "EHLO localhost\r\n" + delivery("", "Hi\r\n")},
      {"credentials refused",
       "127.0.0.1",
       "127.0.0.1",
       true,
       {{"EHLO", offers_auth}, {"AUTH", "535 5.7.8 authentication failed\r\n"}},
       "535 5.7.8 authentication failed",
       false,  // a wrong password must not make every message undeliverable
       "EHLO localhost\r\nAUTH PLAIN " + kCredentials + "\r\n*\r\nQUIT\r\n"},
      {"authentication unavailable",
       "127.0.0.1",
       "127.0.0.1",
       true,
       {{"EHLO", offers_auth}, {"AUTH", "454 4.7.0 try again later\r\n"}},
       "454 4.7.0 try again later",
       false,
       "EHLO localhost\r\nAUTH PLAIN " + kCredentials + "\r\n*\r\nQUIT\r\n"},
      {"a further challenge",
       "127.0.0.1",
       "127.0.0.1",
       true,
       {{"EHLO", offers_auth}, {"AUTH", "334 \r\n"}},
       "smtp: unexpected server challenge",
       false,
       "EHLO localhost\r\nAUTH PLAIN " + kCredentials + "\r\n*\r\nQUIT\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRelay relay(Script{.address = c.address, .replies = c.replies});
    // The port comes from the relay but the host from the case, so "localhost" also goes through a
    // name lookup that has to lead to the relay's address.
    Config config = config_for(relay.port(), c.host);
    if (c.credentials) config = with_credentials(config);
    const Status outcome = send(config, kSender, {kRecipient}, "Hi\r\n");
    EXPECT_EQ(outcome.ok(), c.error.empty());
    EXPECT_EQ(outcome.error(), c.error);
    if (!outcome.ok()) {
      // Checked for failures only; in the cases that expect a success the flag has no meaning.
      EXPECT_EQ(gives_up(outcome), c.permanent);
    }
    expect_no_secret(outcome);
    // Shows where the credentials went as well: in the "another host" case the conversation goes
    // from EHLO straight to QUIT, with no AUTH line between them.
    EXPECT_EQ(relay.received(), c.received);
  }
}

// Shared start of the TLS tests. They need the certificates made by openssl, and an empty ca_file
// means there are none; skipping in SetUp keeps the test body from running with empty file names.
class SmtpTls : public testing::Test {
 protected:
  void SetUp() override {
    if (smtp_testing::certificates().ca_file.empty()) GTEST_SKIP() << "no test certificates";
  }
  // Hides the free function of the same name, so test bodies can use the short form. The qualified
  // call is what keeps this from calling itself.
  const smtp_testing::Certificates& certificates() { return smtp_testing::certificates(); }
};

TEST_F(SmtpTls, StartTlsProtectsTheCredentials) {
  // 127.0.0.2 is not the local machine: the credentials may only go because of TLS.
  ScriptedRelay relay(
      Script{.address = "127.0.0.2",
             .replies = {{"EHLO", "250-relay.test\r\n250-STARTTLS\r\n250-AUTH PLAIN\r\n250 8BITMIME\r\n"}},
             .certificate_file = certificates().localhost_chain,
             .key_file = certificates().localhost_key});
  Config config = with_credentials(config_for(relay.port(), "127.0.0.2"));
  config.extra_ca_file = certificates().ca_file;
  const Status outcome = send(config, kSender, {kRecipient}, kWelcome);
  EXPECT_TRUE(outcome.ok()) << outcome.error();
  // All that may travel unprotected: 16 bytes of EHLO and 10 of STARTTLS, so TLS has to begin at
  // offset 26. The client says EHLO again after the handshake, and AUTH comes only after that.
  const std::string plain = "EHLO localhost\r\nSTARTTLS\r\n";
  EXPECT_EQ(relay.received(),
            plain + "EHLO localhost\r\nAUTH PLAIN " + kCredentials + "\r\n" + delivery(" BODY=8BITMIME", kWelcome));
  EXPECT_EQ(relay.tls_from(), plain.size());
  EXPECT_EQ(relay.server_name(), "");  // an address is never sent as the server name
}

TEST_F(SmtpTls, ImplicitTlsStartsBeforeTheGreeting) {
  // The relay offers STARTTLS although the connection is already encrypted; the client must not
  // try to start TLS a second time.
  ScriptedRelay relay(Script{.replies = {{"EHLO", "250-relay.test\r\n250-STARTTLS\r\n250 AUTH PLAIN\r\n"}},
                             .certificate_file = certificates().localhost_chain,
                             .key_file = certificates().localhost_key,
                             .implicit_tls = true});
  Config config = with_credentials(config_for(relay.port(), "localhost"));
  config.extra_ca_file = certificates().ca_file;
  config.implicit_tls = true;
  const Status outcome = send(config, kSender, {kRecipient}, kWelcome);
  EXPECT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(relay.received(), "EHLO localhost\r\nAUTH PLAIN " + kCredentials + "\r\n" + delivery("", kWelcome));
  // Offset 0 means that not one byte arrived in plain text, the first EHLO included.
  EXPECT_EQ(relay.tls_from(), 0u);
  // A host name, unlike an address, is sent in the handshake, so that a relay serving several
  // names can choose its certificate.
  EXPECT_EQ(relay.server_name(), "localhost");
}

TEST_F(SmtpTls, PlainTextAheadOfTheHandshakeIsNotTakenAsAReply) {
  // Someone on the path appends a forged EHLO reply (no AUTH) to the STARTTLS reply; read after
  // the handshake it would stop the exchange with "server doesn't support AUTH".
  ScriptedRelay relay(Script{.replies = {{"EHLO", "250-relay.test\r\n250-STARTTLS\r\n250 AUTH PLAIN\r\n"},
                                         {"STARTTLS", "220 2.0.0 ready\r\n250 forged\r\n"}},
                             .certificate_file = certificates().localhost_chain,
                             .key_file = certificates().localhost_key});
  Config config = with_credentials(config_for(relay.port(), "localhost"));
  config.extra_ca_file = certificates().ca_file;
  const Status outcome = send(config, kSender, {kRecipient}, "Hi\r\n");
  EXPECT_TRUE(outcome.ok()) << outcome.error();
  // The AUTH line is the proof: it can follow the second EHLO only if the client read the relay's
  // own reply there and had dropped the forged one.
  EXPECT_EQ(relay.received(), "EHLO localhost\r\nSTARTTLS\r\nEHLO localhost\r\nAUTH PLAIN " + kCredentials + "\r\n" +
                                  delivery("", "Hi\r\n"));
}

TEST_F(SmtpTls, RefusesCertificatesItCannotTrust) {
  struct Case {
    std::string name;
    bool implicit_tls;
    // The relay then presents the certificate for other.test, while the client connects to
    // "localhost".
    bool relay_is_other_test;
    // Left false, the client knows only its usual authorities and cannot trace the certificate
    // back to one of them, although the name matches.
    bool trust_test_ca;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"name mismatch", false, true, true, "tls: failed to verify certificate: hostname mismatch"},
      {"unknown authority", false, false, false,
       "tls: failed to verify certificate: unable to get local issuer certificate"},
      {"name mismatch, implicit TLS", true, true, true, "tls: failed to verify certificate: hostname mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& certs = certificates();
    ScriptedRelay relay(Script{.replies = {{"EHLO", "250-relay.test\r\n250-STARTTLS\r\n250 AUTH PLAIN\r\n"}},
                               .certificate_file = c.relay_is_other_test ? certs.other_chain : certs.localhost_chain,
                               .key_file = c.relay_is_other_test ? certs.other_key : certs.localhost_key,
                               .implicit_tls = c.implicit_tls});
    Config config = with_credentials(config_for(relay.port(), "localhost"));
    config.implicit_tls = c.implicit_tls;
    if (c.trust_test_ca) config.extra_ca_file = certs.ca_file;
    const Status outcome = send(config, kSender, {kRecipient}, kWelcome);
    EXPECT_FALSE(outcome.ok());
    // A certificate problem says nothing about the message, so the mail must stay eligible for
    // another attempt.
    EXPECT_FALSE(gives_up(outcome));
    EXPECT_EQ(outcome.error(), c.error);
    // The session must end at the failed handshake. With implicit TLS the relay has then received
    // nothing, otherwise only the two plain commands, and in neither case the credentials.
    EXPECT_EQ(relay.received(), c.implicit_tls ? "" : "EHLO localhost\r\nSTARTTLS\r\n");
  }
}

// Waits under TLS are bounded like any other: a relay that falls silent during the handshake or
// after it.
TEST_F(SmtpTls, SilenceUnderTlsTimesOut) {
  // A listener that never accepts: the client's hello goes unanswered.
  boost::asio::io_context io;
  // Built with an endpoint, the acceptor already listens, so the kernel completes the TCP
  // connection without an accept. The connect therefore succeeds, and the wait that runs out is
  // the one for the handshake.
  boost::asio::ip::tcp::acceptor never_shakes(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  Config config = config_for(never_shakes.local_endpoint().port());
  config.implicit_tls = true;
  config.reply_timeout = 300ms;
  Status outcome = send(config, kSender, {kRecipient}, "Hi\r\n");
  EXPECT_FALSE(outcome.ok());
  EXPECT_FALSE(gives_up(outcome));
  EXPECT_EQ(outcome.error(), "smtp: timed out during the TLS handshake");

  // The second half moves the silence past the handshake: EHLO and STARTTLS are answered, MAIL is
  // not.
  ScriptedRelay relay(Script{.replies = {{"EHLO", "250-relay.test\r\n250 STARTTLS\r\n"}, {"MAIL", ""}},
                             .certificate_file = certificates().localhost_chain,
                             .key_file = certificates().localhost_key});
  config = config_for(relay.port(), "localhost");
  config.extra_ca_file = certificates().ca_file;
  config.reply_timeout = 2s;  // the handshake must fit in it, on a busy machine too
  outcome = send(config, kSender, {kRecipient}, "Hi\r\n");
  EXPECT_FALSE(outcome.ok());
  EXPECT_FALSE(gives_up(outcome));
  EXPECT_EQ(outcome.error(), "smtp: timed out waiting for the reply to MAIL FROM");
  // Confirms that TLS had begun after the two plain commands, so the wait that ran out was one on
  // the encrypted stream.
  EXPECT_EQ(relay.tls_from(), std::string("EHLO localhost\r\nSTARTTLS\r\n").size());
}

std::string hex(const std::string& bytes) {
  std::ostringstream out;
  // The unsigned type matters: as a signed char, 0xc3 would turn into a negative int and print as
  // ffffffc3. The width applies to one output only, so it is set again for each byte. "\r\n"
  // becomes "0d0a".
  for (unsigned char c : bytes) out << std::hex << std::setw(2) << std::setfill('0') << int(c);
  return out.str();
}

// One true run against an independent relay (aiosmtpd) that insists on STARTTLS and PLAIN.
TEST_F(SmtpTls, RealRelayTakesTheMailOverStartTls) {
  testing_support::Process relay(
      "/usr/bin/python3", {.args = {testing_support::source_dir() + "/tests/smtp/tls_relay.py",
                                    certificates().localhost_chain, certificates().localhost_key, "user", kPassword}});
  // The relay picks its own port and prints it on the first line, so nothing can connect before
  // that line has arrived.
  ASSERT_TRUE(relay.wait_for_out("\n", 20s)) << relay.err();
  const std::string first_line = relay.out().substr(0, relay.out().find('\n'));
  ASSERT_TRUE(first_line.starts_with("port ")) << first_line << relay.err();
  // Skips the 5 characters of "port ", so "port 40125" gives 40125.
  Config config = with_credentials(config_for(static_cast<uint16_t>(std::stoi(first_line.substr(5))), "localhost"));
  config.extra_ca_file = certificates().ca_file;
  // The added line starts with a dot and ends in a bare line feed, so both the dot doubling and
  // the line end conversion have to work against a receiver with its own parser.
  const std::string message = kWelcome + ".a line with a leading dot\n";

  const Status outcome = send(config, kSender, {kRecipient}, message);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  // The relay takes off the doubled dot, so the stored text has a single one again, followed by
  // CRLF. Hex keeps the line ends visible and the record on one line.
  const std::string stored = "from " + kSender + "\noptions BODY=8BITMIME SMTPUTF8\nto " + kRecipient +
                             "\ntls True\ncontent " + hex(kWelcome + ".a line with a leading dot\r\n") + "\n";
  EXPECT_TRUE(relay.wait_for_out(stored, 10s));
  // Comparing the whole output shows that the mail was stored exactly once and nothing else was
  // printed.
  EXPECT_EQ(relay.out(), first_line + "\n" + stored);
}

// The relay of tests/support, which the worker's tests and benchmarks start, can play a slow
// relay and a recipient that is deferred for ever while the others of the same mail get through.
TEST(SmtpDevelopmentRelay, DelaysEveryReplyAndKeepsDeferringOneRecipient) {
  // The process id keeps test processes that run at the same time out of each other's mail
  // directory.
  const auto maildir = std::filesystem::temp_directory_path() / ("smtp-tests-mail-" + std::to_string(getpid()));
  testing_support::Process relay(
      "/usr/bin/python3",
      {.args = {testing_support::source_dir() + "/tests/support/relay.py", "--port", "0", "--maildir", maildir.string(),
                "--reply-delay", "100", "--reject-rcpt", "stuck", "--reject-reply", "450 4.2.1 Mailbox busy"}});
  const std::string marker = "relay listening on 127.0.0.1:";
  ASSERT_TRUE(relay.wait_for_out(marker, 20s)) << relay.err();
  const std::string out = relay.out();
  // stoi stops at the first character that is not a digit, so whatever follows the port in the
  // output does no harm.
  const Config config = config_for(static_cast<uint16_t>(std::stoi(out.substr(out.find(marker) + marker.size()))));

  // Two attempts, because the recipient has to stay deferred; a relay that refused it only the
  // first time would fail here.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const Status deferred = send(config, kSender, {"stuck@example.test"}, kWelcome);
    EXPECT_FALSE(deferred.ok());
    EXPECT_FALSE(gives_up(deferred));
    EXPECT_EQ(deferred.error(), "450 4.2.1 Mailbox busy");
  }
  // A monotonic clock, so that an adjustment of the system time cannot distort the measurement.
  const auto start = std::chrono::steady_clock::now();
  const Status outcome = send(config, kSender, {kRecipient}, kWelcome);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(outcome.ok()) << outcome.error();
  // Greeting, EHLO, MAIL, RCPT, DATA, the end of the data and QUIT: each reply waited for.
  EXPECT_GE(elapsed, 7 * 100ms);
  // The relay reports from a process of its own, and its line may arrive after send has returned.
  EXPECT_TRUE(relay.wait_for_out("stored ", 10s)) << relay.out();
  EXPECT_NE(relay.out().find("to=" + kRecipient + "\n"), std::string::npos) << relay.out();
  std::error_code ignored;
  // With an error code instead of exceptions, a failed clean-up cannot fail the test.
  std::filesystem::remove_all(maildir, ignored);
}

TEST(SmtpLimits, SilentRelayTimesOut) {
  struct Case {
    std::string silent_at;
    std::string error;
  };
  // One case for each reply of a session up to the end of the data. The error must name the wait
  // that ran out, which tells the steps apart.
  const std::vector<Case> cases = {
      {"greeting", "smtp: timed out waiting for the greeting"},
      {"EHLO", "smtp: timed out waiting for the reply to EHLO"},
      {"MAIL", "smtp: timed out waiting for the reply to MAIL FROM"},
      {"RCPT", "smtp: timed out waiting for the reply to RCPT TO"},
      {"DATA", "smtp: timed out waiting for the reply to DATA"},
      {".", "smtp: timed out waiting for the reply to the end of DATA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.silent_at);
    ScriptedRelay relay(Script{.replies = {{c.silent_at, ""}}});
    Config config = config_for(relay.port());
    // Both limits are shortened, so that whichever of them bounds a wait, the case ends after
    // about 300 ms instead of 10 s.
    config.reply_timeout = 300ms;
    config.data_end_timeout = 300ms;
    const Status outcome = send(config, kSender, {kRecipient}, "Hi\r\n");
    EXPECT_FALSE(outcome.ok());
    // Time-outs count as transient, even the one after the end of the data. There the client
    // cannot know whether the relay took the message, so a further attempt may deliver it twice.
    EXPECT_FALSE(gives_up(outcome));
    EXPECT_EQ(outcome.error(), c.error);
  }
}

TEST(SmtpLimits, UnansweredConnectTimesOut) {
  // A listener that never accepts, with its queue of one already taken: Linux then drops
  // further connection requests, and the client's connect goes unanswered.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor full(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  // The constructor already listens with a long queue; this second call shortens it.
  full.listen(0);
  boost::asio::ip::tcp::socket queued(io);
  // Takes the one place in the queue and has to stay open until the end of the test, or the
  // client's connection could get through.
  queued.connect(full.local_endpoint());
  Config config = config_for(full.local_endpoint().port());
  config.connect_timeout = 300ms;
  const Status outcome = send(config, kSender, {kRecipient}, "Hi\r\n");
  EXPECT_FALSE(outcome.ok());
  EXPECT_FALSE(gives_up(outcome));
  EXPECT_EQ(outcome.error(), "smtp: timed out connecting to 127.0.0.1:" + std::to_string(full.local_endpoint().port()));
}

// The connect time limit covers the host name lookup: with no time at all, the session stops
// waiting for the lookup and reports the time-out; the lookup finishes on its own afterwards.
TEST(SmtpLimits, LookupThatOutlastsTheConnectLimitTimesOut) {
  // A healthy relay on a valid port: with any real amount of time the session would succeed, so
  // only the zero limit can cause the failure.
  ScriptedRelay relay(Script{});
  Config config = config_for(relay.port(), "localhost");
  config.connect_timeout = 0ms;
  const Status outcome = send(config, kSender, {kRecipient}, "Hi\r\n");
  EXPECT_FALSE(outcome.ok());
  EXPECT_FALSE(gives_up(outcome));
  EXPECT_EQ(outcome.error(), "smtp: timed out connecting to localhost:" + std::to_string(relay.port()));
}

TEST(SmtpLimits, HostileRepliesAreCutShort) {
  // Many short lines that together exceed 70000 bytes. No single line is too long, so only a limit
  // on the whole reply, here 65536 bytes, can stop them.
  std::string endless_lines;
  while (endless_lines.size() <= 70000) endless_lines += "250-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\r\n";
  endless_lines += "250 done\r\n";
  struct Case {
    std::map<std::string, std::string> replies;
    std::string error;
  };
  // The first case is the opposite of the second: one line of 70000 bytes that has no end. In the
  // last two the text does not start with three digits, and the error quotes the line without its
  // CRLF.
  const std::vector<Case> cases = {
      {{{"greeting", std::string(70000, 'A')}}, "smtp: the greeting is longer than 65536 bytes"},
      {{{"EHLO", endless_lines}}, "smtp: the reply to EHLO is longer than 65536 bytes"},
      {{{"greeting", "hello there\r\n"}}, "smtp: not an SMTP reply, waiting for the greeting: hello there"},
      {{{"MAIL", "2x0 ok\r\n"}}, "smtp: not an SMTP reply, waiting for the reply to MAIL FROM: 2x0 ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    ScriptedRelay relay(Script{.replies = c.replies});
    const Status outcome = send(config_for(relay.port()), kSender, {kRecipient}, "Hi\r\n");
    EXPECT_FALSE(outcome.ok());
    EXPECT_FALSE(gives_up(outcome));
    EXPECT_EQ(outcome.error(), c.error);
  }
}

TEST(SmtpLimits, RefusedConnectionGivesTheNetworkText) {
  RefusingPort refusing;
  // The same text that the probe test expects for a refused connection. It is transient, so the
  // mail can be tried again.
  const Status outcome = send(config_for(refusing.port()), kSender, {kRecipient}, "Hi\r\n");
  EXPECT_FALSE(outcome.ok());
  EXPECT_FALSE(gives_up(outcome));
  EXPECT_EQ(outcome.error(), "dial tcp 127.0.0.1:" + std::to_string(refusing.port()) + ": connect: connection refused");
}

TEST(SmtpLimits, UnknownHostGivesTheLookupText) {
  // The top-level domain "invalid" is reserved and has no hosts, so the lookup fails and the port
  // is not used.
  const Status outcome = send(config_for(25, "no-such-host.invalid"), kSender, {kRecipient}, "Hi\r\n");
  EXPECT_FALSE(outcome.ok());
  EXPECT_FALSE(gives_up(outcome));
  // Only the beginning is compared, since the resolver's reason after it can differ between
  // machines, for example without a network. A search that may match only at position 0 is a test
  // for a prefix.
  EXPECT_EQ(outcome.error().rfind("dial tcp: lookup no-such-host.invalid: ", 0), 0u) << outcome.error();
}

// Sessions share nothing but the event loop they run on: one cut short by its deadline leaves
// nothing behind for the next on the same loop, and sessions on a loop run by several threads
// do not disturb each other. The awaitables are made in one statement and run in the next, after
// the temporaries passed to send_mail are gone: it keeps copies of its arguments.
TEST(SmtpSessions, EachConversationStandsAlone) {
  boost::asio::io_context io;
  {
    // The block ends this relay before the next session starts, so only the event loop carries
    // over.
    ScriptedRelay silent(Script{.replies = {{"DATA", ""}}});
    Config config = config_for(silent.port());
    config.reply_timeout = 300ms;
    auto outcome = boost::asio::co_spawn(io, send_mail(config, kSender, {kRecipient}, std::string(kWelcome)),
                                         boost::asio::use_future);
    // Wipes the configuration before the loop has run any of the session. Had the session kept a
    // reference, it would now see no port and no 300 ms limit.
    config = Config{};
    io.run();
    EXPECT_EQ(outcome.get().status.error(), "smtp: timed out waiting for the reply to DATA");
  }
  ScriptedRelay relay(Script{});
  auto outcome = boost::asio::co_spawn(
      io, send_mail(config_for(relay.port()), std::string(kSender), {kRecipient}, std::string(kWelcome)),
      boost::asio::use_future);
  // A loop that ran out of work stays stopped. Without restart() the next run() would return at
  // once and get() would wait for ever.
  io.restart();
  io.run();
  const Status sent = outcome.get().status;
  EXPECT_TRUE(sent.ok()) << sent.error();
  EXPECT_EQ(relay.received(), "EHLO localhost\r\n" + delivery("", kWelcome));

  // Held by pointer, because a relay can be neither copied nor moved when the vector grows.
  std::vector<std::unique_ptr<ScriptedRelay>> relays;
  std::vector<std::future<platform::smtp::Outcome>> outcomes;
  for (int i = 0; i < 20; ++i) {
    relays.push_back(std::make_unique<ScriptedRelay>(Script{}));
    outcomes.push_back(boost::asio::co_spawn(
        io, send_mail(config_for(relays.back()->port()), kSender, {kRecipient}, kWelcome), boost::asio::use_future));
  }
  io.restart();
  // Two threads now run the same loop, so steps of different sessions can execute at the same
  // time.
  std::thread other([&io] { io.run(); });
  io.run();
  // Both threads must have left the loop before the results are read and the relays go away.
  other.join();
  for (size_t i = 0; i < relays.size(); ++i) {
    const Status outcome = outcomes[i].get().status;
    EXPECT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(relays[i]->received(), "EHLO localhost\r\n" + delivery("", kWelcome));
  }
}

// A session waiting for its relay holds up no other session on the same thread.
TEST(SmtpSessions, ASilentRelayHoldsUpNoOtherSession) {
  // A listener that never accepts: the connection is made, the greeting never comes. Closing it
  // resets the connection, which ends the wait early; the closer does that after a few seconds
  // at most, so that a session that blocked the thread fails this test instead of hanging it.
  boost::asio::io_context listener_io;
  boost::asio::ip::tcp::acceptor silent(listener_io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::promise<void> checked;
  // Waits for the signal or 5 s, whichever comes first, so the listener is closed even if the main
  // thread is stuck inside a session and cannot give the signal.
  std::thread closer([&, checked_future = checked.get_future()] {
    checked_future.wait_for(5s);
    boost::system::error_code ignored;
    silent.close(ignored);
  });
  ScriptedRelay relay(Script{});

  boost::asio::io_context io(1);
  // Spawned first, so that it is already under way when the other session starts. If it blocked
  // the thread, the quick one could not finish before the listener closes.
  auto waiting =
      boost::asio::co_spawn(io, send_mail(config_for(silent.local_endpoint().port()), kSender, {kRecipient}, kWelcome),
                            boost::asio::use_future);
  auto quick = boost::asio::co_spawn(io, send_mail(config_for(relay.port()), kSender, {kRecipient}, kWelcome),
                                     boost::asio::use_future);
  // Runs one handler at a time and stops as soon as the quick session is done, which leaves the
  // waiting one unfinished. A return of 0 means that nothing happened for 10 s or that no work is
  // left, and also ends the loop.
  while (quick.wait_for(0s) != std::future_status::ready && io.run_one_for(10s) > 0) {
  }
  // Has to be read before the signal below, because closing the listener ends the waiting session.
  const bool still_waiting = waiting.wait_for(0s) != std::future_status::ready;
  checked.set_value();
  closer.join();
  // Lets the waiting session notice the reset and finish, so that its get() below has a result.
  io.run();

  // Asserted, because get() on an unfinished session would block with no one left to run the loop.
  ASSERT_EQ(quick.wait_for(0s), std::future_status::ready);
  const Status sent = quick.get().status;
  EXPECT_TRUE(sent.ok()) << sent.error();
  EXPECT_EQ(relay.received(), "EHLO localhost\r\n" + delivery("", kWelcome));
  const Status reset = waiting.get().status;
  EXPECT_TRUE(still_waiting) << "the other session ended first: " << reset.error();
  EXPECT_FALSE(reset.ok());
  EXPECT_TRUE(reset.error().starts_with("smtp: reading the greeting: ")) << reset.error();
}

// A session waits for the relay without holding its thread: sessions against slow relays, all
// on one io thread, overlap. Serialised, 16 would take 16 times as long as one.
TEST(SmtpSessions, ManySessionsShareOneIoThread) {
  const Script slow{.reply_delay = 200ms};  // 7 replies: about 1.4 s a session
  // Each relay has a thread of its own, so their pauses overlap, and only the client side shares a
  // thread. All relays are up before the clock starts, which keeps their start-up out of the
  // result.
  auto run_sessions = [&](size_t count) {
    std::vector<std::unique_ptr<ScriptedRelay>> relays;
    for (size_t i = 0; i < count; ++i) relays.push_back(std::make_unique<ScriptedRelay>(slow));
    boost::asio::io_context io(1);
    std::vector<std::future<platform::smtp::Outcome>> outcomes;
    for (const auto& relay : relays) {
      outcomes.push_back(boost::asio::co_spawn(
          io, send_mail(config_for(relay->port()), kSender, {kRecipient}, kWelcome), boost::asio::use_future));
    }
    // The sessions are only queued so far; they connect inside run(), so the measurement covers
    // them completely.
    const auto start = std::chrono::steady_clock::now();
    io.run();  // on this thread only
    const auto elapsed = std::chrono::steady_clock::now() - start;
    for (size_t i = 0; i < count; ++i) {
      const Status outcome = outcomes[i].get().status;
      EXPECT_TRUE(outcome.ok()) << outcome.error();
      EXPECT_EQ(relays[i]->received(), "EHLO localhost\r\n" + delivery("", kWelcome));
    }
    return elapsed;
  };
  const auto one = run_sessions(1);
  const auto sixteen = run_sessions(16);
  // Checks that the relay really pauses: 7 replies of 200 ms are at least 1.4 s. Without that, the
  // comparison below would prove nothing.
  EXPECT_GE(one, 7 * 200ms);
  // One after another, sixteen sessions would need about 16 * 1.4 = 22.4 s. The bound of 8 times
  // one session, about 11.2 s, excludes that and still leaves a busy machine ample room.
  EXPECT_LT(sixteen, 8 * one) << "one session: " << std::chrono::duration_cast<std::chrono::milliseconds>(one).count()
                              << " ms, sixteen: "
                              << std::chrono::duration_cast<std::chrono::milliseconds>(sixteen).count() << " ms";
}

TEST(SmtpLimits, LineBreaksInAddressesAreRefusedBeforeConnecting) {
  struct Case {
    std::string from;
    std::vector<std::string> recipients;
  };
  // Covers CRLF, a lone LF and a lone CR, in the sender and in the recipients. The last case hides
  // it in the second recipient, so checking only the first would not do.
  const std::vector<Case> cases = {
      {"danaloka@example.test\r\nRCPT TO:<evil@x>", {kRecipient}},
      {kSender, {"budi@example.test\nDATA"}},
      {kSender, {kRecipient, "other@example.test\r"}},
  };
  // Were the address checked after connecting, the refused connection would be the error.
  RefusingPort refusing;
  for (const Case& c : cases) {
    const Status outcome = send(config_for(refusing.port()), c.from, c.recipients, "Hi\r\n");
    EXPECT_FALSE(outcome.ok());
    // Unlike the network failures, this one is final: the address will be just as wrong at the
    // next attempt.
    EXPECT_EQ(outcome.kind(), ErrorKind::invalid);
    EXPECT_EQ(outcome.error(), "smtp: A line must not contain CR or LF");
  }
}

}  // namespace
