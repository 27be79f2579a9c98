// Queued delivery: the webhook stores a chat message (with its deliveries
// row, in one transaction) and answers; the queue's workers run it later,
// on any instance that shares the database. Nothing is acknowledged that is
// not stored: a message that could not be stored is answered so that the
// gateway delivers it again.
#pragma once

#include "delivery/queue_store.hpp"
#include "delivery/runner.hpp"
#include "delivery/workers.hpp"
#include "routes/metrics.hpp"

namespace delivery {

class QueuedRunner : public Runner {
 public:
  // store: on the webhook's own handle; workers: woken for each message
  // stored. The parts outlive the runner.
  QueuedRunner(const QueueStore& store, QueueWorkers& workers, routes::Metrics& metrics)
      : store_(store), workers_(workers), metrics_(metrics) {}

  // kQueued once committed; kRepeat when the deliveries record or the queue
  // has it already; kNotStored (one line) when it could not be stored.
  boost::asio::awaitable<platform::http::Response> Deliver(Message message, Answer answer) override;

 private:
  const QueueStore& store_;
  QueueWorkers& workers_;
  routes::Metrics& metrics_;
};

}  // namespace delivery
