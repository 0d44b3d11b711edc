// Queues welcome-mail messages on a quorum queue and counts what the broker confirmed, for
// bench/cluster/run.
//
// Usage: publish COUNT QUEUE DOMAIN
//   Declares QUEUE as the worker does under BROKER_QUEUES=quorum (durable, x-queue-type "quorum"),
//   then publishes COUNT persistent messages in confirm mode, message i addressed to
//   k<i>@DOMAIN, at most kWindow unconfirmed at a time. COUNT 0 only declares the queue (the
//   declaring node becomes the queue's leader). The broker is BROKER_URL.
//
// Prints "confirmed N" and "at T" (the wall-clock time, in seconds since 1970, when it stopped
// waiting) and exits 0 once all COUNT are confirmed; exits 1 on a nack, a closed channel or
// connection, or no confirmation for 30 s, after printing the same two lines.
// Built by bench/cluster/run with: g++ -O2 publish.cpp -lrabbitmq
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr long kWindow = 500;
constexpr int kConfirmWaitSeconds = 30;

bool ok(amqp_connection_state_t connection, const char* what) {
  const amqp_rpc_reply_t reply = amqp_get_rpc_reply(connection);
  if (reply.reply_type == AMQP_RESPONSE_NORMAL) return true;
  std::fprintf(stderr, "publish: %s failed (reply type %d, library error %d)\n", what, reply.reply_type,
               reply.library_error);
  return false;
}

std::string body_of(long i, const char* domain) {
  const std::string n = std::to_string(i);
  return "{\"Email\":\"k" + n + "@" + domain + "\",\"Nik\":\"3201000000000000\",\"Full_name\":\"Cluster Konsumen " + n +
         "\",\"Legal_name\":\"Cluster Konsumen\",\"Place_birth\":\"Bandung\",\"Salary\":5000000,"
         "\"Foto_ktp\":\"ktp.jpg\",\"Foto_selfie\":\"selfie.jpg\",\"Date_birth\":\"1990-05-17\"}";
}

// Reads frames until the confirmed count reaches `until` (acks may cover many with `multiple`).
// Returns false on a nack, a close or a silent broker.
bool await_confirms(amqp_connection_state_t connection, long& confirmed, long until) {
  while (confirmed < until) {
    timeval limit{kConfirmWaitSeconds, 0};
    amqp_frame_t frame;
    const int status = amqp_simple_wait_frame_noblock(connection, &frame, &limit);
    if (status == AMQP_STATUS_TIMEOUT) {
      std::fprintf(stderr, "publish: no confirmation for %d s\n", kConfirmWaitSeconds);
      return false;
    }
    if (status != AMQP_STATUS_OK) {
      std::fprintf(stderr, "publish: connection lost: %s\n", amqp_error_string2(status));
      return false;
    }
    if (frame.frame_type != AMQP_FRAME_METHOD) continue;
    switch (frame.payload.method.id) {
      case AMQP_BASIC_ACK_METHOD: {
        const auto* ack = static_cast<amqp_basic_ack_t*>(frame.payload.method.decoded);
        // Delivery tags count from 1; an ack with `multiple` covers every tag up to its own.
        if (static_cast<long>(ack->delivery_tag) > confirmed) confirmed = static_cast<long>(ack->delivery_tag);
        break;
      }
      case AMQP_BASIC_NACK_METHOD:
        std::fprintf(stderr, "publish: the broker refused a message (basic.nack)\n");
        return false;
      case AMQP_CHANNEL_CLOSE_METHOD:
      case AMQP_CONNECTION_CLOSE_METHOD:
        std::fprintf(stderr, "publish: the broker closed the channel or connection\n");
        return false;
      default: break;
    }
  }
  return true;
}

void report(long confirmed) {
  timeval now{};
  gettimeofday(&now, nullptr);
  std::printf("confirmed %ld\nat %ld.%06ld\n", confirmed, static_cast<long>(now.tv_sec),
              static_cast<long>(now.tv_usec));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: publish COUNT QUEUE DOMAIN\n");
    return 2;
  }
  const long count = std::atol(argv[1]);
  const char* queue = argv[2];
  const char* domain = argv[3];
  const char* url_text = std::getenv("BROKER_URL");
  std::string url_copy = url_text ? url_text : "amqp://127.0.0.1:5672/";
  amqp_connection_info info;
  amqp_default_connection_info(&info);
  if (amqp_parse_url(url_copy.data(), &info) != AMQP_STATUS_OK) {
    std::fprintf(stderr, "publish: cannot read BROKER_URL\n");
    return 2;
  }
  const char* vhost = (info.vhost == nullptr || *info.vhost == '\0') ? "/" : info.vhost;

  amqp_connection_state_t connection = amqp_new_connection();
  amqp_socket_t* socket = amqp_tcp_socket_new(connection);
  timeval connect_limit{10, 0};
  if (amqp_socket_open_noblock(socket, info.host, info.port, &connect_limit) != AMQP_STATUS_OK) {
    std::fprintf(stderr, "publish: cannot connect to %s:%d\n", info.host, info.port);
    return 1;
  }
  timeval rpc_limit{30, 0};
  amqp_set_rpc_timeout(connection, &rpc_limit);
  if (amqp_login(connection, vhost, 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, info.user, info.password).reply_type !=
      AMQP_RESPONSE_NORMAL) {
    std::fprintf(stderr, "publish: login refused\n");
    return 1;
  }
  amqp_channel_open(connection, 1);
  if (!ok(connection, "channel.open")) return 1;

  amqp_table_entry_t type{};
  type.key = amqp_cstring_bytes("x-queue-type");
  type.value.kind = AMQP_FIELD_KIND_UTF8;
  type.value.value.bytes = amqp_cstring_bytes("quorum");
  amqp_queue_declare(connection, 1, amqp_cstring_bytes(queue), /*passive=*/0, /*durable=*/1, /*exclusive=*/0,
                     /*auto_delete=*/0, amqp_table_t{1, &type});
  if (!ok(connection, "queue.declare")) return 1;

  amqp_confirm_select(connection, 1);
  if (!ok(connection, "confirm.select")) return 1;

  amqp_basic_properties_t properties{};
  properties._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
  properties.content_type = amqp_cstring_bytes("text/plain");
  properties.delivery_mode = AMQP_DELIVERY_PERSISTENT;
  long confirmed = 0;
  for (long i = 0; i < count; ++i) {
    const std::string body = body_of(i, domain);
    const amqp_bytes_t bytes{body.size(), const_cast<char*>(body.data())};
    if (amqp_basic_publish(connection, 1, amqp_empty_bytes, amqp_cstring_bytes(queue), 0, 0, &properties, bytes) !=
        AMQP_STATUS_OK) {
      std::fprintf(stderr, "publish: sending failed after %ld messages\n", i);
      report(confirmed);
      return 1;
    }
    if (i + 1 - confirmed >= kWindow && !await_confirms(connection, confirmed, i + 1 - kWindow / 2)) {
      report(confirmed);
      return 1;
    }
  }
  if (!await_confirms(connection, confirmed, count)) {
    report(confirmed);
    return 1;
  }
  report(confirmed);
  amqp_channel_close(connection, 1, AMQP_REPLY_SUCCESS);
  amqp_connection_close(connection, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(connection);
  return 0;
}
