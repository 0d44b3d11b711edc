#include "worker/worker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ctime>

#include "platform/core/log.hpp"
#include "platform/core/text.hpp"
#include "platform/json/json.hpp"
#include "platform/metrics/metrics.hpp"
#include "structs/structs.hpp"
#include "worker/relay_watch.hpp"
#include "worker/message_log.hpp"

namespace worker {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

constexpr std::chrono::seconds kFirstRetryPause = 5s;
constexpr std::chrono::seconds kLongestRetryPause = 5min;
// Headers a message carries while it is being tried again.
constexpr std::string_view kAttemptHeader = "x-danaloka-attempt";
constexpr std::string_view kFirstAttemptHeader = "x-danaloka-first-attempt";

std::string without_line_breaks(std::string_view text) {
  std::string out(text);
  std::erase_if(out, [](char c) { return c == '\r' || c == '\n'; });
  return out;
}

int64_t header_number(const platform::amqp::Headers& headers, std::string_view name, int64_t fallback) {
  const auto found = headers.find(name);
  if (found == headers.end()) return fallback;
  const auto* number = std::get_if<int64_t>(&found->second);
  return number == nullptr ? fallback : *number;
}

// The pause before attempt number `attempt` + 1 (attempt counted from 0).
std::chrono::seconds retry_pause(int64_t attempt) {
  std::chrono::seconds pause = kFirstRetryPause;
  for (int64_t i = 0; i < attempt && pause < kLongestRetryPause; ++i) pause *= 2;
  return std::min(pause, kLongestRetryPause);
}

// The queue whose messages the broker hands back to the mail queue after `pause`: a time to live
// of the queue, not of each message, so a short pause never waits behind a long one.
platform::amqp::QueueDeclaration retry_queue(std::chrono::seconds pause, config::QueueMode mode) {
  auto declaration = config::queue_declaration(fmt::format("{}.retry.{}s", kQueue, pause.count()), mode);
  declaration.message_ttl = pause;
  declaration.dead_letter_exchange = "";
  declaration.dead_letter_routing_key = std::string(kQueue);
  if (mode == config::QueueMode::quorum) {
    // A quorum queue dead-letters at most once unless told otherwise: a due message that the mail
    // queue cannot take at that moment (its leader lost with a node and not yet elected anew, or
    // the queue gone) is dropped. At least once, the retry queue keeps it until the mail queue has
    // confirmed it; the broker allows that only with the reject-publish overflow.
    declaration.dead_letter_strategy = "at-least-once";
    declaration.overflow = "reject-publish";
  }
  return declaration;
}

int64_t unix_now() { return static_cast<int64_t>(std::time(nullptr)); }

// Why the relay is down, for its one line: the step and the error, without the address of the
// recipient whose send found it out, and with any other address in the reply masked: the line is
// about the relay, not about anyone's mail.
std::string relay_failure(const platform::smtp::Outcome& outcome, std::string_view recipient) {
  const std::string text =
      platform::text::mask_email_addresses(reply_for_anyone(outcome.status.error(), recipient));
  const std::string step = outcome.step.empty() ? "" : " (at " + outcome.step + ")";
  return step + ": " + platform::text::for_log(text);
}

}  // namespace

// One mail loop: takes a delivery, mails it, settles it, and again, until the consumer stops.
struct Worker::Loop {
  Worker& worker;

  // The loop lives in the coroutine's frame.
  static net::awaitable<void> run(Worker& worker) {
    Loop loop{worker};
    while (auto delivery = co_await worker.consumer_->next()) {
      worker.in_hand_.fetch_add(1);
      platform::metrics::deliveries_in_flight(1);
      // Taken just before the subscription paused: back it goes, untried.
      if (worker.relay_->up()) {
        co_await loop.mail_one(*delivery);
      } else {
        loop.hand_back(*delivery);
      }
      platform::metrics::deliveries_in_flight(-1);
      worker.in_hand_.fetch_sub(1);
    }
    worker.loops_running_.fetch_sub(1);
  }

