// The pool split over event loops: a loop's statements go to connections of its own, a pool of
// fewer connections than loops is shared in turn and never grows past its size, and the reads that
// one turn of a loop sends share one sync point.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "orm/scratch_database.hpp"
#include "platform/core/event_loops.hpp"
#include "platform/orm/orm.hpp"
#include "support/servers.hpp"

namespace {

namespace orm = platform::orm;
namespace net = boost::asio;
using Answer = std::future<platform::Result<orm::Table>>;

net::awaitable<void> settle(net::awaitable<platform::Result<orm::Table>> task,
                            std::shared_ptr<std::promise<platform::Result<orm::Table>>> promise) {
  promise->set_value(co_await std::move(task));
}

// The server process behind each of `count` reads that one turn of loop `loop` starts.
std::multiset<std::string> backends(platform::EventLoops& loops, orm::Database& db, int loop, int count) {
  std::vector<Answer> answers;
  std::promise<void> started;
  net::post(loops.context(loop), [&] {
    for (int i = 0; i < count; ++i) {
      auto promise = std::make_shared<std::promise<platform::Result<orm::Table>>>();
      answers.push_back(promise->get_future());
      net::co_spawn(loops.executor(loop), settle(db.query("SELECT pg_backend_pid()", {}, orm::Access::read), promise),
                    net::detached);
    }
    started.set_value();
  });
  started.get_future().wait();
  std::multiset<std::string> seen;
  for (Answer& answer : answers) {
    const auto outcome = answer.get();
    EXPECT_TRUE(outcome.ok()) << outcome.error();
    if (outcome && !outcome->rows.empty()) seen.insert(outcome->rows[0][0].text);
  }
  return seen;
}

std::set<std::string> distinct(const std::multiset<std::string>& all) { return {all.begin(), all.end()}; }

TEST(LoopPools, EachLoopUsesItsOwnConnectionsAndTheSizeIsTheTotal) {
  REQUIRE_SERVER_SETTING("DANALOKA_PG_ADMIN_SOURCE");
  const struct {
    int size;
    int loops;
  } cases[] = {{2, 2}, {3, 2}, {1, 2}, {1, 3}};
  for (const auto& split : cases) {
    SCOPED_TRACE(testing::Message() << "size " << split.size << ", loops " << split.loops);
    testing_support::ScratchDatabase scratch;
    platform::EventLoops loops(split.loops);
    auto opened = orm::Database::open(scratch.source(), {.size = split.size});
    ASSERT_TRUE(opened.ok()) << opened.error();
    std::shared_ptr<orm::Database> db = *opened;
    db->start(loops.executors());
    loops.start();

    std::vector<std::set<std::string>> per_loop;
    for (int loop = 0; loop < split.loops; ++loop) per_loop.push_back(distinct(backends(loops, *db, loop, 8)));
    std::set<std::string> all;
    for (const auto& seen : per_loop) all.insert(seen.begin(), seen.end());
    EXPECT_LE(all.size(), static_cast<std::size_t>(split.size));
    EXPECT_LE(db->connections_open(), split.size);
    for (int a = 0; a < split.loops; ++a) {
      for (int b = a + 1; b < split.loops; ++b) {
        // Loops beyond the pool's size share the slices in turn: loop i uses slice i mod size.
        const bool shared = a % split.size == b % split.size;
        EXPECT_EQ(per_loop[a] == per_loop[b], shared) << "loops " << a << " and " << b;
        if (!shared) {
          for (const std::string& backend : per_loop[a]) EXPECT_FALSE(per_loop[b].contains(backend)) << backend;
        }
      }
    }

    if (split.size == split.loops) {
      // One connection on the loop, open already: the reads of one turn end in one sync point.
      const uint64_t syncs = db->syncs_sent();
      EXPECT_EQ(backends(loops, *db, 1, 6).size(), 6u);
      EXPECT_EQ(db->syncs_sent() - syncs, 1u);
    }
    db->stop();
    loops.stop();
  }
}

}  // namespace
