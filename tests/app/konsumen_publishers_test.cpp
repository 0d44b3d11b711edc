// The three consumer publishers against the real broker, in a virtual host of their own, through
// one long-lived publishing connection as main sets it up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "amqp/broker_helper.hpp"
#include "amqp/tcp_proxy.hpp"
#include "app/konsumen_support.hpp"
#include "controllers/publishers.hpp"
#include "platform/core/log.hpp"

namespace {

using namespace std::chrono_literals;
using konsumen_test::Captured;
using konsumen_test::FakeRequest;
using konsumen_test::konsumen_body;
using konsumen_test::konsumens_json;
using konsumen_test::kZeroTime;
using konsumen_test::ScopedEnv;

using Publish = boost::asio::awaitable<platform::Status> (*)(const platform::web::Controller&,
                                                             controllers::MessageSender&);

struct Queue {
  Publish publish;
  std::string name;
};
// The order matters: the first two entries send the request body unchanged and are picked by index
// in the raw-body test, while the third builds a record.
const std::vector<Queue> kQueues = {{controllers::CreateKonsumensMessage, "createKonsumens"},
                                    {controllers::EmailKonsumensMessage, "sendEmailToKonsumens"},
                                    {controllers::UpdateKonsumensMessage, "updateKonsumens"}};

// MatchesRegex compares the whole text, so this accepts exactly one log line and nothing before or
// after it.
const char* const kSentLine = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}  \\[x\\] Sent send data\n";

// The date is placed between the quotes unescaped, so it must not contain a quote or a backslash.
std::string body_with_date(const std::string& date) { return konsumen_body({{"Date_birth", "\"" + date + "\""}}); }

using KonsumenPublishers = konsumen_test::ScratchBrokerTest;

size_t count_of(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

// A failed publish writes at most its own line, naming the queue, on the framework logger at
// error level; lines of the same call site within a second are held back and counted.
void expect_only_failure_lines(const std::string& printed, const std::string& queue) {
  std::istringstream lines(printed);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(line.find(" [E] "), std::string::npos) << line;
    const bool names_queue = line.find("Publishing on \"" + queue + "\" failed: ") != std::string::npos;
    const bool counts_held_back = line.find(" held back)") != std::string::npos;
    EXPECT_TRUE(names_queue || counts_held_back) << line;
  }
}

// The second part of the body is built with an explicit length of 4, since a plain C string would
// end at its leading NUL byte and lose the rest.
TEST_F(KonsumenPublishers, CreateAndEmailPutTheRawBodyOnTheirQueue) {
  // Not JSON at the end, a NUL byte, a byte that is not UTF-8, blanks: none of it is touched.
  const std::string body =
      std::string("{\"Email\": \"ana@example.com\", \"Full_name\":\"Ana <b>\\u00e9\"}\n") + std::string("\0\xff  ", 4);
  FakeRequest request(body);
  for (const Queue& queue : {kQueues[0], kQueues[1]}) {
    SCOPED_TRACE(queue.name);
    Captured out(1);
    Captured err(2);
    // The first call finds no publisher and starts one on the test's virtual host; the second
    // reuses it.
    EXPECT_TRUE(publish_now(queue.publish, request.controller()).ok());
    EXPECT_EQ(out.stop(), "");
    EXPECT_THAT(err.stop(), ::testing::MatchesRegex(kSentLine));
  }
  // Taken before RawBroker connects below, as that connection would be listed as well and make the
  // count 2.
  const std::string connections = vhost_->connections();
  EXPECT_EQ(std::count(connections.begin(), connections.end(), '\n'), 1)
      << "both calls went through the one publishing connection: " << connections;

  amqp_test::RawBroker broker(url_);
  for (const Queue& queue : {kQueues[0], kQueues[1]}) {
    SCOPED_TRACE(queue.name);
    auto message = broker.get(queue.name);
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->body, body);
    // The content type is the only property; without a delivery mode nothing is persistent.
    EXPECT_EQ(message->flags, AMQP_BASIC_CONTENT_TYPE_FLAG);
    EXPECT_EQ(message->content_type, "text/plain");
    EXPECT_FALSE(broker.get(queue.name).has_value()) << "one call, one message";
  }
}

