#include "controllers/konsumens_controller.hpp"
#include "routers/routers.hpp"

namespace routers {

void router_konsumens(platform::web::Router& router, const controllers::Services& services) {
  using controllers::KonsumensController;
  router.add("PUT", "/konsumen/:id", &KonsumensController::UpdateKonsumens, services, {"UpdateKonsumens"});
  router.add("POST", "/konsumen/", &KonsumensController::CreateKonsumens, services, {"CreateKonsumens"});
  router.add("GET", "/konsumen/", &KonsumensController::GetAllKonsumens, services, {"GetAllKonsumens"});
  router.add("GET", "/konsumen/:id", &KonsumensController::GetKonsumensById, services, {"GetKonsumensById"});
}

}  // namespace routers
