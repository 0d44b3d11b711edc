// The welcome-mail worker: takes each message of the queue "sendEmailToKonsumens" and sends the
// consumer named in it a welcome e-mail through the SMTP relay, up to `concurrency` mails at once
// (with 1, strictly in delivery order).
//
// A message is acknowledged once the relay has accepted its e-mail, once the relay has refused it
// for good (a 5xx reply, an address with CR or LF), or once it is safely on a retry queue. A
// passing failure (network, TLS, time-out, a 4xx reply) publishes the message, confirmed, on
// "sendEmailToKonsumens.retry.<N>s", a queue whose messages the broker hands back to
// "sendEmailToKonsumens" after N seconds (5 s, doubling up to 5 min), with the attempt count and
// the first attempt's time in headers. So a stuck recipient never holds back the others, and a
// message waiting to be tried again lives in the broker, not in the process: nothing is lost when
// the process dies. Under BROKER_QUEUES=quorum the retry queues hand their messages back at least
// once: a due message stays on its retry queue until the mail queue has taken it, also while that
// queue's leader is being elected anew after the loss of a node. Once `retry_limit` has passed
// since its first attempt, a message is given up with one line naming the address and the relay's
// last reply. Should the retry queue not take the message, it waits in place and is tried again
// after the same pause. Should the broker connection be lost while a message is handled, its ack
// is dropped and the broker delivers it again: a duplicate e-mail is preferred to a lost one.
//
// The relay is watched as a whole (relay_watch.hpp). A send that fails for a reason not about its
// message (no connection, TLS, AUTH, a 421, the same passing reply to 3 recipients in a row)
// marks the relay down, in one standard-logger line. While it is down the worker takes no
// delivery: the subscription is paused, and the deliveries in hand go back to their queue as
// their sends end, not to the retry queues and with no attempt counted. One probe at a time runs
// the session start of a send and QUIT; when one passes, one line says so and delivery resumes
// at once.
//
// Threads: the mail loops are coroutines on the given executor; the broker connection has the
// consumer's own thread.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "platform/amqp/amqp.hpp"
#include "platform/core/result.hpp"
#include "platform/smtp/smtp.hpp"

namespace worker {

inline constexpr std::string_view kQueue = "sendEmailToKonsumens";

struct Options {
  platform::amqp::Url broker;
  config::QueueMode queue_mode = config::QueueMode::transient;
  platform::smtp::Config relay;
  std::string sender;
  int concurrency = 16;
  std::chrono::hours retry_limit{72};
  // Off: received messages and the relay's replies are logged without personal data
  // (message_log.hpp).
  bool log_personal_data = true;
};

// The welcome e-mail: From, To and Subject headers, an empty line and the greeting, every line
// ended by CR LF. The subject carries the name without its CR and LF characters.
std::string welcome_mail(std::string_view sender, std::string_view email, std::string_view full_name);

class RelayWatch;

class Worker {
 public:
  // Subscribes to the queue on the calling thread and writes " [*] Waiting for messages...". The
  // error is the failed step's text ("Failed to connect to RabbitMQ: ..."), already written on the
  // standard logger; the caller ends the process.
  static platform::Result<std::unique_ptr<Worker>> start(boost::asio::any_io_executor executor, Options options);
  // Only once idle(): the mail loops refer to the worker.
  ~Worker();

  // Starts the mail loops. `publisher` carries messages to the retry queues and must outlive the
  // worker. Deliveries that came before wait for the loops.
  void run(platform::amqp::Publisher& publisher);

  // Takes no new delivery: those not yet taken go back to the queue. Mails in flight go on.
  void stop_taking();
  // True once every mail loop has ended (after stop_taking, when the mails in flight are done).
  bool idle() const { return loops_running_.load() == 0; }
  // Sends the acks asked for, closes the channel, then the connection; unsettled deliveries go
  // back to the queue. Blocks the calling thread.
  void close();

  bool connected() const;
  // Broker connections made again since start.
  uint64_t reconnects() const;
  // Whether the relay is taken to take mail now.
  bool relay_up() const;
  // Deliveries the mail loops hold now: taken and neither settled nor handed back.
  int in_hand() const { return in_hand_.load(); }

  struct Loop;

 private:
  Worker(boost::asio::any_io_executor executor, Options options, std::unique_ptr<platform::amqp::Consumer> consumer);

  boost::asio::any_io_executor executor_;
  Options options_;
  platform::amqp::Publisher* publisher_ = nullptr;
  std::unique_ptr<platform::amqp::Consumer> consumer_;
  std::unique_ptr<RelayWatch> relay_;
  // Keeps the pause or resume of the subscription, and its line, in the order the relay went down
  // and up.
  std::mutex relay_switch_;
  std::atomic<int> loops_running_{0};
  std::atomic<int> in_hand_{0};
  std::atomic<bool> stopping_{false};
};

}  // namespace worker
