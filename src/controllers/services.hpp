// The services the records handlers are bound to. main builds them once, from the checked
// settings, and hands them to the routes (routers::register_routes); a test builds its own. A
// handler reaches nothing else: no alias look-up, no process-wide publisher.
//
// The services must outlive the router's serving. They are only read while requests are served,
// so the io threads share them without a lock; the database and the sender are safe to call from
// any io thread at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"
#include "platform/orm/orm.hpp"

namespace controllers {

// Puts one message on a queue. Success once it is safely handed over (for the broker: confirmed);
// every failure is an error value, transient when a later try may pass.
class MessageSender {
 public:
  virtual ~MessageSender() = default;
  virtual boost::asio::awaitable<platform::Status> send(std::string_view queue, std::string body) = 0;
};

struct Services {
  platform::orm::Database& database;  // the records' tables
  MessageSender& messages;            // the consumer events (publishers.hpp)
  // This deployment writes consumer records (RECORDS_WRITER=on): the writer asks for the welcome
  // mail once the row is stored, so a creation does not (KonsumensController::CreateKonsumens).
  bool records_writer = false;
};

}  // namespace controllers