TEST_F(KonsumenPublishers, UpdateBodyIsTheRecordBuiltFromRouteIdAndBody) {
  struct Case {
    std::string id;
    std::string body;
    std::string expected;
  };
  // A date is taken only as a zero-padded year-month-day that exists: 2000-02-29 is kept because
  // 2000 is a leap year, while 1990-02-29, 1990-5-17 and a date with a time behind it become the
  // zero time. The id comes from the route: "007" gives 7, "-3" stays -3 and "abc" gives 0. In the
  // case with its own Id, substr(1) drops the opening brace so that the extra keys and the usual
  // body form one object.
  const std::vector<Case> cases = {
      {"42", body_with_date("1990-05-17"), konsumens_json("42", "1990-05-17T00:00:00Z")},
      {"42", body_with_date("2000-02-29"), konsumens_json("42", "2000-02-29T00:00:00Z")},
      {"42", body_with_date("17-05-1990"), konsumens_json("42", kZeroTime)},
      {"42", body_with_date("1990-5-17"), konsumens_json("42", kZeroTime)},
      {"42", body_with_date("abc"), konsumens_json("42", kZeroTime)},
      {"42", body_with_date("17/05/1990"), konsumens_json("42", kZeroTime)},
      {"42", body_with_date("1990-02-29"), konsumens_json("42", kZeroTime)},
      {"42", body_with_date("1990-13-01"), konsumens_json("42", kZeroTime)},
      {"42", body_with_date("1990-05-17T00:00:00Z"), konsumens_json("42", kZeroTime)},
      {"42", body_with_date(" 1990-05-17"), konsumens_json("42", kZeroTime)},
      {"007", body_with_date("1990-05-17"), konsumens_json("7", "1990-05-17T00:00:00Z")},
      {"abc", body_with_date("1990-05-17"), konsumens_json("0", "1990-05-17T00:00:00Z")},
      {"-3", body_with_date("1990-05-17"), konsumens_json("-3", "1990-05-17T00:00:00Z")},
      // The body's own id and stamps are not the record's.
      {"42",
       R"({"Id":99,"Created_date":"2020-01-01T00:00:00Z","Updated_date":"2020-01-01T00:00:00Z",)" +
           konsumen_body().substr(1),
       konsumens_json("42", "1990-05-17T00:00:00Z")},
      {"42", "this is not JSON",
       R"({"Id":42,"Email":"","Nik":"","Full_name":"","Legal_name":"","Place_birth":"","Salary":0,)"
       R"("Foto_ktp":"","Foto_selfie":"","Date_birth":"0001-01-01T00:00:00Z",)"
       R"("Created_date":"0001-01-01T00:00:00Z","Updated_date":"0001-01-01T00:00:00Z"})"},
  };
  amqp_test::RawBroker broker(url_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " " + c.body);
    FakeRequest request(c.body, c.id);
    Captured err(2);
    ASSERT_TRUE(publish_now(controllers::UpdateKonsumensMessage, request.controller()).ok());
    EXPECT_THAT(err.stop(), ::testing::MatchesRegex(kSentLine));
    // Taking the message empties the queue, so the next case cannot be compared with this one's
    // record.
    auto message = broker.get("updateKonsumens");
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->body, c.expected);
    EXPECT_EQ(message->flags, AMQP_BASIC_CONTENT_TYPE_FLAG);
    EXPECT_EQ(message->content_type, "text/plain");
  }
}

