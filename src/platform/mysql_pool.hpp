// The connections behind a DB handle: opening them with the connection
// string's settings, keeping a few idle ones, discarding broken ones.
#pragma once

#include <mysql.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/mysql_dsn.hpp"

namespace platform::mysql {

// Idle connections kept per database; more may be open while busy.
inline constexpr std::size_t kMaxIdle = 32;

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
  void Release();

 private:
  std::shared_ptr<Pool> pool_;
  MYSQL* connection_ = nullptr;
  bool reused_ = false;
  bool broken_ = false;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  explicit Pool(Dsn dsn) : dsn_(std::move(dsn)) {}
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // An idle connection that is still alive, else a new one.
  std::pair<Lease, Error> Acquire();
  // A new connection, bypassing the idle ones.
  std::pair<Lease, Error> AcquireFresh();
  std::size_t IdleCount();

 private:
  friend class Lease;
  void PutBack(MYSQL* connection);

  const Dsn dsn_;
  std::mutex mutex_;
  std::vector<MYSQL*> idle_;  // most recently used last
};

}  // namespace platform::mysql
