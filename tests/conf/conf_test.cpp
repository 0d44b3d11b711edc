// Finding and parsing the framework's configuration file, in throw-away directories.
#include "platform/conf/conf.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
using platform::conf::Config;
using platform::conf::Directories;
using platform::conf::FileChoice;
using platform::conf::load_framework_config;

// Gives each test a directory tree of its own, with work standing for the working directory and
// bin for the executable's. Tests write files with put, set choice_ where needed, and then load.
// The real working directory and environment variables are not consulted by these helpers.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // files.
    root_ = fs::temp_directory_path() / ("danaloka-conf-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was killed never reached TearDown, and a later process can get the same id, so
    // leftovers are cleared first.
    fs::remove_all(root_);
    fs::create_directories(root_ / "work");
    fs::create_directories(root_ / "bin");
    directories_ = {(root_ / "work").string(), (root_ / "bin").string()};
  }

  void TearDown() override { fs::remove_all(root_); }

  // Writes `content` to root/<relative>, creating directories, and returns the full path.
  std::string put(const std::string& relative, const std::string& content) {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement, so the content is in the file
    // before a test loads it. Binary mode keeps \r\n and the byte order mark as written, and an
    // existing file is replaced.
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  // Searches and parses anew on each call, so a test can change files or choice_ between two
  // loads. On failure it records the error and hands back an empty Config, which lets the caller
  // go on without touching a failed result.
  Config load() {
    auto config = load_framework_config(directories_, choice_);
    EXPECT_TRUE(config.ok()) << config.error();
    return config.ok() ? *config : Config{};
  }

  std::string load_error() {
    auto config = load_framework_config(directories_, choice_);
    // An EXPECT is needed here because the ASSERT macros return without a value and so cannot be
    // used in a function that returns a string.
    EXPECT_FALSE(config.ok());
    return config.error();
  }

  // Tells a missing key from an empty one: "empty =" gives "", while a key or section that does
  // not exist gives nullopt. Names are looked up exactly as passed, so callers use the lower-case
  // form the parser stores.
  std::optional<std::string> value(const Config& config, const std::string& section, const std::string& key) {
    auto found = config.sections.find(section);
    if (found == config.sections.end()) return std::nullopt;
    auto entry = found->second.find(key);
    if (entry == found->second.end()) return std::nullopt;
    return entry->second;
  }

  fs::path root_;
  Directories directories_;
  FileChoice choice_;  // APP_RUNMODE and APP_CONFIG_PATH as main read them
};

// Having no file is not an error: loading succeeds, with an empty path and run mode "prod".
TEST_F(ConfigFile, NoFileAnywhereGivesTheDefaults) {
  const Config config = load();
  EXPECT_FALSE(config.file_parsed);
  EXPECT_EQ(config.path, "");
  EXPECT_EQ(config.run_mode, "prod");
  EXPECT_TRUE(config.sections.empty());
}

TEST_F(ConfigFile, WorkingDirectoryFirstThenExecutableDirectory) {
  // The file in bin is written first and loaded alone, which proves that the second place is
  // searched at all. Only then does the file in work appear and take precedence.
  const std::string in_bin = put("bin/conf/app.conf", "from = bin\n");
  EXPECT_EQ(load().path, in_bin);
  EXPECT_EQ(value(load(), "default", "from"), "bin");

  const std::string in_work = put("work/conf/app.conf", "from = work\n");
  const Config config = load();
  EXPECT_TRUE(config.file_parsed);
  EXPECT_EQ(config.path, in_work);
  EXPECT_EQ(value(config, "default", "from"), "work");
}

TEST_F(ConfigFile, RunModeVariableNamesTheFileAndSetsTheMode) {
  put("work/conf/app.conf", "runmode = test\n");
  // A run mode of dev changes the file name looked for to dev.app.conf, in both directories. As
  // none exists yet, the result is the defaults plus the mode from the variable.
  choice_.run_mode = "dev";
  Config config = load();
  EXPECT_FALSE(config.file_parsed);  // app.conf is not looked at
  EXPECT_EQ(config.run_mode, "dev");

  const std::string dev_file = put("bin/conf/dev.app.conf", "runmode = test\nfrom = bin\n");
  config = load();
  EXPECT_EQ(config.path, dev_file);
  EXPECT_EQ(config.run_mode, "dev");  // the variable wins over the file's key

  choice_.run_mode = "";  // unset
  config = load();
  EXPECT_EQ(config.path, (root_ / "work/conf/app.conf").string());
  EXPECT_EQ(config.run_mode, "test");
}

