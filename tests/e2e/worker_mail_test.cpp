// The built worker mailing queue messages through a relay of its own: order, exact text,
// outcome lines, acknowledgement, retries of passing failures, drops of permanent ones, a relay
// with STARTTLS and AUTH, and the lines about what reaches it from outside: a message body or a
// relay's reply can neither start a line of its own nor make one without bound, and with
// LOG_PERSONAL_DATA=off no line names the consumer.

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "amqp/broker_helper.hpp"
#include "e2e/worker_support.hpp"

namespace {

using namespace worker_test;

// True when `lines` appear in `out` as whole lines, in this order.
::testing::AssertionResult has_lines_in_order(const std::string& out, const std::vector<std::string>& lines) {
  // The end of the last line found, where the search for the next one begins. A text listed twice
  // must therefore be printed twice.
  size_t at = 0;
  for (const auto& line : lines) {
    size_t found = std::string::npos;
    // A hit inside a longer line is passed over by moving on a single character, so a later whole
    // line with the same text is still found.
    for (size_t pos = out.find(line, at); pos != std::string::npos; pos = out.find(line, pos + 1)) {
      const bool starts = pos == 0 || out[pos - 1] == '\n';
      // The closing newline is required, so a last line that is still being written does not
      // count.
      const bool ends = pos + line.size() < out.size() && out[pos + line.size()] == '\n';
      if (starts && ends) {
        found = pos;
        break;
      }
    }
    if (found == std::string::npos) return ::testing::AssertionFailure() << "missing, or out of order: " << line;
    at = found + line.size();
  }
  return ::testing::AssertionSuccess();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The exact mail expected for one message. The subject and the greeting take the name separately
// because a line break in it is treated differently in the two places.
std::string welcome(const std::string& email, const std::string& subject_name, const std::string& greeting_name) {
  return "From: " + kSender + "\r\nTo: " + email + "\r\nSubject: Welcome, " + subject_name + "\r\n\r\nHi, " +
         greeting_name + ". Welcome to our company\r\n";
}

// Gives each test an empty mail queue before it publishes. The tests start the worker themselves,
// after choosing the relay's behaviour and the worker's settings.
class WorkerMail : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_WORKER_SERVERS();
    // raw_ is constructed before this body runs, so this is the first place where a broker
    // connection that failed can stop the test.
    ASSERT_TRUE(raw_.ok());
    // Removing comes first: a leftover queue could hold old messages, and one with other
    // attributes would make the declaration below fail. The tests publish before the worker
    // starts, so the queue has to exist already.
    raw_.remove(kQueue);
    raw_.declare(kQueue, /*durable=*/false);
  }
  void TearDown() override {
    // GoogleTest runs this even after a failed assertion in SetUp, hence the second check of the
    // connection.
    if (raw_.ok()) raw_.remove(kQueue);
  }

  // Stops the worker at once (no chance to ack anything more) and counts what is left.
  uint32_t left_in_queue_after_kill(testing_support::Process& worker) {
    // Signal 9 cannot be handled by the process. When its connection ends, the broker puts
    // unacknowledged deliveries back on the queue, where the count below can see them.
    worker.kill_now(9);
    (void)worker.wait(10s);
    return raw_.count(kQueue);
  }

  amqp_test::RawBroker raw_;
  // The worker is a local of each test body and so is destroyed before this directory is removed.
  TempDir workdir_;
};

