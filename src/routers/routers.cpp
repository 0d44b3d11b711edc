#include "routers/routers.hpp"

#include "platform/core/ascii.hpp"

namespace routers {
namespace {

std::vector<std::string> split_origins(const std::string& list) {
  std::vector<std::string> origins;
  std::size_t start = 0;
  while (start <= list.size()) {
    auto comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    const std::string_view origin =
        platform::ascii::trim(std::string_view(list).substr(start, comma - start), platform::ascii::kBlanks);
    if (!origin.empty()) origins.emplace_back(origin);
    start = comma + 1;
  }
  return origins;
}

}  // namespace

void register_routes(platform::web::Router& router, const controllers::Services& services) {
  router_konsumens(router, services);
  router_transaksi_details(router, services);
  router_transaksis(router, services);
}

void install_cors_filter(platform::web::Router& router, const std::string& allowed_origins) {
  platform::web::CorsOptions options;
  options.allow_all_origins = false;
  options.allow_origins = split_origins(allowed_origins);
  options.allow_credentials = true;
  options.allow_methods = {"GET", "POST", "PUT", "DELETE", "OPTIONS"};
  options.allow_headers = {"Origin", "Authorization", "Access-Control-Allow-Origin"};
  options.expose_headers = {"Content-Length", "Access-Control-Allow-Origin"};
  router.insert_filter("*", platform::web::FilterStage::before_router, platform::web::cors_filter(options));
}

}  // namespace routers
