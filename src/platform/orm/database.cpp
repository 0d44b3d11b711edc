// Databases: opening and the connection zone, the statements of row access, and the two ways a
// statement runs (blocking on the start-up connection, or through the pipelined pool).
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <map>
#include <memory>
#include <new>
#include <utility>

#include "platform/core/log.hpp"
#include "platform/orm/libpq.hpp"
#include "platform/orm/orm.hpp"
#include "platform/orm/pool.hpp"
#include "platform/orm/values.hpp"

namespace platform::orm {
namespace {

constexpr const char* kNotStarted = "orm: the database was not started";
constexpr const char* kStopped = "orm: the database is stopped";

// Storage for the records of the statements that coroutines wait for, kept per thread: a record
// freed on a thread is reused by the next one made there, so that an event loop in steady use
// allocates none. At most kKeptRecords per thread and record type are kept; the rest, and a call
// for several at once, go to the heap. What a thread keeps is freed when the thread ends.
constexpr std::size_t kKeptRecords = 64;

template <class T>
class RecycledRecords {
 public:
  using value_type = T;
  RecycledRecords() = default;
  template <class U>
  RecycledRecords(const RecycledRecords<U>&) noexcept {}

  T* allocate(std::size_t n) {
    static_assert(sizeof(T) >= sizeof(Free) && alignof(T) >= alignof(Free));
    Shelf& shelf = kept();
    if (n != 1 || shelf.top == nullptr) return std::allocator<T>().allocate(n);
    --shelf.count;
    return reinterpret_cast<T*>(std::exchange(shelf.top, shelf.top->next));
  }

  void deallocate(T* record, std::size_t n) noexcept {
    Shelf& shelf = kept();
    if (n != 1 || shelf.closed || shelf.count == kKeptRecords) return std::allocator<T>().deallocate(record, n);
    shelf.top = ::new (static_cast<void*>(record)) Free{shelf.top};
    ++shelf.count;
  }

  friend bool operator==(const RecycledRecords&, const RecycledRecords&) { return true; }

 private:
  struct Free {
    Free* next;
  };
  // Trivially destructible, so that it still answers while the thread ends, once emptied.
  struct Shelf {
    Free* top = nullptr;
    std::size_t count = 0;
    bool closed = false;
  };
  struct Emptier {
    Shelf& shelf;
    ~Emptier() {
      shelf.closed = true;
      while (shelf.top != nullptr)
        std::allocator<T>().deallocate(reinterpret_cast<T*>(std::exchange(shelf.top, shelf.top->next)), 1);
    }
  };

  static Shelf& kept() {
    static thread_local Shelf shelf;
    static thread_local Emptier emptier{shelf};
    return shelf;
  }
};

// A coroutine waiting for its statement: resumed on its own executor, which is kept busy meanwhile.
// The record goes with the outcome and is freed on that executor's thread, where it was made, so
// that the thread's RecycledRecords get it back even when the pool runs on another loop.
template <class Handler>
class AwaitingRequest final : public Request {
 public:
  AwaitingRequest(Statement statement, Handler handler)
      : Request(std::move(statement)),
        handler_(std::move(handler)),
        work_(net::prefer(net::get_associated_executor(handler_), net::execution::outstanding_work.tracked)) {}

 private:
  void complete(std::shared_ptr<Request> self, Result<detail::Answer> result) override {
    const auto executor = net::get_associated_executor(handler_);
    net::post(executor, [handler = std::move(handler_), result = std::move(result), work = std::move(work_),
                         self = std::move(self)]() mutable { std::move(handler)(std::move(result)); });
  }

  Handler handler_;
  net::any_io_executor work_;
};

// A thread blocked in fetch() after the start.
class BlockedRequest final : public Request {
 public:
  using Request::Request;
  // May be called once, as a promise gives out a single future. If the request is destroyed
  // without an answer, the future throws broken_promise, which execute_blocking catches.
  std::future<Result<Table>> answer() { return promise_.get_future(); }

