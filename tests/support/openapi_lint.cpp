/*
 * Writes the document to a temporary file, runs the lint script on it and reads the verdict from
 * the exit status.
 */
#include "support/openapi_lint.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "support/process.hpp"

namespace testing_support {

Linted lint_openapi(const std::string& document) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("danaloka_openapi_" + std::to_string(::getpid()) + ".json");
  // The unnamed stream closes at the end of this statement, so the file is complete before the
  // linter starts.
  std::ofstream(file) << document;
  ProcessOptions options;
  options.args = {"--prefix", DANALOKA_TOOLS_DIR, file.string()};
  const Finished finished = run(source_dir() + "/scripts/openapi-lint", options, std::chrono::minutes(10));
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
  return {finished.exit_status == 3, finished.exit_status == 0, finished.out + finished.err};
}

}  // namespace testing_support
