#include "controllers/listings.hpp"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "controllers/pages.hpp"
#include "controllers/replies.hpp"
#include "platform/core/log.hpp"
#include "platform/core/text.hpp"
#include "platform/json/json.hpp"

namespace controllers {
namespace {

namespace net = boost::asio;
namespace json = platform::json;
using platform::Error;
using platform::Result;
using platform::Status;
using platform::web::BodyWriter;
using platform::web::Controller;

constexpr std::string_view kJsonType = "application/json; charset=utf-8";

json::Layout layout_of(const Controller& controller) {
  return controller.context().options.run_mode == "prod" ? json::Layout::compact : json::Layout::indented;
}

// The row limits a batch statement is written with. The limit is part of the statement's text,
// not a parameter: with a parameter, the server's generic plan for a prepared statement does not
// know how few rows are wanted, and for a filtered listing (one consumer's transactions) it walks
// the whole table in key order. One statement per order of magnitude keeps the number of
// prepared statements small; the rows beyond the asked count are dropped here.
constexpr std::array<int64_t, 4> kStatementLimits = {10, 100, 1000, kMaxPageLimit + 1};

int64_t statement_limit(int64_t count) {
  for (int64_t limit : kStatementLimits) {
    if (count <= limit) return limit;
  }
  return count;
}

// At most `count` rows of the listing whose key lies above `after` (any key without it), in key
// order.
template <class Row>
net::awaitable<Result<std::vector<Row>>> read_batch(platform::orm::Database& database, const Listing<Row>& listing,
                                                    std::optional<int64_t> after, int64_t count) {
  std::vector<std::string> conditions = listing.conditions;
  std::vector<platform::orm::Value> args = listing.args;
  if (after) {
    conditions.push_back(listing.key + " > ?");
    args.emplace_back(*after);
  }
  std::string sql = listing.select;
  for (size_t at = 0; at < conditions.size(); ++at) sql += (at == 0 ? " where " : " and ") + conditions[at];
  sql += " order by " + listing.key + " limit " + std::to_string(statement_limit(count));

  platform::List<Row> rows;
  const auto read = co_await database.raw(std::move(sql), std::move(args), rows);
  if (!read) co_return read.failure();
  std::vector<Row> batch = rows ? std::move(*rows) : std::vector<Row>();
  if (static_cast<int64_t>(batch.size()) > count) batch.resize(static_cast<size_t>(count));
  co_return batch;
}

// Whether json::write can encode every row (the first batch is checked before anything is
// committed, so that a row it cannot encode still gets serve_json's answer).
template <class Row>
bool encodes(const std::vector<Row>& rows, json::Layout layout) {
  std::string scratch;
  json::ArrayWriter<Row> array(layout);
  for (const Row& row : rows) {
    if (!array.append(scratch, row)) return false;
    scratch.clear();
  }
  return true;
}

Status failed(const std::string& operation, const Error& error) {
  platform::log::framework(platform::log::Level::error, operation + ": " + platform::text::for_log(error.text));
  return error;
}

// A listing being written: the batch read last, and whether it is the last one.
template <class Row>
struct Cursor {
  platform::orm::Database* database;
  Listing<Row> listing;
  std::vector<Row> batch;
  bool whole = false;  // the batch is the whole list (a page): read no further
};

// Appends each row to the array in `piece`; stops at the first row that cannot be encoded.
template <class Row>
Status append_rows(std::string& piece, json::ArrayWriter<Row>& array, const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    if (Status appended = array.append(piece, row); !appended) return appended;
  }
  return Status{};
}

// With the cursor's batch appended to the array: while a full batch came, writes what `piece`
// holds, reads the next batch, appends it and goes on. Returns once the last batch is appended
// (the array still open, the rest of the piece not yet written).
template <class Row>
net::awaitable<Status> drain(BodyWriter& writer, std::string& piece, json::ArrayWriter<Row>& array, Cursor<Row>& cursor,
                             const std::string& operation) {
  for (;;) {
    if (cursor.whole || static_cast<int64_t>(cursor.batch.size()) < kBatchRows) co_return Status{};
    const int64_t last = cursor.listing.key_of(cursor.batch.back());
    cursor.batch.clear();
    if (Status written = co_await writer.write(piece); !written) co_return written;
    piece.clear();
    auto next = co_await read_batch(*cursor.database, cursor.listing, last, kBatchRows);
    if (!next) co_return failed(operation, next.failure());
    cursor.batch = std::move(next).value();
    if (Status appended = append_rows(piece, array, cursor.batch); !appended) {
      co_return failed(operation, appended.failure());
    }
  }
}

void answer_bad_page(Controller& controller, std::string text) {
  controller.set_status(400);
  controller.data().put("json", std::move(text));
  controller.serve_json();
}

void answer_failure(Controller& controller, const std::string& operation, const std::string& reason) {
  reply_error(controller, operation, reason);
  controller.serve_json();
}

// A page's rows: at most `limit` of the `limit + 1` read, and the Link header when there were more.
template <class Row>
void trim_page(Controller& controller, const Listing<Row>& listing, int64_t limit, std::vector<Row>& rows) {
  if (static_cast<int64_t>(rows.size()) <= limit) return;
  rows.resize(limit);
  controller.context().response.headers.set(
      "Link", next_page_link(controller.context().request.target, limit, listing.key_of(rows.back())));
}

template <class Row>
struct OneList {
  Cursor<Row> cursor;
  std::string operation;
  std::string piece;
  json::ArrayWriter<Row> array;
};

}  // namespace

