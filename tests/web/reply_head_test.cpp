// The reply head byte for byte: status line and reason, the handler's fields in order (same-named
// ones kept together), and Connection, Content-Length and Transfer-Encoding as each form of reply
// places and spells them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/web/exchange.hpp"

namespace {

using platform::web::Response;
using platform::web::exchange::ReplyForm;

// Builds a Response from a table row, has append_head write the reply head into a string, and
// compares that string with the exact bytes expected. A HeadCase row holds what a handler put on
// the response, the form of the reply and the size of its body. head_of() turns a row into a head,
// and the table test runs it over each row, so a further case needs only a new row. A second test
// calls append_head directly with a buffer that already holds text.
struct HeadCase {
  const char* what;
  int status;
  std::vector<std::pair<std::string, std::string>> fields;  // added in order
  ReplyForm form;
  // Empty means that the length is not known when the head is written, which differs from 0: zero
  // writes Content-Length: 0. With no size, an HTTP/1.1 head gets chunked transfer encoding and an
  // HTTP/1.0 head gets neither field.
  std::optional<std::size_t> body_size;
  std::string expected;
};

// The Connection field is written only where the reply departs from its version's default.
// HTTP/1.1 stays open by default, so only the closing form says close; HTTP/1.0 closes by default,
// so only the kept-alive form says keep-alive.
const ReplyForm kKeptAlive11{.version = 11, .keep_alive = true};
const ReplyForm kClosing11{.version = 11, .keep_alive = false};
const ReplyForm kKeptAlive10{.version = 10, .keep_alive = true};
const ReplyForm kClosing10{.version = 10, .keep_alive = false};

std::string head_of(const HeadCase& c) {
  Response response;
  // Fields are added, not set, because set() would replace earlier fields of the same name in any
  // letter case and the row with three Vary fields would shrink to one.
  for (const auto& [name, value] : c.fields) response.headers.add(name, value);
  response.set_status(c.status);
  std::string head;
  platform::web::exchange::append_head(head, response, c.form, c.body_size);
  return head;
}

TEST(ReplyHead, IsWrittenAsTheServerWritesIt) {
  // A handler's own framing fields are merged with what the form needs. Connection: upgrade stays
  // as it is on a kept-alive reply and becomes "upgrade, close" on a closing one.
  // Transfer-Encoding "gzip, chunked" loses chunked when the body has a known size of 4, while
  // "gzip" gains chunked on a stream.
  const std::vector<HeadCase> cases = {
      {"json reply, kept alive",
       200,
       {{"Access-Control-Allow-Origin", ""},
        {"Vary", "Origin"},
        {"Content-Type", "application/json; charset=utf-8"},
        {"Content-Length", "2"}},
       kKeptAlive11,
       2,
       "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: \r\nVary: Origin\r\n"
       "Content-Type: application/json; charset=utf-8\r\nContent-Length: 2\r\n\r\n"},
      {"closing: Connection before the length",
       404,
       {{"Content-Length", "19"}, {"Content-Type", "text/plain; charset=utf-8"}},
       kClosing11,
       19,
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
       "Content-Length: 19\r\n\r\n"},
      {"HTTP/1.0 kept alive",
       201,
       {{"X-A", "1"}},
       kKeptAlive10,
       0,
       "HTTP/1.0 201 Created\r\nX-A: 1\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n"},
      {"HTTP/1.0 closing",
       500,
       {{"X-A", "1"}},
       kClosing10,
       3,
       "HTTP/1.0 500 Internal Server Error\r\nX-A: 1\r\nContent-Length: 3\r\n\r\n"},
      {"streamed, HTTP/1.1: chunked, any length dropped",
       200,
       {{"content-length", "7"}, {"Content-Type", "text/plain"}},
       kKeptAlive11,
       std::nullopt,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"streamed, closing",
       200,
       {{"Content-Type", "text/plain"}},
       kClosing11,
       std::nullopt,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"HEAD of a stream in HTTP/1.0: no length at all",
       200,
       {{"Content-Length", "9"}, {"X-B", "2"}},
       kKeptAlive10,
       std::nullopt,
       "HTTP/1.0 200 OK\r\nX-B: 2\r\nConnection: keep-alive\r\n\r\n"},
      {"same names kept together, in the order given, letter case kept",
       200,
       {{"Vary", "a"}, {"X-One", "1"}, {"vary", "b"}, {"X-Two", "2"}, {"VARY", "c"}},
       kKeptAlive11,
       0,
       "HTTP/1.1 200 OK\r\nVary: a\r\nvary: b\r\nVARY: c\r\nX-One: 1\r\nX-Two: 2\r\nContent-Length: 0\r\n\r\n"},
      {"blanks around values trimmed",
       200,
       {{"X-Pad", " \t padded \t "}, {"X-Blank", "   "}},
       kKeptAlive11,
       1,
       "HTTP/1.1 200 OK\r\nX-Pad: padded\r\nX-Blank: \r\nContent-Length: 1\r\n\r\n"},
      {"a handler's Connection, kept alive",
       200,
       {{"Connection", "upgrade"}, {"X-A", "1"}},
       kKeptAlive11,
       0,
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nConnection: upgrade\r\nContent-Length: 0\r\n\r\n"},
      {"a handler's Connection, closing",
       200,
       {{"connection", "upgrade"}, {"X-A", "1"}},
       kClosing11,
       0,
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nConnection: upgrade, close\r\nContent-Length: 0\r\n\r\n"},
      {"a handler's Connection: close on a kept-alive reply",
       200,
       {{"Connection", "close"}},
       kKeptAlive11,
       0,
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
      {"a handler's Connection in HTTP/1.0",
       200,
       {{"Connection", "keep-alive"}},
       kClosing10,
       0,
       "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"},
      {"a handler's Transfer-Encoding on a whole reply",
       200,
       {{"Transfer-Encoding", "gzip, chunked"}},
       kKeptAlive11,
       4,
       "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nTransfer-Encoding: gzip\r\n\r\n"},
      {"a handler's Transfer-Encoding on a stream",
       200,
       {{"transfer-encoding", "gzip"}},
       kKeptAlive11,
       std::nullopt,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"},
      {"reason phrases",
       431,
       {},
       kClosing11,
       0,
       "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      {"a status without a reason phrase",
       299,
       {},
       kKeptAlive11,
       0,
       "HTTP/1.1 299 <unknown-status>\r\nContent-Length: 0\r\n\r\n"},
      {"a 1xx status", 101, {}, kKeptAlive11, 0, "HTTP/1.1 101 Switching Protocols\r\nContent-Length: 0\r\n\r\n"},
  };
  // EXPECT lets the loop go on after a mismatch, and the row's description in the message tells
  // which row failed.
  for (const HeadCase& c : cases) EXPECT_EQ(head_of(c), c.expected) << c.what;
}

// Each head is appended: what the buffer held before stays in front of it.
TEST(ReplyHead, IsAppendedToWhatTheBufferHolds) {
  Response response;
  response.set_status(204);
  // The marker has no line break, so a head that cleared the buffer or put a separator in front of
  // itself would fail the comparison.
  std::string head = "kept|";
  platform::web::exchange::append_head(head, response, kKeptAlive11, 0);
  EXPECT_EQ(head, "kept|HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
}

}  // namespace
