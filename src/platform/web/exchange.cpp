// The pieces of the request loop, and answer_bytes: the loop over a byte string instead of a socket.
#include "platform/web/exchange.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace platform::web::exchange {
namespace {

Response plain_refusal(int status, std::string_view text) {
  Response response;
  response.headers.set("Content-Type", "text/plain; charset=utf-8");
  response.headers.set("X-Content-Type-Options", "nosniff");
  response.body = std::string(text);
  response.set_status(status);
  return response;
}

}  // namespace

// Must run before the parser reads anything, since the limits apply while it parses. Beast takes
// the header limit as 32 bits, hence the cast.
void limit(Parser& parser, const ServerOptions& options) {
  parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
  parser.body_limit(options.body_limit);
}

std::optional<Response> read_refusal(beast::error_code error) {
  // The two limit errors belong to the same category as the test below, so they must come first or
  // they would be answered with 400.
  if (error == http::error::header_limit) return plain_refusal(431, "Request Header Fields Too Large\n");
  if (error == http::error::body_limit) return plain_refusal(413, "Request Entity Too Large\n");
  // Every parser error of Beast shares one category, obtained here through bad_method. The two
  // exceptions mean that the input ended, between messages or inside one, so there is no malformed
  // request to answer; they and errors of other categories, such as a socket's, give nullopt.
  if (error.category() == http::make_error_code(http::error::bad_method).category() &&
      error != http::error::end_of_stream && error != http::error::partial_message) {
    return plain_refusal(400, "Bad Request\n");
  }
  return std::nullopt;
}

std::optional<Response> header_refusal(const Parser& parser) {
  const auto& header = parser.get();
  const std::size_t hosts = header.count(http::field::host);
  // Beast writes HTTP/1.1 as 11. A 1.0 request may leave Host out, but two Host fields are refused
  // in either version, as they leave the target host ambiguous.
  if (hosts > 1 || (hosts == 0 && header.version() >= 11)) return plain_refusal(400, "Bad Request\n");
  return std::nullopt;
}

bool expects_continue(const Parser& parser) {
  // An absent field reads as an empty string, which compares unequal.
  return beast::iequals(parser.get()[http::field::expect], "100-continue");
}

Request to_request(http::request<http::string_body>&& message) {
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  // Uses add rather than set so that repeated fields all survive, in the order received.
  for (const auto& field : message) request.headers.add(field.name_string(), field.value());
  request.body = std::move(message.body());
  return request;
}

// Replaces the body and the three fields that describe it; other fields already on the response
// stay. The length is taken after the new body is in place, 22 bytes here.
void answer_internal_error(Response& response) {
  response.headers.set("Content-Type", "text/plain; charset=utf-8");
  response.headers.set("X-Content-Type-Options", "nosniff");
  response.body = "Internal Server Error\n";
  response.headers.set("Content-Length", std::to_string(response.body.size()));
  response.force_status(500);
}

// The header fields go through Beast's field list, so that Connection, Content-Length and
// Transfer-Encoding are placed and spelled as Beast places them; the block is then written out in
// one piece.
std::string head(const Response& response, const ReplyForm& form, std::optional<std::size_t> body_size) {
  http::response<http::empty_body> header;
  header.version(form.version);
  header.result(static_cast<unsigned>(response.status()));
  // insert keeps fields of the same name side by side, which several Set-Cookie fields need.
  for (const auto& [name, value] : response.headers.fields()) header.insert(name, value);
  // Needs the version set above: Beast writes "close" for 1.1 when not keeping alive, and
  // "keep-alive" for 1.0 when keeping alive, and otherwise no such token.
  header.keep_alive(form.keep_alive);
  // A known size gives Content-Length; an unknown one gives chunked coding, which exists only from
  // HTTP/1.1 on. Each of these calls also replaces or removes a Content-Length copied from the
  // response.
  if (body_size) {
    header.content_length(*body_size);
  } else if (form.version >= 11) {
    header.chunked(true);
  } else {
    header.content_length(boost::none);  // a HEAD request of HTTP/1.0: the length is not known
  }

  const unsigned code = header.result_int();
  std::string bytes;
  bytes.reserve(256);
  bytes += "HTTP/";
  bytes += static_cast<char>('0' + form.version / 10);
  bytes += '.';
  bytes += static_cast<char>('0' + form.version % 10);
  bytes += ' ';
  // Three digits, hundreds first: 404 gives 4, then 40 % 10 = 0, then 4.
  bytes += static_cast<char>('0' + code / 100);
  bytes += static_cast<char>('0' + code / 10 % 10);
  bytes += static_cast<char>('0' + code % 10);
  bytes += ' ';
  bytes += header.reason();
  bytes += "\r\n";
  for (const auto& field : header) {
    bytes += field.name_string();
    bytes += ": ";
    bytes += field.value();
    bytes += "\r\n";
  }
  bytes += "\r\n";
  return bytes;
}

