// SMTP client: sends one message over one connection of its own and reports the outcome.
//
// The conversation: greeting (220); EHLO with the loopback host name, HELO on refusal (after HELO
// no extensions are known, no STARTTLS and no AUTH); STARTTLS when announced (certificate and host
// name checked against the system's roots and Config::extra_ca_file), then EHLO again; AUTH PLAIN
// when a user name is set, refused before any credential is sent unless the connection is under
// TLS or the host names the local machine ("unencrypted connection"); MAIL FROM (with
// BODY=8BITMIME / SMTPUTF8 when announced); RCPT TO per recipient; DATA with dot-stuffing, where a
// lone LF or a lone CR is sent as CR LF so that no text in the message can end the DATA early;
// QUIT. With implicit TLS (by default on port 465) TLS is opened before the greeting, with the same
// checks, and STARTTLS is never sent.
//
// Errors carry the texts the operator sees: the relay's reply as "%03d %s" (the lines of a
// multi-line reply joined by "\n"), "smtp: server doesn't support AUTH", "smtp: A line must not
// contain CR or LF", "unencrypted connection", or the network or TLS layer's text, for example
// "dial tcp 127.0.0.1:25: connect: connection refused" or "tls: failed to verify certificate:
// hostname mismatch". Every wait is bounded by the time limits of Config; running out of one gives
// a text such as "smtp: timed out waiting for the reply to DATA". When the relay's reply ended
// the exchange, the text is exactly that reply (what a bounce report quotes). The error's kind
// says whether trying the same message again can help: invalid for a CR/LF address; permanent
// for a 5xx reply to MAIL FROM, RCPT TO, DATA or the end of the data; transient for every other
// failure: network, TLS, time-out, a 4xx reply, a relay that breaks the protocol, and any refusal
// before MAIL FROM (greeting, EHLO/HELO, STARTTLS, AUTH), which concerns the relay or the settings
// and not the message. Once the relay has accepted the message after DATA it counts as sent,
// whatever happens at QUIT. The password never appears in any error. A failure that the relay's
// reply ended carries the reply's three digits as its code ("451"). Besides the error, the
// Outcome names the step that failed and whether it failed in the session start (everything
// before MAIL FROM), which says something of the relay or the settings and nothing of the
// message. Replies are read with parse_reply (reply.hpp).
//
// send_mail is a coroutine on the executor of the coroutine that awaits it: the socket, the
// timers and the TLS stream all live there, no thread blocks, and any number of sessions may run
// at once on the same io threads. Its arguments are copied when it is called, so the awaitable
// may be started after they are gone (through co_spawn, say). It never throws (but for
// std::bad_alloc), and reports every failure in the Status. An address literal needs no
// lookup; a host name is looked up by Asio's resolver, whose lookups run one at a time on a
// background thread of the execution context and cannot be cut short: the connect time limit
// covers the lookup, and a lookup that outlasts it is abandoned and reported as the time-out
// (its thread, and io_context::run, still wait for the system's lookup to return).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/result.hpp"

namespace platform::smtp {

struct Config {
  std::string host;  // also the TLS server name and the name the credentials are meant for
  uint16_t port = 465;
  std::string username;  // empty: no authentication
  std::string password;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds reply_timeout{std::chrono::minutes(2)};
  std::chrono::milliseconds data_end_timeout{std::chrono::minutes(10)};
  // Extra trusted CA certificate file (PEM) beside the system's roots; empty for none. For relays
  // with a private certificate authority and for tests.
  std::string extra_ca_file;
  // TLS from the first byte; unset: exactly when the port is 465.
  std::optional<bool> implicit_tls;
};

struct Outcome {
  Status status;
  // The step whose sending or reply failed: "connect", "TLS" (implicit TLS), "greeting", "EHLO",
  // "HELO", "STARTTLS" (its reply or its handshake), "AUTH", "MAIL FROM", "RCPT TO", "DATA" or
  // "end of DATA"; empty on success and for an address refused before any connection.
  std::string step;
  // Failed before MAIL FROM: the relay, the network or the settings, never the message.
  bool in_session_start = false;
};

// Succeeds once the relay has accepted the message.
boost::asio::awaitable<Outcome> send_mail(const Config& config, const std::string& from,
                                          const std::vector<std::string>& recipients, const std::string& message);

// The session start of send_mail (connect, greeting, EHLO or HELO, STARTTLS and AUTH as the
// relay and the settings call for), then QUIT: succeeds when the relay would take a message's
// envelope now. Copies its argument, as send_mail does.
boost::asio::awaitable<Outcome> probe(const Config& config);

}  // namespace platform::smtp
