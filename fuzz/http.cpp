// The server's request loop (platform::web::answer_bytes), fed any bytes as what a client sent
// on one connection: parsing, the limits and their refusals, the Host rule, "Expect:
// 100-continue", dispatch, and the writing of whole, streamed and HEAD replies with keep-alive.
//
// The router holds a few routes behind the records API's CORS filter: a JSON reply, an echo of
// the body, a streamed reply, a stream that fails after its first piece, one that fails before
// it, and a handler that throws. The limits are small so that inputs reach them.
//
// Checks: answer_bytes never throws nor crashes. Its output, read back as HTTP/1.x responses,
// is exactly the answer for each request that a second reading of the input gives: for every
// complete request in turn, the interim 100 when asked for (never for a request that the router
// answers from its head: a preflight, an unrouted path), then the router's reply to it (status,
// its header fields, body) in the request's version, chunked when it is streamed to an HTTP/1.1
// client, its head alone for HEAD, with the request's keep-alive, but closing when the router
// answered from the head and a body was left unread; the refusal of a request that breaks a rule
// (431, 413, 400, the framing rules among them); nothing after a reply that closes, a refusal, a
// stream cut midway or a request cut off by the end of the input. And the output for the input cut
// short is the start of the output for the whole input.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/web/web.hpp"
#include "support/check.hpp"

namespace {

namespace web = platform::web;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// ---- The site.

web::BodyProducer pieces(std::vector<std::string> parts, bool fail_after) {
  return [parts = std::move(parts), fail_after](web::BodyWriter& writer) -> net::awaitable<platform::Status> {
    for (const std::string& part : parts) {
      if (platform::Status sent = co_await writer.write(part); !sent) co_return sent;
    }
    if (fail_after) co_return platform::Error::transient("the rows stopped coming");
    co_return platform::Status::success();
  };
}

struct Site : web::Controller {
  net::awaitable<void> Hello() {
    data().put("json", "hello");
    serve_json();
    co_return;
  }
  net::awaitable<void> Echo() {
    data().put("json", body());
    serve_json();
    co_return;
  }
  net::awaitable<void> Stream() {
    context().response.headers.set("Content-Type", "text/plain");
    context().response.stream(pieces({"piece-0", "", "piece-1"}, false));
    co_return;
  }
  net::awaitable<void> Broken() {
    context().response.stream(pieces({"piece-0"}, true));
    co_return;
  }
  net::awaitable<void> Refused() {
    context().response.stream(pieces({""}, true));
    co_return;
  }
  net::awaitable<void> Throws() {
    throw std::runtime_error("the handler failed");
    co_return;
  }
};

web::Router make_router() {
  web::Router router;
  router.add("GET", "/hello", &Site::Hello);
  router.add("HEAD", "/hello", &Site::Hello);
  router.add("POST", "/echo", &Site::Echo);
  router.add("PUT", "/echo", &Site::Echo);
  router.add("GET", "/stream", &Site::Stream);
  router.add("HEAD", "/stream", &Site::Stream);
  router.add("GET", "/broken", &Site::Broken);
  router.add("GET", "/refused", &Site::Refused);
  router.add("GET", "/throws", &Site::Throws);
  web::CorsOptions cors;
  cors.allow_credentials = true;
  cors.allow_methods = {"GET", "POST", "PUT", "DELETE", "OPTIONS"};
  cors.allow_headers = {"Origin", "Authorization", "Access-Control-Allow-Origin"};
  cors.expose_headers = {"Content-Length", "Access-Control-Allow-Origin"};
  router.insert_filter("*", web::FilterStage::before_router, web::cors_filter(cors));
  return router;
}

web::ServerOptions server_options() {
  web::ServerOptions options;
  options.header_limit = 512;
  options.body_limit = 256;
  return options;
}

// ---- A second reading of the input.

// Bytes as a synchronous stream that ends where they end, for Beast's readers.
class Bytes {
 public:
  explicit Bytes(std::string_view bytes) : rest_(bytes) {}
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, beast::error_code& error) {
    if (rest_.empty()) {
      error = net::error::eof;
      return 0;
    }
    error = {};
    const std::size_t copied = net::buffer_copy(buffers, net::buffer(rest_.data(), rest_.size()));
    rest_.remove_prefix(copied);
    return copied;
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    beast::error_code error;
    const std::size_t copied = read_some(buffers, error);
    if (error) throw beast::system_error(error);
    return copied;
  }
  bool empty() const { return rest_.empty(); }
  std::size_t left() const { return rest_.size(); }

 private:
  std::string_view rest_;
};

// What the router answers, with the pieces of a streamed body and whether its producer failed.
struct Answer {
  web::Response response;
  bool streamed = false;
  std::vector<std::string> pieces;
  bool failed = false;
};

