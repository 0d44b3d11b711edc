#include "writer/writer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <vector>

#include "controllers/konsumens_controller.hpp"
#include "controllers/publishers.hpp"
#include "models/konsumen.hpp"
#include "platform/core/log.hpp"
#include "platform/core/text.hpp"
#include "platform/json/json.hpp"
#include "structs/structs.hpp"

namespace writer {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

// How long a message whose write failed for now waits before it goes back to the broker, growing
// with each failure in a row of the same loop: a database that is down is not hammered with the
// same messages, and one that is back is used again within a second or so.
constexpr std::chrono::seconds kFirstPauseBeforeRedelivery = 1s;
constexpr std::chrono::seconds kLongestPauseBeforeRedelivery = 30s;
// The ON CONFLICT target matching the index prepare() creates.
constexpr std::string_view kNikConflict = "(nik) WHERE nik <> ''";
// Carries, on a set-aside message, why it was set aside.
constexpr std::string_view kReasonHeader = "x-danaloka-rejected-reason";
constexpr std::string_view kUniqueViolation = "23505";

enum class Kind { creation, update };

// What became of one message: written; set aside for good when it can never be written
// (invalid, or an update of a row that is not found); or tried again later (transient).
using Outcome = platform::Status;

Outcome written() { return Outcome::success(); }
// The error kind alone steers handle(): transient means pause and requeue, every other kind means
// the rejected queue.
Outcome set_aside(std::string reason) { return platform::Error::invalid(std::move(reason)); }
Outcome failed_for_now(std::string reason) { return platform::Error::transient(std::move(reason)); }

// Data the server refuses (a bad value, a broken constraint, a value past a limit) can never be
// written, so it is set aside at once. Any other failure is about the database rather than the
// message (a lost or busy server, a missing table, missing rights, a read-only server after a
// fail-over): setting messages aside for it would empty the queue into the rejected one, so the
// message is tried again later.
Outcome database_failed(const platform::Error& error) {
  const std::string text = platform::text::for_log(error.text);
  if (error.kind == platform::ErrorKind::invalid) return set_aside("the database refused it: " + text);
  return failed_for_now("the database failed: " + text);
}

// The pause after `failures` failures in a row (the first one counted as 1).
std::chrono::seconds pause_before_redelivery(int failures) {
  std::chrono::seconds pause = kFirstPauseBeforeRedelivery;
  for (int i = 1; i < failures && pause < kLongestPauseBeforeRedelivery; ++i) pause *= 2;
  return std::min(pause, kLongestPauseBeforeRedelivery);
}

std::string_view queue_of(Kind kind) {
  return kind == Kind::creation ? controllers::kCreateKonsumensQueue : controllers::kUpdateKonsumensQueue;
}

std::string_view rejected_queue_of(Kind kind) {
  return kind == Kind::creation ? kCreateRejectedQueue : kUpdateRejectedQueue;
}

std::optional<std::string> check_failure(const structs::GetKonsumen& request) {
  std::string failure = controllers::KonsumenCheck(request);
  if (failure.empty()) return std::nullopt;
  return "fails the consumer check: " + failure;
}

// Whether the stored row holds what the creation would have written.
bool same_consumer(const models::Konsumens& stored, const models::Konsumens& created) {
  const models::Konsumen& stored_data = stored.Konsumen;
  const models::Konsumen& created_data = created.Konsumen;
  return stored_data == created_data && stored.Date_birth == created.Date_birth;
}

}  // namespace

// One writing loop over one queue: takes a message, writes it, settles it, until the consumer stops.
struct Writer::Loop {
  Writer& writer;
  Kind kind;
  platform::amqp::Consumer& consumer;
  int failures_in_a_row = 0;  // of this loop's messages, each tried again later

  static net::awaitable<void> run(Writer& writer, Kind kind) {
    Loop loop{writer, kind, kind == Kind::creation ? *writer.creations_ : *writer.updates_};
    while (auto delivery = co_await loop.consumer.next()) co_await loop.handle(*delivery);
    // Must stay the last step: once the count reaches 0, idle() is true and the owner may destroy
    // the writer.
    writer.loops_running_.fetch_sub(1);
  }

  net::awaitable<void> handle(const platform::amqp::Delivery& delivery) {
    Outcome outcome = co_await write(delivery);
    const bool to_set_aside = !outcome && outcome.kind() != platform::ErrorKind::transient;
    if (to_set_aside && !co_await hand_to_rejected_queue(delivery, outcome.error())) {
      outcome = failed_for_now("the rejected queue did not take it");
    }
    if (!outcome && outcome.kind() == platform::ErrorKind::transient) {
      co_return co_await hand_back_later(delivery, outcome.error());
    }
    failures_in_a_row = 0;
    if (!consumer.ack(delivery)) {
      platform::log::standard(
          "The connection to RabbitMQ was lost while this message was handled; "
          "the broker will deliver it again");
    }
  }

