// The transaction endpoints: the joined transaction-with-consumer listings, one transaction by
// id, and the creation and update of a transaction, all straight on the services' database. Also the joined query the
// instalment endpoints share with them.
//
// Replies: a read answers the rows (an array, also for one row) or null when there are none, and
// 500 "Error" when the database fails; a write answers its success text, the check text (status
// 200) for a body that fails the check, 500 "Error" when the database refuses it, and an update
// whose id names no row 404 "Data not found". Handlers are coroutines on the io threads; each
// request has its own instance, made from the services its route is bound to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "controllers/listings.hpp"
#include "controllers/services.hpp"
#include "models/transaksi.hpp"
#include "platform/web/web.hpp"

namespace controllers {

namespace net = boost::asio;

class TransaksisController : public platform::web::Controller {
 public:
  explicit TransaksisController(const Services& services) : services_(services) {}

  net::awaitable<void> GetAllTransaksis();
  net::awaitable<void> GetTransaksiByIdKons();
  net::awaitable<void> GetTransaksisById();
  net::awaitable<void> CreateTransaksis();
  net::awaitable<void> UpdateTransaksis();

 private:
  const Services& services_;
};

// Empty when the body holds a whole transaction, else "<key> Can not be empty" for the first
// missing field in the order Id_konsumen, No_kontrak, Otr, Admin_fee, Jml_cicilan, Jml_bunga,
// Nama_aset. A number beyond 32 bits, or a text holding U+0000, counts as missing: the table
// cannot hold it.
std::string AllTransaksisCheck(const platform::web::Controller& controller);
// The same rules over a body already read.
std::string TransaksiCheck(const models::Transaksis& body);

// Every transaction whose consumer exists, with that consumer's data.
inline constexpr std::string_view kJoinedTransaksiQuery =
    "Select transaksis.*,konsumens.*,transaksis.id_konsumen as konsumen_id, transaksis.id as "
    "Id_transaksi FROM konsumens join transaksis on transaksis.id_konsumen = konsumens.id";
inline constexpr std::string_view kForOneKonsumen = "konsumens.id = ?";

// The joined transactions in transaction id order: all of them, or those of one consumer.
Listing<structs::GetAllTransaksi> joined_transaksis(std::optional<int64_t> konsumen_id = std::nullopt);

}  // namespace controllers