  // Probes the relay until it passes (or the worker stops), then lets the mail flow again.
  static net::awaitable<void> probe_until_up(Worker& worker, std::string reason) {
    net::steady_timer timer(co_await net::this_coro::executor);
    while (!worker.stopping_) {
      timer.expires_after(worker.relay_->probe_pause());
      co_await timer.async_wait(net::as_tuple(net::use_awaitable));
      if (worker.stopping_) break;
      const platform::smtp::Outcome probed = co_await platform::smtp::probe(worker.options_.relay);
      if (worker.stopping_) break;
      if (probed.status) {
        {
          // A send that takes the relay down again right away pauses the subscription after this.
          std::lock_guard switching(worker.relay_switch_);
          worker.relay_->probe_passed();
          worker.consumer_->resume();
          platform::metrics::relay_up(true);
          platform::log::standard("The mail relay answers again; delivering");
        }
        break;
      }
      // The outage's line named its cause; a probe says more only when the cause changes.
      if (std::string now = relay_failure(probed, ""); now != reason) {
        platform::log::standard("The mail relay is still down" + now);
        reason = std::move(now);
      }
    }
  }

  // The relay is down: the delivery goes back to its queue as it came, its attempt not counted.
  void hand_back(const platform::amqp::Delivery& delivery) { (void)worker.consumer_->reject(delivery, true); }

  void went_down(const platform::smtp::Outcome& outcome, std::string_view recipient) {
    std::string reason = relay_failure(outcome, recipient);
    {
      std::lock_guard switching(worker.relay_switch_);
      worker.consumer_->pause();
      platform::metrics::relay_up(false);
      platform::log::standard("The mail relay is down" + reason + "; no mail is tried until it answers a probe");
    }
    net::co_spawn(worker.executor_, probe_until_up(worker, std::move(reason)), net::detached);
  }

  net::awaitable<void> mail_one(const platform::amqp::Delivery& delivery) {
    const Options& options = worker.options_;
    platform::log::standard(received_message_line(delivery.body, options.log_personal_data));
    const auto konsumen = platform::json::read<structs::GetKonsumen>(delivery.body);
    const std::string& email = konsumen.Konsumen.Email;
    const std::string mail = welcome_mail(options.sender, email, konsumen.Konsumen.Full_name);
    const std::vector<std::string> recipients = {email};
    for (;;) {
      if (!worker.relay_->up()) co_return hand_back(delivery);
      const platform::smtp::Outcome outcome =
          co_await platform::smtp::send_mail(options.relay, options.sender, recipients, mail);
      const platform::Status& sent = outcome.status;
      const RelayWatch::Judgement judged = worker.relay_->judge(outcome, email);
      if (sent) {
        platform::log::out_line("Email sent successfully.");
        platform::metrics::mail(platform::metrics::MailOutcome::sent);
        co_return settle(delivery);
      }
      platform::log::out_line(outside_text_for_log(sent.error(), options.log_personal_data));
      if (judged.verdict == RelayWatch::Verdict::relay) {
        if (judged.went_down) went_down(outcome, email);
        co_return hand_back(delivery);
      }
      if (sent.kind() != platform::ErrorKind::transient) {  // the same message would fail again
        platform::metrics::mail(platform::metrics::MailOutcome::dropped_permanent);
        co_return settle(delivery);
      }
      if (give_up(delivery, email, sent.error())) co_return settle(delivery);
      const auto pause = retry_pause(header_number(delivery.headers, kAttemptHeader, 0));
      platform::log::standard(
          fmt::format("Sending failed for now; trying the same message again in {}s", pause.count()));
      platform::metrics::mail(platform::metrics::MailOutcome::retried);
      if (co_await hand_to_retry_queue(delivery, pause)) co_return settle(delivery);
      // The retry queue did not take it: the message stays unsettled here and is tried again
      // after the pause, unless its connection ends meanwhile (the broker then delivers it again).
      net::steady_timer timer(co_await net::this_coro::executor, pause);
      co_await timer.async_wait(net::use_awaitable);
      if (!worker.consumer_->current(delivery)) co_return settle(delivery);
    }
  }

