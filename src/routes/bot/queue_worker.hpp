// The workers of queue mode (DELIVERY=queue): coroutines on the event loops
// that take chat messages from the message queue (conn::MessageQueue) and
// run their steps, and the queue's upkeep.
//
// Each worker loops: claim the next message with a lease (none: wait, or
// until Notify) → decode its event → run its steps while the lease is
// renewed beside them → finish it, or on a gateway transport failure retry
// it after the next delay, or after the last mark it failed with one line.
// The store's calls block, so they go through `blocking` (a fixed pool of
// threads per database, off the event loops); the steps are the coroutine
// `steps`, the same as the webhook runs in direct mode.
//
// Guarantees, from the store: per chat one message at a time, in arrival
// order; chats side by side; at least once: a message whose instance dies
// keeps its lease until it expires, and then runs again from its start on
// any instance (what its first run sent is sent again). A lease found lost
// while the steps run (the database was out of reach for longer than a
// lease, and another worker took the message) cancels these steps at their
// next wait, so that the message does not run twice at once for long.
//
// Stop: Stop() ends the claiming; the messages held run to their end and
// are finished (or retried) as usual; Join() waits for that. A stop that
// cannot wait that long calls ReleaseHeld(), which hands the messages still
// held back to the queue, claimable at once by another instance.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "conn/queue.hpp"
#include "routes/events/messageinfo.hpp"
#include "routes/metrics.hpp"

namespace routes {

struct QueueWorkerConfig {
  // This process among the instances sharing the database (host and pid,
  // say); with the worker's number it is the lease owner. Longer than
  // kInstanceMax bytes is cut.
  std::string instance{};
  unsigned workers = 256;
  std::chrono::milliseconds lease{60'000};
  std::vector<std::chrono::milliseconds> retry_delays{};
  // How often one idle worker looks for work (the others rest until woken:
  // by Notify, or when the looking one takes a message).
  std::chrono::milliseconds idle_wait{1000};
  // Finished rows older than this go (the redelivery window).
  std::chrono::seconds window{24 * 3600};
  // How often the queue's gauges are measured, and old rows removed.
  std::chrono::milliseconds depth_every{5000};
  std::chrono::milliseconds housekeeping_every{60'000};
};

class QueueWorkers {
 public:
  static constexpr std::size_t kInstanceMax = 48;
  // Runs a blocking call off the event loop and resumes when it returned.
  using Blocking = std::function<boost::asio::awaitable<void>(std::function<void()>)>;
  // A message's steps. A routes::TransportFailure thrown from them asks
  // for a retry; any other exception ends the message as run.
  using Steps = std::function<boost::asio::awaitable<void>(const MessageInfo&)>;

  QueueWorkers(const conn::MessageQueue& queue, Blocking blocking, Steps steps, Metrics& metrics,
               QueueWorkerConfig config);
  QueueWorkers(const QueueWorkers&) = delete;
  QueueWorkers& operator=(const QueueWorkers&) = delete;

  // Starts the workers and the upkeep on the executor, whose io_context
  // one thread runs (the workers' timers are touched from handlers posted
  // to it).
  void Start(const boost::asio::any_io_executor& executor);
  // A message was stored: the idle workers look now rather than later.
  void Notify();
  // No more claims; the messages held run to their end.
  void Stop();
  // Completes when every worker and the upkeep have ended after Stop.
  boost::asio::awaitable<void> Join();
  // Hands back the messages still held (for a stop that cuts them off).
  void ReleaseHeld();

  // Messages held by this process now.
  std::size_t Held() const;

 private:
  enum class Outcome { kRan, kTransportFailure, kLeaseLost };
  struct Idle;

  boost::asio::awaitable<void> Work(unsigned number);
  boost::asio::awaitable<void> Upkeep();
  boost::asio::awaitable<void> RunOne(const std::string& owner, const conn::QueuedMessage& message);
  boost::asio::awaitable<Outcome> RunSteps(const conn::QueuedMessage& message);
  boost::asio::awaitable<void> KeepLease(const std::string& owner, std::int64_t id);
  // Waits for the period, or until Stop (or, for a worker, Notify); a
  // worker while another looks for work rests until woken.
  boost::asio::awaitable<void> Rest(std::chrono::milliseconds period, bool worker);
  // Wakes a resting worker when none is looking for work.
  void WakeOneResting();
  // Prints the queue's state when it changes: one line when it cannot be
  // used, one when it can again.
  void Usable(const platform::Error& error);

  const conn::MessageQueue& queue_;
  const Blocking blocking_;
  const Steps steps_;
  Metrics& metrics_;
  const QueueWorkerConfig config_;

  std::atomic<bool> stopping_{false};
  std::atomic<unsigned> running_{0};  // workers and upkeep not ended
  std::atomic<bool> usable_{true};
  mutable std::mutex mutex_;
  std::map<std::int64_t, std::string> held_;          // message to owner
  std::vector<std::shared_ptr<Idle>> idle_;            // the waits of resting workers
  unsigned notified_ = 0;                              // Notify calls no resting worker took
  bool looking_ = false;                               // an idle worker looks every idle_wait
};

}  // namespace routes
