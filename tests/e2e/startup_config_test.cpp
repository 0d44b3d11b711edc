// The framework's configuration file as the built binary finds it: under conf/ in the working
// directory, else beside the executable; named after APP_RUNMODE when that is set; at
// APP_CONFIG_PATH instead of the working directory's when that is set. A file that cannot be read
// or parsed ends start-up before its first line; a parsed one puts the source position on the
// framework's lines; no file at all is no error.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "app/konsumen_support.hpp"
#include "e2e/worker_support.hpp"
#include "orm/scratch_database.hpp"
#include "support/process.hpp"
#include "support/servers.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that parses; a directory stands in for a path that exists but cannot be read.
const std::string kParses = "# framework settings\nappname = danaloka\n[extra]\nkey = \"value\"\n";
const std::string kDirectory = "<directory>";

// A file whose last line is of no known kind; the error names `where`, so it shows which file
// was read.
std::string broken(const std::string& where) { return "; comment\n[default]\nkey = value\nbroken " + where + "\n"; }
std::string broken_error(const std::string& where) {
  return "read the content error: \"broken " + where + "\", should key = val\n";
}

enum class Outcome { kNoFile, kParsed, kRefused };

struct ConfigCase {
  std::string name;
  // Paths under the case's root: "work" is the working directory, "bin" holds the executable.
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::pair<std::string, std::string>> env;  // "{root}" stands for the root
  Outcome outcome;
  std::string error;  // the whole of stderr when refused; "{root}" stands for the root
};

std::string with_root(std::string text, const std::string& root) {
  for (size_t at; (at = text.find("{root}")) != std::string::npos;) text.replace(at, 6, root);
  return text;
}

const std::vector<ConfigCase> kCases = {
    {"no file in either place", {}, {}, Outcome::kNoFile, ""},
    {"working directory", {{"work/conf/app.conf", kParses}}, {}, Outcome::kParsed, ""},
    {"working directory, broken",
     {{"work/conf/app.conf", broken("work app.conf")}},
     {},
     Outcome::kRefused,
     broken_error("work app.conf")},
    {"a directory named app.conf",
     {{"work/conf/app.conf", kDirectory}},
     {},
     Outcome::kRefused,
     "read {root}/work/conf/app.conf: Is a directory\n"},
    {"executable directory when the working directory has none",
     {{"bin/conf/app.conf", broken("bin app.conf")}},
     {},
     Outcome::kRefused,
     broken_error("bin app.conf")},
    {"executable directory, parsed", {{"bin/conf/app.conf", kParses}}, {}, Outcome::kParsed, ""},
    {"the working directory comes first",
     {{"work/conf/app.conf", kParses}, {"bin/conf/app.conf", broken("bin app.conf")}},
     {},
     Outcome::kParsed,
     ""},
    {"run mode names the file",
     {{"work/conf/dev.app.conf", broken("work dev.app.conf")}, {"work/conf/app.conf", kParses}},
     {{"APP_RUNMODE", "dev"}},
     Outcome::kRefused,
     broken_error("work dev.app.conf")},
    {"run mode: app.conf is not read",
     {{"work/conf/dev.app.conf", kParses}, {"work/conf/app.conf", broken("work app.conf")}},
     {{"APP_RUNMODE", "dev"}},
     Outcome::kParsed,
     ""},
    {"run mode without its file anywhere: no app.conf instead",
     {{"work/conf/app.conf", broken("work app.conf")}, {"bin/conf/app.conf", broken("bin app.conf")}},
     {{"APP_RUNMODE", "dev"}},
     Outcome::kNoFile,
     ""},
    {"run mode file beside the executable",
     {{"bin/conf/dev.app.conf", broken("bin dev.app.conf")}, {"bin/conf/app.conf", kParses}},
     {{"APP_RUNMODE", "dev"}},
     Outcome::kRefused,
     broken_error("bin dev.app.conf")},
    {"configuration path replaces the working directory's file",
     {{"custom.conf", broken("custom.conf")}, {"work/conf/app.conf", kParses}},
     {{"APP_CONFIG_PATH", "{root}/custom.conf"}},
     Outcome::kRefused,
     broken_error("custom.conf")},
    {"configuration path, parsed",
     {{"custom.conf", kParses}, {"work/conf/app.conf", broken("work app.conf")}},
     {{"APP_CONFIG_PATH", "{root}/custom.conf"}},
     Outcome::kParsed,
     ""},
    {"configuration path with nothing there: the executable directory's file by the run mode's name",
     {{"work/conf/dev.app.conf", broken("work dev.app.conf")},
      {"bin/conf/app.conf", broken("bin app.conf")},
      {"bin/conf/dev.app.conf", broken("bin dev.app.conf")}},
     {{"APP_RUNMODE", "dev"}, {"APP_CONFIG_PATH", "{root}/missing.conf"}},
     Outcome::kRefused,
     broken_error("bin dev.app.conf")},
    {"empty variables count as unset",
     {{"work/conf/app.conf", broken("work app.conf")}},
     {{"APP_RUNMODE", ""}, {"APP_CONFIG_PATH", ""}},
     Outcome::kRefused,
     broken_error("work app.conf")},
};

