// Puts COUNT messages on a queue as fast as the broker takes them, for the worker benchmarks.
// Usage: flood COUNT QUEUE    (the broker from BROKER_URL; the queue is declared as the
// worker declares it). Built by bench/worker/run with: g++ -O2 flood.cpp -lrabbitmq
#include <amqp.h>
#include <amqp_tcp_socket.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// Declares one queue over a single connection and channel, then publishes numbered JSON messages
// to it in a loop. The channel is not in confirm mode, so a successful publish means only that the
// client library sent it. The helper reads the reply to the latest synchronous call, so it must
// directly follow that call. Exit status is 2 for bad usage or an unreadable URL, 1 for a failed
// broker step.
static bool ok(amqp_connection_state_t connection, const char* what) {
  if (amqp_get_rpc_reply(connection).reply_type == AMQP_RESPONSE_NORMAL) return true;
  std::fprintf(stderr, "flood: %s failed\n", what);
  return false;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: flood COUNT QUEUE\n");
    return 2;
  }
  // Text that is not a number gives 0, so the loop is skipped and only the queue is declared.
  const long count = std::atol(argv[1]);
  const char* queue = argv[2];
  const char* url_text = std::getenv("BROKER_URL");
  // amqp_parse_url writes into this buffer and leaves info pointing into it, so it must be mutable
  // and outlive the login.
  std::string url_copy = url_text ? url_text : "amqp://127.0.0.1:5672/";
  amqp_connection_info info;
  amqp_default_connection_info(&info);
  if (amqp_parse_url(url_copy.data(), &info) != AMQP_STATUS_OK) {
    std::fprintf(stderr, "flood: cannot read BROKER_URL\n");
    return 2;
  }
  // rabbitmq-c reads the path "/" as an empty vhost, which the broker refuses.
  const char* vhost = (info.vhost == nullptr || *info.vhost == '\0') ? "/" : info.vhost;

  amqp_connection_state_t connection = amqp_new_connection();
  amqp_socket_t* socket = amqp_tcp_socket_new(connection);
  if (amqp_socket_open(socket, info.host, info.port) != AMQP_STATUS_OK) {
    std::fprintf(stderr, "flood: cannot connect\n");
    return 1;
  }
  // Heartbeat 0 turns heartbeats off; the publish loop reads no frames.
  if (amqp_login(connection, vhost, 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, info.user, info.password).reply_type !=
      AMQP_RESPONSE_NORMAL) {
    std::fprintf(stderr, "flood: login refused\n");
    return 1;
  }
  amqp_channel_open(connection, 1);
  if (!ok(connection, "channel.open")) return 1;
  // Not durable; an existing queue declared with other settings makes this fail.
  amqp_queue_declare(connection, 1, amqp_cstring_bytes(queue), 0, 0, 0, 0, amqp_empty_table);
  if (!ok(connection, "queue.declare")) return 1;

  amqp_basic_properties_t properties{};
  properties._flags = AMQP_BASIC_CONTENT_TYPE_FLAG;
  properties.content_type = amqp_cstring_bytes("text/plain");
  for (long i = 0; i < count; ++i) {
    const std::string body = "{\"Email\":\"bench" + std::to_string(i) +
                             "@example.com\",\"Nik\":\"3201000000000000\",\"Full_name\":\"Bench Konsumen " +
                             std::to_string(i) +
                             "\",\"Legal_name\":\"Bench Konsumen\",\"Place_birth\":\"Bandung\","
                             "\"Salary\":5000000,\"Foto_ktp\":\"ktp.jpg\",\"Foto_selfie\":\"selfie.jpg\","
                             "\"Date_birth\":\"1990-05-17\"}";
    // Borrows the storage of body, which lives until the iteration ends.
    const amqp_bytes_t bytes{body.size(), const_cast<char*>(body.data())};
    if (amqp_basic_publish(connection, 1, amqp_empty_bytes, amqp_cstring_bytes(queue), 0, 0, &properties, bytes) !=
        AMQP_STATUS_OK) {
      // A failure at i = 3 follows three successful publishes, numbered 0 to 2.
      std::fprintf(stderr, "flood: publish failed after %ld messages\n", i);
      return 1;
    }
  }
  amqp_channel_close(connection, 1, AMQP_REPLY_SUCCESS);
  amqp_connection_close(connection, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(connection);
  return 0;
}
