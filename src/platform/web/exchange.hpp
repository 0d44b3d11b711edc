// Internal to the web module: the request loop that the server's sessions and answer_bytes share,
// and the pieces of HTTP/1.1 it is made of. The loop reads a request, refuses what breaks a rule,
// dispatches the rest to the router and writes the reply, until a reply closes the connection.
//
// A Connection gives the loop its input and takes its output:
//   net::awaitable<bool> next_request();        // true: a request has begun; false: the connection ends
//   net::awaitable<beast::error_code> read_header(Parser&);
//   net::awaitable<beast::error_code> read_body(Parser&);
//   net::awaitable<bool> write(const Buffers&);  // false: the connection is gone
//   bool closing() const;                        // replies from now on close the connection
//   net::awaitable<void> finish();               // after a reply that closes the connection
#pragma once

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/log.hpp"
#include "platform/web/web.hpp"

namespace platform::web::exchange {

namespace beast = boost::beast;
namespace http = beast::http;
using Parser = http::request_parser<http::string_body>;

// Puts the server's header and body limits on a fresh parser.
void limit(Parser& parser, const ServerOptions& options);

// The answer for a request that could not be read: 431, 413 or 400, each closing the connection;
// nothing for a client that went away or ran out of time.
std::optional<Response> read_refusal(beast::error_code error);

// 400 for a header block that the parser accepts but HTTP forbids: an HTTP/1.1 request without a
// Host field, or any request with more than one.
std::optional<Response> header_refusal(const Parser& parser);

bool expects_continue(const Parser& parser);
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

Request to_request(http::request<http::string_body>&& message);

// 500 "Internal Server Error\n" in place of whatever the response held, keeping its other header
// fields (so that a browser can still read the failure through the CORS headers).
void answer_internal_error(Response& response);

struct ReplyForm {
  unsigned version = 11;  // the request's: 10 or 11
  bool keep_alive = false;
  bool head_request = false;  // the header block only
};

// The status line and header fields, ended by the empty line, with Content-Length `body_size`.
// Without a size: chunked transfer encoding for HTTP/1.1, neither field for HTTP/1.0.
std::string head(const Response& response, const ReplyForm& form, std::optional<std::size_t> body_size);

// The line that opens a chunk of `size` bytes: the size in hexadecimal and CR LF.
std::string chunk_size_line(std::size_t size);
inline constexpr std::string_view kChunkEnd = "\r\n";
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

inline net::const_buffer buffer(std::string_view text) { return net::buffer(text.data(), text.size()); }

// Writes each piece as one chunk, the reply's head in front of the first, with nothing else in
// between, so that a piece is asked for only once the previous one was taken.
template <class Connection>
class ChunkWriter final : public BodyWriter {
 public:
  ChunkWriter(Connection& connection, std::string head) : connection_(connection), head_(std::move(head)) {}

  net::awaitable<Status> write(std::string_view piece) override {
    if (failed_) co_return Error::transient("the connection is gone");
    if (piece.empty()) co_return Status::success();
    const std::string size_line = chunk_size_line(piece.size());
    const std::array chunk{buffer(head_), buffer(size_line), buffer(piece), buffer(kChunkEnd)};
    co_await send(chunk);
    if (failed_) co_return Error::transient("the connection is gone");
    co_return Status::success();
  }

  // Ends the body: the head when no piece carried it yet, and the last chunk.
  net::awaitable<bool> finish() {
    const std::array last{buffer(head_), buffer(kLastChunk)};
    co_await send(last);
    co_return !failed_;
  }

  bool started() const { return started_; }
  bool failed() const { return failed_; }

 private:
  template <class Buffers>
  net::awaitable<void> send(const Buffers& buffers) {
    started_ = true;
    failed_ = !co_await connection_.write(buffers);
    head_.clear();
  }

  Connection& connection_;
  std::string head_;  // empty once sent
  bool started_ = false;
  bool failed_ = false;
};

// Appends every piece to a body that goes out whole.
class CollectingWriter final : public BodyWriter {
 public:
  explicit CollectingWriter(std::string& body) : body_(body) {}
  net::awaitable<Status> write(std::string_view piece) override {
    body_.append(piece);
    co_return Status::success();
  }

