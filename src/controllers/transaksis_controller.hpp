// The transaction endpoints: the joined transaction-with-consumer listings, one transaction by
// id, and the creation and update of a transaction, all straight on the database alias
// "default". Also the pieces the instalment endpoints share with them: the joined query and the
// way a read becomes a reply.
//
// Replies: a read answers the rows (an array, also for one row) or null when there are none, and
// 500 "Error" when the database fails; a write answers its success text, the check text (status
// 200) for a body that fails the check, 500 "Error" when the database refuses it, and an update
// whose id names no row 404 "Data not found". Handlers run on the server's handler threads; each
// request has its own instance.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/log.hpp"
#include "platform/core/result.hpp"
#include "platform/orm/orm.hpp"
#include "platform/web/web.hpp"

namespace controllers {

class TransaksisController : public platform::web::Controller {
 public:
  void GetAllTransaksis();
  void GetTransaksiByIdKons();
  void GetTransaksisById();
  void CreateTransaksis();
  void UpdateTransaksis();
};

// Empty when the body holds a whole transaction, else "<key> Can not be empty" for the first
// missing field in the order Id_konsumen, No_kontrak, Otr, Admin_fee, Jml_cicilan, Jml_bunga,
// Nama_aset.
std::string AllTransaksisCheck(const platform::web::Controller& controller);

// Every transaction whose consumer exists, with that consumer's data.
inline constexpr std::string_view kJoinedTransaksiQuery =
    "Select transaksis.*,konsumens.*,transaksis.id_konsumen as konsumen_id, transaksis.id as "
    "Id_transaksi FROM konsumens join transaksis on transaksis.id_konsumen = konsumens.id";
inline constexpr std::string_view kForOneKonsumen = " where konsumens.id = ?";

// The alias "default" is registered at start-up; without it every access fails like a refused
// statement.
inline platform::Result<std::shared_ptr<platform::orm::Database>> default_database() {
  auto database = platform::orm::database("default");
  if (!database) return platform::Error{"no database registered under the alias default"};
  return database;
}

// The replies every handler shares.
inline void reply_error(platform::web::Controller& controller, std::string_view operation,
                        const std::string& reason) {
  platform::log::framework(platform::log::Level::error, std::string(operation) + ": " + reason);
  controller.set_status(500);
  controller.data().put("json", "Error");
}

// A read's rows under "json" when there are any; "Error" when it failed; nothing when it is empty.
template <class Rows>
void put_rows(platform::web::Controller& controller, std::string_view operation,
              const platform::Result<int64_t>& read, Rows& rows) {
  if (!read) return reply_error(controller, operation, read.error());
  if (*read > 0 && rows) controller.data().put("json", std::move(*rows));
}

// The outcome of an update by primary key, with the path's id text as it came.
inline void put_update_outcome(platform::web::Controller& controller, std::string_view operation,
                               const platform::Result<int64_t>& changed) {
  if (!changed) return reply_error(controller, operation, changed.error());
  if (*changed == 0) {
    controller.set_status(404);
    controller.data().put("json", "Data not found");
    return;
  }
  controller.set_status(200);
  controller.data().put("json", "Successfully update data with id  =  " + controller.param(":id"));
}

}  // namespace controllers
