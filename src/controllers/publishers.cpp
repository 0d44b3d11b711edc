#include "controllers/publishers.hpp"

#include <chrono>
#include <functional>

#include "models/konsumen.hpp"
#include "platform/amqp/amqp.hpp"
// The per-call connection until these move onto platform::amqp::Publisher.
#include "platform/amqp/connection.hpp"
#include "platform/core/log.hpp"
#include "platform/core/settings.hpp"
#include "platform/core/time.hpp"
#include "platform/json/json.hpp"
#include "structs/structs.hpp"

namespace controllers {
namespace {

constexpr auto kConfirmDeadline = std::chrono::seconds(5);
constexpr const char* kSuccess = "success";
constexpr const char* kError = "Error";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int digits_value(std::string_view text) {
  int value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  return value;
}

// Exactly "YYYY-MM-DD" naming a date that exists gives midnight UTC of it; any other text the
// zero time.
platform::Time date_or_zero(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return {};
  for (size_t at : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!is_digit(text[at])) return {};
  }
  const int year = digits_value(text.substr(0, 4));
  const int month = digits_value(text.substr(5, 2));
  const int day = digits_value(text.substr(8, 2));
  if (!platform::is_valid_date(year, month, day)) return {};
  return platform::Time::from_civil(platform::CivilTime{.year = year, .month = month, .day = day});
}

std::string update_body(std::string_view request_body, int64_t id) {
  const auto request = platform::json::read<structs::GetKonsumen>(request_body);
  models::Konsumens record;
  record.Id = id;
  record.Konsumen = request.Konsumen;
  record.Date_birth = date_or_zero(request.Date_birth);
  auto encoded = platform::json::write(record, platform::json::Layout::compact);
  if (!encoded) {
    platform::log::out_line("error: " + encoded.error());
    return "";
  }
  return std::move(*encoded);
}

// One connection per call. The body is made only once the queue is in place, so a broker failure
// ends the call before the request is looked at. The connection closes the channel and then
// itself on every way out.
std::string publish_once(std::string_view queue, const std::function<std::string()>& make_body) {
  auto url = platform::amqp::parse_url(platform::settings::text("BROKER_URL", platform::amqp::kDefaultUrl));
  if (!url) return kError;
  auto connection = platform::amqp::Connection::open(*url);
  if (!connection) return kError;
  if (!connection->open_channel()) return kError;
  auto declared = connection->declare_queue(platform::amqp::QueueDeclaration(std::string(queue)));
  if (!declared) return kError;
  // Without confirmations a message the broker drops would still count as sent.
  if (!connection->enable_confirms()) return kError;
  const auto deadline = std::chrono::steady_clock::now() + kConfirmDeadline;
  if (!connection->publish(*declared, make_body(), deadline)) return kError;
  platform::log::standard(" [x] Sent send data");
  connection->close();
  return kSuccess;
}

}  // namespace

std::string CreateKonsumensMessage(const platform::web::Controller& controller) {
  return publish_once(kCreateKonsumensQueue, [&] { return controller.body(); });
}

std::string EmailKonsumensMessage(const platform::web::Controller& controller) {
  return publish_once(kEmailKonsumensQueue, [&] { return controller.body(); });
}

std::string UpdateKonsumensMessage(const platform::web::Controller& controller) {
  return publish_once(kUpdateKonsumensQueue,
                      [&] { return update_body(controller.body(), controller.param_int(":id")); });
}

}  // namespace controllers