TEST_F(WorkerMail, QueuedMessagesAreMailedInOrderWithTheirExactText) {
  const std::string ani = R"({"Email":"ani@example.com","Full_name":"Ani Wijaya","Nik":"3201"})";
  // Inside the raw string \r\n are JSON escapes, so the queue carries backslashes and letters. The
  // line break appears only once the worker has decoded the name, and it must not turn the Bcc
  // text into a header of its own.
  const std::string budi = R"({"Email":"budi@example.com","Full_name":"Budi\r\nBcc: eve@example.com"})";
  const std::string garbage = "not json at all";
  const std::string citra = R"({"email":"citra@example.com","FULL_NAME":"Citra \u00d8sterg\u00e5rd"})";
  for (const auto& body : {ani, budi, garbage, citra}) raw_.publish(kQueue, body);

  // The relay has to be running before the environment is built, because worker_env() reads the
  // port it was given.
  Relay relay;
  Env env = worker_env(relay);
  env["MAIL_CONCURRENCY"] = "1";  // one session at a time: strictly in queue order
  auto worker = start_worker(env, workdir_);
  ASSERT_TRUE(relay.wait_for_mails(4, 30s)) << worker->out() << worker->err();
  // The relay can hold the fourth mail before the worker has printed its outcome, so the output
  // needs a wait of its own.
  ASSERT_TRUE(wait_until([&] { return count_of(worker->out(), "Email sent successfully.\n") == 4; }, 10s))
      << worker->out() << worker->err();

  const auto mails = relay.mails();
  // A fatal check, since the lines below index all four mails.
  ASSERT_EQ(mails.size(), 4u);
  EXPECT_EQ(sent_text(mails[0]), welcome("ani@example.com", "Ani Wijaya", "Ani Wijaya"));
  // The X- lines show the envelope the relay was given, which is separate from the From and To
  // headers compared in the text.
  EXPECT_EQ(relay_header(mails[0], "X-MailFrom"), kSender);
  EXPECT_EQ(relay_header(mails[0], "X-RcptTo"), "ani@example.com");
  // The name's line break stays out of the subject but is kept in the greeting.
  EXPECT_EQ(sent_text(mails[1]),
            welcome("budi@example.com", "BudiBcc: eve@example.com", "Budi\r\nBcc: eve@example.com"));
  EXPECT_EQ(relay_header(mails[1], "X-RcptTo"), "budi@example.com");
  // A body that is no JSON still makes a mail: empty recipient, empty name.
  EXPECT_EQ(sent_text(mails[2]), welcome("", "", ""));
  EXPECT_EQ(relay_header(mails[2], "X-RcptTo"), "<>");  // how the relay records RCPT TO:<>
  // Keys are matched without regard to case; UTF-8 goes out as it is.
  EXPECT_EQ(sent_text(mails[3]),
            welcome("citra@example.com", "Citra \xc3\x98sterg\xc3\xa5rd", "Citra \xc3\x98sterg\xc3\xa5rd"));

  const std::string err = worker->err();
  // The pattern accepts a line at the very start or after a newline, and it insists on the two
  // spaces between the time and the bracket.
  EXPECT_TRUE(std::regex_search(err, std::regex("(^|\n)\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d  \\[\\*\\] Waiting "
                                                "for messages\\. To exit press CTRL\\+C\n")))
      << err;
  // Each search starts at the previous hit, so the messages must have been logged in queue order.
  // The four bodies differ, so a hit cannot serve twice.
  size_t at = 0;
  for (const auto& body : {ani, budi, garbage, citra}) {
    // The body is compared in its queued form, with the escapes of budi and citra still undecoded.
    const size_t found = err.find(" Received a message: " + body + "\n", at);
    ASSERT_NE(found, std::string::npos) << body << "\n" << err;
    at = found;
  }
  EXPECT_EQ(left_in_queue_after_kill(*worker), 0u) << "a handled message was not acknowledged";
}

