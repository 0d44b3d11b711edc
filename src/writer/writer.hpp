// The records writer: writes the consumer creations and updates that the API queues on
// "createKonsumens" and "updateKonsumens" into table "konsumens", so that what a client posts
// shows up in the consumer listings.
//
// Each message is acknowledged only once its outcome is settled in the database or elsewhere:
//   - a creation (the request body, a consumer with its Date_birth as "YYYY-MM-DD") inserts a row
//     with both stamps, then asks for the welcome mail: the body, confirmed, on
//     "sendEmailToKonsumens". A creation for a Nik that already has a row (a repeated request, a
//     racing one) writes nothing and mails nothing. That holds with several writers at once: the
//     insert is one statement with ON CONFLICT on a partial unique index over nik (non-empty
//     Niks), which prepare() creates when it is missing. Only a delivery the broker hands out
//     again, whose Nik's row holds exactly its data, is taken for the same creation cut short
//     before its mail was confirmed, and mails: the mail goes at least once;
//   - an update (the compact JSON of a Konsumens with its Id) writes every column of the row with
//     that Id but created_date, and sets updated_date;
//   - a message that is not a JSON object, that fails the consumer check, that holds data the
//     database refuses (an invalid error: SQLSTATE classes 22, 23, 54), or that updates an Id
//     with no row is set aside at once: published, confirmed, on "<queue>.rejected" (declared as
//     the queue mode says) with the reason in a header and an expiration of `rejected_ttl`, with
//     one standard-logger line naming the queue and the reason, then acked.
// Any other database failure, or a broker failure, leaves the message unsettled for a pause (1 s,
// doubling with each failure in a row of the same loop up to 30 s), then hands it back to the
// broker to be delivered again; such a message is never set aside. A lost broker connection drops
// the ack and the broker delivers the message again. Nothing is lost; a repeat is harmless as said
// above.
//
// Threads: prepare() blocks and runs before the database pool starts; the writing loops are
// coroutines on the given executor; each queue's broker connection has its consumer's own thread.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "platform/amqp/amqp.hpp"
#include "platform/core/result.hpp"
#include "platform/orm/orm.hpp"

namespace writer {

inline constexpr std::string_view kCreateRejectedQueue = "createKonsumens.rejected";
inline constexpr std::string_view kUpdateRejectedQueue = "updateKonsumens.rejected";
// The index that keeps one row per Nik; created by prepare() when missing.
inline constexpr std::string_view kNikIndex = "konsumens_nik_once";

struct Options {
  platform::amqp::Url broker;
  config::QueueMode queue_mode = config::QueueMode::transient;
  // Messages written at once per queue.
  int concurrency = 4;
  // How long a set-aside message is kept on its ".rejected" queue (REJECTED_TTL).
  std::chrono::milliseconds rejected_ttl{std::chrono::hours(24 * 30)};
};

// Creates the unique index over konsumens.nik (non-empty Niks) when it is missing, on the
// database's start-up connection: call it before Database::start(). Fails with the server's text,
// e.g. when the table already holds two rows with the same Nik.
platform::Status prepare(platform::orm::Database& database);

class Writer {
 public:
  // Subscribes to both queues (the error as Consumer::start gives it, after a line with the
  // advice for a clashing declaration) and starts the writing loops on `executor`. The publisher
  // and the database must outlive the writer.
  static platform::Result<std::unique_ptr<Writer>> start(boost::asio::any_io_executor executor, Options options,
                                                         platform::amqp::Publisher& publisher,
                                                         std::shared_ptr<platform::orm::Database> database);
  // Only once idle(): the loops refer to the writer.
  ~Writer();

  // Takes no new message; those in hand are finished.
  void stop_taking();
  bool idle() const { return loops_running_.load() == 0; }
  // Closes both broker connections; unsettled messages go back to their queues. Blocks.
  void close();

  bool connected() const;

  struct Loop;

 private:
  Writer(Options options, platform::amqp::Publisher& publisher, std::shared_ptr<platform::orm::Database> database,
         std::unique_ptr<platform::amqp::Consumer> creations, std::unique_ptr<platform::amqp::Consumer> updates);

  Options options_;
  platform::amqp::Publisher& publisher_;
  std::shared_ptr<platform::orm::Database> database_;
  std::unique_ptr<platform::amqp::Consumer> creations_;
  std::unique_ptr<platform::amqp::Consumer> updates_;
  std::atomic<int> loops_running_{0};
};

}  // namespace writer
