#include "controllers/transaksis_controller.hpp"
#include "routers/routers.hpp"

namespace routers {

void router_transaksis(platform::web::Router& router, const controllers::Services& services) {
  using controllers::TransaksisController;
  router.add("PUT", "/transaksi/:id", &TransaksisController::UpdateTransaksis, services, {"UpdateTransaksis"});
  router.add("POST", "/transaksi/", &TransaksisController::CreateTransaksis, services, {"CreateTransaksis"});
  router.add("GET", "/transaksi/", &TransaksisController::GetAllTransaksis, services, {"GetAllTransaksis"});
  router.add("GET", "/transaksi/:id", &TransaksisController::GetTransaksisById, services, {"GetTransaksisById"});
  router.add("GET", "/transaksi/konsumen/:id", &TransaksisController::GetTransaksiByIdKons, services,
             {"GetTransaksiByIdKons"});
}

}  // namespace routers
