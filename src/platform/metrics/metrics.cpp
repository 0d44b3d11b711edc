#include "platform/metrics/metrics.hpp"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <deque>
#include <mutex>
#include <span>
#include <sstream>
#include <type_traits>
#include <unordered_map>
#include <vector>

// Recording never locks: each thread counts into a shard of its own, written by that thread
// alone with relaxed atomics on cache lines no other thread writes. A thread's shard is made and
// registered under the set's lock the first time it records, and it takes that lock again only
// the first time it meets a label set. text() sums the shards and the counts of threads that have
// ended, and hands the sums to the library's families and serializer, built afresh for each
// scrape in the order the process first met each label set, so that the text is the one the
// library writes for long-lived metrics that counted the same events.

namespace platform::metrics {
namespace {

constexpr std::string_view kOther = "other";
constexpr char kSeparator = '\xff';  // no byte of UTF-8 text
// A cache line on the machines we run on; cells of different threads never share one.
constexpr size_t kCacheLine = 64;

// Request durations from a millisecond to ten seconds, the range between a cached read and a
// statement that waited out its pool time-out.
constexpr std::array<double, 13> kDurationBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                    0.25,  0.5,    1,     2.5,  5,     10};

constexpr std::array<std::string_view, 4> kMailOutcomes = {"sent", "retried", "given_up", "dropped_permanent"};
constexpr std::array<std::string_view, 7> kRefusals = {"bad_framing", "too_large",    "headers_too_large", "busy",
                                                       "client_cap",  "unauthorised", "forbidden"};
constexpr std::array<std::string_view, 3> kPublishOutcomes = {"confirmed", "refused", "failed"};

// The comparison is exact, so "get" counts as "other". The result points at a constant, not at the
// caller's text, and stays valid after the call.
std::string_view method_label(std::string_view method) {
  static constexpr std::array<std::string_view, 9> kStandard = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                                                "CONNECT", "OPTIONS", "TRACE", "PATCH"};
  for (std::string_view known : kStandard) {
    if (method == known) return known;
  }
  return kOther;
}

std::string_view route_label(std::string_view route) { return route.empty() ? "none" : route; }

void append_label(std::string& key, std::string_view value) { key.append(value).push_back(kSeparator); }

void append_status_label(std::string& key, int status) {
  if (status < 100 || status > 599) return append_label(key, kOther);
  char digits[3];
  std::to_chars(digits, digits + sizeof digits, status);
  append_label(key, std::string_view(digits, sizeof digits));
}

// Only the owning thread writes a cell, so a load and a store add without a locked instruction;
// a scrape may read the cell at any time.
template <typename T>
void add(std::atomic<T>& cell, T amount) {
  cell.store(cell.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
}

// Else an atomic would take a lock of its own.
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<int64_t>::is_always_lock_free &&
              std::atomic<double>::is_always_lock_free);

// One thread's count of one series.
struct alignas(kCacheLine) Count {
  explicit Count(size_t series) : series(series) {}
  const size_t series;
  std::atomic<uint64_t> value{0};
};

// One thread's durations of one route.
struct alignas(kCacheLine) Durations {
  explicit Durations(size_t series) : series(series) {}

  void observe(double seconds) {
    // The library's rule: the first bound not below the value, the last bucket past them all.
    const auto bound = std::lower_bound(kDurationBounds.begin(), kDurationBounds.end(), seconds);
    add(buckets[static_cast<size_t>(bound - kDurationBounds.begin())], uint64_t{1});
    add(sum, seconds);
  }

  const size_t series;
  std::array<std::atomic<uint64_t>, kDurationBounds.size() + 1> buckets{};
  std::atomic<double> sum{0};
};

// One thread's cells of one labelled metric, one per series it has met. Cells are made only
// under the set's lock, so that a scrape under that lock sees a steady list; a deque never moves
// them.
template <typename Cell>
class Cells {
 public:
  Cell& of(size_t series) {
    if (series >= by_series_.size()) by_series_.resize(series + 1, nullptr);
    Cell*& cell = by_series_[series];
    if (cell == nullptr) cell = &cells_.emplace_back(series);
    return *cell;
  }
  const std::deque<Cell>& all() const { return cells_; }

