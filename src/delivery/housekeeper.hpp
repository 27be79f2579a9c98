// The one housekeeper of the delivery tables: removes the deliveries rows
// older than the redelivery window and, when the queue is in use, its
// finished and failed items as old. It runs at most once per period
// (a minute, or the window when that is shorter), when asked by whoever
// touches the tables next: a message's claim, or the queue's upkeep.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <mutex>

#include "delivery/deliveries_table.hpp"
#include "platform/error.hpp"

namespace delivery {

class QueueStore;

class Housekeeper {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kPeriod{60};

  // deliveries outlives the housekeeper.
  Housekeeper(const DeliveriesTable& deliveries, std::chrono::seconds window);

  // The queue is in use from now on: its old items go too. Before the
  // workers start; queue outlives the housekeeper.
  void UseQueue(const QueueStore& queue) { queue_ = &queue; }

  // Removes old rows when the period has passed since the last time (the
  // first time one period after start); nothing otherwise. The error of the
  // deliveries table, if that failed (the queue's is printed here).
  boost::asio::awaitable<platform::Result<void>> RunIfDue();

 private:
  bool Due();

  const DeliveriesTable& deliveries_;
  const QueueStore* queue_ = nullptr;
  const std::chrono::seconds window_;
  const Clock::duration period_;
  std::mutex mutex_;
  Clock::time_point next_;
};

}  // namespace delivery
