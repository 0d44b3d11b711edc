// What `cmake --install` puts in place: the binary, a systemd unit that systemd accepts without a
// word and that starts the installed binary under a hardened sandbox, and an example environment
// file that lists every documented setting with its default and no secret.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "support/process.hpp"
#include "support/servers.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::ProcessOptions;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A directory of its own for one test, removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "danaloka-deploy-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// `cmake --install` of this build with the given prefix (and DESTDIR, when not empty).
void install(const std::string& prefix, const std::string& destdir = "") {
  ProcessOptions options;
  options.args = {"--install", DANALOKA_BUILD_DIR, "--prefix", prefix};
  options.env["DESTDIR"] = destdir.empty() ? std::nullopt : std::optional<std::string>(destdir);
  const auto done = testing_support::run(DANALOKA_CMAKE, options, std::chrono::minutes(5));
  ASSERT_EQ(done.exit_status, 0) << done.out << done.err;
}

// The `Key=value` lines of the unit's [Service] section (a key given twice keeps both, joined by
// a line end).
std::map<std::string, std::string> service_settings(const std::string& unit) {
  std::map<std::string, std::string> settings;
  std::istringstream lines(unit);
  std::string section;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      section = line;
      continue;
    }
    const auto eq = line.find('=');
    if (section != "[Service]" || eq == std::string::npos) continue;
    std::string& value = settings[line.substr(0, eq)];
    value += (value.empty() ? "" : "\n") + line.substr(eq + 1);
  }
  return settings;
}

std::string systemd_analyze() {
  const std::string path = DANALOKA_SYSTEMD_ANALYZE;
  return path.ends_with("NOTFOUND") ? "" : path;
}

#define REQUIRE_SYSTEMD_ANALYZE()                                                                 \
  do {                                                                                            \
    if (systemd_analyze().empty()) {                                                              \
      if (::testing_support::under_ci()) FAIL() << "systemd-analyze is missing under CI";         \
      GTEST_SKIP() << "systemd-analyze is not installed (package systemd, scripts/install-deps)"; \
    }                                                                                             \
  } while (false)

class Installed : public testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(install(prefix())); }
  std::string prefix() const { return scratch_.path().string(); }
  fs::path unit_path() const { return scratch_.path() / "lib/systemd/system/danaloka.service"; }

 private:
  ScratchDir scratch_;
};

TEST_F(Installed, PutsTheBinaryTheUnitAndTheExampleSettingsInPlace) {
  const fs::path binary = fs::path(prefix()) / "bin/danaloka";
  struct stat info {};
  ASSERT_EQ(::stat(binary.c_str(), &info), 0) << binary;
  EXPECT_TRUE(info.st_mode & S_IXUSR) << "the binary is executable";

  const auto settings = service_settings(read_file(unit_path()));
  EXPECT_EQ(settings.at("ExecStart"), binary.string()) << "the unit starts the installed binary";

  EXPECT_EQ(read_file(fs::path(prefix()) / "share/danaloka/danaloka.env.example"),
            read_file(fs::path(testing_support::source_dir()) / "deploy/danaloka.env.example"));
}

TEST_F(Installed, PutsTheApiDescriptionThatTheBinaryPrintsForTheDefaultSettings) {
  ProcessOptions options;
  options.args = {"-i", (fs::path(prefix()) / "bin/danaloka").string(), "openapi"};
  const auto printed = testing_support::run("/usr/bin/env", options);
  ASSERT_EQ(printed.exit_status, 0) << printed.err;
  EXPECT_TRUE(printed.out.starts_with("{\n  \"openapi\": \"3.1.0\",")) << printed.out.substr(0, 200);
  EXPECT_EQ(read_file(fs::path(prefix()) / "share/danaloka/openapi.json"), printed.out);
}

TEST(Install, StagedUnderDestdirNamesTheFinalPathOfTheBinary) {
  ScratchDir stage;
  ASSERT_NO_FATAL_FAILURE(install("/usr", stage.path().string()));
  EXPECT_TRUE(fs::exists(stage.path() / "usr/bin/danaloka"));
  const auto settings = service_settings(read_file(stage.path() / "usr/lib/systemd/system/danaloka.service"));
  EXPECT_EQ(settings.at("ExecStart"), "/usr/bin/danaloka");
}

