#include "controllers/publishers.hpp"

#include <fmt/format.h>

#include <chrono>

#include "models/konsumen.hpp"
#include "platform/core/decimal.hpp"
#include "platform/core/log.hpp"
#include "platform/core/time.hpp"
#include "platform/json/json.hpp"
#include "platform/metrics/metrics.hpp"
#include "structs/structs.hpp"

namespace controllers {
namespace {

// Exactly "YYYY-MM-DD" naming a date that exists gives midnight UTC of it; any other text the
// zero time.
platform::Time date_or_zero(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return {};
  using platform::decimal::Sign;
  const auto year = platform::decimal::parse<int>(text.substr(0, 4), Sign::none);
  const auto month = platform::decimal::parse<int>(text.substr(5, 2), Sign::none);
  const auto day = platform::decimal::parse<int>(text.substr(8, 2), Sign::none);
  if (!year || !month || !day || !platform::is_valid_date(*year, *month, *day)) return {};
  return platform::Time::from_civil(platform::CivilTime{.year = *year, .month = *month, .day = *day});
}

std::string update_body(std::string_view request_body, int64_t id) {
  const models::Konsumens record = konsumens_record(platform::json::read<structs::GetKonsumen>(request_body), id);
  auto encoded = platform::json::write(record, platform::json::Layout::compact);
  if (!encoded) {
    platform::log::out_line("error: " + encoded.error());
    return "";
  }
  return std::move(*encoded);
}

}  // namespace

// The id comes from the argument alone. A bad date does not fail the conversion; it leaves the
// zero time in the record.
models::Konsumens konsumens_record(const structs::GetKonsumen& request, int64_t id) {
  models::Konsumens record;
  record.Id = id;
  record.Konsumen = request.Konsumen;
  record.Date_birth = date_or_zero(request.Date_birth);
  return record;
}

boost::asio::awaitable<platform::Status> BrokerSender::send(std::string_view queue, std::string body) {
  const auto published = co_await publisher_.publish(config::queue_declaration(std::string(queue), mode_),
                                                     std::move(body), config::message_properties(mode_));
  if (!published) {
    // A broker that is down, hung or short of resources may take the message later; any other
    // failure is the broker refusing it (a clashing declaration, say).
    platform::metrics::publish(queue, published.kind() == platform::ErrorKind::transient
                                          ? platform::metrics::PublishOutcome::failed
                                          : platform::metrics::PublishOutcome::refused);
    // The client learns only "Error"; the operator learns why, at most once a second while a
    // broker that stopped confirming fails every call.
    platform::log::framework(platform::log::Level::error,
                             fmt::format("Publishing on \"{}\" failed: {}", queue, published.error()));
    const std::string advice = config::queue_clash_advice(queue, published.failure(), mode_);
    if (!advice.empty()) platform::log::standard(advice);
    co_return published;
  }
  platform::metrics::publish(queue, platform::metrics::PublishOutcome::confirmed);
  platform::log::standard(" [x] Sent send data");
  co_return published;
}

boost::asio::awaitable<platform::Status> CreateKonsumensMessage(const platform::web::Controller& controller,
                                                                MessageSender& sender) {
  return sender.send(kCreateKonsumensQueue, controller.body());
}

boost::asio::awaitable<platform::Status> EmailKonsumensMessage(const platform::web::Controller& controller,
                                                               MessageSender& sender) {
  return sender.send(kEmailKonsumensQueue, controller.body());
}

boost::asio::awaitable<platform::Status> UpdateKonsumensMessage(const platform::web::Controller& controller,
                                                                MessageSender& sender) {
  return sender.send(kUpdateKonsumensQueue, update_body(controller.body(), controller.param_int(":id")));
}

}  // namespace controllers