  net::awaitable<Outcome> write(const platform::amqp::Delivery& delivery) {
    if (kind == Kind::creation) co_return co_await create(delivery);
    co_return co_await update(delivery.body);
  }

  // The row first, then the welcome mail: a mail goes only to a consumer whose row is stored.
  net::awaitable<Outcome> create(const platform::amqp::Delivery& delivery) {
    const std::string& body = delivery.body;
    if (!platform::json::is_object(body)) co_return set_aside("not a JSON object");
    const auto request = platform::json::read<structs::GetKonsumen>(body);
    if (auto failure = check_failure(request)) co_return set_aside(std::move(*failure));
    models::Konsumens row = controllers::konsumens_record(request, 0);
    const auto inserted = co_await writer.database_->insert_unless_conflict(row, std::string(kNikConflict));
    if (!inserted) co_return database_failed(inserted.failure());
    if (*inserted == 0) {
      const auto ours = co_await stored_by_this_creation(delivery, row);
      if (!ours) co_return database_failed(ours.failure());
      if (!*ours) {
        platform::log::standard("Skipped a creation: a consumer with that Nik is already written");
        co_return written();
      }
    }
    co_return co_await request_welcome_mail(body);
  }

  // Whether the row that holds the creation's Nik was written by this very creation in an
  // earlier delivery, which stopped before its welcome mail was confirmed (the process ended, the
  // broker was lost, the mail queue refused it). Only a delivery the broker hands out again can be
  // that, and only when the row holds its data; the first delivery of another creation of the same
  // Nik is a repeat and gets no mail. So the mail goes at least once: a redelivery whose mail had
  // gone out but whose ack had not, or a repeat with the very same data that the broker hands out
  // again after a failure of its own, mails the consumer a second time.
  net::awaitable<platform::Result<bool>> stored_by_this_creation(const platform::amqp::Delivery& delivery,
                                                                 const models::Konsumens& created) {
    if (!delivery.redelivered) co_return false;
    platform::List<models::Konsumens> stored;
    std::vector<platform::orm::Value> args{created.Konsumen.Nik};
    const auto found =
        co_await writer.database_->raw(std::string(controllers::kKonsumenByNikQuery), std::move(args), stored);
    if (!found) co_return found.failure();
    co_return *found > 0 && stored && same_consumer(stored->front(), created);
  }

  net::awaitable<Outcome> request_welcome_mail(const std::string& body) {
    const config::QueueMode mode = writer.options_.queue_mode;
    const auto published =
        co_await writer.publisher_.publish(config::queue_declaration(std::string(controllers::kEmailKonsumensQueue), mode),
                                           body, config::message_properties(mode));
    if (published) co_return written();
    const std::string advice = config::queue_clash_advice(controllers::kEmailKonsumensQueue, published.failure(), mode);
    if (!advice.empty()) platform::log::standard(advice);
    co_return failed_for_now("the welcome mail could not be requested: " + published.error());
  }

  net::awaitable<Outcome> update(const std::string& body) {
    if (!platform::json::is_object(body)) co_return set_aside("not a JSON object");
    auto row = platform::json::read<models::Konsumens>(body);
    // The update body carries Date_birth as a time; the check asks only that there is one.
    const structs::GetKonsumen as_request{row.Konsumen, platform::json::format_time(row.Date_birth).value_or("")};
    if (auto failure = check_failure(as_request)) co_return set_aside(std::move(*failure));
    const int64_t id = row.Id;
    const auto changed = co_await writer.database_->update(row);
    // Another row holds the new Nik (the one unique index a row's update can break, as the id
    // stays): writing it again would only fail again.
    if (!changed && changed.failure().code == kUniqueViolation) co_return set_aside("another consumer has that Nik");
    if (!changed) co_return database_failed(changed.failure());
    if (*changed == 0) co_return platform::Error::not_found(fmt::format("no consumer has Id {}", id));
    co_return written();
  }

  net::awaitable<bool> hand_to_rejected_queue(const platform::amqp::Delivery& delivery, const std::string& reason) {
    const config::QueueMode mode = writer.options_.queue_mode;
    const std::string rejected(rejected_queue_of(kind));
    platform::amqp::MessageProperties properties = config::message_properties(mode);
    properties.headers[std::string(kReasonHeader)] = reason;
    // Per message, so that a queue declared by an earlier build needs no change.
    properties.expiration = writer.options_.rejected_ttl;
    const auto published =
        co_await writer.publisher_.publish(config::queue_declaration(rejected, mode), delivery.body, properties);
    if (published) {
      platform::log::standard(fmt::format("Set aside a message of {} on {}: {}", queue_of(kind), rejected, reason));
    } else {
      platform::log::standard(fmt::format("Could not set aside a message of {} on {} ({}): {}", queue_of(kind),
                                          rejected, reason, published.error()));
      const std::string advice = config::queue_clash_advice(rejected, published.failure(), mode);
      if (!advice.empty()) platform::log::standard(advice);
    }
    co_return published.ok();
  }

