#include "controllers/transaksi_details_controller.hpp"
#include "routers/routers.hpp"

namespace routers {

void router_transaksi_details(platform::web::Router& router, const controllers::Services& services) {
  using controllers::TransaksiDetailsController;
  router.add("PUT", "/transaksidetails/:id", &TransaksiDetailsController::UpdateTransaksiDetails, services,
             {"UpdateTransaksiDetails"});
  router.add("POST", "/transaksidetails/", &TransaksiDetailsController::CreateTransaksiDetails, services,
             {"CreateTransaksiDetails"});
  router.add("GET", "/transaksidetails/", &TransaksiDetailsController::GetAllTransaksiDetails, services,
             {"GetAllTransaksiDetails"});
  router.add("GET", "/transaksidetails/:id", &TransaksiDetailsController::GetTransaksiDetailsByIdKonsumen, services,
             {"GetTransaksiDetailsByIdKonsumen"});
}

}  // namespace routers
