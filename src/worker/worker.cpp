#include "worker/worker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/amqp/amqp.hpp"
#include "platform/core/fatal.hpp"
#include "platform/core/log.hpp"
#include "platform/core/settings.hpp"
#include "platform/json/json.hpp"
#include "platform/smtp/smtp.hpp"
#include "structs/structs.hpp"

namespace worker {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;

constexpr std::string_view kQueue = "sendEmailToKonsumens";
constexpr std::chrono::milliseconds kFirstRetryPause = 5s;
constexpr std::chrono::milliseconds kLongestRetryPause = 5min;

struct MailSettings {
  platform::smtp::Config relay;
  std::string sender;
};

MailSettings read_mail_settings() {
  namespace settings = platform::settings;
  MailSettings mail;
  mail.relay.host = settings::text("SMTP_HOST");
  mail.relay.port = static_cast<uint16_t>(settings::integer("SMTP_PORT", 465, 1, 65535));
  mail.relay.username = settings::text("SMTP_USERNAME");
  mail.relay.password = settings::text("SMTP_PASSWORD");
  mail.sender = settings::text("MAIL_SENDER");
  return mail;
}

std::string without_line_breaks(std::string_view text) {
  std::string out(text);
  std::erase_if(out, [](char c) { return c == '\r' || c == '\n'; });
  return out;
}

std::string seconds_text(std::chrono::milliseconds pause) {
  return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(pause).count());
}

// Waits for `pause`, or less when the delivery's session ends; true while it is still current.
bool wait_while_current(const platform::amqp::Consumer& consumer, const platform::amqp::Delivery& delivery,
                        std::chrono::milliseconds pause) {
  const auto until = std::chrono::steady_clock::now() + pause;
  while (consumer.current(delivery) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
  return consumer.current(delivery);
}

// Sends until the relay accepts or refuses for good; false when the delivery's session ended
// while waiting to try again (the broker then delivers it again).
bool send_until_settled(platform::amqp::Consumer& consumer, const platform::amqp::Delivery& delivery,
                        const MailSettings& settings, const std::string& email, const std::string& mail) {
  std::chrono::milliseconds pause = kFirstRetryPause;
  for (;;) {
    const platform::smtp::Outcome outcome = platform::smtp::send_mail(settings.relay, settings.sender, {email}, mail);
    if (outcome.sent) {
      platform::log::out_line("Email sent successfully.");
      return true;
    }
    platform::log::out_line(outcome.error);
    if (outcome.permanent) return true;
    platform::log::standard(
        fmt::format("Sending failed for now; trying the same message again in {}", seconds_text(pause)));
    if (!wait_while_current(consumer, delivery, pause)) return false;
    pause = std::min(pause * 2, kLongestRetryPause);
  }
}

void mail_one(platform::amqp::Consumer& consumer, const platform::amqp::Delivery& delivery,
              const MailSettings& settings) {
  platform::log::standard("Received a message: " + delivery.body);
  const auto konsumen = platform::json::read<structs::GetKonsumen>(delivery.body);
  const std::string& email = konsumen.Konsumen.Email;
  const std::string mail = welcome_mail(settings.sender, email, konsumen.Konsumen.Full_name);
  const bool settled = send_until_settled(consumer, delivery, settings, email, mail);
  if (!settled || !consumer.ack(delivery)) {
    platform::log::standard(
        "The connection to RabbitMQ was lost while this message was handled; "
        "the broker will deliver it again");
  }
}

// One message at a time, in delivery order; the mail itself still blocks this loop's thread.
net::awaitable<void> mail_all(platform::amqp::Consumer& consumer, const MailSettings& settings) {
  while (auto delivery = co_await consumer.next()) mail_one(consumer, *delivery, settings);
}

}  // namespace

std::string welcome_mail(std::string_view sender, std::string_view email, std::string_view full_name) {
  const std::string subject = "Welcome, " + without_line_breaks(full_name);
  const std::string greeting = fmt::format("Hi, {}. Welcome to our company", full_name);
  return fmt::format("From: {}\r\nTo: {}\r\nSubject: {}\r\n\r\n{}\r\n", sender, email, subject, greeting);
}

void GetData() {
  std::string failure;
  net::io_context io;
  std::unique_ptr<platform::amqp::Consumer> consumer;
  auto url = platform::amqp::parse_url(platform::settings::text("BROKER_URL", platform::amqp::kDefaultUrl));
  if (!url) {
    failure = "Failed to connect to RabbitMQ: " + url.error();
  } else if (auto started = platform::amqp::Consumer::start(
                 io.get_executor(), {.url = *url, .queue = platform::amqp::QueueDeclaration(std::string(kQueue))});
             !started) {
    failure = started.error();
  } else {
    consumer = std::move(started).value();
  }
  if (!failure.empty()) {
    platform::log::standard(failure);
    platform::fatal(failure);
  }

  const MailSettings settings = read_mail_settings();
  platform::log::standard(" [*] Waiting for messages. To exit press CTRL+C");
  net::co_spawn(io, mail_all(*consumer, settings), net::detached);
  io.run();  // the consumer is never cancelled, so this does not return
}

}  // namespace worker
