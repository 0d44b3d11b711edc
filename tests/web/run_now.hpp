// Runs the router without sockets for tests: a coroutine run to completion on an io_context of
// the calling thread's own.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

#include "platform/web/web.hpp"

namespace web_testing {

namespace net = boost::asio;

template <class T>
T run_now(net::awaitable<T> task) {
  // The loop lives as long as the thread, not the call: a thread of the code under test (the
  // database pool's) may still be inside its post of the last completion, waking the loop, when
  // run() has already returned.
  thread_local net::io_context io;
  io.restart();
  std::optional<T> result;
  std::exception_ptr failure;
  net::co_spawn(io, std::move(task), [&](std::exception_ptr thrown, T value) {
    failure = thrown;
    if (!thrown) result.emplace(std::move(value));
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

inline platform::web::Response handle_now(const platform::web::Router& router, platform::web::Request request) {
  return run_now(router.handle(std::move(request)));
}

}  // namespace web_testing