class Recorder final : public web::BodyWriter {
 public:
  explicit Recorder(std::vector<std::string>& pieces) : pieces_(pieces) {}
  net::awaitable<platform::Status> write(std::string_view piece) override {
    if (!piece.empty()) pieces_.emplace_back(piece);
    co_return platform::Status::success();
  }

 private:
  std::vector<std::string>& pieces_;
};

Answer answer_of(const web::Router& router, web::Request request) {
  net::io_context io;
  Answer answer;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        answer.response = co_await router.handle(std::move(request));
        if (!answer.response.streamed()) co_return;
        answer.streamed = true;
        const web::BodyProducer producer = answer.response.take_producer();
        Recorder recorder(answer.pieces);
        answer.failed = !(co_await producer(recorder));
      },
      [](std::exception_ptr failed) {
        if (failed) std::rethrow_exception(failed);
      });
  io.run();
  return answer;
}

web::Request request_of(const http::request_header<>& header) {
  web::Request request;
  request.method = std::string(header.method_string());
  request.target = std::string(header.target());
  for (const auto& field : header) request.headers.add(field.name_string(), field.value());
  return request;
}

// A header block HTTP forbids, though the parser reads it: Host missing in HTTP/1.1 or given twice;
// Content-Length or Authorization given twice, or a Content-Length list; Transfer-Encoding in
// HTTP/1.0 or not ending in chunked as the body's framing; a line folded onto the one before.
bool bad_block(const http::request_parser<http::string_body>& parser, std::string_view block) {
  const auto& header = parser.get();
  const std::size_t hosts = header.count(http::field::host);
  if (hosts > 1 || (hosts == 0 && header.version() >= 11)) return true;
  if (header.count(http::field::content_length) > 1 || header[http::field::content_length].find(',') != std::string_view::npos)
    return true;
  if (header.count(http::field::authorization) > 1) return true;
  if (header.count(http::field::transfer_encoding) > 0 && (header.version() < 11 || !parser.chunked())) return true;
  return block.find("\n ") != std::string_view::npos || block.find("\n\t") != std::string_view::npos;
}

// The refusal a read error calls for; nothing when the input just ended.
std::optional<int> refusal_of(beast::error_code error) {
  if (error == http::error::header_limit) return 431;
  if (error == http::error::body_limit) return 413;
  if (error == http::error::end_of_stream || error == http::error::partial_message) return std::nullopt;
  FUZZ_CHECK(error.category() == http::make_error_code(http::error::bad_method).category(),
             "a read of bytes failed outside HTTP: " + error.message());
  return 400;
}

std::string_view refusal_text(int status) {
  switch (status) {
    case 431: return "Request Header Fields Too Large\n";
    case 413: return "Request Entity Too Large\n";
    default: return "Bad Request\n";
  }
}

// The output, read back reply by reply.
class Replies {
 public:
  explicit Replies(std::string_view output) : output_(output), stream_(output) {}

  bool ended() const { return buffer_.size() == 0 && stream_.empty(); }

  // The next reply: whole, or (`cut`) one whose chunked body breaks off at the end of the output.
  http::response<http::string_body> next(const std::string& where, bool head_request, bool cut = false) {
    http::response_parser<http::string_body> parser;
    parser.skip(head_request);
    parser.body_limit(boost::none);
    beast::error_code error;
    http::read(stream_, buffer_, parser, error);
    if (cut) {
      // (The buffer may keep the line end of the last chunk: Beast takes it with the next.)
      FUZZ_CHECK(
          error == http::error::partial_message && parser.is_header_done() && parser.chunked() && stream_.empty(),
          where + ": expected a chunked reply cut off at the end; " + error.message() + "\n" + context());
    } else {
      FUZZ_CHECK(!error, where + ": the reply does not read back: " + error.message() + "\n" + context());
    }
    return parser.release();
  }

  std::string context() const { return "output: " + std::string(output_.substr(0, 2000)); }

 private:
  std::string_view output_;
  Bytes stream_;
  beast::flat_buffer buffer_;
};

bool is_framing_field(std::string_view name) {
  return beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
         beast::iequals(name, "Connection");
}

void check_reply(const http::response<http::string_body>& reply, const web::Response& expected, unsigned version,
                 bool keep_alive, const std::string& where, const std::string& context) {
  const std::string at = where + " (status " + std::to_string(reply.result_int()) + "): ";
  FUZZ_CHECK(reply.version() == version, at + "version " + std::to_string(reply.version()) + "\n" + context);
  FUZZ_CHECK(static_cast<int>(reply.result_int()) == expected.status(),
             at + "expected status " + std::to_string(expected.status()) + "\n" + context);
  FUZZ_CHECK(reply.keep_alive() == keep_alive,
             at + "keep-alive " + std::to_string(reply.keep_alive()) + "\n" + context);
  for (const auto& [name, value] : expected.headers.fields()) {
    if (is_framing_field(name)) continue;
    FUZZ_CHECK(reply.count(name) > 0 && reply[name] == value,
               at + "field " + name + ": " + value + " missing\n" + context);
  }
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) out += part;
  return out;
}