TEST_F(WorkerMail, APassingRelayFailureIsRetriedAndNothingIsLost) {
  const std::string first = R"({"Email":"first@example.com","Full_name":"First"})";
  const std::string second = R"({"Email":"second@example.com","Full_name":"Second"})";
  raw_.publish(kQueue, first);
  raw_.publish(kQueue, second);

  // The relay turns away the first attempt only. With one session that attempt belongs to the
  // first message, which makes the order of arrival below predictable.
  Relay relay({"--fail-first", "1"});
  Env env = worker_env(relay);
  env["MAIL_CONCURRENCY"] = "1";  // the first message meets the failure
  auto worker = start_worker(env, workdir_);
  // The limit has to cover the pause before the retry as well as both deliveries.
  ASSERT_TRUE(relay.wait_for_mails(2, 40s)) << worker->out() << worker->err() << relay.log();
  ASSERT_TRUE(wait_until([&] { return count_of(worker->out(), "Email sent successfully.\n") == 2; }, 10s));

  // The message that must be tried again waits on the retry queue, not in front of the next one.
  const auto mails = relay.mails();
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(relay_header(mails[0], "X-RcptTo"), "second@example.com") << "the next message waited";
  EXPECT_EQ(relay_header(mails[1], "X-RcptTo"), "first@example.com");
  // The success line is listed twice, so it must be printed twice, both times after the refusal.
  EXPECT_TRUE(has_lines_in_order(worker->out(), {"451 4.3.0 Temporarily unable to accept the message",
                                                 "Email sent successfully.", "Email sent successfully."}))
      << worker->out();
  EXPECT_EQ(count_of(worker->err(), "Received a message: " + first), 2u) << "the retry comes back as a delivery";
  // This counts the mail queue only. That nothing is stuck on a retry queue follows from both
  // mails having arrived.
  EXPECT_EQ(left_in_queue_after_kill(*worker), 0u);
}

TEST_F(WorkerMail, APermanentRefusalIsPrintedAndDropped) {
  raw_.publish(kQueue, R"({"Email":"bounce@example.com","Full_name":"Gone"})");
  raw_.publish(kQueue, R"({"Email":"kept@example.com","Full_name":"Kept"})");

  // No reply text is given here, so the relay refuses with its own 550, a permanent code in SMTP.
  // The retry tests pass a 4xx reply instead.
  Relay relay({"--reject-rcpt", "bounce"});
  auto worker = start_worker(worker_env(relay), workdir_);
  ASSERT_TRUE(relay.wait_for_mails(1, 30s)) << worker->out() << worker->err();
  ASSERT_TRUE(wait_until([&] { return count_of(worker->out(), "Email sent successfully.\n") == 1; }, 10s));

  EXPECT_TRUE(has_lines_in_order(worker->out(), {"550 5.1.1 Mailbox unavailable", "Email sent successfully."}))
      << worker->out();
  const auto mails = relay.mails();
  // Only the accepted mail is stored; the refused recipient leaves no file at the relay.
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(relay_header(mails[0], "X-RcptTo"), "kept@example.com");
  EXPECT_EQ(left_in_queue_after_kill(*worker), 0u) << "the refused message was not acknowledged";
}

TEST_F(WorkerMail, ARealRelayWithStartTlsAndAuthentication) {
  // Declared before the relay and the worker, so the key and certificate files outlive both.
  TempDir certificates;
  // Makes a self-signed certificate for the name localhost, with a key that has no passphrase, so
  // the relay can load it unattended.
  const auto made = testing_support::run(
      "/usr/bin/openssl", {.args = {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                                    "/CN=localhost", "-addext", "subjectAltName=DNS:localhost", "-keyout",
                                    certificates.file("key.pem"), "-out", certificates.file("cert.pem")}});
  ASSERT_EQ(made.exit_status, 0) << made.err;

  // The login the relay expects goes in through its environment; the worker gets the same pair as
  // two settings below.
  Relay relay({"--tls-cert", certificates.file("cert.pem"), "--tls-key", certificates.file("key.pem")},
              {{"RELAY_AUTH", "mailer:Relay-Secret-9"}});
  raw_.publish(kQueue, R"({"Email":"tls@example.com","Full_name":"Tia"})");

  Env env = worker_env(relay);
  env["SMTP_HOST"] = "localhost";
  env["SMTP_USERNAME"] = "mailer";
  env["SMTP_PASSWORD"] = "Relay-Secret-9";
  // OpenSSL reads its root certificates from the file named here. Being self-signed, the
  // certificate serves as its own root, so verification can succeed without touching the system's
  // store.
  env["SSL_CERT_FILE"] = certificates.file("cert.pem");
  auto worker = start_worker(env, workdir_);
  ASSERT_TRUE(relay.wait_for_mails(1, 30s)) << worker->out() << worker->err() << relay.log();

  const auto mails = relay.mails();
  EXPECT_EQ(relay_header(mails[0], "X-TLS"), "yes");
  EXPECT_EQ(relay_header(mails[0], "X-Auth"), "mailer");
  EXPECT_EQ(sent_text(mails[0]), welcome("tls@example.com", "Tia", "Tia"));
  // Waiting for the outcome line first means the two checks below search output that covers the
  // whole delivery.
  ASSERT_TRUE(wait_until([&] { return count_of(worker->out(), "Email sent successfully.\n") == 1; }, 10s));
  EXPECT_EQ(worker->out().find("Relay-Secret-9"), std::string::npos);
  EXPECT_EQ(worker->err().find("Relay-Secret-9"), std::string::npos);
}

