// The process's operational counters, gauges and histograms, and their Prometheus text form for
// the admin listener's /metrics. Recording is cheap and safe from any thread; nothing here waits,
// fails or throws. A thread records into counts of its own, without a lock once it has met the
// label set; text() adds up every thread's counts, those of threads that have ended included, and
// may be called from any thread at any time.
//
// Label values come from the code, never from a request as it was sent: `route` is the pattern of
// the route that answered ("/transaksi/:id", "" when none did), a method other than the standard
// ones counts as "other", and each labelled metric keeps at most kMaxSeriesPerMetric label sets
// (further ones are counted under the label set whose every value is "other").
//
//   danaloka_http_requests_total{route,method,status}        counter
//   danaloka_http_request_duration_seconds{route}           histogram
//   danaloka_http_refused_total{reason}                     counter  requests refused before routing
//   danaloka_db_pool_connections                            gauge  connections the pool holds
//   danaloka_db_pool_connections_in_use                     gauge  of those, lent out
//   danaloka_db_pool_waiting                                gauge  statements waiting for one
//   danaloka_db_pool_wait_timeouts_total                    counter
//   danaloka_mails_total{outcome}                           counter  sent, retried, given_up, dropped_permanent
//   danaloka_deliveries_in_flight                           gauge
//   danaloka_mail_relay_up                                  gauge  1 while the relay takes mail, 0 while down
//   danaloka_broker_reconnects_total{connection}            counter
//   danaloka_publishes_total{queue,outcome}                 counter  confirmed, refused, failed
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace platform::metrics {

// The Content-Type of text().
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";
inline constexpr size_t kMaxSeriesPerMetric = 1000;

enum class MailOutcome {
  sent,               // the relay accepted the mail
  retried,            // a temporary failure; the mail will be tried again
  given_up,           // temporary failures went on too long; no further try
  dropped_permanent,  // the relay refused the mail for good
};

// Why a request was refused before a route took it. unauthorised and forbidden come from the
// router and count in danaloka_http_requests_total as well; the others never reach the router.
enum class Refusal {
  bad_framing,        // 400: a request line, header block or body HTTP forbids
  too_large,          // 413: a body over the limit
  headers_too_large,  // 431: a header block over the limit
  busy,               // 503: the connection cap was reached and no connection was idle
  client_cap,         // 503: the cap of connections from one client address was reached
  unauthorised,       // 401: no valid token
  forbidden,          // 403: a read-only token on a method that writes
};

enum class PublishOutcome {
  confirmed,  // the broker confirmed the message
  refused,    // the broker refused it for good (a clashing declaration, no access)
  failed,     // it may pass: no connection, a hung broker, no confirmation in time, a nack
};

// One set of metrics. The process records into process(); tests make their own.
class Metrics {
 public:
  Metrics();
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // One answered HTTP request: the route pattern ("" when no route matched), the method, the
  // status sent and the time from the request's first byte to the reply's last, in seconds.
  void http_request(std::string_view route, std::string_view method, int status, double seconds);
  void http_refused(Refusal reason);
  // The database pool as it is now.
  void pool_gauges(size_t size, size_t in_use, size_t waiting);
  // A statement gave up waiting for a pooled connection.
  void pool_wait_timeout();
  void mail(MailOutcome outcome);
  // Deliveries taken from the broker and not yet settled: +1 when one is taken, -1 when settled.
  void deliveries_in_flight(int64_t delta);
  // The relay's state as the worker judges it.
  void relay_up(bool up);
  // A broker connection was opened again after it was lost; `connection` names it ("consumer",
  // "publisher").
  void broker_reconnect(std::string_view connection);
  void publish(std::string_view queue, PublishOutcome outcome);

  // Every metric in the Prometheus text exposition format (version 0.0.4).
  std::string text() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The process-wide set, made on first use.
Metrics& process();

// Shorthands that record into process().
void http_request(std::string_view route, std::string_view method, int status, double seconds);
void http_refused(Refusal reason);
void pool_gauges(size_t size, size_t in_use, size_t waiting);
void pool_wait_timeout();
void mail(MailOutcome outcome);
void deliveries_in_flight(int64_t delta);
void relay_up(bool up);
void broker_reconnect(std::string_view connection);
void publish(std::string_view queue, PublishOutcome outcome);
std::string text();

}  // namespace platform::metrics
