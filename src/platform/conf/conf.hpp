// The web framework's optional configuration file.
//
// load_framework_config() finds and parses the file, given the run mode and configuration path that
// main read from APP_RUNMODE and APP_CONFIG_PATH (empty: unset):
//   - its name is "app.conf", or "<run mode>.app.conf" when a run mode is given;
//   - it is looked for at <working directory>/conf/<name>, or at the configuration path instead
//     when one is given; when nothing exists there, at <executable directory>/conf/<name>;
//   - when neither exists the result is an empty configuration with the built-in defaults. That
//     is no error.
// The file is INI-style: "[section]" headers, "key = value" lines, comment lines starting with
// "#" or ";", include lines ("include other.conf" or include "other.conf", relative to the
// including file, merged in place), blank lines. Section names and keys are case-insensitive
// (kept in lower case); keys before any header belong to section "default"; a value in double
// quotes loses them. Includes may nest 16 deep and never loop; all files together may hold 1 MiB.
//
// The framework reads one key: "runmode" in the default section sets the run mode, unless a run
// mode was given, which wins. The built-in run mode is "prod".
//
// Failure: the error text of the file that cannot be read (the system's text), or, for a line of
// none of the kinds above: read the content error: "<line>", should key = val
// The caller then writes it to standard error and exits with status 2; when a file was parsed
// it turns on the framework logger's source position.
//
// Reads the file system; call it from the main thread during start-up.
#pragma once

#include <map>
#include <string>

#include "platform/core/result.hpp"

namespace platform::conf {

using Section = std::map<std::string, std::string>;

struct Config {
  bool file_parsed = false;
  std::string path;  // the file parsed; empty when none was found
  std::string run_mode = "prod";
  std::map<std::string, Section> sections;  // by lower-case name
};

struct Directories {
  std::string working;
  std::string executable;
};

// The working directory and the directory of the running executable, both absolute; an error
// when either cannot be determined.
Result<Directories> process_directories();

struct FileChoice {
  std::string run_mode;     // APP_RUNMODE
  std::string config_path;  // APP_CONFIG_PATH
};

Result<Config> load_framework_config(const Directories& directories, const FileChoice& choice);

// process_directories(), then the file as above.
Result<Config> load_framework_config(const FileChoice& choice);

}  // namespace platform::conf
