// Blocking calls awaited with a deadline: the result when the call ends in
// time, none when it does not (the call goes on to its end on its own).
#include "platform/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "support/await.hpp"

namespace {

using namespace std::chrono_literals;

TEST(BlockingPool, RunWithinGivesTheResultOrNothingAtTheDeadline) {
  platform::BlockingPool pool(2);
  boost::asio::io_context loop;
  EXPECT_EQ(support::Await(loop, pool.RunWithin(1s, [] { return 42; })), 42);

  // Owns what it uses: it outlives the wait.
  const auto finished = std::make_shared<std::atomic<bool>>(false);
  const auto late = support::Await(loop, pool.RunWithin(100ms, [finished] {
                                     std::this_thread::sleep_for(500ms);
                                     *finished = true;
                                     return 7;
                                   }));
  EXPECT_EQ(late, std::nullopt);
  EXPECT_FALSE(*finished) << "answered before the call's end";

  EXPECT_THROW(support::Await(loop, pool.RunWithin(1s, []() -> int { throw std::runtime_error("boom"); })),
               std::runtime_error);
  pool.Join();
  EXPECT_TRUE(*finished);
}

}  // namespace