 private:
  std::vector<Cell*> by_series_;
  std::deque<Cell> cells_;
};

// A labelled counter as one thread sees it: its cells by the label sets it has met.
struct CounterCells {
  std::unordered_map<std::string, Count*> by_key;
  Cells<Count> cells;
};

struct HttpCells {
  Count* request;
  Durations* duration;
};

// All that one thread has recorded into one set. The maps are the owner's alone.
struct alignas(kCacheLine) Shard {
  std::array<std::atomic<uint64_t>, kRefusals.size()> refused{};
  std::array<std::atomic<uint64_t>, kMailOutcomes.size()> mails{};
  std::atomic<uint64_t> pool_wait_timeouts{0};
  std::atomic<int64_t> deliveries_in_flight{0};

  std::unordered_map<std::string, HttpCells> http_by_key;
  Cells<Count> requests;
  Cells<Durations> durations;
  CounterCells broker_reconnects;
  CounterCells publishes;
  std::string key;  // the owner's buffer for the label set it records, kept to spare an allocation
};

struct DurationTotals {
  std::array<uint64_t, kDurationBounds.size() + 1> buckets{};
  double sum = 0;
};

template <typename Total, typename Cell, typename Add>
void add_cells(std::vector<Total>& totals, const Cells<Cell>& cells, Add&& add_cell) {
  for (const Cell& cell : cells.all()) {
    if (cell.series >= totals.size()) totals.resize(cell.series + 1);
    add_cell(totals[cell.series], cell);
  }
}

void add_counts(std::vector<uint64_t>& totals, const Cells<Count>& cells) {
  add_cells(totals, cells,
            [](uint64_t& total, const Count& cell) { total += cell.value.load(std::memory_order_relaxed); });
}

// Sums of shards; the label sets' counts by series number.
struct Totals {
  std::array<uint64_t, kRefusals.size()> refused{};
  std::array<uint64_t, kMailOutcomes.size()> mails{};
  uint64_t pool_wait_timeouts = 0;
  int64_t deliveries_in_flight = 0;
  std::vector<uint64_t> requests;
  std::vector<DurationTotals> durations;
  std::vector<uint64_t> broker_reconnects;
  std::vector<uint64_t> publishes;

  void add(const Shard& shard) {
    for (size_t i = 0; i < refused.size(); ++i) refused[i] += shard.refused[i].load(std::memory_order_relaxed);
    for (size_t i = 0; i < mails.size(); ++i) mails[i] += shard.mails[i].load(std::memory_order_relaxed);
    pool_wait_timeouts += shard.pool_wait_timeouts.load(std::memory_order_relaxed);
    deliveries_in_flight += shard.deliveries_in_flight.load(std::memory_order_relaxed);
    add_counts(requests, shard.requests);
    add_cells(durations, shard.durations, [](DurationTotals& total, const Durations& cell) {
      for (size_t i = 0; i < total.buckets.size(); ++i)
        total.buckets[i] += cell.buckets[i].load(std::memory_order_relaxed);
      total.sum += cell.sum.load(std::memory_order_relaxed);
    });
    add_counts(broker_reconnects, shard.broker_reconnects.cells);
    add_counts(publishes, shard.publishes.cells);
  }
};

using LabelNames = std::span<const std::string_view>;
constexpr std::array<std::string_view, 3> kRequestLabels = {"route", "method", "status"};
constexpr std::array<std::string_view, 1> kDurationLabels = {"route"};
constexpr std::array<std::string_view, 1> kBrokerReconnectLabels = {"connection"};
constexpr std::array<std::string_view, 2> kPublishLabels = {"queue", "outcome"};