 private:
  void complete(std::shared_ptr<Request>, Result<detail::Answer> result) override {
    if (!result) return promise_.set_value(result.failure());
    promise_.set_value(copy_table(*result));
  }
  std::promise<Result<Table>> promise_;
};

// The statement goes to the pool once the returned awaitable is awaited, and is taken over then:
// it must live until that co_await, as the caller's own frame keeps it. (By value it would be
// copied into the frame of the initiation too.)
net::awaitable<Result<detail::Answer>> submit(const std::shared_ptr<Pool>& pool, Statement& statement,
                                              std::optional<std::chrono::milliseconds> answer_within) {
  return net::async_initiate<const net::use_awaitable_t<>&, void(Result<detail::Answer>)>(
      [pool, answer_within, &statement](auto handler) {
        using Record = AwaitingRequest<decltype(handler)>;
        pool->submit(std::allocate_shared<Record>(RecycledRecords<Record>(), std::move(statement), std::move(handler)),
                     answer_within);
      },
      net::use_awaitable);
}

// Raises zero or negative settings to 1, so the pool is started with at least one connection and a
// depth of one statement.
PoolOptions checked(PoolOptions options) {
  options.size = std::max(options.size, 1);
  options.pipeline_depth = std::max(options.pipeline_depth, 1);
  return options;
}

// --- the alias table

std::mutex aliases_mutex;
// The caller must hold aliases_mutex for as long as it uses the table. The transparent comparison
// lets a string_view be looked up without making a string.
std::map<std::string, std::shared_ptr<Database>, std::less<>>& aliases() {
  static std::map<std::string, std::shared_ptr<Database>, std::less<>> table;
  return table;
}

}  // namespace

Database::Database(std::string source, const PoolOptions& options)
    : source_(std::move(source)),
      options_(checked(options)),
      zone_(std::make_unique<Zone>(Zone::utc())),
      startup_(std::make_unique<BlockingConnection>(source_)) {}

Database::~Database() { stop(); }

Result<std::shared_ptr<Database>> Database::open(std::string source, const PoolOptions& options) {
  std::shared_ptr<Database> database(new Database(std::move(source), options));
  // Only a failed connection makes open fail; trouble with the time zone further down is logged or
  // ignored.
  if (Status opened = database->startup_->open(); !opened) return opened.failure();
  // A failing zone query is no error: an empty name stands for UTC.
  auto answer = database->startup_->execute({"SELECT current_setting('TIMEZONE')", {}, {}});
  std::string name;
  if (answer && !answer->rows.empty() && !answer->rows[0].empty()) name = answer->rows[0][0].text;
  const ZoneChoice choice = choose_zone(name);
  // A zone that can't be loaded is logged, and the zone that choose_zone gives instead is used.
  if (choice.load_error) log::orm(fmt::format("Detect DB timezone: {} {}", name, *choice.load_error));
  *database->zone_ = choice.zone;
  return database;
}

std::shared_ptr<Database> Database::unopened() { return std::shared_ptr<Database>(new Database("", {})); }

void Database::start(const net::any_io_executor& executor) { start_pools({executor}, false); }

void Database::start(const std::vector<net::io_context::executor_type>& loops) {
  start_pools(std::vector<net::any_io_executor>(loops.begin(), loops.end()), true);
}

void Database::start_pools(const std::vector<net::any_io_executor>& executors, bool own_loops) {
  std::lock_guard lock(startup_mutex_);
  if (started_ || executors.empty()) return;
  const std::size_t total = static_cast<std::size_t>(options_.size);
  const std::size_t pools = std::min(total, executors.size());
  auto health = std::make_shared<PoolHealth>();
  for (std::size_t i = 0; i < pools; ++i) {
    PoolOptions slice = options_;
    slice.size = static_cast<int>(total / pools + (i < total % pools ? 1 : 0));
    slice.queue_limit = std::max<std::size_t>(1, options_.queue_limit * static_cast<std::size_t>(slice.size) / total);
    auto counters = std::make_shared<PoolCounters>();
    pools_.push_back(Pool::start(executors[i], own_loops, source_, slice, counters, health,
                                 i == 0 ? startup_->release() : nullptr));
    counters_.push_back(std::move(counters));
  }
  if (own_loops) {
    for (std::size_t i = 0; i < executors.size(); ++i)
      loop_pools_.emplace_back(&net::query(executors[i], net::execution::context), i % pools);
  }
  startup_.reset();
  started_ = true;
}

void Database::stop() {
  if (!started_) return;
  for (const auto& pool : pools_)
    if (auto running = pool.lock()) running->stop();
}

std::shared_ptr<Pool> Database::running_pool(const net::execution_context* context) const {
  if (!started_) return nullptr;
  std::size_t index = 0;
  for (const auto& [loop, pool] : loop_pools_) {
    if (loop == context) index = pool;
  }
  return pools_[index].lock();
}

template <class Count>
Count Database::sum(std::atomic<Count> PoolCounters::*counter) const {
  Count total = 0;
  if (!started_) return total;
  for (const auto& counters : counters_) total += ((*counters).*counter).load(std::memory_order_relaxed);
  return total;
}

std::string Database::zone_name() const { return zone_->name(); }

int Database::pool_size() const { return options_.size; }
int Database::connections_open() const { return sum(&PoolCounters::open); }
int Database::connections_in_use() const { return sum(&PoolCounters::in_use); }
int64_t Database::statements_in_flight() const { return sum(&PoolCounters::in_flight); }
int64_t Database::statements_waiting() const { return sum(&PoolCounters::waiting); }
uint64_t Database::wait_timeouts() const { return sum(&PoolCounters::wait_timeouts); }
uint64_t Database::syncs_sent() const { return sum(&PoolCounters::syncs); }

net::awaitable<Result<detail::Answer>> Database::execute(Statement statement) {
  if (observed_) {
    std::lock_guard lock(observer_mutex_);
    // The observer sees the text in `sql`, as if it had been built for this statement alone.
    Statement shown = statement;
    shown.sql = statement.text();
    shown.kept_sql = nullptr;
    if (observer_) observer_(shown);
  }
  const net::any_io_executor caller = co_await net::this_coro::executor;
  std::shared_ptr<Pool> pool = running_pool(&net::query(caller, net::execution::context));
  if (pool == nullptr) co_return Error::permanent(started_ ? kStopped : kNotStarted);
  co_return co_await submit(pool, statement, std::nullopt);
}

net::awaitable<Result<Table>> Database::query(std::string sql, std::vector<Value> args, Access access) {
  auto statement = raw_statement_for(sql, args);
  if (!statement) co_return statement.failure();
  statement->access = access;
  const auto answer = co_await execute(std::move(*statement));
  if (!answer) co_return answer.failure();
  co_return copy_table(*answer);
}

net::awaitable<Status> Database::ping(std::chrono::milliseconds timeout) {
  const net::any_io_executor caller = co_await net::this_coro::executor;
  std::shared_ptr<Pool> pool = running_pool(&net::query(caller, net::execution::context));
  if (pool == nullptr) co_return Error::permanent(started_ ? kStopped : kNotStarted);
  // A named statement: g++ 12 copies a class temporary inside a co_await expression bit by bit,
  // which leaves a short string pointing into the old copy.
  Statement statement{"SELECT 1", {}, {}, Access::read};
  const auto answer = co_await submit(pool, statement, timeout);
  if (!answer) co_return answer.failure();
  co_return Status{};
}

Result<Table> Database::fetch(std::string_view sql, const std::vector<Value>& args) {
  Statement statement{std::string(sql), {}, {}};
  for (const Value& value : args)
    if (Status appended = append_value(statement, value, *zone_); !appended) return appended.failure();
  return execute_blocking(std::move(statement));
}

Status Database::in_one_session(const std::function<Status(const SessionFetch&)>& work) {
  auto run_on = [this](BlockingConnection& connection) {
    return [this, &connection](std::string_view sql, const std::vector<Value>& args) -> Result<Table> {
      Statement statement{std::string(sql), {}, {}};
      for (const Value& value : args)
        if (Status appended = append_value(statement, value, *zone_); !appended) return appended.failure();
      return connection.execute(statement);
    };
  };
  {
    std::lock_guard lock(startup_mutex_);
    if (!started_) return work(run_on(*startup_));
  }
  BlockingConnection own(source_);
  return work(run_on(own));
}

void Database::observe(StatementObserver observer) {
  std::lock_guard lock(observer_mutex_);
  observed_ = observer != nullptr;
  observer_ = std::move(observer);
}

Result<Table> Database::execute_blocking(Statement statement) {
  {
    std::lock_guard lock(startup_mutex_);
    if (!started_) return startup_->execute(statement);
  }
  std::shared_ptr<Pool> pool = running_pool();
  if (pool == nullptr) return Error::permanent(kStopped);
  auto request = std::make_shared<BlockedRequest>(std::move(statement));
  std::future<Result<Table>> answer = request->answer();
  pool->submit(std::move(request));
  pool.reset();  // the io context may end while we wait; the pool is its, not ours
  try {
    return answer.get();
  } catch (const std::future_error&) {  // the context shut down and dropped the statement
    return Error::permanent(kStopped);
  }
}

// --- the statements of row access

Result<Statement> Database::insert_statement_for(const Model& model,
                                                         const std::vector<detail::FieldRef>& fields) const {
  const Time now = stamp_now(*zone_);
  Statement statement{renumber_placeholders(insert_statement(model)), {}, {}};
  for (size_t i = 0; i < model.columns.size(); ++i) {
    const Column& column = model.columns[i];
    if (column.kind == ColumnKind::primary_key) continue;
    if (column.stamp != Stamp::none && std::get<Time*>(fields[i])->is_zero()) *std::get<Time*>(fields[i]) = now;
    if (Status appended = append_field(statement, fields[i], column.kind, *zone_); !appended) return appended.failure();
  }
  return statement;
}

Result<int64_t> Database::inserted_id(const Result<detail::Answer>& result, const Model& model,
                                      const std::vector<detail::FieldRef>& fields) {
  if (!result) return result.failure();
  int64_t* id = nullptr;
  for (size_t i = 0; i < model.columns.size(); ++i)
    if (model.columns[i].kind == ColumnKind::primary_key) id = std::get<int64_t*>(fields[i]);
  // A NULL cell reads as the empty text, which is no id.
  if (id == nullptr || result->rows() == 0 || result->columns() == 0 || !read_integer(result->text(0, 0), *id))
    return Error::permanent("orm: the insert returned no id");
  return *id;
}

Result<Statement> Database::update_statement_for(const Model& model,
                                                         const std::vector<detail::FieldRef>& fields) const {
  const Time now = stamp_now(*zone_);
  Statement statement{renumber_placeholders(update_statement(model)), {}, {}};
  std::optional<size_t> id;
  for (size_t i = 0; i < model.columns.size(); ++i) {
    const Column& column = model.columns[i];
    if (column.stamp == Stamp::on_insert) continue;  // the creation time stays as stored
    if (column.kind == ColumnKind::primary_key) {
      id = i;
      continue;
    }
    if (column.stamp == Stamp::on_every_write) *std::get<Time*>(fields[i]) = now;
    if (Status appended = append_field(statement, fields[i], column.kind, *zone_); !appended) return appended.failure();
  }
  // The id goes last, as the statement's WHERE clause takes it.
  if (Status appended = append_field(statement, fields[*id], ColumnKind::primary_key, *zone_); !appended)
    return appended.failure();
  return statement;
}

Result<int64_t> Database::changed_rows(const Result<detail::Answer>& result) {
  if (!result) return result.failure();
  return result->affected();
}

Result<Statement> Database::select_statement_for(std::string_view table, std::string_view column,
                                                         std::type_index type, const Value& value) const {
  // The names are matched in snake case without building it; only an error text needs it built.
  const auto model =
      std::find_if(models().begin(), models().end(), [&](const Model& m) { return is_snake_case_of(m.table, table); });
  if (model == models().end()) return Error::not_found(fmt::format("orm: no table named {}", snake_case(table)));
  if (model->type != type) return Error::invalid(fmt::format("orm: table {} holds another record", model->table));
  const auto by = std::find_if(model->columns.begin(), model->columns.end(),
                               [&](const Column& c) { return is_snake_case_of(c.name, column); });
  if (by == model->columns.end())
    return Error::not_found(fmt::format("orm: table {} has no column {}", model->table, snake_case(column)));
  Statement statement{{}, {}, {}, Access::read, &by->select_by};
  if (Status appended = append_value(statement, value, *zone_); !appended) return appended.failure();
  return statement;
}

Result<Statement> Database::raw_statement_for(std::string_view sql, const std::vector<Value>& args) const {
  Statement statement{renumber_placeholders(sql), {}, {}};
  for (const Value& value : args)
    if (Status appended = append_value(statement, value, *zone_); !appended) return appended.failure();
  return statement;
}

void Database::assign(const detail::FieldRef& field, std::string_view cell, unsigned type) const {
  orm::assign(field, cell, type, *zone_);
}

// --- aliases

Status register_database(const std::string& alias, const std::string& source, const PoolOptions& options) {
  // Opened before the lock is taken, so a slow connection doesn't block lookups of other aliases.
  // If the alias is already taken, the earlier entry stays and the new database is closed as it
  // goes out of scope.
  auto opened = Database::open(source, options);
  if (!opened) {
    log::orm(fmt::format("register db Ping `{}`, {}", alias, opened.error()));
    return opened.failure();
  }
  std::lock_guard lock(aliases_mutex);
  if (!aliases().emplace(alias, std::move(*opened)).second)
    return Error::invalid(fmt::format("orm: DataBase alias name `{}` already registered", alias));
  return {};
}

// Returns null for an unknown alias. The caller shares ownership, so the database stays alive
// while it is in use.
std::shared_ptr<Database> database(std::string_view alias) {
  std::lock_guard lock(aliases_mutex);
  const auto found = aliases().find(alias);
  return found == aliases().end() ? nullptr : found->second;
}

}  // namespace platform::orm
