// The consumer event publishers: a consumer creation on "createKonsumens", a welcome-mail request
// on "sendEmailToKonsumens" and a consumer update on "updateKonsumens".
//
// Each call declares its queue (as the queue mode says; by default not durable, not exclusive, not
// auto-deleted, no arguments) and publishes one message on the default exchange with the queue's
// name as routing key and content type "text/plain" (and delivery mode 2 unless the mode is
// transient), through the process's one long-lived publishing connection in confirm mode
// (BrokerSender). The
// create and e-mail bodies are the request body byte for byte; the update body is the compact JSON
// of a `Konsumens` built from the body and ":id".
//
// Succeeds once the broker has confirmed the message within 5 seconds of the call. Every failure
// (no broker, a broker that hangs, a refused declaration, a nack, no confirmation in time) comes
// back as the publisher's error, transient when the broker may take the message later; the
// caller answers "Error" for all of them. The cause goes to the framework logger at error level,
// one line naming the queue ("Publishing on \"createKonsumens\" failed: publish: no
// confirmation from the broker before the deadline"), held back to one a second like every such
// line. A success writes " [x] Sent send data" on the standard logger. Coroutines on any io thread
// may call these at the same time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "controllers/services.hpp"
#include "models/konsumen.hpp"
#include "platform/amqp/amqp.hpp"
#include "platform/core/result.hpp"
#include "platform/web/web.hpp"
#include "structs/structs.hpp"

namespace controllers {

inline constexpr std::string_view kCreateKonsumensQueue = "createKonsumens";
inline constexpr std::string_view kEmailKonsumensQueue = "sendEmailToKonsumens";
inline constexpr std::string_view kUpdateKonsumensQueue = "updateKonsumens";

// The broker's sender: declares each queue as `mode` says and publishes through `publisher`,
// which must outlive it. Logs and counts each outcome as described above.
class BrokerSender final : public MessageSender {
 public:
  BrokerSender(platform::amqp::Publisher& publisher, config::QueueMode mode) : publisher_(publisher), mode_(mode) {}
  boost::asio::awaitable<platform::Status> send(std::string_view queue, std::string body) override;

 private:
  platform::amqp::Publisher& publisher_;
  const config::QueueMode mode_;
};

// The consumer row a request describes, with `id`: Date_birth exactly "YYYY-MM-DD" naming a
// date that exists becomes midnight UTC of it, any other text the zero time. Pure; any thread.
models::Konsumens konsumens_record(const structs::GetKonsumen& request, int64_t id);

// Only the request's raw body and, for the update, its ":id" parameter are read; the message goes
// out through `sender`.
boost::asio::awaitable<platform::Status> CreateKonsumensMessage(const platform::web::Controller& controller,
                                                                MessageSender& sender);
boost::asio::awaitable<platform::Status> EmailKonsumensMessage(const platform::web::Controller& controller,
                                                               MessageSender& sender);
boost::asio::awaitable<platform::Status> UpdateKonsumensMessage(const platform::web::Controller& controller,
                                                                MessageSender& sender);

}  // namespace controllers
