// Queue mode (DELIVERY=queue) as main runs it: the message queue on a
// handle of its own to the contacts database, the workers on an event loop
// of their own, and the stop that finishes or hands back what they hold.
//
// The webhook stores each chat message through Store (on its own handle,
// so that the workers' claims and renewals never queue ahead of a webhook
// request's insert), wakes a worker and answers; the workers run the
// message's steps later, on any instance that shares the database.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "conn/queue.hpp"
#include "platform/blocking_pool.hpp"
#include "routes/bot/queue_worker.hpp"
#include "settings/settings.hpp"

namespace routes {

class QueueMode {
 public:
  // The webhook stores through `contacts` (the handle main opened); the
  // workers get a handle of their own from the settings. Creates the
  // queue's tables when missing; a database out of reach is printed, not
  // fatal (the webhook answers 503 until it is back and the workers' upkeep
  // has created them). Starts nothing.
  QueueMode(const settings::Settings& config, const platform::mysql::DB& contacts, Metrics& metrics);
  ~QueueMode();
  QueueMode(const QueueMode&) = delete;
  QueueMode& operator=(const QueueMode&) = delete;

  // The webhook's side: where chat messages are stored (its calls block).
  const conn::MessageQueue& Store() const { return store_; }
  // A message was stored: a resting worker looks now.
  void Notify() { workers_->Notify(); }

  // Starts the workers on their loop; they run each message's steps. Once,
  // before the webhook takes events.
  void Start(QueueWorkers::Steps steps);

  // Ends the claiming and waits up to `limit` for the messages held to end;
  // those still running then are handed back, claimable at once (by
  // another instance, or this one after its restart), and their steps are
  // left cut: true, and the process must end without returning from main.
  bool Stop(std::chrono::milliseconds limit);

 private:
  const std::string instance_;       // this process among the instances
  conn::MessageQueue store_;         // the webhook's handle
  conn::MessageQueue workers_queue_;  // the workers' handle
  // The workers' store calls: claims wait up to seconds for a chat's lock.
  platform::BlockingPool calls_;
  boost::asio::io_context loop_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  QueueWorkers::Steps steps_;  // set by Start, before the first claim
  std::unique_ptr<QueueWorkers> workers_;
  std::thread thread_;
};

// This process among the instances: host name, port and process ID.
std::string InstanceName(unsigned short port);

}  // namespace routes