// The label sets of one metric, numbered in the order the process first met them.
class SeriesNames {
 public:
  explicit SeriesNames(size_t label_count) {
    for (size_t i = 0; i < label_count; ++i) append_label(other_key_, kOther);
  }

  struct Place {
    size_t series;
    bool own;  // false: counted under the label set whose every value is "other"
  };
  Place place(const std::string& key) {
    if (auto found = by_key_.find(key); found != by_key_.end()) return {found->second, true};
    if (keys_.size() >= kMaxSeriesPerMetric) return {add(other_key_), false};
    return {add(key), true};
  }

  const std::vector<std::string>& keys() const { return keys_; }

 private:
  size_t add(const std::string& key) {
    const auto [found, added] = by_key_.try_emplace(key, keys_.size());
    if (added) keys_.push_back(key);
    return found->second;
  }

  std::string other_key_;
  std::unordered_map<std::string, size_t> by_key_;
  std::vector<std::string> keys_;
};

// What the threads recording into one set share. Everything but `orphaned` is guarded by
// `mutex`, which a thread takes only to join, to meet a label set or to leave.
struct Hub {
  std::mutex mutex;
  SeriesNames requests{kRequestLabels.size()};
  SeriesNames durations{kDurationLabels.size()};
  SeriesNames broker_reconnects{kBrokerReconnectLabels.size()};
  SeriesNames publishes{kPublishLabels.size()};
  std::vector<const Shard*> shards;   // of the threads that record into the set now
  Totals retired;                     // of the threads that have ended
  std::atomic<bool> orphaned{false};  // the set is gone; only its threads' shards hold the hub
};

Count& counter_cell(Hub& hub, SeriesNames& names, CounterCells& mine, const std::string& key) {
  if (auto found = mine.by_key.find(key); found != mine.by_key.end()) return *found->second;
  std::lock_guard lock(hub.mutex);
  const SeriesNames::Place place = names.place(key);
  Count& cell = mine.cells.of(place.series);
  // A label set past the bound is looked up again each time, so that it cannot grow the map.
  if (place.own) mine.by_key.emplace(key, &cell);
  return cell;
}

// `key` holds the route's label first, ended by a separator at `route_end`.
HttpCells http_cells(Hub& hub, Shard& shard, const std::string& key, size_t route_end) {
  if (auto found = shard.http_by_key.find(key); found != shard.http_by_key.end()) return found->second;
  std::lock_guard lock(hub.mutex);
  const SeriesNames::Place request = hub.requests.place(key);
  const SeriesNames::Place duration = hub.durations.place(key.substr(0, route_end));
  const HttpCells cells{&shard.requests.of(request.series), &shard.durations.of(duration.series)};
  if (request.own && duration.own) shard.http_by_key.emplace(key, cells);
  return cells;
}

// This thread's last shard, so that recording into the same set again is a compare and a load.
thread_local const Hub* this_thread_last_hub = nullptr;
thread_local Shard* this_thread_last_shard = nullptr;
thread_local bool this_thread_shards_gone = false;

// A thread's shards, one per set it has recorded into. Each hands its counts to its hub's
// retired totals when the thread ends.
class ThreadShards {
 public:
  ThreadShards() = default;
  ThreadShards(const ThreadShards&) = delete;
  ThreadShards& operator=(const ThreadShards&) = delete;
  ~ThreadShards() {
    for (Entry& entry : entries_) leave(entry);
    this_thread_last_hub = nullptr;
    this_thread_last_shard = nullptr;
    this_thread_shards_gone = true;
  }

