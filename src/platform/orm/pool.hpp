// Internal to the orm module. A bounded pool of libpq connections to one data source.
//
// acquire() hands out an idle connection that still answers, or opens a new one while fewer than
// `size` exist, or waits (at most `wait_limit`) for one to come back; it fails with libpq's text
// when a new connection cannot be opened, or with a time-out text. A lease gives its connection
// back when it ends; a connection found broken (after a failed statement, or by the liveness
// check before it is handed out) is closed and its place freed, so a database restart costs
// nothing but the statements that were running during it. Safe for use from any thread.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "platform/core/result.hpp"

namespace platform::orm {

class Pool {
 public:
  class Lease {
   public:
    Lease(Pool* pool, PGconn* connection) : pool_(pool), connection_(connection) {}
    Lease(Lease&& other) noexcept : pool_(other.pool_), connection_(other.connection_) { other.connection_ = nullptr; }
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (connection_ != nullptr) pool_->give_back(connection_);
    }
    PGconn* get() const { return connection_; }

   private:
    Pool* pool_;
    PGconn* connection_;
  };

  Pool(std::string source, int size, std::chrono::milliseconds wait_limit);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  Result<Lease> acquire();

 private:
  Result<PGconn*> open_connection() const;
  void give_back(PGconn* connection);

  const std::string source_;
  const int size_;
  const std::chrono::milliseconds wait_limit_;
  std::mutex mutex_;
  std::condition_variable returned_;
  std::deque<PGconn*> idle_;
  int open_ = 0;  // idle plus leased, plus those being opened
};

// libpq's last error text for the connection, without its trailing line end.
std::string connection_error(const PGconn* connection);

}  // namespace platform::orm