TEST_F(KonsumenPublishers, UnreachableOrRefusingBrokerGivesErrorWithinTheDeadline) {
  const std::string port = std::to_string(konsumen_test::closed_port());
  const std::vector<std::string> urls = {
      "amqp://127.0.0.1:" + port + "/",
      "amqp://" + url_.user + ":wrong-password@127.0.0.1:" + std::to_string(url_.port) + "/" + vhost_->name(),
      "amqp://" + url_.user + ":" + url_.password + "@127.0.0.1:" + std::to_string(url_.port) + "/no-such-host",
  };
  for (const std::string& url : urls) {
    use_broker(url);
    for (const Queue& queue : kQueues) {
      SCOPED_TRACE(queue.name + " " + std::to_string(&url - urls.data()));
      FakeRequest request(body_with_date("1990-05-17"), "42");
      Captured out(1);
      Captured err(2);
      const auto started = std::chrono::steady_clock::now();
      EXPECT_FALSE(publish_now(queue.publish, request.controller()).ok());
      EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
      expect_only_failure_lines(out.stop(), queue.name);
      const std::string logged = err.stop();
      EXPECT_EQ(logged.find(" [x] Sent"), std::string::npos) << logged;
      EXPECT_EQ(logged.find("wrong-password"), std::string::npos) << logged;
    }
  }
}

TEST_F(KonsumenPublishers, ClashingDeclarationPublishesNothing) {
  for (const Queue& queue : kQueues) {
    SCOPED_TRACE(queue.name);
    {
      amqp_test::RawBroker broker(url_);
      broker.declare(queue.name, /*durable=*/true);
    }
    FakeRequest request(body_with_date("1990-05-17"), "42");
    Captured out(1);
    Captured err(2);
    const platform::Status published = publish_now(queue.publish, request.controller());
    EXPECT_FALSE(published.ok());
    // Trying again cannot help until someone deletes the queue or changes the mode.
    EXPECT_EQ(published.kind(), platform::ErrorKind::permanent) << published.error();
    expect_only_failure_lines(out.stop(), queue.name);
    EXPECT_EQ(err.stop().find(" [x] Sent"), std::string::npos);

    amqp_test::RawBroker broker(url_);
    EXPECT_EQ(broker.count(queue.name), 0u);
    broker.remove(queue.name);
  }
  // The clash closed a channel, not the connection: the next call goes through.
  FakeRequest request(body_with_date("1990-05-17"), "42");
  EXPECT_TRUE(publish_now(controllers::CreateKonsumensMessage, request.controller()).ok());
}

TEST_F(KonsumenPublishers, MessageTheBrokerRefusesIsAnError) {
  // A queue that takes no message at all: the broker nacks every publish to it.
  konsumen_test::rabbitmqctl({"set_policy", "-p", vhost_->name(), "--apply-to", "queues", "refuse-all",
                              "^updateKonsumens$", R"({"max-length":0,"overflow":"reject-publish"})"});
  FakeRequest request(body_with_date("1990-05-17"), "42");
  Captured err(2);
  // The publish itself is accepted by the channel, and only the broker's nack reveals the refusal,
  // so this fails if the publisher does not wait for confirmation.
  EXPECT_FALSE(publish_now(controllers::UpdateKonsumensMessage, request.controller()).ok());
  EXPECT_EQ(err.stop().find(" [x] Sent"), std::string::npos);
  // The virtual host is shared by the whole suite, so a policy left in place would refuse updates
  // in later tests.
  konsumen_test::rabbitmqctl({"clear_policy", "-p", vhost_->name(), "refuse-all"});
  amqp_test::RawBroker broker(url_);
  EXPECT_EQ(broker.count("updateKonsumens"), 0u);
}

