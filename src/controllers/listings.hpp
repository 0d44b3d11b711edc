// The list routes' replies, read from the database in keyset batches and written as they arrive.
//
// A Listing is one statement of the handler's database ("?" marks) with its own conditions, read in
// the order of one integer key: each batch adds "<key> > <last key read>" and asks for at most
// kBatchRows rows. Each batch is an ordinary pooled statement; the next one is asked for only
// after the previous one was written to the client, so no connection is held across batches and
// a slow client slows the reading. The batches are separate statements, so a listing is not one
// snapshot: rows written while it runs may or may not appear, but no row appears twice and the
// order is the key's.
//
// serve_listing and serve_instalment_listing answer a list route whole: a bad page parameter
// (parse_page) answers 400 with its text; a page (?limit=N&after=ID) is read whole and answered
// with a Content-Length and, when more rows may follow, a Link header (next_page_link). Without
// page parameters the first batch is read before anything is committed, so a database failure
// there answers 500 "Error", an empty listing `null`, and an encoding failure as serve_json
// does, all with a Content-Length; otherwise the reply is streamed (chunked), byte for byte the
// JSON that json::write gives for the whole list, compact in run mode "prod" and indented
// otherwise. A database or encoding failure after the first byte is logged as
// "<operation>: <reason>" on the framework logger, and the connection is closed without the
// final chunk. Called in a handler's coroutine with the controller of its own request.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/orm/orm.hpp"
#include "platform/web/web.hpp"
#include "structs/structs.hpp"

namespace controllers {

inline constexpr int64_t kBatchRows = 1000;

template <class Row>
struct Listing {
  std::string select;                      // the statement up to its conditions, without WHERE
  std::vector<std::string> conditions;     // joined with AND, before the key's own
  std::vector<platform::orm::Value> args;  // for the conditions' "?" marks
  std::string key;                         // the column the listing is read in order of
  int64_t (*key_of)(const Row&);           // that column's value in a row read
};

// GET of a list of Row (a route of one list); made for models::Konsumens and
// structs::GetAllTransaksi.
template <class Row>
boost::asio::awaitable<void> serve_listing(platform::web::Controller& controller, platform::orm::Database& database,
                                           std::string operation, Listing<Row> listing);

// GET of the instalment listing: the joined transactions and their instalments side by side,
// null unless both lists have rows. A page pages the transactions; the instalments listed are
// those of the transactions whose ids the page covers: above `after`, and up to the last
// transaction on the page unless the page is the last one (no Link header), so walking the pages
// lists every instalment exactly once.
boost::asio::awaitable<void> serve_instalment_listing(platform::web::Controller& controller,
                                                      platform::orm::Database& database, std::string operation,
                                                      Listing<structs::GetAllTransaksi> transaksis,
                                                      Listing<models::Transaksi_details> details);

}  // namespace controllers
