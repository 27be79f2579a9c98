// The redelivery guard: each chat message is run once, however often the
// gateway delivers it. A message is its chat and the network's message ID;
// the first delivery runs, any later one (while the first runs, after it,
// after a restart, on another instance sharing the contacts database) is
// answered at once and runs nothing. The record is the deliveries table of
// the contacts database, backed by a bounded in-process record that still
// catches repeats reaching this process when the database cannot be used.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "delivery/deliveries_table.hpp"
#include "delivery/housekeeper.hpp"
#include "delivery/record.hpp"

namespace delivery {

struct DeliveryKey {
  std::string chat;
  std::string id;  // empty: never a repeat, not recorded
};

class RedeliveryGuard {
 public:
  using Clock = DeliveryRecord::Clock;
  // In-process entries kept: about 10 MiB at usual ID sizes.
  static constexpr std::size_t kRecordCapacity = 65536;
  // A table that could not be used is tried again at most this often.
  static constexpr std::chrono::seconds kRetryTable{60};

  // table and housekeeper outlive the guard.
  RedeliveryGuard(const DeliveriesTable& table, Housekeeper& housekeeper, std::chrono::seconds window,
                  std::size_t capacity = kRecordCapacity);

  // Start step: creates the table when missing; when it cannot, prints one
  // line and guards within this process until the table can be used.
  boost::asio::awaitable<void> Start();

  // On the event loop (no I/O): false when this process has the message
  // already, true after recording it here.
  bool AdmitHere(const DeliveryKey& key);
  // Before the message's steps: records it in the database; false when
  // another instance or an earlier run has it. A database that fails leaves
  // the in-process record alone in charge. Old rows go first when due.
  boost::asio::awaitable<bool> Claim(DeliveryKey key);
  // The steps ended: the message stays recorded for the window. No database
  // call: fit for the event loop.
  void Finish(const DeliveryKey& key);
  // The steps were abandoned without a reply (its connection dropped): the
  // record goes, so the gateway's next attempt runs it again.
  boost::asio::awaitable<void> Forget(DeliveryKey key);
  // Forgets every message whose steps have not ended, for a stop that cuts
  // them off without a reply.
  boost::asio::awaitable<void> ForgetUnfinished();

  // Whether the deliveries table is in use right now.
  bool Shared() const { return shared_; }

 private:
  boost::asio::awaitable<void> Upkeep();
  void UseProcessOnly(const platform::Error& why);

  const DeliveriesTable& table_;
  Housekeeper& housekeeper_;
  DeliveryRecord record_;
  std::atomic<bool> shared_{false};

  std::mutex mutex_;
  Clock::duration retry_every_;
  Clock::time_point next_retry_{};
  // Messages whose steps run now; true when this process wrote their row.
  std::map<std::pair<std::string, std::string>, bool> running_;
};

}  // namespace delivery
