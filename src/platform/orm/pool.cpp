#include "platform/orm/pool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "platform/core/ascii.hpp"
#include "platform/core/decimal.hpp"
#include "platform/core/log.hpp"
#include "platform/orm/libpq.hpp"

namespace platform::orm {
namespace {

using Clock = std::chrono::steady_clock;
using WaitType = net::posix::stream_descriptor::wait_type;

// libpq sends at most this many parameters in one statement.
constexpr size_t kMaxParameters = 65535;
// Statement names a connection issues at most; texts beyond run unnamed. Our texts are the
// program's own, so this is only a bound on the server's memory should a caller build texts.
constexpr int kMaxPreparedPerConnection = 256;
// How long the pool does not grow after a failed connect while it has ready connections.
constexpr auto kGrowthPause = std::chrono::seconds(1);
// The connect deadline where the source sets none (libpq enforces its own only when it blocks).
constexpr auto kDefaultConnectTimeout = std::chrono::seconds(10);
// The server's code for "cached plan must not change result type": a prepared statement whose
// columns changed under it (a table altered by someone else) must be prepared afresh.
constexpr std::string_view kFeatureNotSupported = "0A000";

constexpr const char* kStopped = "orm: the database is stopped";

// The key a prepared statement is known by: the text and the parameter types it was prepared
// with. Written into `key`, whose room is reused from one statement to the next.
void write_statement_key(const Statement& statement, std::string& key) {
  key.assign(statement.text());
  key += '\0';
  for (unsigned type : statement.types) fmt::format_to(std::back_inserter(key), "{},", type);
}

Clock::duration connect_timeout(PGconn* connection) {
  PQconninfoOption* options = PQconninfo(connection);
  Clock::duration timeout = kDefaultConnectTimeout;
  for (PQconninfoOption* option = options; option != nullptr && option->keyword != nullptr; ++option) {
    if (std::string_view(option->keyword) != "connect_timeout" || option->val == nullptr) continue;
    // As libpq reads it: blanks around an optionally signed number.
    const auto seconds = decimal::parse<int>(ascii::trim(option->val), decimal::Sign::plus_or_minus, 1);
    if (seconds) timeout = std::chrono::seconds(*seconds);
  }
  PQconninfoFree(options);
  return timeout;
}

}  // namespace

// One statement's (or the session set-up's) results being read.
struct InFlight {
  std::shared_ptr<Request> request;  // nullptr: the session set-up
  int answer = 0;                    // the statement (0-based) whose result answers the request
  int finished = 0;                  // statements whose results were read to their end
  int prepared = 0;                  // the number of the name it runs by (danaloka_N); 0: unnamed
  bool prepares = false;             // statement 0 prepares the name
  bool skipped = false;              // the server skipped it after another statement's failure
  std::optional<detail::Answer> table;
  std::optional<Error> error;
};

// The statements before one sync point, whose results come in order and then the sync's: a
// write, a statement sent again, the session set-up, or the reads of one turn.
struct Segment {
  std::vector<InFlight> statements;
  size_t reading = 0;   // the statement whose results come next
  bool synced = false;  // its sync point is queued; only a connection's last segment may lack it
};

struct Prepared {
  std::string name;
  int number = 0;          // the N of its name, never used again on the connection
  bool confirmed = false;  // the server accepted the prepare
};

// The segments a connection carries, oldest first: a ring whose slots outlive their segments. A
// slot taken again keeps the room of its statement list, so a connection in steady use sends its
// statements without allocating.
class Segments {
 public:
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  Segment& operator[](size_t i) { return slots_[(head_ + i) % slots_.size()]; }
  const Segment& operator[](size_t i) const { return slots_[(head_ + i) % slots_.size()]; }
  Segment& front() { return (*this)[0]; }
  Segment& back() { return (*this)[count_ - 1]; }
  const Segment& back() const { return (*this)[count_ - 1]; }

