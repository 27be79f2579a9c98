// A fixed set of threads for calls that block (a database client's
// statements), awaited from coroutines on the event loops: the coroutine
// waits without holding its loop, and goes on on its own executor once the
// call has returned. Calls beyond the threads wait in the pool's queue, so a
// stuck peer behind one pool holds up only the coroutines that wait for it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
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

  // Runs call() on one of the pool's threads as Run does, but waits for it
  // at most `most`: none when the time ran out first. The call then goes on
  // to its end on its own, its result dropped, so it must own what it uses
  // (capture by value). Its exception, when it ends in time, is rethrown.
  //
  // From a coroutine, pass a named call (copied here), so that the co_await
  // expression makes no temporary that owns anything: GCC 12 may destroy
  // such a temporary twice, releasing what the call owns while it runs.
  template <class F>
  boost::asio::awaitable<std::optional<std::invoke_result_t<std::decay_t<F>&>>> RunWithin(
      std::chrono::steady_clock::duration most, F&& call) {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    static_assert(!std::is_void_v<R>, "RunWithin needs a result");
    // Not a coroutine, for the reason given at Run: the call goes into the
    // job here, and only shared pointers go into the coroutine.
    auto outcome = std::make_shared<Outcome<R>>();
    boost::asio::post(pool_, [call = std::decay_t<F>(std::forward<F>(call)), outcome]() mutable {
      std::optional<R> value;
      std::exception_ptr failure;
      try {
        value.emplace(call());
      } catch (...) {
        failure = std::current_exception();
      }
      const std::lock_guard lock(outcome->mutex);
      outcome->value = std::move(value);
      outcome->failure = failure;
      outcome->done = true;
      if (outcome->wake) outcome->wake();
    });
    return AwaitOutcome<R>(outcome, most);
  }

  // Runs job() on one of the pool's threads and returns at once: for work
  // that hands its results back by itself (a batch writer's rounds). The
  // job must own what it uses.
  template <class F>
  void Post(F job) {
    boost::asio::post(pool_, std::move(job));
  }

  // Stops taking calls once those queued are done; waits for them.
  void Join() { pool_.join(); }

 private:
  template <class R>
  struct Outcome {
    std::mutex mutex;
    std::optional<R> value;
    std::exception_ptr failure;
    bool done = false;
    std::function<void()> wake;  // set while a coroutine waits
  };

  template <class R>
  static boost::asio::awaitable<std::optional<R>> AwaitOutcome(std::shared_ptr<Outcome<R>> outcome,
                                                                std::chrono::steady_clock::duration most) {
    const auto executor = co_await boost::asio::this_coro::executor;
    // Shared with the wake-up, which may still be on its way to the
    // executor when the coroutine has gone on at the deadline.
    const auto timer = std::make_shared<boost::asio::steady_timer>(executor, most);
    bool waiting = false;
    {
      const std::lock_guard lock(outcome->mutex);
      if (!outcome->done) {
        outcome->wake = [executor, timer] { boost::asio::post(executor, [timer] { timer->cancel(); }); };
        waiting = true;
      }
    }
    if (waiting) {
      boost::system::error_code ignored;
      co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    }
    const std::lock_guard lock(outcome->mutex);
    outcome->wake = nullptr;
    if (!outcome->done) co_return std::nullopt;
    if (outcome->failure) std::rethrow_exception(outcome->failure);
    co_return std::move(outcome->value);
  }

  template <class R>
  static boost::asio::awaitable<R> Unwrap(boost::asio::awaitable<std::optional<R>> pending) {
    std::optional<R> result = co_await std::move(pending);
    co_return std::move(*result);
  }

  boost::asio::thread_pool pool_;
};

}  // namespace platform
