// Removing old rows of the delivery tables.
#include "delivery/housekeeper.hpp"

#include <algorithm>

#include "delivery/queue_store.hpp"
#include "platform/console/console.hpp"

namespace delivery {

// Purges expired rows from within its callers' own calls: RunIfDue does nothing until Due finds a
// period, never longer than the window, has passed.
Housekeeper::Housekeeper(const DeliveriesTable& deliveries, std::chrono::seconds window)
    : deliveries_(deliveries),
      window_(window),
      period_(std::min<Clock::duration>(kPeriod, window)),
      next_(Clock::now() + period_) {}

bool Housekeeper::Due() {
  const std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  if (now < next_) return false;
  // Moved on before the purge runs, so concurrent callers do not both start one and a failed purge
  // waits a full period.
  next_ = now + period_;
  return true;
}

boost::asio::awaitable<platform::Result<void>> Housekeeper::RunIfDue() {
  if (!Due()) co_return platform::Result<void>();
  if (queue_ != nullptr) {
    if (auto removed = co_await queue_->RemoveOlderThan(window_); !removed) {
      // Printed, not returned: a returned error makes the guard stop using the deliveries table.
      platform::console::Println(removed.error());
    }
  }
  auto removed = co_await deliveries_.RemoveOlderThan(window_);
  if (!removed) co_return removed.error();
  co_return platform::Result<void>();
}

}  // namespace delivery
