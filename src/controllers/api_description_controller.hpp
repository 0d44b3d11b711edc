// GET /openapi.json: the API description (routers::describe) as it was made at start-up, with
// Content-Type "application/json; charset=utf-8" and a Content-Length. Bound to the text, which is
// written once before the router is served and only read afterwards.
#pragma once

#include <string>

#include "platform/web/web.hpp"

namespace controllers {

namespace net = boost::asio;

class ApiDescriptionController : public platform::web::Controller {
 public:
  explicit ApiDescriptionController(const std::string& document) : document_(document) {}

  net::awaitable<void> GetOpenApi();

 private:
  const std::string& document_;
};

}  // namespace controllers
