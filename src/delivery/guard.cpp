// The redelivery guard's bookkeeping between the in-process record and the
// deliveries table.
#include "delivery/guard.hpp"

#include <algorithm>
#include <vector>

#include "platform/console/console.hpp"

namespace delivery {
namespace {

using platform::console::Println;

constexpr const char* kProcessOnly =
    "Deliveries table not usable, repeated deliveries are caught within this process only:";
constexpr const char* kSharedAgain = "Deliveries table usable again, repeated deliveries are caught across instances";

bool FitsTable(const DeliveryKey& key) {
  return key.chat.size() <= kDeliveryKeyMax && key.id.size() <= kDeliveryKeyMax;
}

}  // namespace

RedeliveryGuard::RedeliveryGuard(const DeliveriesTable& table, Housekeeper& housekeeper,
                                 std::chrono::seconds window, std::size_t capacity)
    : table_(table),
      housekeeper_(housekeeper),
      record_(capacity, window),
      retry_every_(std::min<Clock::duration>(kRetryTable, window)) {}

boost::asio::awaitable<void> RedeliveryGuard::Start() {
  {
    const std::lock_guard lock(mutex_);
    next_retry_ = Clock::now() + retry_every_;
  }
  if (auto created = co_await table_.Create(); !created) {
    Println(kProcessOnly, created.error());
    co_return;
  }
  shared_ = true;
}

bool RedeliveryGuard::AdmitHere(const DeliveryKey& key) {
  if (key.id.empty()) return true;
  return record_.Add(key.chat, key.id, Clock::now());
}

boost::asio::awaitable<bool> RedeliveryGuard::Claim(DeliveryKey key) {
  if (key.id.empty()) co_return true;
  co_await Upkeep();
  bool in_table = false;
  if (shared_ && FitsTable(key)) {
    auto first = co_await table_.Claim(key.chat, key.id);
    if (!first) {
      UseProcessOnly(first.error());
    } else if (!*first) {
      co_return false;
    } else {
      in_table = true;
    }
  }
  const std::lock_guard lock(mutex_);
  running_[{key.chat, key.id}] = in_table;
  co_return true;
}

void RedeliveryGuard::Finish(const DeliveryKey& key) {
  if (key.id.empty()) return;
  const std::lock_guard lock(mutex_);
  running_.erase({key.chat, key.id});
}

boost::asio::awaitable<void> RedeliveryGuard::Forget(DeliveryKey key) {
  if (key.id.empty()) co_return;
  bool in_table = false;
  {
    const std::lock_guard lock(mutex_);
    if (auto it = running_.find({key.chat, key.id}); it != running_.end()) {
      in_table = it->second;
      running_.erase(it);
    }
  }
  record_.Erase(key.chat, key.id);
  // Only a row this process wrote: one written by another instance belongs
  // to a delivery that is still that instance's to run or forget.
  if (!in_table) co_return;
  if (auto forgotten = co_await table_.Forget(key.chat, key.id); !forgotten) Println(forgotten.error());
}

boost::asio::awaitable<void> RedeliveryGuard::ForgetUnfinished() {
  std::vector<DeliveryKey> unfinished;
  {
    const std::lock_guard lock(mutex_);
    for (const auto& [key, in_table] : running_) unfinished.push_back({key.first, key.second});
  }
  for (auto& key : unfinished) co_await Forget(std::move(key));
}

// Within the claim of the message that comes along: a table that could not
// be used is tried again at most once per period; a table in use has its
// old rows removed when that is due.
boost::asio::awaitable<void> RedeliveryGuard::Upkeep() {
  if (!shared_) {
    {
      const std::lock_guard lock(mutex_);
      const auto now = Clock::now();
      if (now < next_retry_) co_return;
      next_retry_ = now + retry_every_;
    }
    if (!co_await table_.Create()) co_return;
    shared_ = true;
    Println(kSharedAgain);
  }
  if (auto removed = co_await housekeeper_.RunIfDue(); !removed) UseProcessOnly(removed.error());
}

void RedeliveryGuard::UseProcessOnly(const platform::Error& why) {
  if (shared_.exchange(false)) Println(kProcessOnly, why);
}

}  // namespace delivery
