// Test helpers around the real broker: a raw rabbitmq-c connection for arranging broker state
// that the product never creates (durable queues, queues with arguments) and for looking at
// messages with their properties, plus unique queue names.
#pragma once

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>

#include "platform/amqp/amqp.hpp"
#include "support/servers.hpp"

namespace amqp_test {

// A URL that does not parse records a test failure but does not stop the test: the caller gets a
// default Url and goes on with it.
inline platform::amqp::Url broker_url() {
  auto url = platform::amqp::parse_url(testing_support::env("BROKER_URL"));
  EXPECT_TRUE(url.ok()) << url.error();
  return url.ok() ? *url : platform::amqp::Url{};
}

// The process id keeps test programs running side by side apart, the counter keeps calls within
// one process apart: the first call with "mail" in process 4711 gives "mail-4711-1", the next one
// "mail-4711-2".
inline std::string unique_queue(const std::string& stem) {
  static std::atomic<int> counter{0};
  return stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

// Holds copies, so it stays valid after the library's message is destroyed.
struct GotMessage {
  std::string body;
  // The property bits as received. They tell a property that was not sent from one sent empty or
  // zero, since both leave the same value in the fields below.
  amqp_flags_t flags = 0;
  std::string content_type;
  uint8_t delivery_mode = 0;
  std::string expiration;
  platform::amqp::Headers headers;  // text and integer values only
  bool redelivered = false;
};

// The bytes carry a length and no closing NUL, so the length must be passed on.
inline std::string text_of(amqp_bytes_t bytes) { return std::string(static_cast<const char*>(bytes.bytes), bytes.len); }

// Entries of other kinds are left out without a failure. A 32-bit integer is widened, so a test
// compares with int64_t whichever of the two widths the sender chose.
inline platform::amqp::Headers headers_of(const amqp_table_t& table) {
  platform::amqp::Headers headers;
  for (int i = 0; i < table.num_entries; ++i) {
    const amqp_table_entry_t& entry = table.entries[i];
    if (entry.value.kind == AMQP_FIELD_KIND_UTF8) headers[text_of(entry.key)] = text_of(entry.value.value.bytes);
    if (entry.value.kind == AMQP_FIELD_KIND_I64) headers[text_of(entry.key)] = entry.value.value.i64;
    if (entry.value.kind == AMQP_FIELD_KIND_I32) headers[text_of(entry.key)] = int64_t{entry.value.value.i32};
  }
  return headers;
}

// Uses one connection and its channel 1 for everything, with blocking calls. Failures are reported
// to the running test rather than thrown.
class RawBroker {
 public:
  RawBroker() : RawBroker(broker_url()) {}
  explicit RawBroker(const platform::amqp::Url& url) {
    connection_ = amqp_new_connection();
    amqp_socket_t* socket = amqp_tcp_socket_new(connection_);
    if (amqp_socket_open(socket, url.host.c_str(), url.port) != AMQP_STATUS_OK) {
      ADD_FAILURE() << "raw broker connection failed";
      return;
    }
    // The zeros set no channel limit and no heartbeat, so a test may leave the connection idle for
    // long; 131072 is the largest frame in bytes.
    const amqp_rpc_reply_t login = amqp_login(connection_, url.vhost.c_str(), 0, 131072, 0, AMQP_SASL_METHOD_PLAIN,
                                              url.user.c_str(), url.password.c_str());
    if (login.reply_type != AMQP_RESPONSE_NORMAL) {
      ADD_FAILURE() << "raw broker login failed";
      return;
    }
    amqp_channel_open(connection_, 1);
    ok_ = check("channel.open");
  }
  ~RawBroker() {
    // The closing handshakes need an open channel. After a failed setup or a failed check only the
    // local state is freed, which also drops the socket.
    if (ok_) {
      amqp_channel_close(connection_, 1, AMQP_REPLY_SUCCESS);
      amqp_connection_close(connection_, AMQP_REPLY_SUCCESS);
    }
    amqp_destroy_connection(connection_);
  }
  // A copy would destroy the same connection a second time.
  RawBroker(const RawBroker&) = delete;
  RawBroker& operator=(const RawBroker&) = delete;

  bool ok() const { return ok_; }

  // The queue is neither exclusive nor auto-deleted, so it outlives this connection until remove()
  // is called. Declaring an existing queue with other settings is refused by the broker, which
  // then closes the channel.
  void declare(const std::string& queue, bool durable, amqp_table_t arguments = amqp_empty_table) {
    amqp_queue_declare(connection_, 1, amqp_cstring_bytes(queue.c_str()), 0, durable, 0, 0, arguments);
    check("queue.declare");
  }

  // A queue that holds at most `length` messages and refuses (nacks) further publishes.
  void declare_bounded(const std::string& queue, int length) {
    amqp_table_entry_t entries[2] = {};
    entries[0].key = amqp_cstring_bytes("x-max-length");
    entries[0].value.kind = AMQP_FIELD_KIND_I32;
    entries[0].value.value.i32 = length;
    // Without this the broker would drop the oldest message to make room and accept the new one.
    // With length 1, the first publish is kept and a second one is refused.
    entries[1].key = amqp_cstring_bytes("x-overflow");
    entries[1].value.kind = AMQP_FIELD_KIND_UTF8;
    entries[1].value.value.bytes = amqp_cstring_bytes("reject-publish");
    declare(queue, false, amqp_table_t{2, entries});
  }

  // Both conditions are off, so the queue goes even when it still holds messages or has consumers.
  void remove(const std::string& queue) {
    amqp_queue_delete(connection_, 1, amqp_cstring_bytes(queue.c_str()), 0, 0);
    check("queue.delete");
  }

  // The empty exchange name is the default exchange, which routes by queue name. Success means
  // only that the frames were written: this channel asks for no confirms, so a refusal by a full
  // queue does not show here.
  void publish(const std::string& queue, const std::string& body) {
    const amqp_bytes_t bytes{body.size(), const_cast<char*>(body.data())};
    ASSERT_EQ(
        amqp_basic_publish(connection_, 1, amqp_empty_bytes, amqp_cstring_bytes(queue.c_str()), 0, 0, nullptr, bytes),
        AMQP_STATUS_OK);
  }

  // With delivery mode 2, so that a durable queue keeps it across a broker restart.
  void publish_persistent(const std::string& queue, const std::string& body) {
    amqp_basic_properties_t properties{};
    // Only properties whose bit is set are sent; without it the mode below would be ignored.
    properties._flags = AMQP_BASIC_DELIVERY_MODE_FLAG;
    properties.delivery_mode = 2;
    const amqp_bytes_t bytes{body.size(), const_cast<char*>(body.data())};
    ASSERT_EQ(amqp_basic_publish(connection_, 1, amqp_empty_bytes, amqp_cstring_bytes(queue.c_str()), 0, 0, &properties,
                                 bytes),
              AMQP_STATUS_OK);
  }

  // With one text header (long string) and one integer header (signed 32-bit, as other clients
  // send small numbers).
  void publish_with_headers(const std::string& queue, const std::string& body, const std::string& text_key,
                            const std::string& text, const std::string& number_key, int32_t number) {
    amqp_table_entry_t entries[2] = {};
    entries[0].key = amqp_cstring_bytes(text_key.c_str());
    entries[0].value.kind = AMQP_FIELD_KIND_UTF8;
    entries[0].value.value.bytes = amqp_cstring_bytes(text.c_str());
    entries[1].key = amqp_cstring_bytes(number_key.c_str());
    entries[1].value.kind = AMQP_FIELD_KIND_I32;
    entries[1].value.value.i32 = number;
    amqp_basic_properties_t properties{};
    properties._flags = AMQP_BASIC_HEADERS_FLAG;
    properties.headers = amqp_table_t{2, entries};
    const amqp_bytes_t bytes{body.size(), const_cast<char*>(body.data())};
    ASSERT_EQ(amqp_basic_publish(connection_, 1, amqp_empty_bytes, amqp_cstring_bytes(queue.c_str()), 0, 0, &properties,
                                 bytes),
              AMQP_STATUS_OK);
  }

  // The message count of a queue (passive declare).
  uint32_t count(const std::string& queue) {
    // Counts messages ready for delivery, so one taken by hold() is not included. A queue that
    // does not exist fails the check, closes the channel and gives 0.
    const auto* ok =
        amqp_queue_declare(connection_, 1, amqp_cstring_bytes(queue.c_str()), 1, 0, 0, 0, amqp_empty_table);
    return check("queue.declare passive") && ok != nullptr ? ok->message_count : 0;
  }

  // Takes one message without acknowledging it; false when the queue is empty. The broker hands
  // it out again, marked redelivered, once this connection closes: a consumer that stopped
  // before it settled the message.
  bool hold(const std::string& queue) {
    const amqp_rpc_reply_t reply = amqp_basic_get(connection_, 1, amqp_cstring_bytes(queue.c_str()), 0);
    // An empty queue is also a normal reply, told apart only by its method id.
    if (reply.reply_type != AMQP_RESPONSE_NORMAL || reply.reply.id != AMQP_BASIC_GET_OK_METHOD) return false;
    amqp_message_t message;
    // The header and body frames follow the reply and must be read off the channel before its next
    // call.
    if (amqp_read_message(connection_, 1, &message, 0).reply_type != AMQP_RESPONSE_NORMAL) return false;
    // Frees the local copy only; for the broker the message stays unacknowledged.
    amqp_destroy_message(&message);
    return true;
  }

  // One message taken with auto-ack, with its properties; nothing when the queue is empty.
  std::optional<GotMessage> get(const std::string& queue) {
    const amqp_rpc_reply_t reply = amqp_basic_get(connection_, 1, amqp_cstring_bytes(queue.c_str()), 1);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
      ADD_FAILURE() << "basic.get failed";
      return std::nullopt;
    }
    if (reply.reply.id != AMQP_BASIC_GET_OK_METHOD) return std::nullopt;
    const auto* get_ok = static_cast<amqp_basic_get_ok_t*>(reply.reply.decoded);
    // Copied before the next library call, because the decoded reply lives in the connection's
    // memory.
    const bool redelivered = get_ok->redelivered != 0;
    amqp_message_t message;
    if (amqp_read_message(connection_, 1, &message, 0).reply_type != AMQP_RESPONSE_NORMAL) {
      ADD_FAILURE() << "reading the message failed";
      return std::nullopt;
    }
    GotMessage got;
    got.body.assign(static_cast<const char*>(message.body.bytes), message.body.len);
    got.flags = message.properties._flags;
    // A property field has a meaning only when its bit is set, hence the test before each read.
    if (got.flags & AMQP_BASIC_CONTENT_TYPE_FLAG) got.content_type = text_of(message.properties.content_type);
    if (got.flags & AMQP_BASIC_DELIVERY_MODE_FLAG) got.delivery_mode = message.properties.delivery_mode;
    if (got.flags & AMQP_BASIC_EXPIRATION_FLAG) got.expiration = text_of(message.properties.expiration);
    if (got.flags & AMQP_BASIC_HEADERS_FLAG) got.headers = headers_of(message.properties.headers);
    got.redelivered = redelivered;
    amqp_destroy_message(&message);
    return got;
  }

 private:
  // Reads the result of the latest synchronous call, so it must directly follow that call. A
  // failure clears ok_ for good, as the broker closes a channel on an error.
  bool check(const char* what) {
    const amqp_rpc_reply_t reply = amqp_get_rpc_reply(connection_);
    if (reply.reply_type == AMQP_RESPONSE_NORMAL) return true;
    ADD_FAILURE() << what << " failed on the raw broker connection";
    ok_ = false;
    return false;
  }

  amqp_connection_state_t connection_ = nullptr;
  bool ok_ = false;
};

}  // namespace amqp_test