std::string chunk_size_line(std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string line;
  // Digits come out lowest first and are put in front: 26 gives "a", then "1a". The body runs at
  // least once, so size 0 gives "0", the line that ends a chunked body.
  do {
    line.insert(line.begin(), kDigits[size % 16]);
    size /= 16;
  } while (size > 0);
  line += "\r\n";
  return line;
}

// Turns a thrown std::exception into a failed Status, so the caller has one kind of failure to
// handle. Both arguments are references and must outlive the awaitable.
net::awaitable<Status> produce(const BodyProducer& producer, BodyWriter& writer) {
  try {
    co_return co_await producer(writer);
  } catch (const std::exception& error) {
    co_return Error::permanent(error.what());
  }
}

namespace {

// The client's bytes as a synchronous stream that ends where they end, for Beast's own readers.
class InputBytes {
 public:
  explicit InputBytes(std::string_view bytes) : rest_(bytes) {}

  bool empty() const { return rest_.empty(); }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, beast::error_code& error) {
    if (rest_.empty()) {
      // Reports the end as a socket does; Beast turns it into end_of_stream or partial_message,
      // for which read_refusal has no reply.
      error = net::error::eof;
      return 0;
    }
    error = {};
    // Copies the smaller of the two sizes: with 10 bytes left and room for 4, 6 remain for the
    // next call.
    const std::size_t copied = net::buffer_copy(buffers, buffer(rest_));
    rest_.remove_prefix(copied);
    return copied;
  }

  // Beast's requirements for a synchronous stream include this throwing form beside the one with
  // an error code.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    beast::error_code error;
    const std::size_t copied = read_some(buffers, error);
    if (error) throw beast::system_error(error);
    return copied;
  }

 private:
  std::string_view rest_;
};

// A connection whose input is a byte string and whose output is appended to a string; no waits,
// so no time limits.
class ByteConnection {
 public:
  explicit ByteConnection(std::string_view input) : input_(input) {}

  // Beast may read past the end of one request, so the next may already sit in buffer_ when input_
  // is empty; both must be looked at.
  net::awaitable<bool> next_request() { co_return buffer_.size() > 0 || !input_.empty(); }

  net::awaitable<beast::error_code> read_header(Parser& parser) {
    beast::error_code error;
    http::read_header(input_, buffer_, parser, error);
    co_return error;
  }

  net::awaitable<beast::error_code> read_body(Parser& parser) {
    beast::error_code error;
    // Carries on with the parser and buffer_ that read_header used, because body bytes may already
    // have been read into it.
    http::read(input_, buffer_, parser, error);
    co_return error;
  }

  template <class Buffers>
  net::awaitable<bool> write(const Buffers& buffers) {
    for (const net::const_buffer piece : beast::buffers_range_ref(buffers)) {
      output_.append(static_cast<const char*>(piece.data()), piece.size());
    }
    co_return true;
  }

  bool closing() const { return false; }
  net::awaitable<void> finish() { co_return; }

  // Moves the text out, so it is to be called once, after the last write.
  std::string take_output() { return std::move(output_); }

 private:
  InputBytes input_;
  beast::flat_buffer buffer_;
  std::string output_;
};

}  // namespace
}  // namespace platform::web::exchange

namespace platform::web {

std::string answer_bytes(const Router& router, std::string_view bytes, const ServerOptions& options) {
  net::io_context io(1);
  exchange::ByteConnection connection(bytes);
  std::exception_ptr failure;
  // An exception leaving the coroutine goes to this handler, not out of io.run(), so it is kept
  // and rethrown below. The handler and the coroutine use locals by reference, which holds because
  // run returns before they go out of scope.
  net::co_spawn(io, exchange::serve_requests(connection, router, options),
                [&failure](std::exception_ptr thrown) { failure = thrown; });
  io.run();
  // Handlers' exceptions are answered by the router; anything else is a fault to surface.
  if (failure) std::rethrow_exception(failure);
  return connection.take_output();
}

}  // namespace platform::web