TEST_F(Installed, UnitPassesSystemdsOwnCheckWithoutAWord) {
  REQUIRE_SYSTEMD_ANALYZE();
  ProcessOptions options;
  // No running systemd and no manual pages are needed for the check.
  options.args = {"verify", "--man=no", unit_path().string()};
  options.env["SYSTEMD_LOG_LEVEL"] = "notice";
  const auto done = testing_support::run(systemd_analyze(), options);
  EXPECT_EQ(done.exit_status, 0) << done.out << done.err;
  // systemd ignores a setting it cannot parse with a warning and still exits 0.
  EXPECT_EQ(done.out + done.err, "");
}

TEST_F(Installed, UnitIsRatedWellShieldedBySystemd) {
  REQUIRE_SYSTEMD_ANALYZE();
  ProcessOptions options;
  // The threshold counts tenths: exposure 10.0 is a service without any sandbox, and below 2.0
  // systemd rates it "OK".
  options.args = {"security", "--offline=true", "--threshold=20", "--no-pager", unit_path().string()};
  const auto done = testing_support::run(systemd_analyze(), options);
  EXPECT_EQ(done.exit_status, 0) << done.out << done.err;
  EXPECT_NE(done.out.find("Overall exposure level for danaloka.service"), std::string::npos) << done.out;
}

TEST_F(Installed, UnitRestartsOnFailureAndLeavesTheProcessTimeToStop) {
  const auto settings = service_settings(read_file(unit_path()));
  const std::map<std::string, std::string> expected = {
      {"EnvironmentFile", "/etc/danaloka/danaloka.env"},
      {"Restart", "on-failure"},
      {"KillSignal", "SIGTERM"},
      // Twice the process's default stop time (SHUTDOWN_TIMEOUT, 10 s).
      {"TimeoutStopSec", "20s"},
      {"DynamicUser", "yes"},
      {"NoNewPrivileges", "yes"},
      {"ProtectSystem", "strict"},
      {"PrivateTmp", "yes"},
      {"RestrictAddressFamilies", "AF_INET AF_INET6 AF_UNIX"},
  };
  for (const auto& [key, value] : expected) {
    ASSERT_TRUE(settings.contains(key)) << key;
    EXPECT_EQ(settings.at(key), value) << key;
  }
}

// The settings of the README's table, with the default where the table gives one as a value
// (`8`) and an empty one where it says none, empty or unset.
std::map<std::string, std::string> readme_settings() {
  const std::string readme = read_file(fs::path(testing_support::source_dir()) / "README.md");
  const auto start = readme.find("\n## Settings\n");
  EXPECT_NE(start, std::string::npos);
  const auto end = readme.find("\n## ", start + 1);
  std::istringstream rows(readme.substr(start, end - start));
  const std::regex row(R"(\| (`[A-Z_]+`(?:, `[A-Z_]+`)*) \| *([^|]*?) *\|.*)");
  const std::regex name("`([A-Z_]+)`");
  const std::regex one_value(R"(`([^`]*)`)");
  std::map<std::string, std::string> settings;
  for (std::string line; std::getline(rows, line);) {
    std::smatch match;
    if (!std::regex_match(line, match, row)) continue;
    std::smatch value;
    const std::string cell = match[2].str();
    const std::string fallback = std::regex_match(cell, value, one_value) ? value[1].str() : "";
    const std::string names = match[1].str();
    for (std::sregex_iterator it(names.begin(), names.end(), name), done; it != done; ++it) {
      settings[(*it)[1].str()] = fallback;
    }
  }
  return settings;
}

TEST(EnvironmentExample, ListsEveryDocumentedSettingWithItsDefaultAndNoSecret) {
  const std::string example = read_file(fs::path(testing_support::source_dir()) / "deploy/danaloka.env.example");
  std::map<std::string, std::string> listed;
  std::istringstream lines(example);
  const std::regex setting(R"(#([A-Z_]+)=(.*))");
  for (std::string line; std::getline(lines, line);) {
    ASSERT_TRUE(line.empty() || line[0] == '#') << "every setting stays at its default: " << line;
    std::smatch match;
    if (!std::regex_match(line, match, setting)) continue;
    std::string value = match[2].str();
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    EXPECT_TRUE(listed.emplace(match[1].str(), value).second) << match[1] << " listed twice";
  }
  const auto documented = readme_settings();
  ASSERT_GE(documented.size(), 10u) << "the README's settings table was not found";
  EXPECT_EQ(listed, documented);
  for (const char* secret : {"SMTP_PASSWORD", "API_TOKEN"}) EXPECT_EQ(listed[secret], "") << secret;
  EXPECT_EQ(example.find("password="), example.find("password=...")) << "no password value";
}

}  // namespace
