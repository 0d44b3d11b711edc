// Internal to the web module: the request loop that the server's sessions and answer_bytes share,
// and the pieces of HTTP/1.1 it is made of. The loop reads a request's head, refuses what breaks a
// rule, asks the router about the head, reads the body only when the router will take it, and
// writes the reply, until a reply closes the connection.
//
// A Connection gives the loop its input and takes its output:
//   net::awaitable<bool> next_request();        // true: a request has begun; false: the connection ends
//   net::awaitable<beast::error_code> read_header(Parser&, std::string& head);  // head: the block as sent
//   net::awaitable<beast::error_code> read_body(Parser&);
//   net::awaitable<bool> write(const Buffers&);  // false: the connection is gone
//   bool closing() const;                        // replies from now on close the connection
//   net::awaitable<void> finish();               // after a reply that closes the connection
//   std::string_view peer() const;               // the client's address, for the access log
//   std::size_t bytes_sent() const;              // bytes written so far
//   std::chrono::steady_clock::time_point began() const;  // the current request's first byte
#pragma once

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/core/log.hpp"
#include "platform/metrics/metrics.hpp"
#include "platform/web/web.hpp"

namespace platform::web::exchange {

namespace beast = boost::beast;
namespace http = beast::http;

// Storage for the header fields the parser of one request allocates, all handed back at once: a
// connection keeps one, and reset() makes its block serve the next request. What does not fit in
// the block comes from the heap, and the next reset() makes the block large enough for it, up to
// a limit, so that a connection's requests of the same shape allocate nothing after the first.
class HeaderArena {
 public:
  HeaderArena() = default;
  HeaderArena(const HeaderArena&) = delete;
  HeaderArena& operator=(const HeaderArena&) = delete;

  // Only once nothing taken from the arena is in use any more (the request's parser is gone).
  void reset();
  void* allocate(std::size_t bytes);
  void deallocate(void* pointer) noexcept;

 private:
  bool in_block(const void* pointer) const;

  std::unique_ptr<std::byte[]> block_;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
  std::size_t demand_ = 0;  // what every allocation since the last reset took, block or not
};

template <class T>
class ArenaAllocator {
 public:
  using value_type = T;
  explicit ArenaAllocator(HeaderArena& arena) noexcept : arena_(&arena) {}
  template <class U>
  ArenaAllocator(const ArenaAllocator<U>& other) noexcept : arena_(other.arena()) {}

  T* allocate(std::size_t count) {
    static_assert(alignof(T) <= alignof(std::max_align_t), "the arena aligns for any scalar, no more");
    return static_cast<T*>(arena_->allocate(count * sizeof(T)));
  }
  void deallocate(T* pointer, std::size_t) noexcept { arena_->deallocate(pointer); }
  HeaderArena* arena() const noexcept { return arena_; }
  friend bool operator==(const ArenaAllocator& a, const ArenaAllocator& b) noexcept { return a.arena_ == b.arena_; }

 private:
  HeaderArena* arena_;
};

using Fields = http::basic_fields<ArenaAllocator<char>>;
using Parser = http::request_parser<http::string_body, ArenaAllocator<char>>;

// Puts the server's header and body limits on a fresh parser.
void limit(Parser& parser, const ServerOptions& options);

// A flat_buffer seen as a dynamic buffer that keeps a copy of what the parser takes from it: the
// header block as the client sent it, which the parser does not keep (it joins folded lines).
class KeepingBuffer {
 public:
  using const_buffers_type = beast::flat_buffer::const_buffers_type;
  using mutable_buffers_type = beast::flat_buffer::mutable_buffers_type;

  KeepingBuffer(beast::flat_buffer& buffer, std::string& kept) : buffer_(&buffer), kept_(&kept) {}
  std::size_t size() const { return buffer_->size(); }
  std::size_t max_size() const { return buffer_->max_size(); }
  std::size_t capacity() const { return buffer_->capacity(); }
  const_buffers_type data() const { return buffer_->data(); }
  mutable_buffers_type prepare(std::size_t n) { return buffer_->prepare(n); }
  void commit(std::size_t n) { buffer_->commit(n); }
  void consume(std::size_t n) {
    const net::const_buffer taken = buffer_->data();
    kept_->append(static_cast<const char*>(taken.data()), std::min(n, taken.size()));
    buffer_->consume(n);
  }