 private:
  std::string& body_;
};

// Head and body in one write; the head alone for a HEAD request.
template <class Connection>
net::awaitable<bool> send_whole(Connection& connection, const Response& response, const ReplyForm& form,
                                std::optional<std::size_t> size) {
  const std::string head_bytes = head(response, form, size);
  const std::string_view body = form.head_request ? std::string_view() : std::string_view(response.body);
  const std::array reply{buffer(head_bytes), buffer(body)};
  co_return co_await connection.write(reply);
}

template <class Connection>
net::awaitable<bool> send_whole(Connection& connection, const Response& response, const ReplyForm& form) {
  co_return co_await send_whole(connection, response, form, response.body.size());
}

// A producer that throws fails like one that returns an error.
net::awaitable<Status> produce(const BodyProducer& producer, BodyWriter& writer);

// Writes a streamed reply in chunks; false when the connection must close without more: it is
// gone, or the producer failed after the first byte and the body must stay unfinished.
template <class Connection>
net::awaitable<bool> send_chunked(Connection& connection, Response& response, const ReplyForm& form) {
  const BodyProducer producer = response.take_producer();
  ChunkWriter<Connection> writer(connection, head(response, form, std::nullopt));
  const Status produced = co_await produce(producer, writer);
  if (writer.failed()) co_return false;
  if (produced) co_return co_await writer.finish();
  log::framework(log::Level::error, "streamed reply failed: " + produced.error());
  if (writer.started()) co_return false;
  answer_internal_error(response);
  co_return co_await send_whole(connection, response, form);
}

template <class Connection>
net::awaitable<bool> send_reply(Connection& connection, Response& response, const ReplyForm& form) {
  if (response.streamed() && form.version >= 11 && !form.head_request) {
    co_return co_await send_chunked(connection, response, form);
  }
  std::optional<std::size_t> size = response.body.size();
  if (response.streamed() && form.head_request) {
    size = std::nullopt;  // the head of the streamed reply; the producer is not run
  } else if (response.streamed()) {
    // No chunks in HTTP/1.0, and a body ended by closing the connection cannot tell a cut reply
    // from a whole one: such clients get the body whole.
    const BodyProducer producer = response.take_producer();
    CollectingWriter writer(response.body);
    if (const Status produced = co_await produce(producer, writer); !produced) {
      log::framework(log::Level::error, "streamed reply failed: " + produced.error());
      answer_internal_error(response);
    }
    size = response.body.size();
  }
  co_return co_await send_whole(connection, response, form, size);
}

// Answers and closes: for requests that are refused before they reach the router.
template <class Connection>
net::awaitable<void> refuse(Connection& connection, Response& answer) {
  const ReplyForm form{.version = 11, .keep_alive = false, .head_request = false};
  if (co_await send_reply(connection, answer, form)) co_await connection.finish();
}

template <class Connection>
net::awaitable<void> serve_requests(Connection& connection, const Router& router, const ServerOptions& options) {
  while (co_await connection.next_request()) {
    Parser parser;
    limit(parser, options);
    if (const beast::error_code error = co_await connection.read_header(parser)) {
      if (std::optional<Response> answer = read_refusal(error)) co_await refuse(connection, *answer);
      co_return;
    }
    if (std::optional<Response> answer = header_refusal(parser)) {
      co_await refuse(connection, *answer);
      co_return;
    }
    if (expects_continue(parser)) {
      const std::array interim{buffer(kContinue)};
      if (!co_await connection.write(interim)) co_return;
    }
    if (const beast::error_code error = co_await connection.read_body(parser)) {
      if (std::optional<Response> answer = read_refusal(error)) co_await refuse(connection, *answer);
      co_return;
    }
    http::request<http::string_body> message = parser.release();
    ReplyForm form{.version = message.version(),
                   .keep_alive = message.keep_alive(),
                   .head_request = message.method() == http::verb::head};
    Response response = co_await router.handle(to_request(std::move(message)));
    form.keep_alive = form.keep_alive && !connection.closing();
    if (!co_await send_reply(connection, response, form)) co_return;
    if (!form.keep_alive) {
      co_await connection.finish();
      co_return;
    }
  }
}

}  // namespace platform::web::exchange
