// The kinds of work the queue's workers run. A chat message is one kind;
// others (an alert for a chat, a confirmed command) are further
// implementations of WorkKind, handed to the queue with the message kind
// (see Delivery): each names its rows, runs an item from its stored payload
// and says how its lines name an item. Nothing else in the queue changes for
// a new kind: the store keeps any payload, the workers hold one item per
// chat at a time in arrival order, leases, retries, hand-backs and
// housekeeping work alike for every kind.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "delivery/queue_store.hpp"
#include "routes/bot/pipeline.hpp"

namespace delivery {

class WorkKind {
 public:
  virtual ~WorkKind() = default;
  // The kind's name in the queue's rows (at most 32 bytes).
  virtual std::string_view Name() const = 0;
  // What the workers' lines call it: "Queued message failed ...".
  virtual std::string_view Noun() const = 0;
  // How the workers' lines name one item: "message <ID> in chat <chat>".
  virtual std::string Describe(const QueuedWork& item) const = 0;
  // Runs the item's steps from its payload. A routes::TransportFailure asks
  // for a retry; anything else thrown ends the item as run (see RunSteps).
  virtual boost::asio::awaitable<void> Run(const QueuedWork& item) const = 0;
};

// A chat message: its payload is the Message event's JSON as received; it
// runs the message pipeline on the service's parts.
class MessageWork : public WorkKind {
 public:
  static constexpr std::string_view kName = "message";

  explicit MessageWork(const routes::Pipeline& pipeline) : pipeline_(pipeline) {}

  std::string_view Name() const override { return kName; }
  std::string_view Noun() const override { return "message"; }
  std::string Describe(const QueuedWork& item) const override;
  // Not a coroutine: the decoded message goes to the pipeline's run, which
  // lets go of it as the dialogue begins.
  boost::asio::awaitable<void> Run(const QueuedWork& item) const override;

 private:
  const routes::Pipeline& pipeline_;
};

}  // namespace delivery
