#include "platform/metrics/metrics.hpp"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <initializer_list>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace platform::metrics {
namespace {

constexpr std::string_view kOther = "other";

// Request durations from a millisecond to ten seconds, the range between a cached read and a
// statement that waited out its pool time-out.
const prometheus::Histogram::BucketBoundaries kDurationBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                                  0.25,  0.5,    1,     2.5,  5,     10};

std::string_view method_label(std::string_view method) {
  static constexpr std::array<std::string_view, 9> kStandard = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                                                "CONNECT", "OPTIONS", "TRACE", "PATCH"};
  for (std::string_view known : kStandard) {
    if (method == known) return known;
  }
  return kOther;
}

std::string status_label(int status) { return status >= 100 && status <= 599 ? std::to_string(status) : "other"; }

std::string_view route_label(std::string_view route) { return route.empty() ? "none" : route; }

// The series of one labelled metric, looked up by label values without building the library's
// label map (and, for a histogram, a throw-away histogram) on every call.
template <typename Metric>
class Series {
 public:
  Series(prometheus::Family<Metric>& family, std::vector<std::string> label_names)
      : family_(family), label_names_(std::move(label_names)) {}

  Metric& at(std::initializer_list<std::string_view> values) {
    thread_local std::string key;
    key.clear();
    for (std::string_view value : values) {
      key.append(value);
      key.push_back('\xff');  // no byte of UTF-8 text
    }
    {
      std::shared_lock lock(mutex_);
      if (auto found = by_key_.find(key); found != by_key_.end()) return *found->second;
    }
    std::unique_lock lock(mutex_);
    if (auto found = by_key_.find(key); found != by_key_.end()) return *found->second;
    if (by_key_.size() >= kMaxSeriesPerMetric) return other(lock);
    return add(key, values);
  }

 private:
  Metric& other(std::unique_lock<std::shared_mutex>&) {
    std::string key;
    for (size_t i = 0; i < label_names_.size(); ++i) key.append(kOther).push_back('\xff');
    if (auto found = by_key_.find(key); found != by_key_.end()) return *found->second;
    prometheus::Labels labels;
    for (const auto& name : label_names_) labels.emplace(name, kOther);
    return *by_key_.emplace(key, &make(labels)).first->second;
  }

  Metric& add(const std::string& key, std::initializer_list<std::string_view> values) {
    prometheus::Labels labels;
    auto value = values.begin();
    for (const auto& name : label_names_) labels.emplace(name, std::string(*value++));
    return *by_key_.emplace(key, &make(labels)).first->second;
  }

  Metric& make(const prometheus::Labels& labels) {
    if constexpr (std::is_same_v<Metric, prometheus::Histogram>) {
      return family_.Add(labels, kDurationBuckets);
    } else {
      return family_.Add(labels);
    }
  }

  prometheus::Family<Metric>& family_;
  const std::vector<std::string> label_names_;
  std::shared_mutex mutex_;
  std::unordered_map<std::string, Metric*> by_key_;
};

constexpr std::array<std::string_view, 4> kMailOutcomes = {"sent", "retried", "given_up", "dropped_permanent"};
constexpr std::array<std::string_view, 7> kRefusals = {"bad_framing", "too_large",    "headers_too_large", "busy",
                                                      "client_cap",  "unauthorised", "forbidden"};
constexpr std::array<std::string_view, 3> kPublishOutcomes = {"confirmed", "refused", "failed"};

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

}  // namespace

struct Metrics::State {
  prometheus::Registry registry;

  Series<prometheus::Counter> http_requests{
      family<prometheus::Counter>(registry, "danaloka_http_requests_total", "HTTP requests answered."),
      {"route", "method", "status"}};
  Series<prometheus::Histogram> http_durations{
      family<prometheus::Histogram>(registry, "danaloka_http_request_duration_seconds",
                                    "Time from a request's first byte to its reply's last."),
      {"route"}};

  prometheus::Family<prometheus::Counter>& refusals = family<prometheus::Counter>(
      registry, "danaloka_http_refused_total", "HTTP requests refused before a route took them, by reason.");
  // Fixed at start, so that counting takes no lock.
  std::array<prometheus::Counter*, kRefusals.size()> refused_by_reason = [this] {
    std::array<prometheus::Counter*, kRefusals.size()> counters{};
    for (size_t i = 0; i < kRefusals.size(); ++i) counters[i] = &refusals.Add({{"reason", std::string(kRefusals[i])}});
    return counters;
  }();

