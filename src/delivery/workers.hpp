// The queue's workers: coroutines on an event loop of their own that take
// items from the queue (QueueStore) and run them by their kind (WorkKind),
// and the queue's upkeep.
//
// Each worker loops: claim the next item with a lease (none: rest, or until
// Notify) → run it by its kind (RunSteps) while the lease is renewed beside
// it → finish it, or on a gateway transport failure retry it after the next
// delay, or after the last mark it failed with one line.
//
// Guarantees, from the store: per chat one item at a time, in arrival
// order; chats side by side; at least once: an item whose instance dies
// keeps its lease until it expires, and then runs again from its start on
// any instance (what its first run sent is sent again). A lease found lost
// while the steps run (the database was out of reach for longer than a
// lease, and another worker took the item) cancels these steps at their
// next wait, so that the item does not run twice at once for long.
//
// Stop: Stop() ends the claiming; the items held run to their end and are
// finished (or retried) as usual; Join() waits for that. A stop that cannot
// wait that long calls ReleaseHeld(), which hands the items still held back
// to the queue, claimable at once by another instance.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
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
  // say); with the worker's number it is the lease owner. Longer than
  // kInstanceMax bytes is cut.
  std::string instance{};
  unsigned workers = 256;
  std::chrono::milliseconds lease{60'000};
  std::vector<std::chrono::milliseconds> retry_delays{};
  // How often one idle worker looks for work (the others rest until woken:
  // by Notify, or when the looking one takes an item).
  std::chrono::milliseconds idle_wait{1000};
  // How often the queue's gauges are measured, its tables created if they
  // are not yet, and the housekeeper asked.
  std::chrono::milliseconds upkeep_every{5000};
};

class QueueWorkers {
 public:
  static constexpr std::size_t kInstanceMax = 48;

  // The kinds by name; every part outlives the workers.
  QueueWorkers(const QueueStore& queue, std::map<std::string, const WorkKind*, std::less<>> kinds,
               Housekeeper& housekeeper, routes::Metrics& metrics, QueueWorkerConfig config);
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
  struct Idle;

  boost::asio::awaitable<void> Work(unsigned number);
  boost::asio::awaitable<void> Upkeep();
  boost::asio::awaitable<void> RunOne(const std::string& owner, const QueuedWork& item);
  boost::asio::awaitable<Ran> RunItem(const WorkKind& kind, const QueuedWork& item);
  // After a run: finished, or (retry) run again after the next delay, or
  // failed once the delays are used up (its line printed when kind is
  // given).
  boost::asio::awaitable<void> Mark(const WorkKind* kind, const std::string& owner, const QueuedWork& item,
                                    bool retry);
  boost::asio::awaitable<void> KeepLease(const std::string& owner, std::int64_t id);
  // Waits for the period, or until Stop (or, for a worker, Notify); a
  // worker while another looks for work rests until woken.
  boost::asio::awaitable<void> Rest(std::chrono::milliseconds period, bool worker);
  // Wakes a resting worker when none is looking for work.
  void WakeOneResting();
  // Prints the queue's state when it changes: one line when it cannot be
  // used, one when it can again.
  void Usable(const platform::Error& error);

  const QueueStore& queue_;
  const std::map<std::string, const WorkKind*, std::less<>> kinds_;
  Housekeeper& housekeeper_;
  routes::Metrics& metrics_;
  const QueueWorkerConfig config_;

  std::atomic<bool> stopping_{false};
  std::atomic<unsigned> running_{0};  // workers and upkeep not ended
  std::atomic<bool> usable_{true};
  mutable std::mutex mutex_;
  std::map<std::int64_t, std::string> held_;          // item to owner
  std::vector<std::shared_ptr<Idle>> idle_;            // the waits of resting workers
  unsigned notified_ = 0;                              // Notify calls no resting worker took
  bool looking_ = false;                               // an idle worker looks every idle_wait
};

}  // namespace delivery