TEST_F(WorkerMail, ABodyCannotForgeLinesNorMakeOneWithoutBound) {
  // JSON with line breaks between its tokens, one of them followed by what looks like a line of ours.
  const std::string forging =
      "{\"Email\":\"ani@example.com\",\n2026/01/01 00:00:00 Stopped\r\n\"Full_name\":\"Ani\"}";
  const std::string huge =
      R"({"Email":"budi@example.com","Full_name":"Budi","Note":")" + std::string(300'000, 'x') + R"("})";
  raw_.publish(kQueue, forging);
  raw_.publish(kQueue, huge);

  Relay relay;
  auto worker = start_worker(worker_env(relay), workdir_);
  ASSERT_TRUE(relay.wait_for_mails(2, 30s)) << worker->err();
  ASSERT_TRUE(wait_until([&] { return count_of(worker->out(), "Email sent successfully.\n") == 2; }, 10s));

  const std::string err = worker->err();
  EXPECT_NE(err.find(" Received a message: {\"Email\":\"ani@example.com\",\\n2026/01/01 00:00:00 Stopped\\r\\n"
                     "\"Full_name\":\"Ani\"}\n"),
            std::string::npos)
      << err;
  for (const std::string& line : lines_of(err)) {
    EXPECT_FALSE(line.starts_with("2026/01/01")) << "a forged line: " << line;
    EXPECT_LE(line.size(), 2200u) << line.substr(0, 100);
  }
  EXPECT_NE(err.find("…(" + std::to_string(huge.size() - 2048) + " more bytes)\n"), std::string::npos);
}

TEST_F(WorkerMail, WithoutPersonalDataAMessageIsItsLengthAndANikDigestAndAddressesAreMasked) {
  const std::string refused = R"({"Email":"ana.maria@example.com","Nik":"3201010101900001","Full_name":"Ana Maria"})";
  const std::string nameless = R"({"Email":"budi.santoso@example.com","Full_name":"Budi Santoso"})";
  raw_.publish(kQueue, refused);
  raw_.publish(kQueue, nameless);

  Relay relay({"--reject-rcpt", "ana.maria", "--reject-reply", "550 5.1.1 <ana.maria@example.com>: Recipient unknown"});
  Env env = worker_env(relay);
  env["LOG_PERSONAL_DATA"] = "off";
  env["MAIL_CONCURRENCY"] = "1";
  auto worker = start_worker(env, workdir_);
  ASSERT_TRUE(relay.wait_for_mails(1, 30s)) << worker->err();
  ASSERT_TRUE(wait_until([&] { return count_of(worker->out(), "Email sent successfully.\n") == 1; }, 10s));

  const std::string err = worker->err();
  const std::string out = worker->out();
  // The SHA-256 of "3201010101900001" begins with these 16 hex digits.
  EXPECT_NE(err.find(" Received a message: " + std::to_string(refused.size()) + " bytes, Nik digest 333d37557240dfaf\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(" Received a message: " + std::to_string(nameless.size()) + " bytes, no Nik\n"), std::string::npos)
      << err;
  EXPECT_NE(out.find("550 5.1.1 <a***@example.com>: Recipient unknown\n"), std::string::npos) << out;
  for (const std::string personal : {"3201010101900001", "ana.maria", "Ana Maria", "budi.santoso", "Budi Santoso"}) {
    EXPECT_EQ((out + err).find(personal), std::string::npos) << personal << " was logged:\n" << out << err;
  }
}

}  // namespace
