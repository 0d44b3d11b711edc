/*
 * Binds the transaction paths to their controller, with two separate ways to read by an :id
 * segment.
 */
#include "controllers/transaksis_controller.hpp"
#include "routers/routers.hpp"

namespace routers {

void router_transaksis(platform::web::Router& router) {
  using controllers::TransaksisController;
  router.add("PUT", "/transaksi/:id", &TransaksisController::UpdateTransaksis);
  router.add("POST", "/transaksi/", &TransaksisController::CreateTransaksis);
  router.add("GET", "/transaksi/", &TransaksisController::GetAllTransaksis);
  router.add("GET", "/transaksi/:id", &TransaksisController::GetTransaksisById);
  // Three segments, so this never competes with /transaksi/:id, whose :id captures exactly one.
  router.add("GET", "/transaksi/konsumen/:id", &TransaksisController::GetTransaksiByIdKons);
}

}  // namespace routers