  Segment& emplace_back() {
    if (count_ == slots_.size()) grow();
    Segment& slot = (*this)[count_++];
    slot.statements.clear();
    slot.reading = 0;
    slot.synced = false;
    return slot;
  }
  void pop_front() {
    front().statements.clear();
    head_ = (head_ + 1) % slots_.size();
    --count_;
  }

 private:
  // Every slot is in use: they are put in order from the oldest, and as many free ones follow.
  void grow() {
    std::rotate(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(head_), slots_.end());
    head_ = 0;
    slots_.resize(std::max<size_t>(4, slots_.size() * 2));
  }

  std::vector<Segment> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
};

struct Connection {
  explicit Connection(const net::any_io_executor& executor) : socket(executor), timer(executor) {}

  PGconn* pg = nullptr;
  net::posix::stream_descriptor socket;  // libpq's socket, watched; released before PQfinish
  net::steady_timer timer;               // the connect deadline
  State state = State::connecting;
  Segments segments;
  std::vector<InFlight> ending;                 // the statements of the segment whose sync point was just read
  std::vector<std::shared_ptr<Request>> again;  // skipped in a failed batch, to be sent alone
  std::unordered_map<std::string, Prepared> prepared;
  std::string key;  // the key of the statement being queued
  int names_issued = 0;
  bool reading = false;
  bool writing = false;
  std::optional<std::string> failure;  // found while reading results: the connection must go
};

namespace {

// The statements a connection carries, answered or not, until their sync point is read.
size_t carried(const Connection& connection) {
  size_t statements = 0;
  for (size_t i = 0; i < connection.segments.size(); ++i) statements += connection.segments[i].statements.size();
  return statements;
}

// The name a statement runs by, found by its number; null once it was dropped. Only on a
// prepare's answer and on failures, so a walk through the names is cheap enough.
Prepared* prepared_by_number(Connection& connection, int number) {
  if (number == 0) return nullptr;
  for (auto& [key, prepared] : connection.prepared)
    if (prepared.number == number) return &prepared;
  return nullptr;
}

void forget_prepared(Connection& connection, int number) {
  std::erase_if(connection.prepared, [number](const auto& entry) { return entry.second.number == number; });
}

// Reads sent this turn that wait for the sync point at its end.
bool batch_open(const Connection& connection) {
  return !connection.segments.empty() && !connection.segments.back().synced;
}

}  // namespace

// Keeps the pools of one io context and closes them when the context shuts down. The context
// shuts its services down newest first; this one is made after the services of the pool's
// sockets, timers and handlers, so those still work while it closes the pools.
class PoolService : public net::execution_context::service {
 public:
  static inline net::execution_context::id id;

  explicit PoolService(net::execution_context& context) : net::execution_context::service(context) {}

  void add(std::shared_ptr<Pool> pool) {
    std::lock_guard lock(mutex_);
    pools_.push_back(std::move(pool));
  }
  void remove(const Pool* pool) {
    std::lock_guard lock(mutex_);
    std::erase_if(pools_, [pool](const std::shared_ptr<Pool>& kept) { return kept.get() == pool; });
  }

 private:
  void shutdown() override {
    std::vector<std::shared_ptr<Pool>> pools;
    {
      std::lock_guard lock(mutex_);
      pools.swap(pools_);
    }
    for (const auto& pool : pools) {
      pool->service_ = nullptr;
      pool->shut_down_now();
    }
  }

