// The redelivery guard's bookkeeping between the in-process record and the
// deliveries table.
#include "routes/bot/redelivery.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include "conn/deliveries.hpp"
#include "platform/console/console.hpp"

namespace routes {
namespace {

using platform::console::Println;

constexpr const char* kProcessOnly =
    "Deliveries table not usable, repeated deliveries are caught within this process only:";
constexpr const char* kSharedAgain = "Deliveries table usable again, repeated deliveries are caught across instances";

bool FitsTable(const DeliveryKey& key) {
  return key.chat.size() <= conn::kDeliveryKeyMax && key.id.size() <= conn::kDeliveryKeyMax;
}

}  // namespace

RedeliveryGuard::RedeliveryGuard(platform::mysql::DB db, std::chrono::seconds window, std::size_t capacity)
    : db_(std::move(db)), window_(window), record_(capacity, window) {}

void RedeliveryGuard::Start() {
  {
    const std::lock_guard lock(mutex_);
    next_housekeeping_ = Clock::now() + std::min<Clock::duration>(kHousekeeping, window_);
  }
  if (platform::Error error = conn::CreateDeliveries(db_)) {
    Println(kProcessOnly, error);
    return;
  }
  shared_ = true;
}

bool RedeliveryGuard::AdmitHere(const DeliveryKey& key) {
  if (key.id.empty()) return true;
  return record_.Add(key.chat, key.id, Clock::now());
}

bool RedeliveryGuard::Claim(const DeliveryKey& key) {
  if (key.id.empty()) return true;
  Housekeeping();
  bool in_table = false;
  if (shared_ && FitsTable(key)) {
    auto [first, error] = conn::ClaimDelivery(db_, key.chat, key.id);
    if (error) {
      UseProcessOnly(error);
    } else if (!first) {
      return false;
    } else {
      in_table = true;
    }
  }
  const std::lock_guard lock(mutex_);
  running_[{key.chat, key.id}] = in_table;
  return true;
}

void RedeliveryGuard::Finish(const DeliveryKey& key) {
  if (key.id.empty()) return;
  const std::lock_guard lock(mutex_);
  running_.erase({key.chat, key.id});
}

void RedeliveryGuard::Forget(const DeliveryKey& key) {
  if (key.id.empty()) return;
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
  if (!in_table) return;
  if (platform::Error error = conn::ForgetDelivery(db_, key.chat, key.id)) Println(error);
}

void RedeliveryGuard::ForgetUnfinished() {
  std::vector<DeliveryKey> unfinished;
  {
    const std::lock_guard lock(mutex_);
    for (const auto& [key, in_table] : running_) unfinished.push_back({key.first, key.second});
  }
  for (const auto& key : unfinished) Forget(key);
}

// At most once per period, within the claim of the message that comes along:
// a table that could not be used is tried again, else old rows go.
void RedeliveryGuard::Housekeeping() {
  {
    const std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    if (now < next_housekeeping_) return;
    next_housekeeping_ = now + std::min<Clock::duration>(kHousekeeping, window_);
  }
  if (!shared_) {
    if (conn::CreateDeliveries(db_)) return;
    shared_ = true;
    Println(kSharedAgain);
  }
  if (platform::Error error = conn::RemoveDeliveriesOlderThan(db_, window_).second) UseProcessOnly(error);
}

void RedeliveryGuard::UseProcessOnly(const platform::Error& why) {
  if (shared_.exchange(false)) Println(kProcessOnly, why);
}

}  // namespace routes