const std::regex kFiltersLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[D\]  Filters init\.\.\. \n)");
const std::regex kFiltersLineWithPosition(
    R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[D\] \[connects/connects\.cpp:\d+\] Filters init\.\.\. \n)");

class StartupConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SERVER_SETTING("DANALOKA_PG_ADMIN_SOURCE");
    database_.emplace();
    // A copy, not a link: the executable's directory is where the running file really is.
    fs::create_directories(bin_dir());
    fs::copy_file(testing_support::danaloka_binary(), binary());
  }

  std::string bin_dir() const { return binary_dir_.file("bin"); }
  std::string binary() const { return bin_dir() + "/danaloka"; }

  // Lays out the case's files ("bin/..." beside the copied binary, the rest under `root`) and
  // runs the copy in root/work.
  testing_support::Finished run_case(const ConfigCase& config, const std::string& root) {
    fs::create_directories(root + "/work");
    fs::remove_all(bin_dir() + "/conf");
    for (const auto& [relative, content] : config.files) {
      const std::string path = relative.starts_with("bin/") ? bin_dir() + relative.substr(3) : root + "/" + relative;
      fs::create_directories(fs::path(path).parent_path());
      if (content == kDirectory) {
        fs::create_directories(path);
      } else {
        std::ofstream(path) << content;
      }
    }
    testing_support::ProcessOptions options;
    options.working_directory = root + "/work";
    options.env = {
        {"DATABASE_SOURCE", database_->source()},
        {"BROKER_URL", "amqp://nobody:nothing@127.0.0.1:" + std::to_string(konsumen_test::closed_port()) + "/"},
        {"APP_RUNMODE", std::nullopt},
        {"APP_CONFIG_PATH", std::nullopt},
        {"HTTP_LISTEN", std::nullopt}};
    for (const auto& [name, value] : config.env) options.env[name] = with_root(value, root);
    return testing_support::run(binary(), options, 60s);
  }

  std::optional<testing_support::ScratchDatabase> database_;
  worker_test::TempDir binary_dir_;
};

TEST_F(StartupConfig, TheFileIsFoundReadAndRefusedByItsRules) {
  for (const auto& config : kCases) {
    SCOPED_TRACE(config.name);
    worker_test::TempDir root;
    const auto run = run_case(config, root.path());
    EXPECT_EQ(run.exit_status, 2);
    if (config.outcome == Outcome::kRefused) {
      EXPECT_EQ(run.err, with_root(config.error, root.path()));
      EXPECT_EQ(run.out, "") << "start-up went past the configuration file";
      continue;
    }
    // Start-up goes on to the broker, which is not there.
    EXPECT_TRUE(
        std::regex_search(run.out, config.outcome == Outcome::kParsed ? kFiltersLineWithPosition : kFiltersLine))
        << run.out;
    EXPECT_NE(run.err.find("Failed to connect to RabbitMQ: "), std::string::npos) << run.err;
  }
}

}  // namespace
