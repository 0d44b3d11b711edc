// The reference for the consumer write benchmark: what one API request costs the broker, done
// straight with rabbitmq-c and nothing else. One operation publishes one message on each QUEUE
// given, each through a connection of its own: connect, log in (heartbeat 10 s), open a channel,
// declare the queue (not durable), confirm mode, publish with content type "text/plain", wait for
// the broker's ack, close the channel and the connection. THREADS threads repeat operations for
// SECONDS seconds; prints the operations per second. With --no-confirm the confirm mode and the
// wait for the ack are left out, to show what the confirmation costs.
//
// Usage: reference [--no-confirm] THREADS SECONDS BODY_FILE QUEUE [QUEUE...]   (broker: BROKER_URL)
// Built by bench/konsumen/run with: g++ -O2 -pthread reference.cpp -lrabbitmq
#include <amqp.h>
#include <amqp_tcp_socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Target {
  std::string host;
  int port = 5672;
  std::string user;
  std::string password;
  std::string vhost;
};

bool rpc_ok(amqp_connection_state_t connection) {
  return amqp_get_rpc_reply(connection).reply_type == AMQP_RESPONSE_NORMAL;
}

bool wait_for_ack(amqp_connection_state_t connection) {
  for (;;) {
    amqp_frame_t frame;
    timeval limit{5, 0};
    if (amqp_simple_wait_frame_noblock(connection, &frame, &limit) != AMQP_STATUS_OK) return false;
    if (frame.frame_type != AMQP_FRAME_METHOD) continue;
    if (frame.payload.method.id == AMQP_BASIC_ACK_METHOD) return true;
    if (frame.payload.method.id == AMQP_BASIC_NACK_METHOD) return false;
    if (frame.payload.method.id == AMQP_CHANNEL_CLOSE_METHOD) return false;
  }
}

// One message through a connection of its own; false when any step failed.
bool publish_once(const Target& target, const std::string& queue, const std::string& body, bool confirm) {
  amqp_connection_state_t connection = amqp_new_connection();
  amqp_socket_t* socket = amqp_tcp_socket_new(connection);
  bool done = amqp_socket_open(socket, target.host.c_str(), target.port) == AMQP_STATUS_OK;
  done = done && amqp_login(connection, target.vhost.c_str(), 0, 131072, 10, AMQP_SASL_METHOD_PLAIN,
                            target.user.c_str(), target.password.c_str())
                         .reply_type == AMQP_RESPONSE_NORMAL;
  if (done) {
    amqp_channel_open(connection, 1);
    done = rpc_ok(connection);
  }
  if (done) {
    amqp_queue_declare(connection, 1, amqp_cstring_bytes(queue.c_str()), 0, 0, 0, 0, amqp_empty_table);
    done = rpc_ok(connection);
  }
  if (done && confirm) {
    amqp_confirm_select(connection, 1);
    done = rpc_ok(connection);
  }
  if (done) {
    amqp_basic_properties_t properties{};
    properties._flags = AMQP_BASIC_CONTENT_TYPE_FLAG;
    properties.content_type = amqp_cstring_bytes("text/plain");
    const amqp_bytes_t bytes{body.size(), const_cast<char*>(body.data())};
    done = amqp_basic_publish(connection, 1, amqp_empty_bytes, amqp_cstring_bytes(queue.c_str()), 0, 0, &properties,
                              bytes) == AMQP_STATUS_OK;
    if (done && confirm) done = wait_for_ack(connection);
  }
  amqp_channel_close(connection, 1, AMQP_REPLY_SUCCESS);
  amqp_connection_close(connection, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(connection);
  return done;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  bool confirm = true;
  if (argc > 1 && std::strcmp(argv[1], "--no-confirm") == 0) {
    confirm = false;
    first = 2;
  }
  if (argc - first < 4) {
    std::fprintf(stderr, "usage: reference [--no-confirm] THREADS SECONDS BODY_FILE QUEUE [QUEUE...]\n");
    return 2;
  }
  const int threads = std::atoi(argv[first]);
  const double seconds = std::atof(argv[first + 1]);
  std::ifstream file(argv[first + 2], std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  const std::string body = content.str();
  const std::vector<std::string> queues(argv + first + 3, argv + argc);

  const char* url_text = std::getenv("BROKER_URL");
  std::string url = url_text ? url_text : "amqp://127.0.0.1:5672/";
  amqp_connection_info info;
  amqp_default_connection_info(&info);
  if (amqp_parse_url(url.data(), &info) != AMQP_STATUS_OK) {
    std::fprintf(stderr, "reference: cannot read BROKER_URL\n");
    return 2;
  }
  // rabbitmq-c reads the path "/" as an empty vhost, which the broker refuses.
  const Target target{info.host, info.port, info.user, info.password,
                      (info.vhost == nullptr || *info.vhost == '\0') ? "/" : info.vhost};

  std::atomic<long> operations{0};
  std::atomic<long> failures{0};
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      while (std::chrono::steady_clock::now() < end) {
        bool all = true;
        for (const std::string& queue : queues) all = publish_once(target, queue, body, confirm) && all;
        ++(all ? operations : failures);
      }
    });
  }
  for (auto& worker : workers) worker.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.1f\n", static_cast<double>(operations) / elapsed);
  if (failures > 0) std::fprintf(stderr, "reference: %ld operations failed\n", failures.load());
  return 0;
}
