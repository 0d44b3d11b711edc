#include "platform/conf/conf.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/core/ascii.hpp"

namespace platform::conf {
namespace {

constexpr size_t kMaxTotalBytes = 1 << 20;
constexpr size_t kMaxIncludeDepth = 16;
constexpr std::string_view kDefaultSection = "default";

std::string system_error(std::string_view operation, std::string_view path, int error) {
  return fmt::format("{} {}: {}", operation, path, std::strerror(error));
}

std::string_view unquote(std::string_view text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    return text.substr(1, text.size() - 2);
  }
  return text;
}

std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Something exists at `path` unless the system says there is nothing there; a path that exists
// but cannot be read fails later, when it is read.
bool exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

// The file name an include line names, or nothing when the line is no include line.
std::optional<std::string_view> included_name(std::string_view line) {
  constexpr std::string_view kKeyword = "include";
  if (line.size() <= kKeyword.size() || !ascii::equal_ignoring_case(line.substr(0, kKeyword.size()), kKeyword)) {
    return std::nullopt;
  }
  const char after = line[kKeyword.size()];
  if (after != ' ' && after != '\t') return std::nullopt;
  const std::string_view name = unquote(ascii::trim(line.substr(kKeyword.size())));
  if (name.empty()) return std::nullopt;
  return name;
}

class IniReader {
 public:
  explicit IniReader(std::map<std::string, Section>& sections) : sections_(sections) {}

  Status read_file(const std::string& path) {
    // The chain is empty for the outermost file, so an include at level 16 passes with 16 entries
    // and one at level 17 fails.
    if (chain_.size() > kMaxIncludeDepth) {
      return Error::invalid(fmt::format("include \"{}\": includes nest deeper than {}", path, kMaxIncludeDepth));
    }
    char resolved[PATH_MAX];
    // The resolved path makes links and different spellings of one file compare equal; when it
    // cannot be resolved, the plain path stands in.
    const std::string identity = ::realpath(path.c_str(), resolved) ? resolved : path;
    // Compares with the files still being read, so including one file twice in a row is allowed.
    if (std::find(chain_.begin(), chain_.end(), identity) != chain_.end()) {
      return Error::invalid(fmt::format("include \"{}\": the file includes itself", path));
    }
    Result<std::string> content = read_content(path);
    if (!content) return content.failure();
    chain_.push_back(identity);
    Status status = parse(path, *content);
    chain_.pop_back();
    return status;
  }

 private:
  Result<std::string> read_content(const std::string& path) {
    // Non-blocking, so that a named pipe at the path cannot stall start-up.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
      return Error{errno == ENOENT ? ErrorKind::not_found : ErrorKind::permanent, system_error("open", path, errno)};
    std::string content;
    char buffer[64 * 1024];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        // Saved because close() may change errno.
        const int error = errno;
        ::close(fd);
        return Error::permanent(system_error("read", path, error));
      }
      if (got == 0) break;
      content.append(buffer, static_cast<size_t>(got));
      // Checked after each read, so an endless source is stopped at most one buffer past the
      // budget, and the subtraction below cannot wrap.
      if (content.size() > budget_) {
        ::close(fd);
        return Error::invalid(fmt::format("read {}: the configuration is larger than {} bytes", path, kMaxTotalBytes));
      }
    }
    ::close(fd);
    budget_ -= content.size();
    return content;
  }

  Status parse(const std::string& path, std::string_view content) {
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (content.starts_with(kByteOrderMark)) content.remove_prefix(kByteOrderMark.size());
    std::string section(kDefaultSection);
    while (!content.empty()) {
      const size_t end = std::min(content.find('\n'), content.size());
      const std::string_view line = ascii::trim(content.substr(0, end));
      content.remove_prefix(std::min(end + 1, content.size()));

      if (line.empty() || line.front() == '#' || line.front() == ';') continue;
      if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
        section = ascii::lower(ascii::trim(line.substr(1, line.size() - 2)));
        sections_[section];
        continue;
      }
      const size_t equals = line.find('=');
      if (equals != std::string_view::npos) {
        sections_[section][ascii::lower(ascii::trim(line.substr(0, equals)))] =
            std::string(unquote(ascii::trim(line.substr(equals + 1))));
        continue;
      }
      if (const auto name = included_name(line)) {
        std::string other(*name);
        if (!other.starts_with('/')) other = directory_of(path) + "/" + other;
        if (Status status = read_file(other); !status) return status;
        continue;
      }
      return Error::invalid(fmt::format("read the content error: \"{}\", should key = val", line));
    }
    return {};
  }

  std::map<std::string, Section>& sections_;
  std::vector<std::string> chain_;  // the files being read, outermost first
  size_t budget_ = kMaxTotalBytes;
};

}  // namespace

Result<Directories> process_directories() {
  Directories directories;
  char buffer[PATH_MAX];
  if (::getcwd(buffer, sizeof buffer) == nullptr) {
    return Error::permanent(fmt::format("getwd: {}", std::strerror(errno)));
  }
  directories.working = buffer;
  // readlink() adds no terminating zero, so the string below is built from the returned length.
  const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (length < 0) return Error::permanent(system_error("readlink", "/proc/self/exe", errno));
  directories.executable = directory_of(std::string(buffer, static_cast<size_t>(length)));
  return directories;
}

Result<Config> load_framework_config(const Directories& directories, const FileChoice& choice) {
  const std::string& run_mode = choice.run_mode;
  const std::string name = run_mode.empty() ? "app.conf" : run_mode + ".app.conf";
  std::string path = choice.config_path.empty() ? directories.working + "/conf/" + name : choice.config_path;
  // A configuration path that does not exist falls back here too, to the name made from the run
  // mode, such as "dev.app.conf".
  if (!exists(path)) path = directories.executable + "/conf/" + name;

  Config config;
  if (!run_mode.empty()) config.run_mode = run_mode;
  if (!exists(path)) return config;

  if (Status status = IniReader(config.sections).read_file(path); !status) {
    return status.failure();
  }
  config.file_parsed = true;
  config.path = path;
  if (run_mode.empty()) {
    if (auto defaults = config.sections.find(std::string(kDefaultSection)); defaults != config.sections.end()) {
      const auto found = defaults->second.find("runmode");
      // An empty "runmode" leaves the built-in value.
      if (found != defaults->second.end() && !found->second.empty()) config.run_mode = found->second;
    }
  }
  return config;
}

Result<Config> load_framework_config(const FileChoice& choice) {
  Result<Directories> directories = process_directories();
  if (!directories) return directories.failure();
  return load_framework_config(*directories, choice);
}

}  // namespace platform::conf