 private:
  beast::flat_buffer* buffer_;
  std::string* kept_;
};

// A request refused before the router saw it, and why, for the metrics.
struct Refused {
  Response answer;
  metrics::Refusal reason;
};

// The answer for a request that could not be read: 431, 413 or 400, each closing the connection;
// nothing for a client that went away or ran out of time.
std::optional<Refused> read_refusal(beast::error_code error);

// 400 for a header block that the parser accepts but HTTP forbids, because two readers of it could
// disagree on where the request ends or who sent it: no Host field in HTTP/1.1, or more than one;
// more than one Content-Length or Authorization field, or a Content-Length list; Transfer-Encoding
// in HTTP/1.0, or codings that do not end in one "chunked"; a folded line (obs-fold) anywhere in
// `head`, the block as sent.
std::optional<Refused> header_refusal(const Parser& parser, std::string_view head);

bool expects_continue(const Parser& parser);
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The request as the router sees it, without its body, into `request`, whose storage serves again.
void head_of(const http::request_header<Fields>& header, Request& request);

// 500 "Internal Server Error\n" in place of whatever the response held, keeping its other header
// fields (so that a browser can still read the failure through the CORS headers).
void answer_internal_error(Response& response);

struct ReplyForm {
  unsigned version = 11;  // the request's: 10 or 11
  bool keep_alive = false;
  bool head_request = false;  // the header block only
};

// Appends the status line and header fields, ended by the empty line, with Content-Length
// `body_size`. Without a size: chunked transfer encoding for HTTP/1.1, neither field for HTTP/1.0.
void append_head(std::string& out, const Response& response, const ReplyForm& form,
                 std::optional<std::size_t> body_size);

// The line that opens a chunk of `size` bytes: the size in hexadecimal and CR LF.
std::string chunk_size_line(std::size_t size);
inline constexpr std::string_view kChunkEnd = "\r\n";
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

inline net::const_buffer buffer(std::string_view text) { return net::buffer(text.data(), text.size()); }

// Writes each piece as one chunk, the reply's head (in `head`, the connection's buffer for it) in
// front of the first, with nothing else in between, so that a piece is asked for only once the
// previous one was taken.
template <class Connection>
class ChunkWriter final : public BodyWriter {
 public:
  ChunkWriter(Connection& connection, std::string& head) : connection_(connection), head_(head) {}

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
  std::string& head_;  // empty once sent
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

// Head and body in one write; the head alone for a HEAD request. The head is made in `head`, a
// buffer the connection keeps, so that its storage serves every reply.
template <class Connection>
net::awaitable<bool> send_whole(Connection& connection, const Response& response, const ReplyForm& form,
                                std::optional<std::size_t> size, std::string& head) {
  head.clear();
  append_head(head, response, form, size);
  const std::string_view body = form.head_request ? std::string_view() : std::string_view(response.body);
  const std::array reply{buffer(head), buffer(body)};
  co_return co_await connection.write(reply);
}

// A producer that throws fails like one that returns an error.
net::awaitable<Status> produce(const BodyProducer& producer, BodyWriter& writer);

// Writes a streamed reply in chunks; false when the connection must close without more: it is
// gone, or the producer failed after the first byte and the body must stay unfinished.
template <class Connection>
net::awaitable<bool> send_chunked(Connection& connection, Response& response, const ReplyForm& form,
                                  std::string& head) {
  const BodyProducer producer = response.take_producer();
  head.clear();
  append_head(head, response, form, std::nullopt);
  ChunkWriter<Connection> writer(connection, head);
  const Status produced = co_await produce(producer, writer);
  if (writer.failed()) co_return false;
  if (produced) co_return co_await writer.finish();
  log::framework(log::Level::error, "streamed reply failed: " + produced.error());
  if (writer.started()) co_return false;
  answer_internal_error(response);
  co_return co_await send_whole(connection, response, form, response.body.size(), head);
}

// `head` is the connection's buffer for reply heads.
template <class Connection>
net::awaitable<bool> send_reply(Connection& connection, Response& response, const ReplyForm& form, std::string& head) {
  if (response.streamed() && form.version >= 11 && !form.head_request) {
    co_return co_await send_chunked(connection, response, form, head);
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
  co_return co_await send_whole(connection, response, form, size, head);
}

// What the access log says of one request besides its status, size and time.
struct AccessEntry {
  std::string method = "-";
  std::string target = "-";
  std::string caller = "-";
  std::string route;  // the pattern of the route that took it; empty when none did
};

// Writes the request's access line on standard output when the server logs access.
void log_access(const ServerOptions& options, std::string_view peer, const AccessEntry& entry, int status,
                std::size_t bytes, std::chrono::steady_clock::duration took);

// Answers and closes: for requests that are refused before they reach the router.
template <class Connection>
net::awaitable<void> refuse(Connection& connection, Refused& refused, const AccessEntry& entry,
                            const ServerOptions& options) {
  metrics::http_refused(refused.reason);
  const ReplyForm form{.version = 11, .keep_alive = false, .head_request = false};
  const std::size_t before = connection.bytes_sent();
  std::string head;
  const bool sent = co_await send_reply(connection, refused.answer, form, head);
  log_access(options, connection.peer(), entry, refused.answer.status(), connection.bytes_sent() - before,
             std::chrono::steady_clock::now() - connection.began());
  if (sent) co_await connection.finish();
}

template <class Connection>
net::awaitable<void> serve_requests(Connection& connection, const Router& router, const ServerOptions& options) {
  // What a request is read into and answered from, kept from one request of the connection to the
  // next: each keeps its storage, so that a request like the one before allocates nothing here.
  HeaderArena arena;
  std::string head;  // the header block as sent
  Request request;
  Router::Admission admission;
  std::string reply_head;
  AccessEntry entry;
  while (co_await connection.next_request()) {
    arena.reset();
    Parser parser(std::piecewise_construct, std::make_tuple(), std::make_tuple(ArenaAllocator<char>(arena)));
    limit(parser, options);
    entry = AccessEntry{};  // assigned from short texts: the strings keep their storage
    head.clear();
    if (const beast::error_code error = co_await connection.read_header(parser, head)) {
      if (std::optional<Refused> refused = read_refusal(error)) co_await refuse(connection, *refused, entry, options);
      co_return;
    }
    head_of(parser.get(), request);
    if (options.access_log) {
      entry.method = request.method;
      entry.target = request.target;
    }
    if (std::optional<Refused> refused = header_refusal(parser, head)) {
      co_await refuse(connection, *refused, entry, options);
      co_return;
    }
    // The route and the token are settled on the head: a request the router answers from it never
    // has its body read, so no one without a token can make the server hold a body.
    router.admit(request, admission);
    if (options.access_log) {
      entry.caller = admission.caller();
      entry.route = admission.route();
    }
    const bool body_unread = admission.answered() && !parser.is_done();
    if (!admission.answered()) {
      if (expects_continue(parser)) {
        const std::array interim{buffer(kContinue)};
        if (!co_await connection.write(interim)) co_return;
      }
      if (const beast::error_code error = co_await connection.read_body(parser)) {
        if (std::optional<Refused> refused = read_refusal(error)) co_await refuse(connection, *refused, entry, options);
        co_return;
      }
      request.body = std::move(parser.get().body());
    }
    const std::size_t before = connection.bytes_sent();
    ReplyForm form{.version = parser.get().version(),
                   .keep_alive = parser.get().keep_alive(),
                   .head_request = parser.get().method() == http::verb::head};
    co_await router.complete(request, admission);
    Response& response = admission.response();
    // A body left unread cannot be told from the next request: the connection ends after the answer.
    form.keep_alive = form.keep_alive && !connection.closing() && !body_unread;
    const bool sent = co_await send_reply(connection, response, form, reply_head);
    log_access(options, connection.peer(), entry, response.status(), connection.bytes_sent() - before,
               std::chrono::steady_clock::now() - connection.began());
    if (!sent) co_return;
    if (!form.keep_alive) {
      co_await connection.finish();
      co_return;
    }
  }
}

}  // namespace platform::web::exchange
