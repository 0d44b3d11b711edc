// What the worker writes about the values that reach it from outside (message bodies, the
// relay's replies, addresses), so that no such value can start a line of its own or make one
// without bound (platform::text::for_log), and so that, with personal data kept out of the log
// (LOG_PERSONAL_DATA=off), no line names a consumer.
//
// The Nik digest is the first 16 hex digits of the SHA-256 of the Nik: the same Nik gives the same
// digest in every process, so an operator can follow one consumer's messages through the log
// without reading the Nik. It is no secret: whoever holds the log can test a guessed Nik against
// it. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace worker {

// "Received a message: " and the body; without personal data, its length and the digest of the
// Nik it holds instead: "Received a message: 312 bytes, Nik digest 3f2a9c0d1e2b4a5f" (or "no Nik"
// when the body gives none).
std::string received_message_line(std::string_view body, bool personal_data);

// A relay's reply or an address for a log line; without personal data, every e-mail address in
// it masked ("<a***@example.com>").
std::string outside_text_for_log(std::string_view text, bool personal_data);

}  // namespace worker
