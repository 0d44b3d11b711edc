/*
 * Exercises a command-line flag parser: its usage text, the argument spellings it accepts, its
 * error wording and the request for help. The tests share a helper that builds a set with one text
 * flag and two switches. Arguments go in through parse, which returns either a failure or whether
 * flags or help were seen, and the values are then read back from the same set. Because a set
 * holds what it parsed, the table-driven tests build a new one for each row.
 */
#include "platform/cli/flags.hpp"

#include <gtest/gtest.h>

namespace {

using platform::cli::FlagSet;
using platform::cli::Parsed;

// The title given here reappears in the usage heading, and the three defaults are what the parsing
// cases expect for flags that are not passed.
FlagSet syncdb_flags() {
  FlagSet flags("orm command: syncdb");
  flags.add_text("db", "default", "DataBase alias name");
  flags.add_bool("force", false, "drop tables before create");
  flags.add_bool("v", false, "verbose info");
  return flags;
}

// The flags added last still land in the middle of the list, since the order is by name. A false
// or empty default is not printed, a line break in the help text keeps the indentation, and the
// one-letter switch has its help on its own line after a tab.
TEST(FlagSet, UsageListsFlagsInNameOrderWithTypesAndDefaults) {
  FlagSet flags = syncdb_flags();
  flags.add_bool("on", true, "a flag that starts on");
  flags.add_text("empty", "", "a text without default\nover two lines");
  EXPECT_EQ(flags.usage(),
            "Usage of orm command: syncdb:\n"
            "  -db string\n"
            "    \tDataBase alias name (default \"default\")\n"
            "  -empty string\n"
            "    \ta text without default\n"
            "    \tover two lines\n"
            "  -force\n"
            "    \tdrop tables before create\n"
            "  -on\n"
            "    \ta flag that starts on (default true)\n"
            "  -v\tverbose info\n");
}

TEST(FlagSet, ReadsTheUsualForms) {
  struct Case {
    std::vector<std::string> args;
    std::string db;
    bool force;
    bool verbose;
    std::vector<std::string> rest;
  };
  // Parsing stops at the first word that is not a flag: that word stays in the rest, while a "--"
  // is dropped from it. When a flag is repeated the last value counts, so -force=0 followed by
  // -force=1 gives true.
  const std::vector<Case> cases = {
      {{}, "default", false, false, {}},
      {{"-force", "-v"}, "default", true, true, {}},
      {{"--force", "--db=other"}, "other", true, false, {}},
      {{"-db", "other", "-v"}, "other", false, true, {}},
      {{"-db", "-force"}, "-force", false, false, {}},  // a text flag takes the next word as it is
      {{"-db="}, "", false, false, {}},
      {{"-force=false", "-v=T"}, "default", false, true, {}},
      {{"-force=0", "-force=1"}, "default", true, false, {}},
      {{"stray", "-force"}, "default", false, false, {"stray", "-force"}},
      {{"-v", "--", "-force"}, "default", false, true, {"-force"}},
      {{"-", "-force"}, "default", false, false, {"-", "-force"}},
  };
  for (const Case& c : cases) {
    FlagSet flags = syncdb_flags();
    const auto parsed = flags.parse(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // A failed parse must end the test here, because the next line dereferences the result.
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(*parsed, Parsed::flags);
    EXPECT_EQ(flags.text("db"), c.db);
    EXPECT_EQ(flags.boolean("force"), c.force);
    EXPECT_EQ(flags.boolean("v"), c.verbose);
    EXPECT_EQ(flags.rest(), c.rest);
  }
}

TEST(FlagSet, ReportsErrorsInTheirOwnWords) {
  // The message names the flag with one dash even when two were typed, and a refused value is
  // quoted with its quotes and line breaks escaped.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-db"}, "flag needs an argument: -db"},
      {{"-force=maybe"}, "invalid boolean value \"maybe\" for -force: parse error"},
      {{"-force="}, "invalid boolean value \"\" for -force: parse error"},
      {{"-force=yes\"\n"}, "invalid boolean value \"yes\\\"\\n\" for -force: parse error"},
      {{"---force"}, "bad flag syntax: ---force"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-v", "-nope", "-force"}, "flag provided but not defined: -nope"},
  };
  for (const auto& [args, message] : cases) {
    FlagSet flags = syncdb_flags();
    const auto parsed = flags.parse(args);
    ASSERT_FALSE(parsed.ok()) << ::testing::PrintToString(args);
    EXPECT_EQ(parsed.kind(), platform::ErrorKind::invalid);
    EXPECT_EQ(parsed.error(), message);
  }
}

TEST(FlagSet, HelpIsAskedForByHAndHelpUnlessDefined) {
  // The value in -help=x does not matter; the name alone asks for help.
  for (const std::string arg : {"-h", "-help", "--h", "--help", "-help=x"}) {
    FlagSet flags = syncdb_flags();
    EXPECT_EQ(flags.parse({arg}).value(), Parsed::help) << arg;
  }
  // Once a set defines h itself, -h is an ordinary switch and no longer asks for help.
  FlagSet own("own");
  own.add_bool("h", false, "a flag of its own");
  EXPECT_EQ(own.parse({"-h"}).value(), Parsed::flags);
  EXPECT_TRUE(own.boolean("h"));
}

}  // namespace
