// The reference for the consumer write benchmark: what the API's requests cost the broker, done
// straight with rabbitmq-c and nothing else. One long-lived connection (heartbeat 10 s), one
// channel in confirm mode, each QUEUE declared once (not durable). An operation publishes the body
// once on each QUEUE (content type "text/plain", default exchange) and is done when the broker
// has confirmed all of its messages; up to WINDOW operations are in flight at once, as the API
// has up to one request in flight per client connection. Runs for SECONDS seconds and prints the
// operations per second; fails when the broker refuses a message (basic.nack) or a step fails.
// With --declare-each every publish is preceded by a declaration of its queue (nowait, so no
// round trip): the broker's work of a publisher that declares its queue on every call.
//
// Usage: reference [--declare-each] WINDOW SECONDS BODY_FILE QUEUE [QUEUE...]   (broker: BROKER_URL)
// Built by bench/konsumen/run with: g++ -O2 reference.cpp -lrabbitmq
#include <amqp.h>
#include <amqp_tcp_socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

bool rpc_ok(amqp_connection_state_t connection, const char* step) {
  if (amqp_get_rpc_reply(connection).reply_type == AMQP_RESPONSE_NORMAL) return true;
  std::fprintf(stderr, "reference: %s failed\n", step);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const bool declare_each = argc > 1 && std::string(argv[1]) == "--declare-each";
  if (declare_each) {
    --argc;
    ++argv;
  }
  if (argc < 5) {
    std::fprintf(stderr, "usage: reference [--declare-each] WINDOW SECONDS BODY_FILE QUEUE [QUEUE...]\n");
    return 2;
  }
  const int window = std::atoi(argv[1]);
  const double seconds = std::atof(argv[2]);
  std::ifstream file(argv[3], std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  const std::string body = content.str();
  const std::vector<std::string> queues(argv + 4, argv + argc);

  const char* url_text = std::getenv("BROKER_URL");
  std::string url = url_text ? url_text : "amqp://127.0.0.1:5672/";
  amqp_connection_info info;
  amqp_default_connection_info(&info);
  if (amqp_parse_url(url.data(), &info) != AMQP_STATUS_OK) {
    std::fprintf(stderr, "reference: cannot read BROKER_URL\n");
    return 2;
  }
  // rabbitmq-c reads the path "/" as an empty vhost, which the broker refuses.
  const char* vhost = (info.vhost == nullptr || *info.vhost == '\0') ? "/" : info.vhost;

  amqp_connection_state_t connection = amqp_new_connection();
  amqp_socket_t* socket = amqp_tcp_socket_new(connection);
  if (amqp_socket_open(socket, info.host, info.port) != AMQP_STATUS_OK) {
    std::fprintf(stderr, "reference: cannot connect\n");
    return 1;
  }
  if (amqp_login(connection, vhost, 0, 131072, 10, AMQP_SASL_METHOD_PLAIN, info.user, info.password).reply_type !=
      AMQP_RESPONSE_NORMAL) {
    std::fprintf(stderr, "reference: login failed\n");
    return 1;
  }
  amqp_channel_open(connection, 1);
  if (!rpc_ok(connection, "channel.open")) return 1;
  for (const std::string& queue : queues) {
    amqp_queue_declare(connection, 1, amqp_cstring_bytes(queue.c_str()), 0, 0, 0, 0, amqp_empty_table);
    if (!rpc_ok(connection, "queue.declare")) return 1;
  }
  amqp_confirm_select(connection, 1);
  if (!rpc_ok(connection, "confirm.select")) return 1;

  amqp_basic_properties_t properties{};
  properties._flags = AMQP_BASIC_CONTENT_TYPE_FLAG;
  properties.content_type = amqp_cstring_bytes("text/plain");
  const amqp_bytes_t bytes{body.size(), const_cast<char*>(body.data())};

  // Messages waiting for their confirmation by sequence number, each naming its operation, and
  // the messages each operation still waits for.
  std::map<uint64_t, uint64_t> unconfirmed;
  std::map<uint64_t, size_t> pending;
  uint64_t sequence = 0;
  uint64_t started = 0;
  long done = 0;
  auto confirm = [&](uint64_t number) {
    const auto found = unconfirmed.find(number);
    if (found == unconfirmed.end()) return;
    if (--pending[found->second] == 0) {
      pending.erase(found->second);
      ++done;
    }
    unconfirmed.erase(found);
  };

  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    while (static_cast<int>(pending.size()) < window) {
      const uint64_t operation = ++started;
      pending[operation] = queues.size();
      for (const std::string& queue : queues) {
        if (declare_each) {
          amqp_queue_declare_t declare{};
          declare.queue = amqp_cstring_bytes(queue.c_str());
          declare.nowait = 1;
          declare.arguments = amqp_empty_table;
          if (amqp_send_method(connection, 1, AMQP_QUEUE_DECLARE_METHOD, &declare) != AMQP_STATUS_OK) {
            std::fprintf(stderr, "reference: queue.declare failed\n");
            return 1;
          }
        }
        if (amqp_basic_publish(connection, 1, amqp_empty_bytes, amqp_cstring_bytes(queue.c_str()), 0, 0, &properties,
                               bytes) != AMQP_STATUS_OK) {
          std::fprintf(stderr, "reference: basic.publish failed\n");
          return 1;
        }
        unconfirmed[++sequence] = operation;
      }
    }
    amqp_frame_t frame;
    timeval limit{5, 0};
    if (amqp_simple_wait_frame_noblock(connection, &frame, &limit) != AMQP_STATUS_OK) {
      std::fprintf(stderr, "reference: no confirmation within 5 s\n");
      return 1;
    }
    if (frame.frame_type != AMQP_FRAME_METHOD) continue;
    if (frame.payload.method.id == AMQP_BASIC_NACK_METHOD || frame.payload.method.id == AMQP_CHANNEL_CLOSE_METHOD) {
      std::fprintf(stderr, "reference: the broker refused a message\n");
      return 1;
    }
    if (frame.payload.method.id != AMQP_BASIC_ACK_METHOD) continue;
    const auto* ack = static_cast<const amqp_basic_ack_t*>(frame.payload.method.decoded);
    if (!ack->multiple) {
      confirm(ack->delivery_tag);
    } else {
      while (!unconfirmed.empty() && unconfirmed.begin()->first <= ack->delivery_tag) confirm(unconfirmed.begin()->first);
    }
    amqp_maybe_release_buffers(connection);
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  amqp_channel_close(connection, 1, AMQP_REPLY_SUCCESS);
  amqp_connection_close(connection, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(connection);
  std::printf("%.1f\n", static_cast<double>(done) / elapsed);
  return 0;
}
