// The instalment detail endpoints: the joined transactions and their instalments side by side
// (for everyone, or for one consumer), and the creation and update of an instalment, straight on
// the services' database. Replies follow the transaction endpoints (transaksis_controller.hpp); a
// listing answers only when both of its lists have rows. Handlers are coroutines on the io
// threads; each request has its own instance, made from the services its route is bound to.
#pragma once

#include <string>
#include <string_view>

#include "controllers/services.hpp"
#include "models/transaksi_details.hpp"
#include "platform/web/web.hpp"

namespace controllers {

namespace net = boost::asio;

class TransaksiDetailsController : public platform::web::Controller {
 public:
  explicit TransaksiDetailsController(const Services& services) : services_(services) {}

  net::awaitable<void> GetAllTransaksiDetails();
  net::awaitable<void> GetTransaksiDetailsByIdKonsumen();
  net::awaitable<void> CreateTransaksiDetails();
  net::awaitable<void> UpdateTransaksiDetails();

 private:
  const Services& services_;
};

// Empty when the body holds a whole instalment, else "<key> Can not be empty" for the first
// missing field in the order Id_Transaksi, Bulan, Cicilan. A number beyond 32 bits counts as
// missing: the table cannot hold it.
std::string AllTransaksiDetailsCheck(const platform::web::Controller& controller);
// The same rules over a body already read.
std::string TransaksiDetailCheck(const models::Transaksi_details& body);

// Every instalment whose transaction exists.
inline constexpr std::string_view kDetailQuery =
    "Select transaksi_details.* FROM transaksi_details join transaksis on transaksis.id = "
    "transaksi_details.id__transaksi";
inline constexpr std::string_view kDetailsForOneKonsumen = "id_konsumen = ?";

}  // namespace controllers
