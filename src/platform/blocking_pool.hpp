// A fixed set of threads for calls that block (a database client's
// statements), awaited from coroutines on the event loops: the coroutine
// waits without holding its loop, and goes on on its own executor once the
// call has returned. Calls beyond the threads wait in the pool's queue, so a
// stuck peer behind one pool holds up only the coroutines that wait for it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

namespace platform {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads) : pool_(threads) {}
  ~BlockingPool() { pool_.join(); }
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs call() on one of the pool's threads and gives back its result (or
  // rethrows its exception) on the awaiting coroutine's executor.
  //
  // Not a coroutine itself: the call goes into co_spawn's function object
  // from a plain parameter. GCC 12 destroys a coroutine's parameter twice
  // when a lambda inside it init-captures it by move (std::function calls
  // with heap state were freed twice), so no coroutine here captures one.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> Run(F call) {
    using R = std::invoke_result_t<F&>;
    // co_spawn runs the call on the pool and resumes the caller on its own
    // executor; its function object (and so the call) lives until then.
    if constexpr (std::is_void_v<R>) {
      return boost::asio::co_spawn(
          pool_.get_executor(), [call = std::move(call)]() mutable -> boost::asio::awaitable<void> {
            call();
            co_return;
          },
          boost::asio::use_awaitable);
    } else {
      // In an optional: a failed call completes with an empty value, which
      // R itself may not have.
      return Unwrap<R>(boost::asio::co_spawn(
          pool_.get_executor(), [call = std::move(call)]() mutable -> boost::asio::awaitable<std::optional<R>> {
            co_return std::optional<R>(call());
          },
          boost::asio::use_awaitable));
    }
  }

  // Stops taking calls once those queued are done; waits for them.
  void Join() { pool_.join(); }

 private:
  template <class R>
  static boost::asio::awaitable<R> Unwrap(boost::asio::awaitable<std::optional<R>> pending) {
    std::optional<R> result = co_await std::move(pending);
    co_return std::move(*result);
  }

  boost::asio::thread_pool pool_;
};

}  // namespace platform