  std::mutex mutex_;
  std::vector<std::shared_ptr<Pool>> pools_;
};

std::shared_ptr<Pool> Pool::start(const net::any_io_executor& executor, bool own_loop, std::string source,
                                  const PoolOptions& options, std::shared_ptr<PoolCounters> counters,
                                  std::shared_ptr<PoolHealth> health, PGconn* first) {
  std::unique_ptr<PGconn, decltype(&PQfinish)> adopted(first, &PQfinish);
  auto pool = std::make_shared<Pool>(executor, own_loop, std::move(source), options, std::move(counters),
                                     std::move(health));
  { net::posix::stream_descriptor make_the_descriptor_service(pool->executor_); }
  auto& service = net::use_service<PoolService>(net::query(executor, net::execution::context));
  pool->service_ = &service;
  service.add(pool);
  if (adopted)
    net::post(pool->executor_, [pool, adopted = std::move(adopted)]() mutable {
      pool->adopt(adopted.release());
      pool->settle();
    });
  return pool;
}

Pool::Pool(const net::any_io_executor& executor, bool own_loop, std::string source, const PoolOptions& options,
           std::shared_ptr<PoolCounters> counters, std::shared_ptr<PoolHealth> health)
    : own_loop_(own_loop),
      executor_(own_loop ? executor : net::any_io_executor(net::make_strand(executor))),
      source_(std::move(source)),
      options_(options),
      counters_(std::move(counters)),
      health_(std::move(health)),
      wait_timer_(executor_) {}

Pool::~Pool() {
  for (const auto& connection : std::vector(connections_)) close(*connection);
}

void Pool::submit(std::shared_ptr<Request> request, std::optional<std::chrono::milliseconds> answer_within) {
  auto take = [self = shared_from_this(), request = std::move(request), answer_within]() mutable {
    self->accept(std::move(request), answer_within);
    self->settle();
  };
  // On its own loop's thread the statement goes in at once; the turn's end is posted behind what
  // the loop has queued. A strand would run that end at once after a statement dispatched into
  // it, so there every statement is posted.
  if (own_loop_) {
    net::dispatch(executor_, std::move(take));
  } else {
    net::post(executor_, std::move(take));
  }
}

void Pool::stop() {
  net::post(executor_, [self = shared_from_this()] {
    self->stopped_ = true;
    self->fail_waiting(kStopped);
    self->wait_timer_.cancel();
    self->settle();
  });
}

// --- statements

void Pool::accept(std::shared_ptr<Request> request, std::optional<std::chrono::milliseconds> answer_within) {
  if (stopped_) return complete(std::move(request), Error::permanent(kStopped));
  if (request->statement.values.size() > kMaxParameters)
    return complete(std::move(request),
                    Error::invalid(fmt::format("orm: a statement takes at most {} parameters", kMaxParameters)));
  if (answer_within) {
    request->answer_timer = std::make_unique<net::steady_timer>(executor_, *answer_within);
    request->answer_timer->async_wait([self = shared_from_this(), request,
                                       limit = answer_within->count()](boost::system::error_code) {
      if (request->done) return;
      std::erase(self->waiting_, request);
      self->complete(request, Error::transient(fmt::format("orm: the database did not answer within {} ms", limit)));
      self->settle();
    });
  }
  request->wait_deadline = Clock::now() + options_.wait_limit;
  // With nothing waiting, what drain() would decide for the statement is decided here, so that a
  // statement sent at once never passes through the queue.
  if (waiting_.empty()) {
    Connection* best = connection_for_next(*request, 1);
    const bool alone = request->statement.access == Access::write;
    if (best != nullptr) return send(*best, std::move(request), alone);
    waiting_.push_back(std::move(request));
    return;
  }
  waiting_.push_back(std::move(request));
  drain();
  if (waiting_.size() > options_.queue_limit) {
    std::shared_ptr<Request> refused = std::move(waiting_.back());
    waiting_.pop_back();
    complete(std::move(refused),
             Error::transient(
                 fmt::format("orm: more than {} statements wait for a database connection", options_.queue_limit)));
  }
}

// Sends waiting statements while connections have room.
void Pool::drain() {
  while (!waiting_.empty()) {
    if (waiting_.front()->done) {
      waiting_.pop_front();
      continue;
    }
    Connection* best = connection_for_next(*waiting_.front(), waiting_.size());
    if (best == nullptr) return;
    std::shared_ptr<Request> request = std::move(waiting_.front());
    waiting_.pop_front();
    const bool alone = request->statement.access == Access::write;
    send(*best, std::move(request), alone);
  }
}

// The connection for `request`, the first of `waiting` statements, or null when it is to wait.
// A read joins the batch that this turn opened on a connection while that has room: the turn's
// reads then go out in one send and wake one server process, which costs both sides less CPU
// than a batch on each connection.
Connection* Pool::connection_for_next(const Request& request, size_t waiting) {
  if (request.statement.access == Access::read) {
    if (Connection* batch = open_batch()) return batch;
  }
  Connection* best = least_loaded();
  if (best == nullptr) {
    grow();
    return nullptr;
  }
  if (carried(*best) != 0) {
    // No idle connection. While the pool can grow, a new connection is a shorter wait than a
    // place behind statements of unknown length; the connections being opened take as many
    // waiting statements as there are of them.
    grow();
    if (waiting <= static_cast<size_t>(count(State::connecting) + count(State::setting_up))) return nullptr;
  }
  return best;
}

Connection* Pool::open_batch() const {
  for (const auto& connection : connections_) {
    if (connection->state == State::ready && batch_open(*connection) &&
        carried(*connection) < static_cast<size_t>(options_.pipeline_depth)) {
      return connection.get();
    }
  }
  return nullptr;
}

Connection* Pool::least_loaded() const {
  Connection* best = nullptr;
  for (const auto& connection : connections_) {
    if (connection->state != State::ready || carried(*connection) >= static_cast<size_t>(options_.pipeline_depth))
      continue;
    if (best == nullptr || carried(*connection) < carried(*best)) best = connection.get();
  }
  return best;
}

int Pool::count(State state) const {
  return static_cast<int>(std::count_if(connections_.begin(), connections_.end(),
                                        [state](const auto& connection) { return connection->state == state; }));
}

void Pool::grow() {
  if (stopped_ || static_cast<int>(connections_.size()) >= options_.size) return;
  if (Clock::now() < no_growth_until_ && count(State::ready) > 0) return;
  open_connection();
}

// Queues the statement on the connection. A read joins the connection's batch of this turn,
// whose sync point comes at the turn's end (sync_batches); a statement sent alone (a write, or a
// read that its batch skipped) ends that batch first and then gets a sync point of its own.
void Pool::send(Connection& connection, std::shared_ptr<Request> request, bool alone) {
  bool queued = !(alone && batch_open(connection)) || sync(connection);
  if (!batch_open(connection)) connection.segments.emplace_back();
  InFlight& sent = connection.segments.back().statements.emplace_back();
  sent.request = std::move(request);
  queued = queued && queue(connection, sent);
  if (alone) {
    queued = queued && sync(connection);
  } else if (queued && !turn_end_posted_) {
    turn_end_posted_ = true;
    net::post(executor_, [self = shared_from_this()] {
      self->turn_end_posted_ = false;
      self->sync_batches();
      self->settle();
    });
  }
  // libpq refuses to queue only on a broken connection (the parameter count was checked); what
  // it queued may or may not have gone out, so the statement fails with the connection's others.
  if (!queued) return lose(connection, connection_error(connection.pg));
  if (alone) flush(connection);
}

// Queues the statement's commands: prepared under a name of the connection the first time its
// text comes, by that name once the server has accepted it, and unnamed while the prepare is
// still on its way (so that a failed prepare answers only for itself).
bool Pool::queue(Connection& connection, InFlight& sent) {
  const Statement& statement = sent.request->statement;
  const auto values = value_pointers(statement);
  const int count = static_cast<int>(values.size());
  write_statement_key(statement, connection.key);
  const char* name = nullptr;
  if (auto found = connection.prepared.find(connection.key); found != connection.prepared.end()) {
    if (found->second.confirmed) {
      name = found->second.name.c_str();
      sent.prepared = found->second.number;
    }
  } else if (connection.names_issued < kMaxPreparedPerConnection) {
    const int number = ++connection.names_issued;
    std::string fresh = fmt::format("danaloka_{}", number);
    if (PQsendPrepare(connection.pg, fresh.c_str(), statement.text().c_str(), count, statement.types.data()) != 1)
      return false;
    name = connection.prepared.emplace(connection.key, Prepared{std::move(fresh), number, false})
               .first->second.name.c_str();
    sent.prepares = true;
    sent.prepared = number;
    sent.answer = 1;
  }
  return (name != nullptr ? PQsendQueryPrepared(connection.pg, name, count, values.data(), nullptr, nullptr, 0)
                          : PQsendQueryParams(connection.pg, statement.text().c_str(), count, statement.types.data(),
                                              values.data(), nullptr, nullptr, 0)) == 1;
}

// Ends the connection's last segment with a sync point.
bool Pool::sync(Connection& connection) {
  if (PQpipelineSync(connection.pg) != 1) return false;
  connection.segments.back().synced = true;
  ++counters_->syncs;
  return true;
}

// The end of a turn: each connection's batch of reads gets its sync point and goes out.
void Pool::sync_batches() {
  // A lost connection leaves connections_, so the loop walks a copy, whose room is kept.
  turn_connections_.assign(connections_.begin(), connections_.end());
  for (const auto& connection : turn_connections_) {
    if (connection->state != State::ready || !batch_open(*connection)) continue;
    if (sync(*connection))
      flush(*connection);
    else
      lose(*connection, connection_error(connection->pg));
  }
  turn_connections_.clear();
}

// The reads that a failed batch skipped go again, each alone, on the connection that carried them.
void Pool::send_again(Connection& connection) {
  while (!connection.again.empty() && connection.state == State::ready) {
    std::shared_ptr<Request> request = std::move(connection.again.front());
    connection.again.erase(connection.again.begin());
    if (!request->done) send(connection, std::move(request), true);
  }
}

void Pool::complete(std::shared_ptr<Request> request, Result<detail::Answer> result) {
  if (request->done) return;
  request->done = true;
  // Dropped (which cancels its wait) here on the pool's executor: the record may end on another.
  request->answer_timer.reset();
  Request& delivering = *request;
  delivering.complete(std::move(request), std::move(result));
}

void Pool::fail_waiting(const std::string& reason) {
  std::deque<std::shared_ptr<Request>> failing;
  failing.swap(waiting_);
  for (auto& request : failing) complete(std::move(request), Error::transient(reason));
}

// --- connections

void Pool::adopt(PGconn* pg) {
  auto connection = std::make_shared<Connection>(executor_);
  connection->pg = pg;
  connections_.push_back(connection);
  ignore_notices(pg);
  if (stopped_ || PQsetnonblocking(pg, 1) != 0 || PQenterPipelineMode(pg) != 1) return close(*connection);
  boost::system::error_code error;
  connection->socket.assign(PQsocket(pg), error);
  if (error) return close(*connection);
  connection->state = State::ready;
  watch_reads(connection);
}

void Pool::open_connection() {
  auto connection = std::make_shared<Connection>(executor_);
  connections_.push_back(connection);
  const ConnectParams params(source_);
  connection->pg = PQconnectStartParams(params.keys(), params.values(), 1);
  connection->timer.expires_after(connection->pg != nullptr ? connect_timeout(connection->pg) : kDefaultConnectTimeout);
  connection->timer.async_wait([self = shared_from_this(), connection](boost::system::error_code error) {
    if (error || connection->state == State::closed || connection->state == State::ready) return;
    self->connect_failed(*connection, "orm: timeout expired while connecting to the database");
    self->settle();
  });
  // libpq's first step is to be taken as if it had asked to write; never from inside drain().
  net::post(executor_, [self = shared_from_this(), connection] {
    self->connect_step(connection, PGRES_POLLING_WRITING);
    self->settle();
  });
}

void Pool::connect_step(const std::shared_ptr<Connection>& connection, PostgresPollingStatusType polled) {
  if (connection->state == State::closed) return;
  if (connection->pg == nullptr) return connect_failed(*connection, "orm: out of memory opening a connection");
  if (polled == PGRES_POLLING_FAILED || PQstatus(connection->pg) == CONNECTION_BAD)
    return connect_failed(*connection, connection_error(connection->pg));
  if (polled == PGRES_POLLING_OK) return connected(connection);
  // libpq may move to another socket between attempts (several hosts or addresses), and a new
  // socket may reuse the old number: watch the current one afresh at every step.
  if (connection->socket.is_open()) connection->socket.release();
  boost::system::error_code error;
  connection->socket.assign(PQsocket(connection->pg), error);
  if (error) return connect_failed(*connection, error.message());
  const WaitType wait = polled == PGRES_POLLING_READING ? WaitType::wait_read : WaitType::wait_write;
  connection->socket.async_wait(wait, [self = shared_from_this(), connection](boost::system::error_code error) {
    if (connection->state == State::closed) return;
    if (error)
      self->connect_failed(*connection, error.message());
    else
      self->connect_step(connection, PQconnectPoll(connection->pg));
    self->settle();
  });
}

// The session set-up goes through the pipeline like a statement; the connection takes
// statements once it is answered.
void Pool::connected(const std::shared_ptr<Connection>& connection) {
  PGconn* pg = connection->pg;
  ignore_notices(pg);
  if (PQsetnonblocking(pg, 1) != 0 || PQenterPipelineMode(pg) != 1)
    return connect_failed(*connection, connection_error(pg));
  connection->state = State::setting_up;
  InFlight& setup = connection->segments.emplace_back().statements.emplace_back();
  setup.answer = static_cast<int>(std::size(kSessionSetup)) - 1;
  bool queued = true;
  for (const char* statement : kSessionSetup)
    queued = queued && PQsendQueryParams(pg, statement, 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
  if (!queued || !sync(*connection)) return connect_failed(*connection, connection_error(pg));
  watch_reads(connection);
  flush(*connection);
}

void Pool::connect_failed(Connection& connection, const std::string& reason) {
  close(connection);
  if (!stopped_) database_gone(reason);
  no_growth_until_ = Clock::now() + kGrowthPause;
  const bool none_left = count(State::ready) == 0 && count(State::connecting) == 0 && count(State::setting_up) == 0;
  if (none_left) fail_waiting(reason);
}

// The read side of every open connection is always watched: results, and a server that closes
// an idle connection, are seen as soon as they come.
void Pool::watch_reads(const std::shared_ptr<Connection>& connection) {
  if (connection->reading || connection->state == State::closed) return;
  connection->reading = true;
  connection->socket.async_wait(WaitType::wait_read,
                                [self = shared_from_this(), connection](boost::system::error_code error) {
                                  connection->reading = false;
                                  if (connection->state == State::closed) return;
                                  if (error)
                                    self->lose(*connection, error.message());
                                  else
                                    self->on_readable(connection);
                                  self->settle();
                                });
}

void Pool::on_readable(const std::shared_ptr<Connection>& connection) {
  if (PQconsumeInput(connection->pg) == 0) return lose(*connection, connection_error(connection->pg));
  read_results(*connection);
  if (connection->failure) return lose(*connection, *connection->failure);
  if (PQstatus(connection->pg) == CONNECTION_BAD) return lose(*connection, connection_error(connection->pg));
  send_again(*connection);
  watch_reads(connection);
}

void Pool::read_results(Connection& connection) {
  // A statement's results end with one null; a second null in a row means libpq has nothing
  // more for us now (a connection that failed under its statements says so through its status).
  bool after_null = false;
  while (!connection.segments.empty() && !connection.failure && PQstatus(connection.pg) == CONNECTION_OK &&
         PQisBusy(connection.pg) == 0) {
    PGresult* raw = PQgetResult(connection.pg);
    Segment& segment = connection.segments.front();
    if (raw == nullptr) {
      if (after_null) return;
      after_null = true;
      if (segment.reading < segment.statements.size()) {
        InFlight& statement = segment.statements[segment.reading];
        if (++statement.finished > statement.answer) ++segment.reading;
      }
      continue;
    }
    after_null = false;
    if (PQresultStatus(raw) == PGRES_PIPELINE_SYNC)
      end_segment(connection);
    else if (segment.reading < segment.statements.size())
      take_result(connection, segment.statements[segment.reading], raw);
    else
      connection.failure = "orm: a result beyond the statements sent";
    if (raw != nullptr) PQclear(raw);
  }
}

// Takes the result over (setting it to null) when it answers the statement's request.
void Pool::take_result(Connection& connection, InFlight& statement, PGresult*& result) {
  switch (PQresultStatus(result)) {
    case PGRES_COMMAND_OK:
    case PGRES_TUPLES_OK:
    case PGRES_EMPTY_QUERY:
      if (statement.prepares && statement.finished == 0)
        if (Prepared* prepared = prepared_by_number(connection, statement.prepared)) prepared->confirmed = true;
      if (statement.finished == statement.answer) statement.table.emplace(std::exchange(result, nullptr));
      break;
    case PGRES_PIPELINE_ABORTED:  // after an earlier failure: of its own prepare, or of another statement
      if (!statement.error) statement.skipped = true;
      break;
    case PGRES_FATAL_ERROR:
    case PGRES_NONFATAL_ERROR:
    case PGRES_BAD_RESPONSE: {
      if (!statement.error) statement.error = result_error(result, connection.pg);
      const char* code = PQresultErrorField(result, PG_DIAG_SQLSTATE);
      const bool prepare_failed = statement.prepares && statement.finished == 0;
      const bool plan_changed = statement.prepared != 0 && code != nullptr && code == kFeatureNotSupported;
      if (prepare_failed || plan_changed) forget_prepared(connection, statement.prepared);
      break;
    }
    default:  // COPY and the like have no place in a pipeline of ours
      connection.failure =
          fmt::format("orm: unexpected result {} in the pipeline", PQresStatus(PQresultStatus(result)));
  }
}

// A segment's sync point is read: each statement of it has its outcome, but those that another's
// failure skipped, which wait to be sent again (send_again).
void Pool::end_segment(Connection& connection) {
  // The statements trade lists with `ending`, so that both keep their room for the next time.
  std::vector<InFlight>& done = connection.ending;
  done.swap(connection.segments.front().statements);
  connection.segments.pop_front();
  for (InFlight& statement : done) {
    if (statement.request == nullptr) {  // the session set-up
      if (statement.error) {
        connection.failure = statement.error->text;
      } else {
        connection.state = State::ready;
        connection.timer.cancel();
        database_answers();
      }
    } else if (statement.skipped) {
      if (statement.prepares) forget_prepared(connection, statement.prepared);  // its prepare was skipped too
      connection.again.push_back(std::move(statement.request));
    } else if (statement.error) {
      complete(std::move(statement.request), std::move(*statement.error));
    } else if (statement.table) {
      complete(std::move(statement.request), std::move(*statement.table));
    } else {
      complete(std::move(statement.request), Error::permanent("orm: the statement gave no result"));
    }
  }
}

void Pool::flush(Connection& connection) {
  const int pending = PQflush(connection.pg);
  if (pending < 0) return lose(connection, connection_error(connection.pg));
  if (pending == 0 || connection.writing) return;
  // The socket's buffer is full. Reads go on meanwhile, so a server that waits for us to take
  // its results never waits on us sending.
  std::shared_ptr<Connection> kept;
  for (const auto& candidate : connections_)
    if (candidate.get() == &connection) kept = candidate;
  if (kept == nullptr) return;
  connection.writing = true;
  connection.socket.async_wait(WaitType::wait_write,
                               [self = shared_from_this(), kept](boost::system::error_code error) {
                                 kept->writing = false;
                                 if (kept->state == State::closed) return;
                                 if (error)
                                   self->lose(*kept, error.message());
                                 else
                                   self->flush(*kept);
                                 self->settle();
                               });
}

// A connection that broke fails what it carried, and only that, and is replaced.
void Pool::lose(Connection& connection, const std::string& reason) {
  if (connection.state != State::ready) return connect_failed(connection, reason);
  Segments carried = std::exchange(connection.segments, Segments{});
  std::vector<std::shared_ptr<Request>> again = std::move(connection.again);
  close(connection);
  if (!stopped_ && count(State::ready) == 0) database_gone(reason);
  for (size_t i = 0; i < carried.size(); ++i)
    for (auto& sent : carried[i].statements)
      if (sent.request) complete(std::move(sent.request), Error::transient(reason));
  for (auto& request : again) complete(std::move(request), Error::transient(reason));
  grow();
}

// The database is down once a connection cannot be made, or the last ready one breaks; it is up
// again once a connection is ready. Each change is one line, whatever number of statements fail
// meanwhile.
void Pool::database_gone(const std::string& reason) {
  if (database_down_) return;
  database_down_ = true;
  if (health_->down++ == 0) log::standard("The database is down: " + reason);
}

void Pool::database_answers() {
  if (!database_down_) return;
  database_down_ = false;
  if (--health_->down == 0) log::standard("The database answers again");
}

void Pool::close(Connection& connection) {
  if (connection.state == State::closed) return;
  connection.state = State::closed;
  connection.segments = Segments{};
  connection.again.clear();
  connection.timer.cancel();
  // libpq owns the descriptor: stop watching it (which cancels the waits), then let PQfinish
  // close it, once.
  if (connection.socket.is_open()) connection.socket.release();
  if (connection.pg != nullptr) PQfinish(std::exchange(connection.pg, nullptr));
  std::erase_if(connections_, [&connection](const auto& kept) { return kept.get() == &connection; });
}

void Pool::close_idle_when_stopping() {
  if (!stopped_) return;
  for (const auto& connection : std::vector(connections_))
    if (connection->state != State::ready || connection->segments.empty()) close(*connection);
  if (connections_.empty() && service_ != nullptr) std::exchange(service_, nullptr)->remove(this);
}

void Pool::shut_down_now() {
  stopped_ = true;
  std::deque<std::shared_ptr<Request>> dropped;
  dropped.swap(waiting_);
  for (const auto& connection : std::vector(connections_)) close(*connection);
  wait_timer_.cancel();
  publish();
}

// --- the wait limit

void Pool::arm_wait_timer() {
  if (wait_timer_armed_ || waiting_.empty()) return;
  wait_timer_armed_ = true;
  wait_timer_.expires_at(waiting_.front()->wait_deadline);
  wait_timer_.async_wait([self = shared_from_this()](boost::system::error_code) {
    self->wait_timer_armed_ = false;
    self->expire_waiting();
    self->settle();
  });
}

// Every statement waits the same limit, so the queue is in the order of the deadlines.
void Pool::expire_waiting() {
  const auto now = Clock::now();
  while (!waiting_.empty() && (waiting_.front()->done || waiting_.front()->wait_deadline <= now)) {
    std::shared_ptr<Request> expired = std::move(waiting_.front());
    waiting_.pop_front();
    if (expired->done) continue;
    ++counters_->wait_timeouts;
    complete(std::move(expired), Error::transient(fmt::format("orm: no free database connection within {} ms",
                                                              options_.wait_limit.count())));
  }
}

// Every handler of the pool ends here: waiting statements move on, the wait limit is watched,
// a stopping pool closes what is idle, and the counters show the outcome.
void Pool::settle() {
  drain();
  arm_wait_timer();
  close_idle_when_stopping();
  publish();
}

void Pool::publish() {
  int open = 0, in_use = 0;
  int64_t in_flight = 0;
  for (const auto& connection : connections_) {
    if (connection->state != State::ready) continue;
    ++open;
    if (!connection->segments.empty()) ++in_use;
    in_flight += static_cast<int64_t>(carried(*connection));
  }
  counters_->open = open;
  counters_->in_use = in_use;
  counters_->in_flight = in_flight;
  counters_->waiting = static_cast<int64_t>(waiting_.size());
}

}  // namespace platform::orm
