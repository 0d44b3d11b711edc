// The welcome-mail worker: takes each message of the queue "sendEmailToKonsumens" and sends the
// consumer named in it a welcome e-mail through the SMTP relay of the settings, one message at a
// time, in delivery order.
//
// A message is acknowledged once the relay has accepted its e-mail, or once the relay has refused
// it for good (a 5xx reply, an address with CR or LF); a passing failure (network, TLS, time-out,
// a 4xx reply) is printed and the same message is tried again after a growing pause (5 s doubling
// up to 5 min) while the next one waits. Should the broker connection be lost while a message is
// being mailed, its ack is dropped and the broker delivers it again: a duplicate e-mail is
// preferred to a lost one.
//
// GetData runs on the main thread after start-up and does not return; a broker set-up failure
// ends the process with status 2.
#pragma once

#include <string>
#include <string_view>

namespace worker {

// The welcome e-mail: From, To and Subject headers, an empty line and the greeting, every line
// ended by CR LF. The subject carries the name without its CR and LF characters.
std::string welcome_mail(std::string_view sender, std::string_view email, std::string_view full_name);

// Subscribes to "sendEmailToKonsumens" with BROKER_URL and mails every message.
void GetData();

}  // namespace worker
