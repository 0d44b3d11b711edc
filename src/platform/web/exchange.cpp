// The pieces of the request loop, and answer_bytes: the loop over a byte string instead of a socket.
#include "platform/web/exchange.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <iterator>

#include "platform/core/ascii.hpp"
#include "platform/core/text.hpp"

namespace platform::web::exchange {
namespace {

// A method is a short word; an odd one is cut well before it could make the line long.
constexpr std::size_t kMethodLimit = 32;

Response plain_refusal(int status, std::string_view text) {
  Response response;
  response.headers.set("Content-Type", "text/plain; charset=utf-8");
  response.headers.set("X-Content-Type-Options", "nosniff");
  response.body = std::string(text);
  response.set_status(status);
  return response;
}

void append_status_line(std::string& out, unsigned version, unsigned code, std::string_view reason) {
  out += "HTTP/";
  out += static_cast<char>('0' + version / 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
  out += ' ';
  out += static_cast<char>('0' + code / 100);
  out += static_cast<char>('0' + code / 10 % 10);
  out += static_cast<char>('0' + code % 10);
  out += ' ';
  out += reason;
  out += "\r\n";
}

// Beast keeps a field's value without the blanks at its ends.
void append_field(std::string& out, std::string_view name, std::string_view value) {
  const std::size_t first = value.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    value = {};
  } else {
    value = value.substr(first, value.find_last_not_of(" \t") + 1 - first);
  }
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

}  // namespace

// Must run before the parser reads anything, since the limits apply while it parses. Beast takes
// the header limit as 32 bits, hence the cast.
void limit(Parser& parser, const ServerOptions& options) {
  parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
  parser.body_limit(options.body_limit);
}

std::optional<Refused> read_refusal(beast::error_code error) {
  if (error == http::error::header_limit) {
    return Refused{plain_refusal(431, "Request Header Fields Too Large\n"), metrics::Refusal::headers_too_large};
  }
  if (error == http::error::body_limit) {
    return Refused{plain_refusal(413, "Request Entity Too Large\n"), metrics::Refusal::too_large};
  }
  if (error.category() == http::make_error_code(http::error::bad_method).category() &&
      error != http::error::end_of_stream && error != http::error::partial_message) {
    return Refused{plain_refusal(400, "Bad Request\n"), metrics::Refusal::bad_framing};
  }
  return std::nullopt;
}

namespace {

// A line of the header block that begins with a blank or a tab continues the line before it.
bool folded(std::string_view head) {
  for (std::size_t at = head.find('\n'); at != std::string_view::npos && at + 1 < head.size();
       at = head.find('\n', at + 1)) {
    if (head[at + 1] == ' ' || head[at + 1] == '\t') return true;
  }
  return false;
}

}  // namespace

std::optional<Refused> header_refusal(const Parser& parser, std::string_view head) {
  const auto& header = parser.get();
  const std::size_t hosts = header.count(http::field::host);
  const bool host_ok = hosts == 1 || (hosts == 0 && header.version() < 11);
  const bool one_length =
      header.count(http::field::content_length) <= 1 && header[http::field::content_length].find(',') == std::string_view::npos;
  const bool encoding_ok = header.count(http::field::transfer_encoding) == 0 ||
                           (header.version() >= 11 && parser.chunked());  // chunked once, and last
  if (!host_ok || !one_length || !encoding_ok || header.count(http::field::authorization) > 1 || folded(head)) {
    return Refused{plain_refusal(400, "Bad Request\n"), metrics::Refusal::bad_framing};
  }
  return std::nullopt;
}

bool expects_continue(const Parser& parser) {
  // An absent field reads as an empty string, which compares unequal.
  return beast::iequals(parser.get()[http::field::expect], "100-continue");
}

void head_of(const http::request_header<Fields>& header, Request& request) {
  request.method.assign(header.method_string());
  request.target.assign(header.target());
  request.headers.clear();
  for (const auto& field : header) request.headers.add(field.name_string(), field.value());
  std::string().swap(request.body);  // a body comes with its own storage, from the parser
}

namespace {
constexpr std::size_t kArenaAlignment = alignof(std::max_align_t);
// Past this the block stops growing (the header limit bounds a request's fields anyway).
constexpr std::size_t kArenaLimit = 64 * 1024;
constexpr std::size_t kArenaLeast = 1024;

std::size_t aligned(std::size_t bytes) { return (bytes + kArenaAlignment - 1) / kArenaAlignment * kArenaAlignment; }
}  // namespace

void HeaderArena::reset() {
  if (demand_ > capacity_ && capacity_ < kArenaLimit) {
    capacity_ = std::min(std::max(demand_, kArenaLeast), kArenaLimit);
    block_ = std::make_unique<std::byte[]>(capacity_);
  }
  used_ = 0;
  demand_ = 0;
}

void* HeaderArena::allocate(std::size_t bytes) {
  bytes = aligned(bytes);
  demand_ += bytes;
  if (capacity_ - used_ >= bytes) {
    void* const taken = block_.get() + used_;
    used_ += bytes;
    return taken;
  }
  return ::operator new(bytes);
}

void HeaderArena::deallocate(void* pointer) noexcept {
  if (!in_block(pointer)) ::operator delete(pointer);
}

bool HeaderArena::in_block(const void* pointer) const {
  const auto at = reinterpret_cast<std::uintptr_t>(pointer);
  const auto begin = reinterpret_cast<std::uintptr_t>(block_.get());
  return block_ != nullptr && at >= begin && at < begin + capacity_;
}

// One line, formatted in a buffer of the thread's own and written with one write(2). The date is
// worked out from the clock by arithmetic alone: gmtime_r takes the C library's time-zone lock.
// A line under the pipe's atomic size never mixes with another thread's.
void log_access(const ServerOptions& options, std::string_view peer, const AccessEntry& entry, int status,
                std::size_t bytes, std::chrono::steady_clock::duration took) {
  if (!options.access_log) return;
  using namespace std::chrono;
  const auto now = time_point_cast<microseconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss time{now - day};
  thread_local std::string line;
  line.clear();
  const std::string path = options.log_personal_data ? text::for_log(entry.target)
                           : entry.route.empty()     ? std::string("-")
                                                     : entry.route;
  fmt::format_to(std::back_inserter(line), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} {} {} {} {} {} {}\n",
                 static_cast<int>(date.year()), static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                 time.hours().count(), time.minutes().count(), time.seconds().count(), time.subseconds().count(),
                 peer, entry.caller, text::for_log(entry.method, kMethodLimit), path, status, bytes,
                 duration_cast<microseconds>(took).count());
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // nowhere to log to: the request has been served all the same
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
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

namespace {

// Beast's own head: the handler's fields go through its field list, and Connection, Content-Length
// and Transfer-Encoding are set on it as the reply's form needs. Kept for the replies whose own
// fields those rules rewrite (a handler's Connection or Transfer-Encoding) and for what Beast
// refuses (a status beyond 999, a field too long for its list); append_head writes every other
// head itself, byte for byte the same, without Beast's allocations.
void append_head_through_fields(std::string& out, const Response& response, const ReplyForm& form,
                                std::optional<std::size_t> body_size) {
  http::response<http::empty_body> header;
  header.version(form.version);
  header.result(static_cast<unsigned>(response.status()));
  for (const auto& [name, value] : response.headers.fields()) header.insert(name, value);
  header.keep_alive(form.keep_alive);
  if (body_size) {
    header.content_length(*body_size);
  } else if (form.version >= 11) {
    header.chunked(true);
  } else {
    header.content_length(boost::none);  // a HEAD request of HTTP/1.0: the length is not known
  }
  append_status_line(out, form.version, header.result_int(), header.reason());
  for (const auto& field : header) append_field(out, field.name_string(), field.value());
  out += "\r\n";
}

// The fields whose value the reply's form decides; a handler's own are left to Beast's rules.
bool rewritten_by_framing(std::string_view name) {
  return beast::iequals(name, "Connection") || beast::iequals(name, "Transfer-Encoding");
}

bool fits_fields(const Response& response) {
  constexpr std::size_t kFieldPartLimit = 65535 - 2;  // Beast's field list keeps sizes in 16 bits
  if (response.status() < 0 || response.status() > 999) return false;
  for (const auto& [name, value] : response.headers.fields()) {
    if (rewritten_by_framing(name) || name.size() > kFieldPartLimit || value.size() > kFieldPartLimit) return false;
  }
  return true;
}

}  // namespace

// As Beast writes it: fields of the same name (in any letter case) together, at the place of the
// first, in the order given; values without blanks at their ends; a handler's Content-Length
// replaced by the true one after the Connection field that keep-alive needs.
void append_head(std::string& out, const Response& response, const ReplyForm& form,
                 std::optional<std::size_t> body_size) {
  if (!fits_fields(response)) return append_head_through_fields(out, response, form, body_size);
  const auto code = static_cast<unsigned>(response.status());
  append_status_line(out, form.version, code, http::obsolete_reason(static_cast<http::status>(code)));
  const auto& fields = response.headers.fields();
  const auto is_length = [](std::string_view name) { return beast::iequals(name, "Content-Length"); };
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string& name = fields[i].first;
    if (is_length(name)) continue;
    const auto same = [&name](const auto& field) { return beast::iequals(field.first, name); };
    if (std::any_of(fields.begin(), fields.begin() + static_cast<std::ptrdiff_t>(i), same)) continue;  // written
    for (std::size_t j = i; j < fields.size(); ++j) {
      if (same(fields[j])) append_field(out, fields[j].first, fields[j].second);
    }
  }
  if (form.version < 11 && form.keep_alive) append_field(out, "Connection", "keep-alive");
  if (form.version >= 11 && !form.keep_alive) append_field(out, "Connection", "close");
  if (body_size) {
    char digits[24];
    const auto written = std::to_chars(std::begin(digits), std::end(digits), *body_size);
    append_field(out, "Content-Length", std::string_view(digits, static_cast<std::size_t>(written.ptr - digits)));
  } else if (form.version >= 11) {
    append_field(out, "Transfer-Encoding", "chunked");
  }
  out += "\r\n";
}

std::string chunk_size_line(std::size_t size) {
  std::string line;
  do {
    line.insert(line.begin(), ascii::kHexDigitsLower[size % 16]);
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

  net::awaitable<bool> next_request() {
    began_ = std::chrono::steady_clock::now();
    co_return buffer_.size() > 0 || !input_.empty();
  }

  net::awaitable<beast::error_code> read_header(Parser& parser, std::string& head) {
    beast::error_code error;
    KeepingBuffer keeping(buffer_, head);
    http::read_header(input_, keeping, parser, error);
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
  std::string_view peer() const { return "-"; }
  std::size_t bytes_sent() const { return output_.size(); }
  std::chrono::steady_clock::time_point began() const { return began_; }

  // Moves the text out, so it is to be called once, after the last write.
  std::string take_output() { return std::move(output_); }

 private:
  InputBytes input_;
  beast::flat_buffer buffer_;
  std::string output_;
  std::chrono::steady_clock::time_point began_;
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
