// Runs a coroutine to its end from a test's plain code: on an event loop of
// its own on the calling thread, as the service runs it on one of its loops.
// Its result is returned, its exception raised again here.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace support {

// Runs the loop until nothing is left on it: a thread of a blocking pool
// that resumed the coroutine lets go of the loop only after that, so that
// the loop must not be destroyed before.
inline void RunDown(boost::asio::io_context& loop) {
  loop.restart();
  loop.run();
}

// On the given loop, which may be used again: what the coroutine leaves on
// it (a client's kept-alive connections) stays there for the next one, as
// on the service's loops.
template <class T>
T Await(boost::asio::io_context& loop, boost::asio::awaitable<T> work) {
  std::exception_ptr failure;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(loop, std::move(work), [&](std::exception_ptr e) {
      failure = e;
    });
    RunDown(loop);
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<T> result;
    boost::asio::co_spawn(loop, std::move(work), [&](std::exception_ptr e, T value) {
      failure = e;
      if (!e) result.emplace(std::move(value));
    });
    RunDown(loop);
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
}

template <class T>
T Await(boost::asio::awaitable<T> work) {
  boost::asio::io_context loop{1};
  return Await(loop, std::move(work));
}

// Runs the coroutines at once on one loop, as a loop runs the messages that
// arrive together, and returns their results in their order. Once each has
// run up to its first wait, meanwhile() is called (to let go of what held
// them back, say) before the loop runs them to their end.
template <class T>
std::vector<T> AwaitAll(std::vector<boost::asio::awaitable<T>> works, const std::function<void()>& meanwhile = {}) {
  boost::asio::io_context loop{1};
  std::vector<std::optional<T>> results(works.size());
  std::exception_ptr failure;
  for (std::size_t i = 0; i < works.size(); ++i) {
    boost::asio::co_spawn(loop, std::move(works[i]), [&results, &failure, i](std::exception_ptr e, T value) {
      if (e) {
        failure = e;
      } else {
        results[i].emplace(std::move(value));
      }
    });
  }
  loop.poll();
  if (meanwhile) meanwhile();
  RunDown(loop);
  if (failure) std::rethrow_exception(failure);
  std::vector<T> out;
  for (auto& result : results) out.push_back(std::move(*result));
  return out;
}

}  // namespace support
