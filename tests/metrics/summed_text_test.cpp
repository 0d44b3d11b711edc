// The text after a known set of events is byte for byte the same however the events were spread
// over threads, and whether those threads still run or have ended when it is read.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "platform/metrics/metrics.hpp"
#include "support/process.hpp"

namespace {

using platform::metrics::MailOutcome;
using platform::metrics::Metrics;
using platform::metrics::PublishOutcome;
using platform::metrics::Refusal;

constexpr int kRounds = 4;
constexpr int kCallsPerRound = 1000;

// Every label set of the rounds below, each met once, in a fixed order: the order of the series
// in the text follows the order in which the process first met them.
void meet_every_label_set(Metrics& metrics) {
  metrics.http_request("/transaksi/:id", "GET", 200, 0.00390625);
  metrics.http_request("/transaksi/:id", "GET", 404, 0.0625);
  metrics.http_request("/konsumen/", "POST", 200, 0.25);
  metrics.http_request("", "GET", 404, 0.001953125);
  metrics.http_request("/konsumen/", "BREW", 405, 0.5);
  metrics.http_request("/konsumen/", "GET", 42, 12);
  metrics.broker_reconnect("consumer");
  metrics.broker_reconnect("publisher");
  metrics.publish("createKonsumens", PublishOutcome::confirmed);
  metrics.publish("sendEmailToKonsumens", PublishOutcome::refused);
  metrics.publish("odd \"queue\"\\\n", PublishOutcome::failed);
}

// Records over label sets already met. Durations are binary fractions, so that their sums come
// out the same in any order of addition.
void record_round(Metrics& metrics) {
  for (int i = 0; i < kCallsPerRound; ++i) {
    metrics.http_request("/transaksi/:id", "GET", 200, 0.00390625);
    metrics.http_request("/transaksi/:id", "GET", 404, 0.0625);
    metrics.http_request("/konsumen/", "POST", 200, 0.25);
    metrics.http_request("", "GET", 404, 0.001953125);
    metrics.http_refused(Refusal::bad_framing);
    metrics.http_refused(Refusal::forbidden);
    metrics.mail(MailOutcome::sent);
    metrics.deliveries_in_flight(+1);
    metrics.publish("createKonsumens", PublishOutcome::confirmed);
  }
  metrics.http_refused(Refusal::client_cap);
  metrics.pool_wait_timeout();
  metrics.mail(MailOutcome::retried);
  metrics.broker_reconnect("consumer");
  metrics.deliveries_in_flight(-1);
}

void set_gauges(Metrics& metrics) {
  metrics.pool_gauges(8, 3, 2);
  metrics.relay_up(false);
}

// The text after meet_every_label_set, kRounds rounds and set_gauges, as the set wrote it when
// one thread recorded into long-lived library metrics. Within a family the series stand in the
// order the Prometheus library keeps them, which follows the order they were met.
std::string expected_text() {
  const std::string path = testing_support::source_dir() + "/tests/metrics/summed_text.txt";
  std::ifstream file(path, std::ios::binary);
  EXPECT_TRUE(file) << "cannot read " << path;
  return std::string(std::istreambuf_iterator<char>(file), {});
}

TEST(SummedText, IsTheTextOfTheEventsRecordedOnOneThread) {
  Metrics metrics;
  meet_every_label_set(metrics);
  for (int round = 0; round < kRounds; ++round) record_round(metrics);
  set_gauges(metrics);
  EXPECT_EQ(metrics.text(), expected_text());
}

TEST(SummedText, AddsUpThreadsThatRanAtOnceAndThreadsThatHaveEnded) {
  Metrics metrics;
  std::thread([&] {
    meet_every_label_set(metrics);
    record_round(metrics);
  }).join();

  // The other rounds run at once; the last thread records its round and is still alive at the read.
  std::latch start(kRounds - 1);
  std::latch read(1);
  std::latch last_recorded(1);
  std::vector<std::thread> threads;
  for (int round = 1; round < kRounds - 1; ++round) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      record_round(metrics);
    });
  }
  std::thread last([&] {
    start.arrive_and_wait();
    record_round(metrics);
    last_recorded.count_down();
    read.wait();
  });
  for (auto& thread : threads) thread.join();
  last_recorded.wait();
  set_gauges(metrics);
  EXPECT_EQ(metrics.text(), expected_text());
  read.count_down();
  last.join();
  EXPECT_EQ(metrics.text(), expected_text()) << "after the last thread ended too";
}

// Records from the destructor of a thread-local object, which may run after the thread's own
// metrics storage is gone.
struct RecordsAsItsThreadEnds {
  Metrics* metrics = nullptr;
  ~RecordsAsItsThreadEnds() {
    if (metrics != nullptr) metrics->mail(MailOutcome::given_up);
  }
};

TEST(SummedText, CountsARecordMadeAsItsThreadEnds) {
  Metrics metrics;
  std::thread([&] {
    thread_local RecordsAsItsThreadEnds late;  // made before the thread's metrics storage: destroyed after it
    late.metrics = &metrics;
    metrics.mail(MailOutcome::given_up);
  }).join();
  EXPECT_NE(metrics.text().find("\ndanaloka_mails_total{outcome=\"given_up\"} 2\n"), std::string::npos)
      << metrics.text();
}

}  // namespace