// While the broker takes no connection every call fails at its deadline, and the operator learns
// why: one line naming the queue, and for the calls that failed within the same second one count.
TEST_F(KonsumenPublishers, FailedPublishesAreLoggedNamingTheQueueAndHeldBack) {
  use_broker("amqp://127.0.0.1:" + std::to_string(konsumen_test::closed_port()) + "/");
  std::this_thread::sleep_for(1100ms);  // no line of this call site within the last second
  // Counts that earlier tests' failures left held back are written now, before the capture.
  platform::log::flush_held_back(std::chrono::steady_clock::now() + 2s);
  FakeRequest request(body_with_date("1990-05-17"), "42");
  Captured out(1);
  constexpr size_t kCalls = 8;
  std::vector<std::future<platform::Status>> calls;
  for (size_t i = 0; i < kCalls; ++i)
    calls.push_back(io_.spawn(controllers::CreateKonsumensMessage(request.controller(), *sender_)));
  for (auto& call : calls) EXPECT_FALSE(call.get().ok());
  platform::log::flush_held_back(std::chrono::steady_clock::now() + 2s);
  const std::string printed = out.stop();

  const size_t written = count_of(
      printed,
      "Publishing on \"createKonsumens\" failed: publish: no confirmation from the broker before the deadline\n");
  size_t held_back = 0;
  std::smatch found;
  const std::regex count_line(R"(\((\d+) similar lines? from controllers/publishers\.cpp:\d+ held back\))");
  for (auto at = printed.cbegin(); std::regex_search(at, printed.cend(), found, count_line);
       at = found.suffix().first) {
    held_back += std::stoul(found[1]);
  }
  EXPECT_GE(written, 1u) << printed;
  EXPECT_LT(written, kCalls) << "nothing held back:\n" << printed;
  EXPECT_EQ(written + held_back, kCalls) << printed;
}

// The client's side of the conversation, as the broker receives it: one connection for every
// call, confirm mode before the first publish, and on stop the channels and then the connection.
TEST_F(KonsumenPublishers, OneConnectionForAllCallsClosedChannelFirst) {
  // The proxy stands between publisher and broker and records the client's bytes, which can then
  // be read as AMQP frames.
  amqp_test::TcpProxy proxy(url_.host, url_.port);
  use_broker("amqp://" + url_.user + ":" + url_.password + "@127.0.0.1:" + std::to_string(proxy.port()) + "/" +
             vhost_->name());
  using Method = std::pair<uint16_t, uint16_t>;
  // Class and method numbers from the AMQP protocol, with confirm.select from RabbitMQ's
  // extension.
  const Method publish{60, 40}, confirm_select{85, 10}, channel_close{20, 40}, connection_close{10, 50};

  FakeRequest request("{}");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(publish_now(controllers::CreateKonsumensMessage, request.controller()).ok());
  // Must come before the recorded bytes are read, since the closing frames are sent only when the
  // publisher stops.
  use_broker(std::nullopt);  // stops the publisher
  ASSERT_EQ(proxy.connections(), 1u) << "no connection per call";
  const auto frames = amqp_test::method_frames(proxy.client_bytes(0));
  std::vector<Method> sent;
  // Keeps the order of the frames, so a position found in sent is also valid in frames.
  for (const auto& frame : frames) sent.emplace_back(frame.class_id, frame.method_id);
  const auto publish_at = std::find(sent.begin(), sent.end(), publish);
  ASSERT_NE(publish_at, sent.end());
  EXPECT_EQ(std::count(sent.begin(), sent.end(), publish), 3);
  // The search ends just before the first publish and returns publish_at when it finds nothing, so
  // a confirm.select sent later does not count.
  EXPECT_TRUE(std::find(sent.begin(), publish_at, confirm_select) != publish_at) << "confirm mode before the publish";
  // Default exchange, the queue's name as routing key, neither mandatory nor immediate.
  EXPECT_EQ(frames[publish_at - sent.begin()].arguments, std::string("\0\0\0\x0f"
                                                                     "createKonsumens\0",
                                                                     20));
  ASSERT_GE(sent.size(), 2u);
  // Looks at the last two methods only, so closing the connection without first closing the
  // channel fails.
  EXPECT_EQ(sent[sent.size() - 2], channel_close);
  EXPECT_EQ(sent.back(), connection_close);
  amqp_test::RawBroker broker(url_);
  // Discards the three messages published above along with their queue.
  broker.remove("createKonsumens");
}

}  // namespace
