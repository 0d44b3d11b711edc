#include "platform/core/event_loops.hpp"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>

namespace platform {

namespace net = boost::asio;

struct EventLoops::Loop : net::io_context {
  Loop() : net::io_context(1), work(net::make_work_guard(*this)) {}
  // Destroys the work each service holds (handlers, coroutines, pending operations) and leaves the
  // services themselves in place; the destructor does it again, harmlessly, before destroying them.
  void take_down() { shutdown(); }

  net::executor_work_guard<executor_type> work;
};

EventLoops::EventLoops(int count) {
  for (int i = 0; i < std::max(count, 1); ++i) loops_.push_back(std::make_unique<Loop>());
}

EventLoops::~EventLoops() {
  stop();
  for (std::thread& thread : threads_) thread.join();
  for (auto& loop : loops_) loop->take_down();
}

net::io_context& EventLoops::context(int index) { return *loops_.at(static_cast<std::size_t>(index)); }

EventLoops::Executor EventLoops::executor(int index) { return context(index).get_executor(); }

std::vector<EventLoops::Executor> EventLoops::executors() {
  std::vector<Executor> all;
  for (auto& loop : loops_) all.push_back(loop->get_executor());
  return all;
}

void EventLoops::run() {
  for (std::size_t i = 1; i < loops_.size(); ++i) threads_.emplace_back([loop = loops_[i].get()] { loop->run(); });
  loops_.front()->run();
  stop();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

void EventLoops::start() {
  for (auto& loop : loops_) threads_.emplace_back([loop = loop.get()] { loop->run(); });
}

void EventLoops::stop() {
  for (auto& loop : loops_) loop->stop();
}

}  // namespace platform