template <class Row>
net::awaitable<void> serve_listing(Controller& controller, platform::orm::Database& database, std::string operation,
                                   Listing<Row> listing) {
  const auto page = parse_page(controller.context().request.target);
  if (!page) co_return answer_bad_page(controller, page.error());
  const int64_t count = page->limit ? *page->limit + 1 : kBatchRows;
  auto first = co_await read_batch(database, listing, page->after, count);
  if (!first) co_return answer_failure(controller, operation, first.error());
  if (page->limit) trim_page(controller, listing, *page->limit, *first);

  const json::Layout layout = layout_of(controller);
  // The first batch is encoded here, once: a batch that cannot be encoded is still answered
  // whole, and one that can is the stream's first piece.
  json::ArrayWriter<Row> array(layout);
  std::string piece;
  array.open(piece);
  if (first->empty() || page->limit || !append_rows(piece, array, *first)) {
    // An empty listing, a page (at most kMaxPageLimit rows) or a batch that cannot be encoded:
    // answered whole, as serve_json writes it.
    if (!first->empty()) controller.data().put("json", platform::List<Row>(std::move(*first)));
    co_return controller.serve_json();
  }

  auto state =
      std::make_shared<OneList<Row>>(OneList<Row>{Cursor<Row>{&database, std::move(listing), std::move(*first)},
                                                  std::move(operation), std::move(piece), std::move(array)});
  controller.context().response.headers.set("Content-Type", kJsonType);
  controller.context().response.stream([state](BodyWriter& writer) -> net::awaitable<Status> {
    if (Status drained = co_await drain(writer, state->piece, state->array, state->cursor, state->operation);
        !drained) {
      co_return drained;
    }
    state->array.close(state->piece);
    co_return co_await writer.write(state->piece);
  });
}

template net::awaitable<void> serve_listing(Controller&, platform::orm::Database&, std::string,
                                            Listing<models::Konsumens>);
template net::awaitable<void> serve_listing(Controller&, platform::orm::Database&, std::string,
                                            Listing<structs::GetAllTransaksi>);

