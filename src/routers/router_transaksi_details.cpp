/*
 * Binds the instalment detail paths to their controller. One segment after the prefix leads to an
 * :id operation, none to the create or list operation, with the method choosing between them.
 */
#include "controllers/transaksi_details_controller.hpp"
#include "routers/routers.hpp"

namespace routers {

void router_transaksi_details(platform::web::Router& router) {
  using controllers::TransaksiDetailsController;
  router.add("PUT", "/transaksidetails/:id", &TransaksiDetailsController::UpdateTransaksiDetails);
  router.add("POST", "/transaksidetails/", &TransaksiDetailsController::CreateTransaksiDetails);
  router.add("GET", "/transaksidetails/", &TransaksiDetailsController::GetAllTransaksiDetails);
  router.add("GET", "/transaksidetails/:id", &TransaksiDetailsController::GetTransaksiDetailsByIdKonsumen);
}

}  // namespace routers
