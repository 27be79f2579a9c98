// The one small interface behind which a chat message is run: directly, on
// the webhook request that brought it, or through the queue.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "delivery/guard.hpp"
#include "delivery/outcome.hpp"
#include "routes/events/events.hpp"
#include "routes/metrics.hpp"

namespace delivery {

// A decoded chat message, shared by the coroutines that deliver it. Not
// const: a direct run lets go of the event's text once its lines are
// printed (a held dialogue keeps no copy of its body).
using Message = std::shared_ptr<routes::MessageEvent>;

class Runner {
 public:
  virtual ~Runner() = default;
  // Delivers the message (admitted here, see Delivery::Take); completes
  // when the message is stored (queue) or its steps ended (direct).
  virtual boost::asio::awaitable<Outcome> Deliver(Message message) = 0;
};

// The message's key in the deliveries record: its chat and message ID. With
// by_body (signed bodies), a message without an ID is known by its event's
// digest (see signed_replay.hpp) rather than never being a repeat.
DeliveryKey KeyOf(const routes::MessageEvent& message, bool by_body = false);

// A repeated delivery: counted, and its one line printed.
void NoteRepeat(routes::Metrics& metrics, const DeliveryKey& key);

}  // namespace delivery
