// Internal to the orm module. The asynchronous pool of one database.
//
// Up to PoolOptions::size libpq connections in non-blocking pipeline mode, each socket watched
// through Asio. A read joins the batch that this turn of the loop opened on a connection, while
// that carries fewer than PoolOptions::pipeline_depth statements; any other statement goes to the
// ready connection with the fewest statements in flight (at most pipeline_depth). A write
// (Statement::access) is followed by a sync point of its own, so that it is its own implicit
// transaction and its failure aborts nothing of another caller's. The reads sent on a connection in
// one turn of the loop form a batch that one sync point ends: the first read of a turn posts the
// end of the turn, which syncs every open batch, and a write first ends the batch before it. A
// statement that fails in a batch makes the server skip the rest of it (PGRES_PIPELINE_ABORTED);
// once the batch's sync is read, each read it skipped is sent again on the same connection with a
// sync of its own, so no read fails because of another's error. The reads before the failure keep
// their rows: a read loses nothing when its implicit transaction rolls back. Each statement text
// (with its parameter types) is prepared once per connection and then executed by name. While the
// pool can grow, a statement that finds no idle connection waits for the connection opened for it
// instead of queueing behind a statement of unknown length. A statement that finds no room waits in
// a queue of at most PoolOptions::queue_limit (beyond it it fails at once) for at most
// PoolOptions::wait_limit. A connection that breaks fails the statements it carried (a read waiting
// to be sent again among them), and only those, and is replaced. The database going down (no
// connection can be made, or the last ready one broke) and coming back are each logged in one
// standard-logger line.
//
// A reader that streams its rows (single-row mode, reading only as fast as its client takes
// them) would need a connection of its own: it could take one out of least_loaded()'s choice once
// its pipeline is empty, and give it back (or close it) afterwards.
//
// Threads: every member but the constructor runs on the pool's executor: an event loop that one
// thread alone runs (the pool then needs no strand, and a statement submitted on that thread
// goes in at once), or a strand of a shared executor. submit(), stop() and the counters may be
// called from any thread. A request completes on the pool's executor (Request::complete), exactly
// once.
//
// Several pools may serve one database, each on a loop of its own: they share a PoolHealth, so
// that the database is told down once, by the first pool that finds it down, and back once, when
// the last of those finds it again.
//
// Lifetime: the pool belongs to its io context. It is kept by a service of that context until
// stop() has closed its last connection, or until the context shuts down, which closes every
// connection and drops every request; so no socket, timer or handler of the pool outlives the
// context.
#pragma once

#include <libpq-fe.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/orm/orm.hpp"

namespace platform::orm {

namespace net = boost::asio;

// One statement on its way through the pool, and whoever waits for its outcome.
class Request {
 public:
  explicit Request(Statement statement) : statement(std::move(statement)) {}
  virtual ~Request() = default;

  const Statement statement;

 private:
  friend class Pool;
  // Delivers the outcome; called once, on the pool's executor. `self` is the pool's reference to
  // this request, handed over: a request that keeps it until its outcome is delivered is freed
  // where it was delivered.
  virtual void complete(std::shared_ptr<Request> self, Result<detail::Answer> result) = 0;