TEST_F(ConfigFile, ConfigPathVariableReplacesTheWorkingDirectoryPath) {
  put("work/conf/app.conf", "from = work\n");
  // The variable holds the path of a file, not of a directory, and the file may have any name.
  const std::string elsewhere = put("elsewhere/my.ini", "from = elsewhere\n");
  choice_.config_path = elsewhere;
  EXPECT_EQ(load().path, elsewhere);

  // Nothing at the given path: the executable directory comes next, not the working directory.
  choice_.config_path = (root_ / "missing.conf").string();
  EXPECT_FALSE(load().file_parsed);
  const std::string in_bin = put("bin/conf/app.conf", "from = bin\n");
  EXPECT_EQ(load().path, in_bin);

  choice_.config_path = "";
  EXPECT_EQ(load().path, (root_ / "work/conf/app.conf").string());
}

// The key counts only in the default section, which also takes the keys written before any section
// header. Its name is matched without regard to case, quotes around the value are removed, and an
// empty value leaves "prod" in place.
TEST_F(ConfigFile, RunModeKeyOfTheDefaultSection) {
  struct Case {
    std::string content;
    std::string run_mode;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"runmode = dev\n", "dev"},
           {"RunMode = \"test\"\n", "test"},
           {"RUNMODE=dev\n", "dev"},
           {"[default]\nrunmode = dev\n", "dev"},
           {"runmode =\n", "prod"},
           {"[web]\nrunmode = dev\n", "prod"},
           {"# runmode = dev\n", "prod"},
       }) {
    put("work/conf/app.conf", c.content);
    EXPECT_EQ(load().run_mode, c.run_mode) << c.content;
  }
}

TEST_F(ConfigFile, ParseRules) {
  // Covers these rules in one file: the byte order mark and \r are dropped, section and key names
  // are trimmed and lower-cased, and a line is split at its first "=", so url keeps "a=b=c".
  // Quotes go only when they come in a pair. A section opened a second time is continued, and the
  // later of two equal keys wins.
  put("work/conf/app.conf",
      "\xEF\xBB\xBF"
      "appname = danaloka\r\n"
      "  # a comment = not a key\n"
      "; another\n"
      "\n"
      "\t \n"
      "HttpPort=8080\n"
      "quoted = \"  spaced  \"\n"
      "half = \"open\n"
      "url = a=b=c\n"
      "empty =\n"
      "[ Web ]\n"
      "Key = first\n"
      "key = second\n"
      "[db]\n"
      "[web]\n"
      "other = x # not a comment\n");
  const Config config = load();
  ASSERT_TRUE(config.file_parsed);
  EXPECT_EQ(value(config, "default", "appname"), "danaloka");
  EXPECT_EQ(value(config, "default", "httpport"), "8080");
  EXPECT_EQ(value(config, "default", "quoted"), "  spaced  ");
  EXPECT_EQ(value(config, "default", "half"), "\"open");
  EXPECT_EQ(value(config, "default", "url"), "a=b=c");
  EXPECT_EQ(value(config, "default", "empty"), "");
  EXPECT_EQ(value(config, "default", "# a comment"), std::nullopt);
  EXPECT_EQ(value(config, "web", "key"), "second");
  EXPECT_EQ(value(config, "web", "other"), "x # not a comment");
  EXPECT_TRUE(config.sections.count("db"));
  // The sections are default, web and db; db is kept although it holds no keys.
  EXPECT_EQ(config.sections.size(), 3u);
  // The six keys are appname, httpport, quoted, half, url and empty. A comment line taken for a
  // key would raise the count.
  EXPECT_EQ(config.sections.at("default").size(), 6u);
}

// The error quotes the offending line without its surrounding spaces. The last two rows mark the
// edges of the include directive: the word alone, without a path, and a longer word that merely
// begins with it.
TEST_F(ConfigFile, LineOfNoKnownKindFailsWithTheParserText) {
  struct Case {
    std::string content;
    std::string error;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"appname = x\n  just some words  \nother = y\n",
            R"(read the content error: "just some words", should key = val)"},
           {"[web\n", R"(read the content error: "[web", should key = val)"},
           {"include\n", R"(read the content error: "include", should key = val)"},
           {"includes.conf\n", R"(read the content error: "includes.conf", should key = val)"},
       }) {
    put("work/conf/app.conf", c.content);
    EXPECT_EQ(load_error(), c.error) << c.content;
  }
}