// Reads the input request by request and each reply from the output; returns once either ends.
void check_exchange(const web::Router& router, std::string_view input, std::string_view output) {
  const web::ServerOptions options = server_options();
  Bytes requests(input);
  beast::flat_buffer request_buffer;
  Replies replies(output);
  for (int number = 1; request_buffer.size() > 0 || !requests.empty(); ++number) {
    const std::string where = "request " + std::to_string(number);
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
    parser.body_limit(options.body_limit);

    // refused(error): the reply a failed read calls for, and then nothing.
    const auto refused = [&](beast::error_code error) {
      if (const std::optional<int> status = refusal_of(error)) {
        const auto reply = replies.next(where, false);
        FUZZ_CHECK(static_cast<int>(reply.result_int()) == *status && reply.body() == refusal_text(*status) &&
                       !reply.keep_alive(),
                   where + ": expected the refusal " + std::to_string(*status) + " for " + error.message() + "\n" +
                       replies.context());
      }
      FUZZ_CHECK(replies.ended(), where + ": more output after the last answer\n" + replies.context());
    };

    beast::error_code error;
    const auto consumed = [&] { return input.size() - requests.left() - request_buffer.size(); };
    const std::size_t block_start = consumed();
    http::read_header(requests, request_buffer, parser, error);
    if (error) return refused(error);
    const auto& header = parser.get();
    if (bad_block(parser, input.substr(block_start, consumed() - block_start))) {
      return refused(http::error::bad_value);
    }
    web::Request request = request_of(header);
    // What the router answers from the head alone leaves the body unread.
    const bool answered_from_head = router.admit(request).answered();
    const bool body_unread = answered_from_head && !parser.is_done();
    if (!answered_from_head) {
      if (beast::iequals(header[http::field::expect], "100-continue")) {
        const auto interim = replies.next(where + " (interim)", false);
        FUZZ_CHECK(interim.result_int() == 100 && interim.version() == 11 && interim.begin() == interim.end(),
                   where + ": expected 100 Continue\n" + replies.context());
      }
      http::read(requests, request_buffer, parser, error);
      if (error) return refused(error);
      request.body = parser.get().body();
    }

    const unsigned version = header.version();
    const bool keep_alive = header.keep_alive() && !body_unread;
    const bool head_request = header.method() == http::verb::head;
    Answer answer = answer_of(router, std::move(request));
    web::Response& expected = answer.response;

    if (answer.streamed && !head_request && version >= 11 && answer.failed && !answer.pieces.empty()) {
      // Cut midway: the pieces that were sent, no last chunk, then nothing.
      const auto reply = replies.next(where, false, true);
      check_reply(reply, expected, version, keep_alive, where, replies.context());
      return;
    }
    bool chunked = false;
    std::string body = expected.body;
    if (answer.streamed && !head_request) {
      chunked = version >= 11 && !answer.failed;
      body = joined(answer.pieces);
    }
    if (answer.streamed && !head_request && answer.failed) {
      // 500 in place of the failed stream, keeping the other fields.
      web::Response failed;
      for (const auto& [name, value] : expected.headers.fields()) failed.headers.add(name, value);
      failed.headers.set("Content-Type", "text/plain; charset=utf-8");
      failed.headers.set("X-Content-Type-Options", "nosniff");
      failed.set_status(500);
      expected = std::move(failed);
      body = "Internal Server Error\n";
    }
    const auto reply = replies.next(where, head_request);
    check_reply(reply, expected, version, keep_alive, where, replies.context());
    FUZZ_CHECK(reply.chunked() == (chunked || (answer.streamed && head_request && version >= 11)),
               where + ": chunked " + std::to_string(reply.chunked()) + "\n" + replies.context());
    if (!head_request) {
      FUZZ_CHECK(reply.body() == body,
                 where + ": body \"" + reply.body() + "\", expected \"" + body + "\"\n" + replies.context());
    } else if (!answer.streamed) {
      FUZZ_CHECK(
          reply[http::field::content_length] == std::to_string(expected.body.size()),
          where + ": the head of a reply of " + std::to_string(expected.body.size()) + " bytes\n" + replies.context());
    }
    if (!keep_alive) break;
  }
  FUZZ_CHECK(replies.ended(), "more output than answers\n" + replies.context());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const web::Router router = make_router();
  static const web::ServerOptions options = server_options();
  const std::string_view input = fuzz_support::as_text(data, size);
  const std::string output = web::answer_bytes(router, input, options);
  check_exchange(router, input, output);

  const std::string shorter = web::answer_bytes(router, input.substr(0, size / 2), options);
  FUZZ_CHECK(output.starts_with(shorter),
             "the output for the first half of the input is not the start of the whole's:\n" + shorter.substr(0, 2000) +
                 "\n---\n" + output.substr(0, 2000));
  return 0;
}
