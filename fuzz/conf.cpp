// The configuration file reader (platform::conf), fed any bytes as the file.
//
// The input is the file app.conf; a line "#>>> NAME" (NAME: up to 16 of a-z, 0-9, '.', '_')
// starts another file NAME beside it, which include lines may name. All files live in a
// directory of the harness's own; inputs whose include lines name a path with a slash are left
// out, so that a run reads nothing outside that directory.
//
// Checks: loading never crashes and either fails with one of the reader's error forms or gives
// sections and keys in lower case without blanks at their ends and the run mode of the default
// section's "runmode"; and, for a file without include lines, exactly the sections, keys and
// values that the line rules (header, key = value, comment, blank, BOM) make of it.
#include "platform/conf/conf.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/check.hpp"

namespace {

namespace conf = platform::conf;

std::string directory;  // the harness's own, made once

constexpr std::string_view kBlank = " \t\r\n\v\f";
constexpr std::string_view kFileMark = "#>>> ";

std::string_view trim(std::string_view text) {
  const size_t first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    lines.push_back(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lines;
}

bool valid_file_name(std::string_view name) {
  if (name.empty() || name.size() > 16 || name == "." || name == "..") return false;
  for (const char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_')) return false;
  }
  return true;
}

// Could the reader take the line for an include line? (Key lines come first: they hold '='.)
bool include_like(std::string_view line) {
  line = trim(line);
  return line.find('=') == std::string_view::npos && lower(line.substr(0, 7)) == "include";
}

// The files an input stands for: app.conf first.
std::vector<std::pair<std::string, std::string>> files_of(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> files{{"app.conf", ""}};
  for (const std::string_view line : lines_of(input)) {
    if (line.starts_with(kFileMark) && valid_file_name(line.substr(kFileMark.size()))) {
      files.emplace_back(std::string(line.substr(kFileMark.size())), "");
      continue;
    }
    files.back().second.append(line).append("\n");
  }
  // The last line of the input keeps its missing line end.
  if (!input.empty() && input.back() != '\n' && !files.back().second.empty()) files.back().second.pop_back();
  return files;
}

// What the line rules make of one file without includes; nothing when the file has a line of
// none of the kinds.
std::optional<std::map<std::string, conf::Section>> expected_sections(std::string_view content) {
  std::map<std::string, conf::Section> sections;
  if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
  std::string section = "default";
  for (const std::string_view raw : lines_of(content)) {
    const std::string_view line = trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      section = lower(trim(line.substr(1, line.size() - 2)));
      sections[section];
      continue;
    }
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    std::string_view value = trim(line.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    sections[section][lower(trim(line.substr(0, equals)))] = std::string(value);
  }
  return sections;
}

bool is_reader_error(const std::string& error) {
  const bool bad_line = error.starts_with("read the content error: \"") && error.ends_with("\", should key = val");
  return bad_line || error.starts_with("include \"") || error.starts_with("open " + directory + "/") ||
         error.starts_with("read " + directory + "/");
}

void check_names(const conf::Config& config) {
  for (const auto& [name, section] : config.sections) {
    FUZZ_CHECK(lower(name) == name && trim(name) == name, "section name \"" + name + "\"");
    for (const auto& [key, value] : section) {
      FUZZ_CHECK(lower(key) == key && trim(key) == key, "key \"" + key + "\"");
    }
  }
  std::string run_mode = "prod";
  if (const auto defaults = config.sections.find("default"); defaults != config.sections.end()) {
    if (const auto found = defaults->second.find("runmode");
        found != defaults->second.end() && !found->second.empty()) {
      run_mode = found->second;
    }
  }
  FUZZ_CHECK(config.run_mode == run_mode, "run mode \"" + config.run_mode + "\", expected \"" + run_mode + "\"");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/danaloka-fuzz-conf-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) fuzz_support::fail("mkdtemp", __FILE__, __LINE__, pattern);
  directory = pattern;
  static const std::string remove_at_exit = directory;
  std::atexit([] { std::filesystem::remove_all(remove_at_exit); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz_support::as_text(data, size);
  bool has_include = false;
  for (const std::string_view line : lines_of(input)) {
    if (!include_like(line)) continue;
    if (line.find('/') != std::string_view::npos) return -1;  // keep out of the corpus
    has_include = true;
  }

  for (const auto& entry : std::filesystem::directory_iterator(directory)) std::filesystem::remove_all(entry.path());
  const auto files = files_of(input);
  for (const auto& [name, content] : files) {
    std::ofstream(directory + "/" + name, std::ios::binary | std::ios::trunc) << content;
  }

  const platform::Result<conf::Config> loaded = conf::load_framework_config(conf::Directories{directory, directory},
                                                                           conf::FileChoice{"", directory + "/app.conf"});
  if (!loaded) {
    FUZZ_CHECK(is_reader_error(loaded.error()), "unexpected error text: " + loaded.error());
  } else {
    FUZZ_CHECK(loaded->file_parsed && loaded->path == directory + "/app.conf", "the file was not parsed");
    check_names(*loaded);
  }

  if (has_include) return 0;
  // app.conf alone counts (the other files are not included); the last file of a name wins.
  std::string main_content;
  for (const auto& [name, content] : files) {
    if (name == "app.conf") main_content = content;
  }
  const auto expected = expected_sections(main_content);
  FUZZ_CHECK(expected.has_value() == loaded.ok(), std::string("the line rules ") + (expected ? "accept" : "refuse") +
                                                      " the file, the reader " +
                                                      (loaded ? "accepts it" : "says: " + loaded.error()));
  if (expected) FUZZ_CHECK(*expected == loaded->sections, "the sections differ from what the line rules make");
  return 0;
}
