// The consumer endpoints: the consumer list, one consumer by id, and the creation and update of a
// consumer, which leave as queue messages. Until they are written, each operation gives the
// default answer. Handlers run on the server's handler threads; each request has its own instance.
#pragma once

#include "platform/web/web.hpp"

namespace controllers {

class KonsumensController : public platform::web::Controller {
 public:
  void GetAllKonsumens() { run_method_operation(); }
  void GetKonsumensById() { run_method_operation(); }
  void CreateKonsumens() { run_method_operation(); }
  void UpdateKonsumens() { run_method_operation(); }
};

}  // namespace controllers
