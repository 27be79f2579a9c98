// Runs a coroutine to its end on the calling thread, on an event loop of its
// own, and gives back its result (or raises its exception): for the start
// and the stop, which happen outside the server's event loops, to await
// what the stores offer as awaitables only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace platform {

template <class T>
T RunHere(boost::asio::awaitable<T> work) {
  boost::asio::io_context loop{1};
  std::exception_ptr failure;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(loop, std::move(work), [&](std::exception_ptr e) { failure = e; });
  } else {
    boost::asio::co_spawn(loop, std::move(work), [&](std::exception_ptr e, T value) {
      failure = e;
      if (!e) result.emplace(std::move(value));
    });
  }
  // Until nothing is left on the loop: a thread of a blocking pool that
  // resumed the coroutine lets go of the loop only after that.
  loop.run();
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace platform
