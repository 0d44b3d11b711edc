// What every records handler shares: the answers a handler puts under the key "json" of its data
// map.
//
// A failed database access is never thrown: reply_error logs "<operation>: <reason>" on the
// framework logger and answers 500 "Error". Only answer_check_failure and serve_rows serve the
// reply; after the other helpers the handler serves it itself. Called in the handlers'
// coroutines, each call with the controller of its own request.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/orm/orm.hpp"
#include "platform/web/web.hpp"

namespace controllers {

// Logs the failure of `operation` and answers 500 "Error".
void reply_error(platform::web::Controller& controller, std::string_view operation, const std::string& reason);

// For a write handler's check: when the check text is not empty, answers it (status 200), serves
// the reply and returns true, and the handler returns at once; returns false for an empty text.
bool answer_check_failure(platform::web::Controller& controller, std::string check_text);

// Serves a read's rows when there are any, "Error" when it failed, null when it found none. The
// rows are encoded where they lie, so a list the connection keeps (Controller::kept) serves again.
template <class Rows>
void serve_rows(platform::web::Controller& controller, std::string_view operation, const platform::Result<int64_t>& read,
                const Rows& rows) {
  if (!read) {
    reply_error(controller, operation, read.error());
    return controller.serve_json();
  }
  if (*read > 0 && rows) return controller.serve_json(*rows);
  controller.serve_json();
}

// The outcome of an insert: "Successfully save data", or "Error".
void put_insert_outcome(platform::web::Controller& controller, std::string_view operation,
                        const platform::Result<int64_t>& inserted);

// The outcome of an update by primary key, with the path's id text as it came; 404 "Data not
// found" when no row has that id.
void put_update_outcome(platform::web::Controller& controller, std::string_view operation,
                        const platform::Result<int64_t>& changed);

}  // namespace controllers
