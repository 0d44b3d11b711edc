// Running the amqp module's coroutines from a test: an io_context on threads of its own (as main
// will run one), and each coroutine's result handed back to the test's thread through a future.
// Declare it before the Publisher or Consumer it serves, so that it outlives them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace amqp_test {

namespace net = boost::asio;

class IoThreads {
 public:
  explicit IoThreads(int count = 2) : work_(net::make_work_guard(io_)) {
    for (int i = 0; i < count; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoThreads() {
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  net::any_io_executor executor() { return io_.get_executor(); }

  template <class T>
  std::future<T> spawn(net::awaitable<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> result = promise->get_future();
    net::co_spawn(io_, std::move(task), [promise](std::exception_ptr error, T value) {
      if (error) {
        promise->set_exception(error);
      } else {
        promise->set_value(std::move(value));
      }
    });
    return result;
  }

 private:
  net::io_context io_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// The future's value, or nothing when it is not there within `limit` (a limit that only catches
// hangs).
template <class T>
std::optional<T> within(std::future<T>& future, std::chrono::milliseconds limit) {
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

}  // namespace amqp_test
