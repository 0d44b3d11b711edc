// How the consumer's settlements go on the wire: no broker needed.

#include "platform/amqp/settlements.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using platform::amqp::Settlements;
using Kind = Settlements::Kind;
using Wire = Settlements::Wire;

struct Decision {
  uint64_t tag;
  Kind kind;
};

struct Case {
  const char* what;
  std::vector<Decision> decisions;  // for deliveries 1 to 6
  std::vector<Wire> wire;
};

TEST(Settlements, AcksAtTheFrontGoAsOneMultipleAckAndTheRestOneByOne) {
  const std::vector<Case> cases = {
      {"nothing decided", {}, {}},
      {"one ack at the front", {{1, Kind::ack}}, {{1, Kind::ack, false}}},
      {"a run at the front", {{2, Kind::ack}, {1, Kind::ack}, {3, Kind::ack}}, {{3, Kind::ack, true}}},
      {"acks behind an undecided one",
       {{2, Kind::ack}, {4, Kind::ack}},
       {{2, Kind::ack, false}, {4, Kind::ack, false}}},
      {"a run, then a gap, then more",
       {{1, Kind::ack}, {2, Kind::ack}, {4, Kind::ack}, {5, Kind::ack}},
       {{2, Kind::ack, true}, {4, Kind::ack, false}, {5, Kind::ack, false}}},
      {"a reject ends a run and goes alone",
       {{1, Kind::ack}, {2, Kind::ack}, {3, Kind::drop}, {4, Kind::ack}, {5, Kind::ack}, {6, Kind::requeue}},
       {{2, Kind::ack, true}, {3, Kind::drop, false}, {5, Kind::ack, true}, {6, Kind::requeue, false}}},
      {"a second decision changes nothing", {{1, Kind::ack}, {1, Kind::drop}}, {{1, Kind::ack, false}}},
      {"a tag never delivered changes nothing", {{9, Kind::ack}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Settlements settlements;
    for (uint64_t tag = 1; tag <= 6; ++tag) settlements.delivered(tag);
    for (const Decision& decision : c.decisions) (void)settlements.decide(decision.tag, decision.kind);
    EXPECT_EQ(settlements.take_wire(), c.wire);
  }
}

TEST(Settlements, ATagGoesOnTheWireOnce) {
  Settlements settlements;
  for (uint64_t tag = 1; tag <= 4; ++tag) settlements.delivered(tag);
  EXPECT_TRUE(settlements.decide(2, Kind::ack));
  EXPECT_EQ(settlements.take_wire(), (std::vector<Wire>{{2, Kind::ack, false}}));
  EXPECT_FALSE(settlements.decide(2, Kind::ack)) << "acked twice";
  // 2 is no longer unacknowledged at the broker, so 1 and 3 make a run there: one ack up to 3
  // settles exactly those two.
  EXPECT_TRUE(settlements.decide(1, Kind::ack));
  EXPECT_TRUE(settlements.decide(3, Kind::ack));
  EXPECT_EQ(settlements.take_wire(), (std::vector<Wire>{{3, Kind::ack, true}}));
  EXPECT_TRUE(settlements.take_wire().empty());
  settlements.clear();  // a session ended
  EXPECT_FALSE(settlements.decide(4, Kind::ack));
}

}  // namespace