  Shard& of(const std::shared_ptr<Hub>& hub) {
    drop_orphans();
    auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) { return entry.hub == hub; });
    if (found == entries_.end()) found = join(hub);
    this_thread_last_hub = hub.get();
    this_thread_last_shard = found->shard.get();
    return *found->shard;
  }

 private:
  struct Entry {
    std::shared_ptr<Hub> hub;
    std::unique_ptr<Shard> shard;
  };

  std::vector<Entry>::iterator join(const std::shared_ptr<Hub>& hub) {
    auto shard = std::make_unique<Shard>();
    {
      std::lock_guard lock(hub->mutex);
      hub->shards.push_back(shard.get());
    }
    entries_.push_back({hub, std::move(shard)});
    return std::prev(entries_.end());
  }

  static void leave(const Entry& entry) {
    std::lock_guard lock(entry.hub->mutex);
    entry.hub->retired.add(*entry.shard);
    std::erase(entry.hub->shards, entry.shard.get());
  }

  // A set that is gone is never read again; its shards need not outlive it on threads that go on.
  void drop_orphans() {
    for (auto entry = entries_.begin(); entry != entries_.end();) {
      if (entry->hub->orphaned.load()) {
        leave(*entry);
        entry = entries_.erase(entry);
      } else {
        ++entry;
      }
    }
  }

  std::vector<Entry> entries_;
};

// This thread's shard of `hub`, made on first use; null once the thread's shards are gone.
Shard* this_thread_shard_of(const std::shared_ptr<Hub>& hub) {
  if (this_thread_shards_gone) return nullptr;
  thread_local ThreadShards shards;
  return &shards.of(hub);
}

// Runs `record` on this thread's shard of `hub`. A thread whose shards are gone (a record made
// from another thread-local object's destructor) records into a shard of the moment, handed to
// the retired totals at once.
template <typename Record>
void record_into(const std::shared_ptr<Hub>& hub, Record&& record) {
  Shard* shard = hub.get() == this_thread_last_hub ? this_thread_last_shard : this_thread_shard_of(hub);
  if (shard != nullptr) return record(*hub, *shard);
  Shard late;
  record(*hub, late);
  std::lock_guard lock(hub->mutex);
  hub->retired.add(late);
}

// The sums and names as they were at one moment.
struct Snapshot {
  Totals totals;
  std::vector<std::string> requests, durations, broker_reconnects, publishes;
};

Snapshot snapshot(Hub& hub) {
  std::lock_guard lock(hub.mutex);
  Snapshot snapshot{hub.retired, hub.requests.keys(), hub.durations.keys(), hub.broker_reconnects.keys(),
                    hub.publishes.keys()};
  for (const Shard* shard : hub.shards) snapshot.totals.add(*shard);
  // A label set met by a record that has not reached a listed shard yet counts 0 for now.
  Totals& totals = snapshot.totals;
  totals.requests.resize(snapshot.requests.size());
  totals.durations.resize(snapshot.durations.size());
  totals.broker_reconnects.resize(snapshot.broker_reconnects.size());
  totals.publishes.resize(snapshot.publishes.size());
  return snapshot;
}

// Registers a family of the kind the template argument names. The registry owns it, so the
// reference is good for as long as the registry lives.
template <typename Metric>
prometheus::Family<Metric>& family(prometheus::Registry& registry, const std::string& name, const std::string& help) {
  if constexpr (std::is_same_v<Metric, prometheus::Counter>) {
    return prometheus::BuildCounter().Name(name).Help(help).Register(registry);
  } else if constexpr (std::is_same_v<Metric, prometheus::Gauge>) {
    return prometheus::BuildGauge().Name(name).Help(help).Register(registry);
  } else {
    return prometheus::BuildHistogram().Name(name).Help(help).Register(registry);
  }
}

// The labels of a series from its key, the values in the order of `names`.
prometheus::Labels labels_of(LabelNames names, std::string_view key) {
  prometheus::Labels labels;
  for (std::string_view name : names) {
    const size_t end = key.find(kSeparator);
    labels.emplace(std::string(name), std::string(key.substr(0, end)));
    key.remove_prefix(end + 1);
  }
  return labels;
}

void put_counts(prometheus::Family<prometheus::Counter>& family, LabelNames names, const std::vector<std::string>& keys,
                const std::vector<uint64_t>& counts) {
  for (size_t i = 0; i < keys.size(); ++i)
    family.Add(labels_of(names, keys[i])).Increment(static_cast<double>(counts[i]));
}

