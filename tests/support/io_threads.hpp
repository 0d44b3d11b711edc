// An io context run by its own threads, as main runs one, and a way for a test thread to wait
// for coroutines spawned on it. Declare it before the modules it serves (a publisher, a consumer,
// a database pool), so that it outlives them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace testing_support {

namespace net = boost::asio;

class IoThreads {
 public:
  explicit IoThreads(int threads = 2) : guard_(net::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoThreads() {
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  net::any_io_executor executor() { return io_.get_executor(); }

  // Starts the coroutine on the io threads; its outcome comes through the future. (co_spawn's
  // own future wants a default-constructible outcome, which a platform::Result is not.)
  template <class T>
  std::future<T> spawn(net::awaitable<T> coroutine) {
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> outcome = promise->get_future();
    net::co_spawn(io_, settle(std::move(coroutine), std::move(promise)), net::detached);
    return outcome;
  }

  // Runs the coroutine on the io threads and waits for its outcome.
  template <class T>
  T run(net::awaitable<T> coroutine) {
    return spawn(std::move(coroutine)).get();
  }

 private:
  template <class T>
  static net::awaitable<void> settle(net::awaitable<T> coroutine, std::shared_ptr<std::promise<T>> promise) {
    try {
      promise->set_value(co_await std::move(coroutine));
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  }

  net::io_context io_;
  net::executor_work_guard<net::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Polls `condition` until it holds or `limit` passed (a guard against hangs, not a timing).
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The future's value, or nothing when it is not there within `limit` (a limit that only catches
// hangs).
template <class T>
std::optional<T> within(std::future<T>& future, std::chrono::milliseconds limit) {
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

}  // namespace testing_support
