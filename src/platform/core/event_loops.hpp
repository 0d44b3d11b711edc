// A fixed set of event loops: each is an io_context of its own, run by one thread alone, so that
// what lives on one loop (a connection, its timers, a database connection) is touched by that
// thread only and needs no strand and no lock.
//
// Contract:
// - Build it on one thread before anything is placed on its loops; executor() and context() may
//   then be called from any thread. Posting to a loop from any thread is safe.
// - run() runs loop 0 on the calling thread and every other loop on a thread of its own, until
//   stop(); start() runs every loop on a thread of its own and returns at once. Call one of them
//   once. A loop keeps running while it has nothing to do.
// - stop() may be called from any thread; every loop returns from its run soon after.
// - The destructor stops and joins the threads, then destroys what every loop still holds (posted
//   work, parked coroutines) before any loop's sockets and timers go: an object of one loop may be
//   kept alive by work queued on another. Declare the set before everything placed on it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

namespace platform {

class EventLoops {
 public:
  using Executor = boost::asio::io_context::executor_type;

  explicit EventLoops(int count);  // at least one loop, whatever count says
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  int size() const { return static_cast<int>(loops_.size()); }
  boost::asio::io_context& context(int index);
  Executor executor(int index);
  std::vector<Executor> executors();

  void run();
  void start();
  void stop();

 private:
  struct Loop;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::thread> threads_;
};

}  // namespace platform
