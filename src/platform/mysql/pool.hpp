// The connections behind a DB handle: opening them with the connection
// string's settings, at most a fixed number at once, keeping idle ones with
// the statements they have prepared, discarding broken ones with theirs.
#pragma once

#include <mysql.h>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/mysql/db.hpp"
#include "platform/mysql/dsn.hpp"
#include "platform/mysql/statements.hpp"

namespace platform::mysql {

// The library once per process and the per-thread state of the calling
// thread (ended when the thread ends).
void EnsureThreadReady();

// "Error 2002 (HY000): Can't connect to ..."
Error DriverError(MYSQL* connection);
Error DriverError(MYSQL_STMT* statement);
// Whether an error code says the connection itself failed (lost, timed out,
// refused), so that it must not be used again.
bool IsConnectionError(unsigned code);

class Pool;

// An open connection and the statements prepared on it. Closing it closes
// the connection first, so that its statements are then only freed on the
// client, with no exchange on a connection that may be dead.
struct Connection {
  explicit Connection(MYSQL* handle) : handle(handle) {}
  ~Connection() {
    mysql_close(handle);
    statements.CloseAll();
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  MYSQL* const handle;
  StatementCache statements;
};

// A connection taken from the pool; goes back to it when destroyed unless
// marked broken (then it is closed, its kept statements with it).
class Lease {
 public:
  Lease() = default;
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> connection, bool reused)
      : pool_(std::move(pool)), connection_(std::move(connection)), reused_(reused) {}
  Lease(Lease&& other) noexcept { *this = std::move(other); }
  Lease& operator=(Lease&& other) noexcept;
  ~Lease() { Release(); }

  MYSQL* Get() const { return connection_ ? connection_->handle : nullptr; }
  StatementCache& Statements() const { return connection_->statements; }
  // Whether it had been idle in the pool before (rather than opened now).
  bool Reused() const { return reused_; }
  void MarkBroken() { broken_ = true; }
  bool Broken() const { return broken_; }
  void Release();

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> connection_;
  bool reused_ = false;
  bool broken_ = false;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  explicit Pool(Dsn dsn, PoolLimits limits = {}) : dsn_(std::move(dsn)), limits_(limits) {}
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // An idle connection that is still alive, else a new one while fewer
  // than max_open are open, else the first one freed within acquire_wait;
  // after that, an error.
  std::pair<Lease, Error> Acquire();
  std::size_t IdleCount();
  std::size_t OpenCount();

 private:
  friend class Lease;
  void PutBack(std::unique_ptr<Connection> connection);
  // A connection closed (or never opened): its place is free again.
  void Forget();

  const Dsn dsn_;
  const PoolLimits limits_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Connection>> idle_;  // most recently used last
  std::size_t open_ = 0;      // idle, leased and being opened
};

}  // namespace platform::mysql
