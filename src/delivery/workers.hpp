// The queue's workers: coroutines on an event loop of their own that take
// items from the queue (QueueStore) and run them by their kind (WorkKind),
// and the queue's upkeep.
//
// One claimer leases items, in batches when many are ready, and starts a
// run for each (a coroutine: an item waiting in a pause holds a timer and
// its frames, no worker) → the item runs by its kind (RunSteps) → it is
// finished, or on a gateway transport failure retried after the next
// delay, or after the last marked failed with one line. At most
// `in_progress` items run at once. The claimer claims again when an item is
// stored here (Notify) or a run ends, and every idle_wait otherwise. One
// renewal statement per lease tick extends the leases of every item held.
//
// Guarantees, from the store: per chat one item at a time, in arrival
// order; chats side by side; at least once: an item whose instance dies
// keeps its lease until it expires, and then runs again from its start on
// any instance (what its first run sent is sent again). A lease found lost
// at a renewal (the database was out of reach for longer than a lease, and
// another worker took the item) cancels its steps at their next wait, so
// that the item does not run twice at once for long.
//
// Stop: Stop() ends the claiming; the items held run to their end and are
// finished (or retried) as usual; Join() waits for that. A stop that cannot
// wait that long calls ReleaseHeld(), which hands the items still held back
// to the queue, claimable at once by another instance.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "delivery/housekeeper.hpp"
#include "delivery/outcome.hpp"
#include "delivery/queue_store.hpp"
#include "delivery/work.hpp"
#include "routes/metrics.hpp"

namespace delivery {

struct QueueWorkerConfig {
  // This process among the instances sharing the database (host and pid,
  // say); with a number per claim it is the lease owner. Longer than
  // kInstanceMax bytes is cut.
  std::string instance{};
  // Items running at once (each costs its coroutine frames while it waits).
  unsigned in_progress = 20000;
  // Items leased by one claim at most.
  unsigned claim_batch = 64;
  std::chrono::milliseconds lease{60'000};
  std::vector<std::chrono::milliseconds> retry_delays{};
  // How often the claimer looks for work when nothing woke it.
  std::chrono::milliseconds idle_wait{1000};
  // How often the queue's gauges are measured, its tables created if they
  // are not yet, and the housekeeper asked.
  std::chrono::milliseconds upkeep_every{5000};
};

class QueueWorkers {
 public:
  // With "#" and a claim's number (under 15 digits in any process's life)
  // the owner fits the lease_owner column's 64 bytes.
  static constexpr std::size_t kInstanceMax = 48;

  // The kinds by name; every part outlives the workers.
  QueueWorkers(const QueueStore& queue, std::map<std::string, const WorkKind*, std::less<>> kinds,
               Housekeeper& housekeeper, routes::Metrics& metrics, QueueWorkerConfig config);
  ~QueueWorkers();
  QueueWorkers(const QueueWorkers&) = delete;
  QueueWorkers& operator=(const QueueWorkers&) = delete;

  // Starts the workers and the upkeep on the executor, whose io_context
  // one thread runs (the workers' timers are touched from handlers posted
  // to it).
  void Start(const boost::asio::any_io_executor& executor);
  // An item was stored: the idle workers look now rather than later.
  void Notify();
  // No more claims; the items held run to their end.
  void Stop();
  // Completes when every worker and the upkeep have ended after Stop.
  boost::asio::awaitable<void> Join();
  // Hands back the items still held (for a stop that cuts them off).
  boost::asio::awaitable<void> ReleaseHeld();

  // Items held by this process now.
  std::size_t Held() const;

 private:
  struct HeldItem;
  // A wait that Wake (or Stop) ends early.
  struct Rest;

  boost::asio::awaitable<void> Claimer();
  boost::asio::awaitable<void> Renewer();
  boost::asio::awaitable<void> Upkeep();
  // Starts a coroutine counted in running_.
  void Spawn(boost::asio::awaitable<void> body);
  boost::asio::awaitable<void> RunHeld(std::shared_ptr<HeldItem> held);
  boost::asio::awaitable<void> RunOne(HeldItem& held);
  boost::asio::awaitable<Ran> RunItem(const WorkKind& kind, const QueuedWork& item);
  // After a run: finished, or (retry) run again after the next delay, or
  // failed once the delays are used up (its line printed when kind is
  // given).
  boost::asio::awaitable<void> Mark(const WorkKind* kind, const std::string& owner, const QueuedWork& item,
                                    bool retry);
  // Completes when its lease is found lost.
  static boost::asio::awaitable<void> LeaseLost(HeldItem& held);
  // Waits for the period, or until woken or Stop.
  boost::asio::awaitable<void> Wait(Rest& rest, std::chrono::milliseconds period);
  // Ends the rest's wait now, or its next one (from any thread).
  void Wake(Rest& rest);
  // Prints the queue's state when it changes: one line when it cannot be
  // used, one when it can again.
  void Usable(const platform::Error& error);

  const QueueStore& queue_;
  const std::map<std::string, const WorkKind*, std::less<>> kinds_;
  Housekeeper& housekeeper_;
  routes::Metrics& metrics_;
  const QueueWorkerConfig config_;
  const std::string owner_prefix_;  // the instance, cut, and "#"

  std::atomic<bool> stopping_{false};
  std::atomic<unsigned> running_{0};  // claimer, renewer, upkeep and runs not ended
  std::atomic<bool> usable_{true};
  std::unique_ptr<Rest> claimer_rest_, renewer_rest_, upkeep_rest_;
  std::uint64_t claims_ = 0;  // owners handed out (the claimer's)
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<HeldItem>> held_;  // by owner number
};

}  // namespace delivery
