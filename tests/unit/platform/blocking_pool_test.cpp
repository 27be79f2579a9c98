// Blocking calls awaited with a deadline: the result when the call ends in
// time, none when it does not (the call goes on to its end on its own).
#include "platform/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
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

// What the call owns stays with it until it ends, though the coroutine that
// awaited it has gone on at the deadline and is gone.
TEST(BlockingPool, ACallCutByTheDeadlineKeepsWhatItOwns) {
  platform::BlockingPool pool(1);
  boost::asio::io_context loop;
  auto seen = std::make_shared<std::promise<std::string>>();
  std::future<std::string> result = seen->get_future();
  support::Await(loop, [](platform::BlockingPool& pool,
                          std::shared_ptr<std::promise<std::string>> seen) -> boost::asio::awaitable<void> {
    const auto text = std::make_shared<const std::string>(1000, 'k');
    const auto call = [text, seen] {
      std::this_thread::sleep_for(300ms);
      seen->set_value(*text);
      return 0;
    };
    const auto got = co_await pool.RunWithin(50ms, call);
    EXPECT_FALSE(got);
  }(pool, seen));
  EXPECT_EQ(result.get(), std::string(1000, 'k'));
}

}  // namespace
