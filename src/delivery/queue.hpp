// The queue's workers as the service runs them: on a handle of their own to
// the contacts database (so that their claims and renewals never queue
// ahead of a webhook request's insert) and an event loop of their own, and
// the stop that finishes or hands back what they hold.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "delivery/housekeeper.hpp"
#include "delivery/queue_store.hpp"
#include "delivery/work.hpp"
#include "delivery/workers.hpp"
#include "platform/mysql/database.hpp"
#include "routes/metrics.hpp"
#include "settings/settings.hpp"

namespace delivery {

class Queue {
 public:
  // The workers' handle is opened from the settings (a malformed string was
  // reported when the service opened its first). kinds: what the workers
  // run, by name; they and the other parts outlive the queue. Starts
  // nothing.
  Queue(const settings::Settings& config, std::map<std::string, const WorkKind*, std::less<>> kinds,
        Housekeeper& housekeeper, routes::Metrics& metrics);
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  QueueWorkers& Workers() { return *workers_; }

  // Starts the workers on their loop. Once, before the webhook takes events.
  void Start();

  // Ends the claiming and waits up to `limit` for the items held to end;
  // those still running then are handed back, claimable at once (by
  // another instance, or this one after its restart), and their steps are
  // left cut: true, and the process must end without returning from main.
  bool Stop(std::chrono::milliseconds limit);

 private:
  const std::string instance_;        // this process among the instances
  platform::mysql::Database db_;      // the workers' own handle and threads
  QueueStore store_;
  boost::asio::io_context loop_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::unique_ptr<QueueWorkers> workers_;
  std::thread thread_;
};

// This process among the instances: host name, port and process ID.
std::string InstanceName(unsigned short port);

}  // namespace delivery
