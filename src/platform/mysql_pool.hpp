// The connections behind a DB handle: opening them with the connection
// string's settings, at most a fixed number at once, keeping idle ones,
// discarding broken ones.
#pragma once

#include <mysql.h>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/mysql.hpp"
#include "platform/mysql_dsn.hpp"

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

// A connection taken from the pool; goes back to it when destroyed unless
// marked broken.
class Lease {
 public:
  Lease() = default;
  Lease(std::shared_ptr<Pool> pool, MYSQL* connection, bool reused)
      : pool_(std::move(pool)), connection_(connection), reused_(reused) {}
  Lease(Lease&& other) noexcept { *this = std::move(other); }
  Lease& operator=(Lease&& other) noexcept;
  ~Lease() { Release(); }

  MYSQL* Get() const { return connection_; }
  // Whether it had been idle in the pool before (rather than opened now).
  bool Reused() const { return reused_; }
  void MarkBroken() { broken_ = true; }
  bool Broken() const { return broken_; }
  void Release();

 private:
  std::shared_ptr<Pool> pool_;
  MYSQL* connection_ = nullptr;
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
  void PutBack(MYSQL* connection);
  // A connection closed (or never opened): its place is free again.
  void Forget();

  const Dsn dsn_;
  const PoolLimits limits_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<MYSQL*> idle_;  // most recently used last
  std::size_t open_ = 0;      // idle, leased and being opened
};

}  // namespace platform::mysql
