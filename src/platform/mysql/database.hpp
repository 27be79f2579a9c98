// A database as the stores use it: its handle and the threads that run its
// blocking calls. A store built on it awaits each of its calls, which hops
// to one of these threads and back to the awaiting coroutine's executor:
// no caller blocks an event loop, and none has to know which threads to use.
// A database that hangs holds only the coroutines that wait for it.
//
// The stores' one error policy, for every store built on a Database:
// - each call returns platform::Result<T>: its value, or the platform::Error
//   whose Kind() is a code of platform::mysql::Category(), the server's or
//   client library's own error number when it gave one;
// - callers decide by comparing that code with a condition of Errc
//   (kNoRows, kColumn, kFailed, kLockConflict) or of boost::system::errc,
//   never by the message, which is for printing;
// - nothing throws; a store prints only the console lines its operation is
//   known by, and leaves every other line to its caller.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/blocking_pool.hpp"
#include "platform/mysql/db.hpp"

namespace platform::mysql {

class Database {
 public:
  // threads: calls run at once at most; more wait for a thread. As many as
  // the handle opens connections, by default.
  explicit Database(DB db, std::size_t threads = kMaxOpen) : db_(std::move(db)), calls_(threads) {}
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const DB& Handle() const { return db_; }

  // Runs call(handle) on one of the threads; its result comes back on the
  // awaiting coroutine's executor. Not a coroutine itself: whatever call
  // captured is moved into the thread's function object (see
  // BlockingPool::Run).
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&, const DB&>> Call(F call) const {
    return calls_.Run([db = db_, call = std::move(call)]() mutable { return call(db); });
  }

  // As Call, but waited for at most `most`: none when the time ran out
  // first. The call then goes on to its end on its own (a statement sent
  // may still take effect), its result dropped.
  template <class F>
  boost::asio::awaitable<std::optional<std::invoke_result_t<F&, const DB&>>> CallWithin(
      std::chrono::steady_clock::duration most, F call) const {
    return calls_.RunWithin(most, [db = db_, call = std::move(call)]() mutable { return call(db); });
  }

  // Runs job(handle) on one of the threads without awaiting it: for work
  // that hands its results back by itself (BatchWriter's rounds). The job
  // gets its own copy of the handle and must own the rest of what it uses.
  template <class F>
  void Post(F job) const {
    calls_.Post([db = db_, job = std::move(job)]() mutable { job(db); });
  }

  // Stops taking calls once those queued are done; waits for them.
  void Join() const { calls_.Join(); }

 private:
  DB db_;
  mutable BlockingPool calls_;
};

}  // namespace platform::mysql
