// The retry policy of queued messages: the configured delays in order, then
// none (the message is marked failed).
#include "delivery/queue_store.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(QueueRetry, DelaysInOrderThenNone) {
  const std::vector<std::chrono::milliseconds> delays{30s, 60s, 120s, 240s};
  const struct {
    std::int64_t attempts;
    std::optional<std::chrono::milliseconds> delay;
  } cases[] = {{0, 30s}, {1, 60s}, {2, 120s}, {3, 240s}, {4, std::nullopt}, {100, std::nullopt}, {-1, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(delivery::RetryDelay(c.attempts, delays), c.delay) << c.attempts;
  EXPECT_EQ(delivery::RetryDelay(0, {}), std::nullopt) << "no delays: failed at the first";
}

}  // namespace
