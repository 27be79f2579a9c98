// The one small interface behind which a chat message is run: directly, on
// the webhook request that brought it, or through the queue.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "delivery/guard.hpp"
#include "delivery/outcome.hpp"
#include "platform/http/server.hpp"
#include "routes/events/events.hpp"
#include "routes/metrics.hpp"

namespace delivery {

// A decoded chat message, shared by the coroutines that deliver it. Not
// const: a direct run lets go of the event's text once its lines are
// printed, and of the whole event once its dialogue begins (a held dialogue
// keeps only what its replies use).
using Message = std::shared_ptr<routes::MessageEvent>;

// The webhook's reply to a delivery's outcome (routes::Answer).
using Answer = platform::http::Response (*)(Outcome);

class Runner {
 public:
  virtual ~Runner() = default;
  // Delivers the message (admitted here, see Delivery::Take); completes
  // with the reply to its outcome when the message is stored (queue) or
  // its steps ended (direct). The reply is made here rather than by a
  // coroutine of the webhook's around this one: a direct delivery waits
  // for minutes, and each frame then held costs memory per request.
  virtual boost::asio::awaitable<platform::http::Response> Deliver(Message message, Answer answer) = 0;
};

// The message's key in the deliveries record: its chat and message ID. With
// by_body (signed bodies), a message without an ID is known by its event's
// digest (see signed_replay.hpp) rather than never being a repeat.
DeliveryKey KeyOf(const routes::MessageEvent& message, bool by_body = false);

// A repeated delivery: counted, and its one line printed.
void NoteRepeat(routes::Metrics& metrics, const DeliveryKey& key);

}  // namespace delivery