  bool give_up(const platform::amqp::Delivery& delivery, const std::string& email, const std::string& last_reply) {
    const int64_t first = header_number(delivery.headers, kFirstAttemptHeader, unix_now());
    const auto waited = std::chrono::seconds(unix_now() - first);
    if (waited < worker.options_.retry_limit) return false;
    const int64_t attempts = header_number(delivery.headers, kAttemptHeader, 0) + 1;
    const bool personal = worker.options_.log_personal_data;
    platform::log::standard(fmt::format("Gave up the welcome mail to <{}> after {} attempts in {} hours: {}",
                                        outside_text_for_log(email, personal), attempts,
                                        worker.options_.retry_limit.count(), outside_text_for_log(last_reply, personal)));
    platform::metrics::mail(platform::metrics::MailOutcome::given_up);
    return true;
  }

  net::awaitable<bool> hand_to_retry_queue(const platform::amqp::Delivery& delivery, std::chrono::seconds pause) {
    const config::QueueMode mode = worker.options_.queue_mode;
    platform::amqp::MessageProperties properties = config::message_properties(mode);
    properties.headers[std::string(kAttemptHeader)] = header_number(delivery.headers, kAttemptHeader, 0) + 1;
    properties.headers[std::string(kFirstAttemptHeader)] =
        header_number(delivery.headers, kFirstAttemptHeader, unix_now());
    const auto published = co_await worker.publisher_->publish(retry_queue(pause, mode), delivery.body, properties);
    if (!published) {
      platform::log::standard("The retry queue did not take the message: " + published.error());
      const std::string advice =
          config::queue_clash_advice(fmt::format("{}.retry.{}s", kQueue, pause.count()), published.failure(), mode);
      if (!advice.empty()) platform::log::standard(advice);
    }
    co_return published.ok();
  }

  void settle(const platform::amqp::Delivery& delivery) {
    if (!worker.consumer_->ack(delivery)) {
      platform::log::standard(
          "The connection to RabbitMQ was lost while this message was handled; "
          "the broker will deliver it again");
    }
  }
};

std::string welcome_mail(std::string_view sender, std::string_view email, std::string_view full_name) {
  const std::string subject = "Welcome, " + without_line_breaks(full_name);
  const std::string greeting = fmt::format("Hi, {}. Welcome to our company", full_name);
  return fmt::format("From: {}\r\nTo: {}\r\nSubject: {}\r\n\r\n{}\r\n", sender, email, subject, greeting);
}

Worker::Worker(net::any_io_executor executor, Options options, std::unique_ptr<platform::amqp::Consumer> consumer)
    : executor_(std::move(executor)),
      options_(std::move(options)),
      consumer_(std::move(consumer)),
      relay_(std::make_unique<RelayWatch>()) {
  platform::metrics::relay_up(true);
}

Worker::~Worker() { close(); }

platform::Result<std::unique_ptr<Worker>> Worker::start(net::any_io_executor executor, Options options) {
  platform::amqp::ConsumerOptions subscription;
  subscription.url = options.broker;
  subscription.queue = config::queue_declaration(std::string(kQueue), options.queue_mode);
  // Twice the sessions, so that a session that ends finds the next delivery already here.
  subscription.prefetch = static_cast<uint16_t>(std::min(options.concurrency * 2, 65535));
  auto consumer = platform::amqp::Consumer::start(executor, std::move(subscription));
  if (!consumer) {
    platform::log::standard(consumer.error());
    const std::string advice = config::queue_clash_advice(kQueue, consumer.failure(), options.queue_mode);
    if (!advice.empty()) platform::log::standard(advice);
    return consumer.failure();
  }
  platform::log::standard(" [*] Waiting for messages. To exit press CTRL+C");
  return std::unique_ptr<Worker>(new Worker(std::move(executor), std::move(options), std::move(consumer).value()));
}

void Worker::run(platform::amqp::Publisher& publisher) {
  publisher_ = &publisher;
  for (int i = 0; i < options_.concurrency; ++i) {
    loops_running_.fetch_add(1);
    net::co_spawn(executor_, Loop::run(*this), net::detached);
  }
}

void Worker::stop_taking() {
  stopping_ = true;
  consumer_->cancel();
}

void Worker::close() { consumer_->close(); }

bool Worker::connected() const { return consumer_->connected(); }

uint64_t Worker::reconnects() const { return consumer_->reconnects(); }

bool Worker::relay_up() const { return relay_->up(); }

}  // namespace worker