TEST_F(ConfigFile, IncludesAreRelativeToTheIncludingFile) {
  // Includes are read in place, so b goes from 1 to 2 in first.conf and back up to 3 on the line
  // after it. In the same way c is 2 until the last line sets it to "after". Quotes allow a path
  // with a space, and the directive is matched without regard to case.
  put("bin/conf/app.conf",
      "a = 1\n"
      "b = 1\n"
      "include parts/first.conf\n"
      "b = 3\n"
      "INCLUDE \"parts/second part.conf\"\n"
      "c = after\n");
  put("bin/conf/parts/first.conf", "b = 2\nc = 2\n[web]\nx = 1\ninclude ../deeper/third.conf\n");
  // Reached as ../deeper/third.conf from first.conf, so the path resolves only if it starts from
  // parts and not from the directory of app.conf.
  put("bin/conf/deeper/third.conf", "[web]\ny = 3\n");
  put("bin/conf/parts/second part.conf", "d = 4\n");
  const Config config = load();
  ASSERT_TRUE(config.file_parsed);
  EXPECT_EQ(value(config, "default", "a"), "1");
  EXPECT_EQ(value(config, "default", "b"), "3");
  EXPECT_EQ(value(config, "default", "c"), "after");
  EXPECT_EQ(value(config, "default", "d"), "4");
  EXPECT_EQ(value(config, "web", "x"), "1");
  EXPECT_EQ(value(config, "web", "y"), "3");
  // The including file goes on in its own section, not the included file's last one.
  EXPECT_EQ(value(config, "web", "c"), std::nullopt);

  // An absolute path is used as it stands. Unlike a missing main file, a missing included file is
  // an error.
  put("bin/conf/parts/first.conf", "include /absolute/missing.conf\n");
  EXPECT_EQ(load_error(), "open /absolute/missing.conf: No such file or directory");
  put("bin/conf/parts/first.conf", "oops\n");
  EXPECT_EQ(load_error(), R"(read the content error: "oops", should key = val)");
}

TEST_F(ConfigFile, IncludeLoopsAndDepthAreRefused) {
  put("work/conf/app.conf", "include app.conf\n");
  EXPECT_NE(load_error().find("includes itself"), std::string::npos);

  put("work/conf/app.conf", "include a.conf\n");
  put("work/conf/a.conf", "include b.conf\n");
  // Leads back to a.conf by another spelling of its path, so comparing the paths as written would
  // not find the loop.
  put("work/conf/b.conf", "include ../conf/a.conf\n");
  EXPECT_NE(load_error().find("includes itself"), std::string::npos);

  // A file included twice one after the other is no loop.
  put("work/conf/app.conf", "include b.conf\ninclude b.conf\n");
  put("work/conf/b.conf", "k = v\n");
  EXPECT_EQ(value(load(), "default", "k"), "v");

  // A chain of distinct files: 16 levels are read, 17 are refused.
  const auto chain = [&](int levels) {
    put("work/conf/app.conf", "include l1.conf\n");
    for (int i = 1; i <= levels; ++i) {
      put("work/conf/l" + std::to_string(i) + ".conf",
          i < levels ? "include l" + std::to_string(i + 1) + ".conf\n" : "deep = yes\n");
    }
  };
  chain(16);
  EXPECT_EQ(value(load(), "default", "deep"), "yes");
  // Rewrites l16.conf to include l17.conf, which is one level too many.
  chain(17);
  EXPECT_NE(load_error().find("deeper than 16"), std::string::npos);
}

TEST_F(ConfigFile, UnreadableOrOversizedFilesFail) {
  // A directory at the place of the file exists but cannot be read. It has to be reported, not
  // passed over as if no file were there.
  fs::create_directories(root_ / "work/conf/app.conf");
  EXPECT_EQ(load_error(), "read " + (root_ / "work/conf/app.conf").string() + ": Is a directory");
  // The directory must go before put can create a file under the same name.
  fs::remove_all(root_ / "work/conf/app.conf");

  // 2 << 20 is 2097152 bytes, twice the limit of 1048576.
  const std::string path = put("work/conf/app.conf", "k = " + std::string(2 << 20, 'v') + "\n");
  EXPECT_EQ(load_error(), "read " + path + ": the configuration is larger than 1048576 bytes");

  // The limit holds for all files together, so repeated includes cannot grow it.
  put("work/conf/app.conf", std::string(200, '\n') + "include big.conf\n" + "include big.conf\n");
  // 600 << 10 is 614400 bytes, so one copy fits within the limit, but the two includes add up to
  // 1228800.
  put("work/conf/big.conf", "k = " + std::string(600 << 10, 'v') + "\n");
  EXPECT_NE(load_error().find("larger than 1048576 bytes"), std::string::npos);
}

TEST(ProcessDirectories, AreAbsoluteAndHoldTheRunningBinary) {
  auto directories = platform::conf::process_directories();
  ASSERT_TRUE(directories.ok()) << directories.error();
  EXPECT_EQ(fs::path(directories->working), fs::current_path());
  EXPECT_TRUE(fs::path(directories->executable).is_absolute());
  // Ties the test to the name of its binary: if the build target is renamed, this line has to
  // follow.
  EXPECT_TRUE(fs::exists(fs::path(directories->executable) / "conf_tests"));
}

}  // namespace