template <size_t N>
void put_counts(prometheus::Family<prometheus::Counter>& family, const std::string& label,
                const std::array<std::string_view, N>& values, const std::array<uint64_t, N>& counts) {
  for (size_t i = 0; i < N; ++i)
    family.Add({{label, std::string(values[i])}}).Increment(static_cast<double>(counts[i]));
}

void put_durations(prometheus::Family<prometheus::Histogram>& family, LabelNames names,
                   const std::vector<std::string>& keys, const std::vector<DurationTotals>& durations) {
  const prometheus::Histogram::BucketBoundaries bounds(kDurationBounds.begin(), kDurationBounds.end());
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::vector<double> buckets(durations[i].buckets.begin(), durations[i].buckets.end());
    family.Add(labels_of(names, keys[i]), bounds).ObserveMultiple(buckets, durations[i].sum);
  }
}

void put_gauge(prometheus::Registry& registry, const std::string& name, const std::string& help, double value) {
  family<prometheus::Gauge>(registry, name, help).Add({}).Set(value);
}

}  // namespace

struct Metrics::State {
  ~State() { hub->orphaned.store(true); }

  const std::shared_ptr<Hub> hub = std::make_shared<Hub>();
  // Set, not added to: the last value counts, whichever thread wrote it.
  std::atomic<size_t> pool_connections{0};
  std::atomic<size_t> pool_in_use{0};
  std::atomic<size_t> pool_waiting{0};
  std::atomic<bool> relay_up{true};  // up until a send finds otherwise
};

Metrics::Metrics() : state_(std::make_unique<State>()) {}
Metrics::~Metrics() = default;

void Metrics::http_request(std::string_view route, std::string_view method, int status, double seconds) {
  record_into(state_->hub, [&](Hub& hub, Shard& shard) {
    std::string& key = shard.key;
    key.clear();
    append_label(key, route_label(route));
    const size_t route_end = key.size();
    append_label(key, method_label(method));
    append_status_label(key, status);
    const HttpCells cells = http_cells(hub, shard, key, route_end);
    add(cells.request->value, uint64_t{1});
    cells.duration->observe(seconds);
  });
}

void Metrics::http_refused(Refusal reason) {
  record_into(state_->hub,
              [&](Hub&, Shard& shard) { add(shard.refused.at(static_cast<size_t>(reason)), uint64_t{1}); });
}

void Metrics::pool_gauges(size_t size, size_t in_use, size_t waiting) {
  state_->pool_connections.store(size, std::memory_order_relaxed);
  state_->pool_in_use.store(in_use, std::memory_order_relaxed);
  state_->pool_waiting.store(waiting, std::memory_order_relaxed);
}

void Metrics::pool_wait_timeout() {
  record_into(state_->hub, [](Hub&, Shard& shard) { add(shard.pool_wait_timeouts, uint64_t{1}); });
}

void Metrics::mail(MailOutcome outcome) {
  record_into(state_->hub, [&](Hub&, Shard& shard) { add(shard.mails.at(static_cast<size_t>(outcome)), uint64_t{1}); });
}

void Metrics::deliveries_in_flight(int64_t delta) {
  record_into(state_->hub, [&](Hub&, Shard& shard) { add(shard.deliveries_in_flight, delta); });
}

void Metrics::relay_up(bool up) { state_->relay_up.store(up, std::memory_order_relaxed); }

void Metrics::broker_reconnect(std::string_view connection) {
  record_into(state_->hub, [&](Hub& hub, Shard& shard) {
    shard.key.clear();
    append_label(shard.key, connection);
    add(counter_cell(hub, hub.broker_reconnects, shard.broker_reconnects, shard.key).value, uint64_t{1});
  });
}