namespace {

struct BothLists {
  Cursor<structs::GetAllTransaksi> transaksis;
  Cursor<models::Transaksi_details> details;
  std::string operation;
  json::Layout layout;
  std::string piece;
};

net::awaitable<Status> write_both(BodyWriter& writer, BothLists& state) {
  using Reply = structs::GetTransaksiDetails;
  json::ListsWriter<Reply> object(state.layout);
  object.open(state.piece);
  auto transaksis = object.member(state.piece, &Reply::Transaksis);
  if (!transaksis) co_return failed(state.operation, transaksis.failure());
  if (Status appended = append_rows(state.piece, *transaksis, state.transaksis.batch); !appended) {
    co_return failed(state.operation, appended.failure());
  }
  if (Status drained = co_await drain(writer, state.piece, *transaksis, state.transaksis, state.operation); !drained) {
    co_return drained;
  }
  transaksis->close(state.piece);
  auto details = object.member(state.piece, &Reply::Transaksi_details);
  if (!details) co_return failed(state.operation, details.failure());
  if (Status appended = append_rows(state.piece, *details, state.details.batch); !appended) {
    co_return failed(state.operation, appended.failure());
  }
  if (Status drained = co_await drain(writer, state.piece, *details, state.details, state.operation); !drained) {
    co_return drained;
  }
  details->close(state.piece);
  if (Status closed = object.close(state.piece); !closed) co_return failed(state.operation, closed.failure());
  co_return co_await writer.write(state.piece);
}

}  // namespace

net::awaitable<void> serve_instalment_listing(Controller& controller, platform::orm::Database& database,
                                              std::string operation, Listing<structs::GetAllTransaksi> transaksis,
                                              Listing<models::Transaksi_details> details) {
  const auto page = parse_page(controller.context().request.target);
  if (!page) co_return answer_bad_page(controller, page.error());
  const int64_t count = page->limit ? *page->limit + 1 : kBatchRows;
  auto first_transaksis = co_await read_batch(database, transaksis, page->after, count);
  if (!first_transaksis) co_return answer_failure(controller, operation, first_transaksis.error());

  // The instalments of the transactions the listing covers: above `after`, and up to the page's
  // last transaction while more pages follow.
  if (page->after) {
    details.conditions.push_back(transaksis.key + " > ?");
    details.args.emplace_back(*page->after);
  }
  std::optional<int64_t> last_on_page;  // set when more pages follow
  if (page->limit && static_cast<int64_t>(first_transaksis->size()) > *page->limit) {
    first_transaksis->resize(*page->limit);
    last_on_page = transaksis.key_of(first_transaksis->back());
    details.conditions.push_back(transaksis.key + " <= ?");
    details.args.emplace_back(*last_on_page);
  }
  auto first_details = co_await read_batch(database, details, std::nullopt, kBatchRows);
  if (!first_details) co_return answer_failure(controller, operation, first_details.error());
  if (first_transaksis->empty() || first_details->empty()) co_return controller.serve_json();
  if (last_on_page) {
    controller.context().response.headers.set(
        "Link", next_page_link(controller.context().request.target, *page->limit, *last_on_page));
  }

  const json::Layout layout = layout_of(controller);
  if (!encodes(*first_transaksis, layout) || !encodes(*first_details, layout)) {
    controller.data().put("json",
                          structs::GetTransaksiDetails{std::move(*first_transaksis), std::move(*first_details)});
    co_return controller.serve_json();
  }

  auto state = std::make_shared<BothLists>(
      BothLists{Cursor<structs::GetAllTransaksi>{&database, std::move(transaksis), std::move(*first_transaksis),
                                                 page->limit.has_value()},
                Cursor<models::Transaksi_details>{&database, std::move(details), std::move(*first_details)},
                std::move(operation),
                layout,
                {}});
  controller.context().response.headers.set("Content-Type", kJsonType);
  controller.context().response.stream(
      [state](BodyWriter& writer) -> net::awaitable<Status> { co_return co_await write_both(writer, *state); });
}

}  // namespace controllers
