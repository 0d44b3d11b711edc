// The metrics as a scraper reads them: after a known sequence of calls the text holds exactly
// those numbers, in well-formed exposition text, whichever threads recorded them.
#include "platform/metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "metrics/exposition.hpp"

namespace {

using platform::metrics::MailOutcome;
using platform::metrics::Metrics;
using platform::metrics::PublishOutcome;
using platform::metrics::Refusal;

// A failed parse is recorded but does not stop the test: the caller gets an empty Exposition, so a
// later map comparison fails too and a later at() throws.
metrics_test::Exposition read(const Metrics& metrics) {
  auto read = metrics_test::read_exposition(metrics.text());
  EXPECT_TRUE(read) << read.error() << "\n" << metrics.text();
  return read ? *read : metrics_test::Exposition{};
}

// The buckets of the duration histogram, each with its cumulative count.
void put_histogram(metrics_test::Samples& samples, const std::string& route, const std::vector<double>& counts,
                   double sum) {
  // The bounds are spelled as they stand in the le label, since keys are compared as text. There
  // are 14 with +Inf last, so counts must hold from 1 to 14 values, and all 14 if its last is to
  // be the total.
  static const char* kBounds[] = {"0.001", "0.0025", "0.005", "0.01", "0.025", "0.05", "0.1",
                                  "0.25",  "0.5",    "1",     "2.5",  "5",     "10",   "+Inf"};
  const std::string name = "danaloka_http_request_duration_seconds";
  for (size_t i = 0; i < counts.size(); ++i) {
    // Labels go in name order, le before route, because that is how the reader forms its keys.
    samples[name + "_bucket{le=\"" + kBounds[i] + "\",route=\"" + route + "\"}"] = counts[i];
  }
  // Buckets are cumulative, so the count at +Inf, the last one, is also the number of
  // observations.
  samples[name + "_count{route=\"" + route + "\"}"] = counts.back();
  samples[name + "_sum{route=\"" + route + "\"}"] = sum;
}

TEST(Metrics, TextHoldsExactlyWhatWasRecorded) {
  Metrics metrics;
  // Durations that binary fractions hold exactly, so that the sums compare exactly.
  metrics.http_request("/transaksi/:id", "GET", 200, 0.00390625);
  metrics.http_request("/transaksi/:id", "GET", 200, 0.00390625);
  // The two requests of 0.00390625 lie above 0.0025 and within 0.005, so the cumulative counts
  // turn to 2 at index 2. This one lies between 0.1 and 0.25 and lifts them to 3 at index 7; the
  // histogram has no status label to keep the 500 apart.
  metrics.http_request("/transaksi/:id", "GET", 500, 0.1875);
  metrics.http_request("/konsumen/", "POST", 200, 0.25);  // right on a bucket's bound
  metrics.pool_gauges(4, 4, 1);
  metrics.pool_gauges(8, 3, 2);  // the latest counts
  for (int i = 0; i < 3; ++i) metrics.pool_wait_timeout();
  metrics.mail(MailOutcome::sent);
  metrics.mail(MailOutcome::sent);
  metrics.mail(MailOutcome::retried);
  metrics.mail(MailOutcome::given_up);
  for (int i = 0; i < 3; ++i) metrics.deliveries_in_flight(+1);
  metrics.deliveries_in_flight(-1);
  metrics.relay_up(false);
  metrics.broker_reconnect("consumer");
  metrics.broker_reconnect("consumer");
  metrics.broker_reconnect("publisher");
  metrics.publish("createKonsumens", PublishOutcome::confirmed);
  metrics.publish("createKonsumens", PublishOutcome::confirmed);
  metrics.publish("sendEmailToKonsumens", PublishOutcome::refused);
  metrics.http_refused(Refusal::bad_framing);
  metrics.http_refused(Refusal::bad_framing);
  metrics.http_refused(Refusal::client_cap);

  // Mail outcomes and refusal reasons stand at 0 even when never recorded, while request,
  // reconnect and publish series appear only for label sets that were met.
  metrics_test::Samples expected = {
      {R"(danaloka_http_requests_total{method="GET",route="/transaksi/:id",status="200"})", 2},
      {R"(danaloka_http_requests_total{method="GET",route="/transaksi/:id",status="500"})", 1},
      {R"(danaloka_http_requests_total{method="POST",route="/konsumen/",status="200"})", 1},
      {"danaloka_db_pool_connections", 8},
      {"danaloka_db_pool_connections_in_use", 3},
      {"danaloka_db_pool_waiting", 2},
      {"danaloka_db_pool_wait_timeouts_total", 3},
      {R"(danaloka_mails_total{outcome="sent"})", 2},
      {R"(danaloka_mails_total{outcome="retried"})", 1},
      {R"(danaloka_mails_total{outcome="given_up"})", 1},
      {R"(danaloka_mails_total{outcome="dropped_permanent"})", 0},
      {"danaloka_deliveries_in_flight", 2},
      {"danaloka_mail_relay_up", 0},
      {R"(danaloka_broker_reconnects_total{connection="consumer"})", 2},
      {R"(danaloka_broker_reconnects_total{connection="publisher"})", 1},
      {R"(danaloka_publishes_total{outcome="confirmed",queue="createKonsumens"})", 2},
      {R"(danaloka_publishes_total{outcome="refused",queue="sendEmailToKonsumens"})", 1},
      {R"(danaloka_http_refused_total{reason="bad_framing"})", 2},
      {R"(danaloka_http_refused_total{reason="too_large"})", 0},
      {R"(danaloka_http_refused_total{reason="headers_too_large"})", 0},
      {R"(danaloka_http_refused_total{reason="busy"})", 0},
      {R"(danaloka_http_refused_total{reason="client_cap"})", 1},
      {R"(danaloka_http_refused_total{reason="unauthorised"})", 0},
      {R"(danaloka_http_refused_total{reason="forbidden"})", 0},
  };
  // A bucket counts the requests that took at most its bound.
  put_histogram(expected, "/transaksi/:id", {0, 0, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3}, 0.00390625 * 2 + 0.1875);
  // 0.25 equals the bound at index 7 and bounds are inclusive, so the count is 1 from there on,
  // not from 0.5.
  put_histogram(expected, "/konsumen/", {0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1}, 0.25);

  const auto exposition = read(metrics);
  // Comparing whole maps also catches a series that should not be there, which single lookups
  // would miss.
  EXPECT_EQ(exposition.samples, expected);
  const std::map<std::string, std::string> types = {
      {"danaloka_http_requests_total", "counter"},
      {"danaloka_http_request_duration_seconds", "histogram"},
      {"danaloka_db_pool_connections", "gauge"},
      {"danaloka_db_pool_connections_in_use", "gauge"},
      {"danaloka_db_pool_waiting", "gauge"},
      {"danaloka_db_pool_wait_timeouts_total", "counter"},
      {"danaloka_mails_total", "counter"},
      {"danaloka_deliveries_in_flight", "gauge"},
      {"danaloka_mail_relay_up", "gauge"},
      {"danaloka_broker_reconnects_total", "counter"},
      {"danaloka_publishes_total", "counter"},
      {"danaloka_http_refused_total", "counter"},
  };
  // A family is typed once under its base name, so the histogram's _bucket, _count and _sum have
  // no entries of their own.
  EXPECT_EQ(exposition.types, types);
}

TEST(Metrics, NewSetShowsEveryMetricFromTheStart) {
  Metrics metrics;
  metrics_test::Samples expected = {
      {"danaloka_db_pool_connections", 0},
      {"danaloka_db_pool_connections_in_use", 0},
      {"danaloka_db_pool_waiting", 0},
      {"danaloka_db_pool_wait_timeouts_total", 0},
      {R"(danaloka_mails_total{outcome="sent"})", 0},
      {R"(danaloka_mails_total{outcome="retried"})", 0},
      {R"(danaloka_mails_total{outcome="given_up"})", 0},
      {R"(danaloka_mails_total{outcome="dropped_permanent"})", 0},
      {"danaloka_deliveries_in_flight", 0},
      {"danaloka_mail_relay_up", 1},  // until a send finds otherwise
  };
  // These reasons have a series before anything is refused. A reason that gains a series must be
  // added here and to the expected samples of the test above.
  for (const char* reason :
       {"bad_framing", "too_large", "headers_too_large", "busy", "client_cap", "unauthorised", "forbidden"}) {
    expected["danaloka_http_refused_total{reason=\"" + std::string(reason) + "\"}"] = 0;
  }
  // Equality of the maps also shows that requests, durations, reconnects and publishes have no
  // series until their first call.
  EXPECT_EQ(read(metrics).samples, expected);
}

TEST(Metrics, LabelValuesStayBounded) {
  Metrics metrics;
  metrics.http_request("", "GET", 404, 0.001);                   // no route matched
  metrics.http_request("/konsumen/", "BREW", 405, 0.001);        // a method nobody defined
  metrics.http_request("/konsumen/", "get", 200, 0.001);         // methods are case-sensitive
  metrics.http_request("/konsumen/", "GET", 42, 0.001);          // no HTTP status
  metrics.publish("odd \"queue\"\\\n", PublishOutcome::failed);  // escaped, not broken
  const auto samples = read(metrics).samples;
  EXPECT_EQ(samples.at(R"(danaloka_http_requests_total{method="GET",route="none",status="404"})"), 1);
  EXPECT_EQ(samples.at(R"(danaloka_http_requests_total{method="other",route="/konsumen/",status="405"})"), 1);
  // Both odd methods turn into other, yet they stay two series because their statuses differ, 405
  // and 200.
  EXPECT_EQ(samples.at(R"(danaloka_http_requests_total{method="other",route="/konsumen/",status="200"})"), 1);
  EXPECT_EQ(samples.at(R"(danaloka_http_requests_total{method="GET",route="/konsumen/",status="other"})"), 1);
  // The key keeps the escapes of the text: in this raw string the quote, the backslash and the
  // line feed given to publish are two characters each.
  EXPECT_EQ(samples.at(R"(danaloka_publishes_total{outcome="failed",queue="odd \"queue\"\\\n"})"), 1);
}

TEST(Metrics, KeepsAtMostTheBoundOfLabelSetsAndCountsTheRestUnderOther) {
  Metrics metrics;
  // 50 routes past the bound, each with a label set of its own, make the overflow a known number.
  const size_t routes = platform::metrics::kMaxSeriesPerMetric + 50;
  for (size_t i = 0; i < routes; ++i) metrics.http_request("/r" + std::to_string(i), "GET", 200, 0.01);
  const auto samples = read(metrics).samples;
  size_t series = 0;
  double total = 0;
  for (const auto& [key, value] : samples) {
    if (!key.starts_with("danaloka_http_requests_total{")) continue;
    ++series;
    total += value;
  }
  // The one extra is the shared overflow series, which comes on top of the bound.
  EXPECT_EQ(series, platform::metrics::kMaxSeriesPerMetric + 1);
  EXPECT_EQ(total, static_cast<double>(routes)) << "no request is lost";
  // In the overflow series each label becomes other, so GET and 200 can no longer be told from it.
  EXPECT_EQ(samples.at(R"(danaloka_http_requests_total{method="other",route="other",status="other"})"), 50);
  EXPECT_EQ(samples.at(R"(danaloka_http_request_duration_seconds_count{route="other"})"), 50);
}

TEST(Metrics, CountsEveryCallFromManyThreadsWhileBeingRead) {
  Metrics metrics;
  constexpr int kThreads = 4;
  constexpr int kCalls = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the thread may still be starting;
    // metrics is shared by reference and outlives the joins below.
    threads.emplace_back([&, t] {
      const std::string route = t % 2 == 0 ? "/konsumen/" : "/transaksi/:id";
      for (int i = 0; i < kCalls; ++i) {
        metrics.http_request(route, "GET", 200, 0.001);
        // Each thread pairs +1 with -1, so the gauge ends at 0 however the threads' steps mix.
        metrics.deliveries_in_flight(+1);
        metrics.mail(MailOutcome::sent);
        metrics.deliveries_in_flight(-1);
      }
    });
  }
  // Reads while the writers run. The counts are still moving, so only the form of the text is
  // checked here.
  std::thread reader([&] {
    for (int i = 0; i < 20; ++i) {
      auto read = metrics_test::read_exposition(metrics.text());
      EXPECT_TRUE(read) << read.error();
    }
  });
  // The writers must have ended before the final read, or the exact counts below would not hold.
  for (auto& thread : threads) thread.join();
  reader.join();
  const auto samples = read(metrics).samples;
  // Two of the four threads use each route, which gives 2 * 5000 = 10000.
  EXPECT_EQ(samples.at(R"(danaloka_http_requests_total{method="GET",route="/konsumen/",status="200"})"),
            kThreads / 2 * kCalls);
  EXPECT_EQ(samples.at(R"(danaloka_http_request_duration_seconds_count{route="/transaksi/:id"})"),
            kThreads / 2 * kCalls);
  EXPECT_EQ(samples.at(R"(danaloka_mails_total{outcome="sent"})"), kThreads * kCalls);
  EXPECT_EQ(samples.at("danaloka_deliveries_in_flight"), 0);
}

TEST(Metrics, ShorthandsRecordIntoTheProcessSet) {
  // The process-wide set may already hold counts from elsewhere, so the mail count is compared
  // with what stood before.
  const auto before = metrics_test::read_exposition(platform::metrics::text());
  ASSERT_TRUE(before) << before.error();
  platform::metrics::mail(MailOutcome::dropped_permanent);
  platform::metrics::broker_reconnect("consumer");
  const auto after = metrics_test::read_exposition(platform::metrics::text());
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->samples.at(R"(danaloka_mails_total{outcome="dropped_permanent"})"),
            before->samples.at(R"(danaloka_mails_total{outcome="dropped_permanent"})") + 1);
  // Compared with 1 and not with the earlier text: a reconnect series does not exist before its
  // first call, and at() would throw. This holds while nothing else in the process has recorded a
  // consumer reconnect in this set.
  EXPECT_EQ(after->samples.at(R"(danaloka_broker_reconnects_total{connection="consumer"})"), 1);
  EXPECT_EQ(&platform::metrics::process(), &platform::metrics::process());
}

}  // namespace