  prometheus::Gauge& pool_connections =
      family<prometheus::Gauge>(registry, "danaloka_db_pool_connections", "Database connections the pool holds.")
          .Add({});
  prometheus::Gauge& pool_in_use = family<prometheus::Gauge>(registry, "danaloka_db_pool_connections_in_use",
                                                             "Pooled database connections lent out.")
                                       .Add({});
  prometheus::Gauge& pool_waiting = family<prometheus::Gauge>(registry, "danaloka_db_pool_waiting",
                                                              "Statements waiting for a pooled database connection.")
                                        .Add({});
  prometheus::Counter& pool_wait_timeouts =
      family<prometheus::Counter>(registry, "danaloka_db_pool_wait_timeouts_total",
                                  "Statements that gave up waiting for a pooled database connection.")
          .Add({});

  prometheus::Family<prometheus::Counter>& mails =
      family<prometheus::Counter>(registry, "danaloka_mails_total", "Welcome mails by outcome.");
  // Every outcome shows from the start, at zero.
  std::array<prometheus::Counter*, kMailOutcomes.size()> mail_by_outcome = [this] {
    std::array<prometheus::Counter*, kMailOutcomes.size()> counters{};
    for (size_t i = 0; i < kMailOutcomes.size(); ++i)
      counters[i] = &mails.Add({{"outcome", std::string(kMailOutcomes[i])}});
    return counters;
  }();

  prometheus::Gauge& deliveries_in_flight =
      family<prometheus::Gauge>(registry, "danaloka_deliveries_in_flight",
                                "Deliveries taken from the broker and not yet settled.")
          .Add({});
  // Up until a send finds otherwise.
  prometheus::Gauge& relay_up = [this]() -> prometheus::Gauge& {
    auto& gauge = family<prometheus::Gauge>(registry, "danaloka_mail_relay_up",
                                            "1 while the mail relay takes mail, 0 while it is down.")
                      .Add({});
    gauge.Set(1);
    return gauge;
  }();
  Series<prometheus::Counter> broker_reconnects{
      family<prometheus::Counter>(registry, "danaloka_broker_reconnects_total",
                                  "Broker connections opened again after they were lost."),
      {"connection"}};
  Series<prometheus::Counter> publishes{
      family<prometheus::Counter>(registry, "danaloka_publishes_total", "Messages published, by queue and outcome."),
      {"queue", "outcome"}};
};

Metrics::Metrics() : state_(std::make_unique<State>()) {}
Metrics::~Metrics() = default;

void Metrics::http_request(std::string_view route, std::string_view method, int status, double seconds) {
  const std::string_view route_value = route_label(route);
  state_->http_requests.at({route_value, method_label(method), status_label(status)}).Increment();
  state_->http_durations.at({route_value}).Observe(seconds);
}

void Metrics::http_refused(Refusal reason) { state_->refused_by_reason.at(static_cast<size_t>(reason))->Increment(); }

void Metrics::pool_gauges(size_t size, size_t in_use, size_t waiting) {
  state_->pool_connections.Set(static_cast<double>(size));
  state_->pool_in_use.Set(static_cast<double>(in_use));
  state_->pool_waiting.Set(static_cast<double>(waiting));
}

void Metrics::pool_wait_timeout() { state_->pool_wait_timeouts.Increment(); }

void Metrics::mail(MailOutcome outcome) { state_->mail_by_outcome.at(static_cast<size_t>(outcome))->Increment(); }

void Metrics::deliveries_in_flight(int64_t delta) {
  state_->deliveries_in_flight.Increment(static_cast<double>(delta));
}

void Metrics::relay_up(bool up) { state_->relay_up.Set(up ? 1 : 0); }

void Metrics::broker_reconnect(std::string_view connection) { state_->broker_reconnects.at({connection}).Increment(); }

void Metrics::publish(std::string_view queue, PublishOutcome outcome) {
  state_->publishes.at({queue, kPublishOutcomes.at(static_cast<size_t>(outcome))}).Increment();
}

std::string Metrics::text() const {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, state_->registry.Collect());
  return std::move(out).str();
}

// Never destroyed: io threads may still record while the process exits.
Metrics& process() {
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