void Metrics::publish(std::string_view queue, PublishOutcome outcome) {
  record_into(state_->hub, [&](Hub& hub, Shard& shard) {
    shard.key.clear();
    append_label(shard.key, queue);
    append_label(shard.key, kPublishOutcomes.at(static_cast<size_t>(outcome)));
    add(counter_cell(hub, hub.publishes, shard.publishes, shard.key).value, uint64_t{1});
  });
}

std::string Metrics::text() const {
  const Snapshot now = snapshot(*state_->hub);
  const Totals& totals = now.totals;
  // The families are registered in this order, and each family's series added in the order the
  // process met them, because the library writes them in an order that follows both.
  prometheus::Registry registry;
  put_counts(family<prometheus::Counter>(registry, "danaloka_http_requests_total", "HTTP requests answered."),
             kRequestLabels, now.requests, totals.requests);
  put_durations(family<prometheus::Histogram>(registry, "danaloka_http_request_duration_seconds",
                                              "Time from a request's first byte to its reply's last."),
                kDurationLabels, now.durations, totals.durations);
  put_counts(family<prometheus::Counter>(registry, "danaloka_http_refused_total",
                                         "HTTP requests refused before a route took them, by reason."),
             "reason", kRefusals, totals.refused);
  put_gauge(registry, "danaloka_db_pool_connections", "Database connections the pool holds.",
            static_cast<double>(state_->pool_connections.load(std::memory_order_relaxed)));
  put_gauge(registry, "danaloka_db_pool_connections_in_use", "Pooled database connections lent out.",
            static_cast<double>(state_->pool_in_use.load(std::memory_order_relaxed)));
  put_gauge(registry, "danaloka_db_pool_waiting", "Statements waiting for a pooled database connection.",
            static_cast<double>(state_->pool_waiting.load(std::memory_order_relaxed)));
  family<prometheus::Counter>(registry, "danaloka_db_pool_wait_timeouts_total",
                              "Statements that gave up waiting for a pooled database connection.")
      .Add({})
      .Increment(static_cast<double>(totals.pool_wait_timeouts));
  put_counts(family<prometheus::Counter>(registry, "danaloka_mails_total", "Welcome mails by outcome."), "outcome",
             kMailOutcomes, totals.mails);
  put_gauge(registry, "danaloka_deliveries_in_flight", "Deliveries taken from the broker and not yet settled.",
            static_cast<double>(totals.deliveries_in_flight));
  put_gauge(registry, "danaloka_mail_relay_up", "1 while the mail relay takes mail, 0 while it is down.",
            state_->relay_up.load(std::memory_order_relaxed) ? 1 : 0);
  put_counts(family<prometheus::Counter>(registry, "danaloka_broker_reconnects_total",
                                         "Broker connections opened again after they were lost."),
             kBrokerReconnectLabels, now.broker_reconnects, totals.broker_reconnects);
  put_counts(
      family<prometheus::Counter>(registry, "danaloka_publishes_total", "Messages published, by queue and outcome."),
      kPublishLabels, now.publishes, totals.publishes);

  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, registry.Collect());
  return std::move(out).str();
}

// Never destroyed: io threads may still record while the process exits.
Metrics& process() {
  // The language runs this initialiser once, even when several threads make the first call
  // together.
  static auto* metrics = new Metrics;
  return *metrics;
}

void http_request(std::string_view route, std::string_view method, int status, double seconds) {
  process().http_request(route, method, status, seconds);
}
void http_refused(Refusal reason) { process().http_refused(reason); }
void pool_gauges(size_t size, size_t in_use, size_t waiting) { process().pool_gauges(size, in_use, waiting); }
void pool_wait_timeout() { process().pool_wait_timeout(); }
void mail(MailOutcome outcome) { process().mail(outcome); }
void deliveries_in_flight(int64_t delta) { process().deliveries_in_flight(delta); }
void relay_up(bool up) { process().relay_up(up); }
void broker_reconnect(std::string_view connection) { process().broker_reconnect(connection); }
void publish(std::string_view queue, PublishOutcome outcome) { process().publish(queue, outcome); }
std::string text() { return process().text(); }

}  // namespace platform::metrics