  bool done = false;
  std::chrono::steady_clock::time_point wait_deadline;
  std::unique_ptr<net::steady_timer> answer_timer;  // for a request that must answer in time
};

// Plain counters, written on the pool's executor and read from any thread.
struct PoolCounters {
  std::atomic<int> open{0};           // ready connections
  std::atomic<int> in_use{0};         // ready connections with statements in flight
  std::atomic<int64_t> in_flight{0};  // statements sent and not yet answered
  std::atomic<int64_t> waiting{0};    // statements waiting for room on a connection
  std::atomic<uint64_t> wait_timeouts{0};
  std::atomic<uint64_t> syncs{0};  // sync points sent
};

// What the pools of one database know together: how many of them find it down.
struct PoolHealth {
  std::atomic<int> down{0};
};

enum class State { connecting, setting_up, ready, closed };  // of a connection
struct Connection;
struct InFlight;
class PoolService;

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // `first`, when given, is an open idle connection in blocking mode that the pool takes over.
  // With `own_loop`, one thread alone runs the executor and the pool works on it directly; else
  // on a strand of it.
  static std::shared_ptr<Pool> start(const net::any_io_executor& executor, bool own_loop, std::string source,
                                     const PoolOptions& options, std::shared_ptr<PoolCounters> counters,
                                     std::shared_ptr<PoolHealth> health, PGconn* first);
  Pool(const net::any_io_executor& executor, bool own_loop, std::string source, const PoolOptions& options,
       std::shared_ptr<PoolCounters> counters, std::shared_ptr<PoolHealth> health);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Any thread; on the pool's own loop the statement goes in at once. With `answer_within`, the request fails when no answer came within that time
  // (its statement, if already sent, still runs; its result is dropped).
  void submit(std::shared_ptr<Request> request, std::optional<std::chrono::milliseconds> answer_within = std::nullopt);

  // Any thread. Refuses new statements and fails the waiting ones; statements in flight finish,
  // then every connection closes.
  void stop();

 private:
  friend class PoolService;

  void adopt(PGconn* connection);
  void accept(std::shared_ptr<Request> request, std::optional<std::chrono::milliseconds> answer_within);
  void drain();
  Connection* connection_for_next(const Request& request, size_t waiting);
  Connection* open_batch() const;
  Connection* least_loaded() const;
  int count(State state) const;
  void grow();
  void send(Connection& connection, std::shared_ptr<Request> request, bool alone);
  bool queue(Connection& connection, InFlight& sent);
  bool sync(Connection& connection);
  void sync_batches();
  void send_again(Connection& connection);
  void complete(std::shared_ptr<Request> request, Result<detail::Answer> result);
  void fail_waiting(const std::string& reason);

  // Connection life.
  void open_connection();
  void connect_step(const std::shared_ptr<Connection>& connection, PostgresPollingStatusType polled);
  void connected(const std::shared_ptr<Connection>& connection);
  void connect_failed(Connection& connection, const std::string& reason);
  void watch_reads(const std::shared_ptr<Connection>& connection);
  void on_readable(const std::shared_ptr<Connection>& connection);
  void read_results(Connection& connection);
  void take_result(Connection& connection, InFlight& statement, PGresult*& result);
  void end_segment(Connection& connection);
  void flush(Connection& connection);
  void lose(Connection& connection, const std::string& reason);
  void database_gone(const std::string& reason);
  void database_answers();
  void close(Connection& connection);
  void close_idle_when_stopping();
  void shut_down_now();

  void arm_wait_timer();
  void expire_waiting();
  void settle();
  void publish();

  const bool own_loop_;
  net::any_io_executor executor_;  // the loop, or a strand
  const std::string source_;
  const PoolOptions options_;
  std::shared_ptr<PoolCounters> counters_;
  std::shared_ptr<PoolHealth> health_;
  PoolService* service_ = nullptr;

  std::vector<std::shared_ptr<Connection>> connections_;
  std::vector<std::shared_ptr<Connection>> turn_connections_;  // sync_batches()'s copy of connections_
  std::deque<std::shared_ptr<Request>> waiting_;
  net::steady_timer wait_timer_;
  bool wait_timer_armed_ = false;
  bool turn_end_posted_ = false;  // sync_batches() is posted for the end of this turn
  bool stopped_ = false;
  // After a failed connect the pool does not grow for a moment while it has ready connections,
  // so that an unreachable server costs no stream of connect attempts.
  std::chrono::steady_clock::time_point no_growth_until_{};
  bool database_down_ = false;  // told in one line, as is its return
};

}  // namespace platform::orm
