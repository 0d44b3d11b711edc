/*
 * Binds the consumer paths to controller operations. Each path serves two methods, so the method
 * decides between reading and writing; the trailing slash adds no segment.
 */
#include "controllers/konsumens_controller.hpp"
#include "routers/routers.hpp"

namespace routers {

void router_konsumens(platform::web::Router& router) {
  using controllers::KonsumensController;
  router.add("PUT", "/konsumen/:id", &KonsumensController::UpdateKonsumens);
  router.add("POST", "/konsumen/", &KonsumensController::CreateKonsumens);
  router.add("GET", "/konsumen/", &KonsumensController::GetAllKonsumens);
  router.add("GET", "/konsumen/:id", &KonsumensController::GetKonsumensById);
}

}  // namespace routers
