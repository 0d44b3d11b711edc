// The settings reader: what each check accepts, what it refuses, and that a refusal keeps the default.
#include "platform/core/settings.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

using namespace std::chrono_literals;
using platform::settings::Reader;

// Builds a settings reader over a lookup that knows the single name X, so that a test picks one
// raw value and asks for it through a typed getter. The getter gives the checked value or the
// default, and a refusal adds one entry to errors(). The lambda keeps its own copy of the value,
// because the parameter is gone once this function returns.
Reader reader_with(std::string value) {
  return Reader([value](std::string_view name) -> std::optional<std::string> {
    if (name == "X") return value;
    return std::nullopt;
  });
}

TEST(SettingsReader, Durations) {
  // A number without a unit counts as seconds, and "30d" is 30 times 24 hours, 720h.
  const std::map<std::string, std::chrono::milliseconds> good = {
      {"500ms", 500ms}, {"10s", 10s}, {"10", 10s}, {"5m", 5min}, {"2h", 2h}, {"30d", 720h}};
  for (const auto& [text, expected] : good) {
    Reader reader = reader_with(text);
    EXPECT_EQ(reader.duration("X", 1s), expected) << text;
    EXPECT_TRUE(reader.errors().empty()) << text;
  }
  // Zero is refused as well as negative values. The long hours value would be about 3.6e23 ms,
  // past 64 bits, and must not wrap.
  for (const std::string text : {"0s", "soon", "10x", "-5s", "1.5s", "s", "10 s", "99999999999999999h", "2w", "0d"}) {
    Reader reader = reader_with(text);
    EXPECT_EQ(reader.duration("X", 7s), 7s) << text;
    ASSERT_EQ(reader.errors().size(), 1u) << text;
  }
}

TEST(SettingsReader, ListenAddresses) {
  for (const std::string text : {"127.0.0.1:8080", ":9000", "[::1]:443", "localhost:1"}) {
    Reader reader = reader_with(text);
    EXPECT_EQ(reader.listen_address("X"), text);
    EXPECT_TRUE(reader.errors().empty()) << text;
  }
  // Ports run from 1 to 65535, and an IPv6 host needs its brackets.
  for (const std::string text : {"127.0.0.1", "127.0.0.1:0", "127.0.0.1:65536", "host:port", "::1:80", "h:-1"}) {
    Reader reader = reader_with(text);
    EXPECT_EQ(reader.listen_address("X"), "") << text;
    EXPECT_EQ(reader.errors().size(), 1u) << text;
  }
}

TEST(SettingsReader, UnsetAndEmptyTakeTheDefault) {
  Reader empty = reader_with("");
  EXPECT_EQ(empty.port("X", 465), 465);
  EXPECT_EQ(empty.text("X", "fallback"), "fallback");
  // The lookup does not know Y, so this is the unset case; X above is the empty one.
  EXPECT_EQ(empty.integer("Y", 8, 1, 10), 8);
  EXPECT_TRUE(empty.errors().empty());
}

TEST(SettingsReader, SwitchesAndChoices) {
  Reader on = reader_with("ON");
  EXPECT_TRUE(on.flag("X", false));
  Reader off = reader_with("0");
  EXPECT_FALSE(off.flag("X", true));
  Reader durable = reader_with("durable");
  EXPECT_EQ(durable.choice("X", "transient", {"transient", "durable"}), "durable");
  Reader wrong = reader_with("Durable");
  EXPECT_EQ(wrong.choice("X", "transient", {"transient", "durable"}), "transient");
  EXPECT_EQ(wrong.errors().at(0), "invalid setting X=\"Durable\": must be one of transient, durable");
}

}  // namespace