  net::awaitable<void> hand_back_later(const platform::amqp::Delivery& delivery, const std::string& reason) {
    const std::chrono::seconds pause = pause_before_redelivery(++failures_in_a_row);
    platform::log::standard(fmt::format("Could not settle a message of {} for now ({}); it goes back to the queue in {}s",
                                        queue_of(kind), reason, pause.count()));
    net::steady_timer timer(co_await net::this_coro::executor, pause);
    co_await timer.async_wait(net::use_awaitable);
    (void)consumer.reject(delivery, /*requeue=*/true);  // a lost session hands it back by itself
  }
};

platform::Status prepare(platform::orm::Database& database) {
  const auto model = platform::orm::find_model(typeid(models::Konsumens));
  if (model == nullptr) return platform::Error::permanent("the konsumens table is not registered");
  // IF NOT EXISTS goes by the index name alone: an index already called konsumens_nik_once is kept
  // whatever its columns. The predicate leaves empty Niks out, so several rows may have one.
  const auto created = database.fetch(
      fmt::format("CREATE UNIQUE INDEX IF NOT EXISTS {} ON {} {}", kNikIndex, model->table, kNikConflict));
  if (!created) {
    return created.failure().in_context(fmt::format(
        "The records writer could not create the unique index {} over konsumens.nik (remove duplicate consumers, or "
        "set RECORDS_WRITER=off): ",
        kNikIndex));
  }
  return platform::Status{};
}

Writer::Writer(Options options, platform::amqp::Publisher& publisher, std::shared_ptr<platform::orm::Database> database,
               std::unique_ptr<platform::amqp::Consumer> creations, std::unique_ptr<platform::amqp::Consumer> updates)
    : options_(std::move(options)),
      publisher_(publisher),
      database_(std::move(database)),
      creations_(std::move(creations)),
      updates_(std::move(updates)) {}

Writer::~Writer() { close(); }

namespace {

platform::Result<std::unique_ptr<platform::amqp::Consumer>> subscribe(net::any_io_executor executor,
                                                                      const Options& options, Kind kind) {
  platform::amqp::ConsumerOptions subscription;
  subscription.url = options.broker;
  subscription.queue = config::queue_declaration(std::string(queue_of(kind)), options.queue_mode);
  subscription.prefetch = static_cast<uint16_t>(std::clamp(options.concurrency * 2, 1, 65535));
  auto consumer = platform::amqp::Consumer::start(std::move(executor), std::move(subscription));
  if (!consumer) {
    platform::log::standard(consumer.error());
    const std::string advice = config::queue_clash_advice(queue_of(kind), consumer.failure(), options.queue_mode);
    if (!advice.empty()) platform::log::standard(advice);
  }
  return consumer;
}

}  // namespace

platform::Result<std::unique_ptr<Writer>> Writer::start(net::any_io_executor executor, Options options,
                                                        platform::amqp::Publisher& publisher,
                                                        std::shared_ptr<platform::orm::Database> database) {
  auto creations = subscribe(executor, options, Kind::creation);
  if (!creations) return creations.failure();
  auto updates = subscribe(executor, options, Kind::update);
  // No loop runs yet, so returning here only has the creations consumer to destroy.
  if (!updates) return updates.failure();
  std::unique_ptr<Writer> writer(new Writer(std::move(options), publisher, std::move(database),
                                            std::move(creations).value(), std::move(updates).value()));
  for (Kind kind : {Kind::creation, Kind::update}) {
    for (int i = 0; i < writer->options_.concurrency; ++i) {
      // Counted before the spawn, because a loop that has not run yet must already keep idle()
      // false.
      writer->loops_running_.fetch_add(1);
      net::co_spawn(executor, Loop::run(*writer, kind), net::detached);
    }
  }
  platform::log::standard(" [*] Writing consumer records from createKonsumens and updateKonsumens");
  return writer;
}

// Once its consumer is cancelled, a loop finishes the message in hand, gets nothing more from
// next() and ends.
void Writer::stop_taking() {
  creations_->cancel();
  updates_->cancel();
}

void Writer::close() {
  creations_->close();
  updates_->close();
}

// One lost connection is enough for false, even while the other queue is still being served.
bool Writer::connected() const { return creations_->connected() && updates_->connected(); }

}  // namespace writer
