// What a route says about itself for the API description, given when the route is registered and
// kept with it, so that the description is made from the route table itself.
#pragma once

#include <string>

namespace platform::web {

struct RouteDoc {
  std::string operation;  // the handler's name, e.g. "GetAllKonsumens"
};

}  // namespace platform::web
