// danaloka: the start-up order, nothing else.
#include <unistd.h>

#include "connects/connects.hpp"
#include "models/registration.hpp"
#include "platform/core/fatal.hpp"

int main(int argc, char** argv) {
  if (auto registered = models::register_models(); !registered) platform::fatal(registered.error());

  connects::Connects(argc, argv);

  for (;;) ::pause();
}
