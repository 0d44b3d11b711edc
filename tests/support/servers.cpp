/*
 * Reads test settings from the environment and runs the services script through the shell,
 * returning -1 when it did not exit normally.
 */
#include "support/servers.hpp"

#include <cstdlib>

#include "support/process.hpp"

namespace testing_support {

std::string env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // An unset variable and an empty one look the same to callers.
  return value ? value : "";
}

bool under_ci() { return env("CI") == "true"; }

int services(const std::string& arguments) {
  const std::string script = source_dir() + "/scripts/services";
  const std::string command = script + " " + arguments + " >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace testing_support
