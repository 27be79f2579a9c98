// Direct delivery's run of one message.
#include "delivery/direct.hpp"

#include "delivery/delivery.hpp"
#include "delivery/signed_replay.hpp"
#include "delivery/steps.hpp"
#include "platform/console/console.hpp"
#include "routes/bot/message_lines.hpp"

namespace delivery {

DeliveryKey KeyOf(const routes::MessageEvent& message, bool by_body) {
  const auto& info = message.message.Info;
  if (by_body && info.ID.empty()) return {info.Chat, BodyId(message.raw)};
  return {info.Chat, info.ID};
}

void NoteRepeat(routes::Metrics& metrics, const DeliveryKey& key) {
  metrics.RepeatDropped();
  platform::console::Println("Repeated delivery, not run again: message", key.id, "in chat", key.chat);
}

// The database's record is asked first, then the message's lines are
// printed, after that answer, so that a repeat prints only its one line.
boost::asio::awaitable<Outcome> DirectRunner::Deliver(Message message) {
  const DeliveryKey key = KeyOf(*message, key_by_body_);
  if (!co_await guard_.Claim(key)) {
    NoteRepeat(metrics_, key);
    co_return Outcome::kRepeat;
  }
  routes::PrintMessageLines(*message);
  // Only the decoded message is used from here on, through the pauses.
  std::string().swap(message->raw);
  // Named rather than a temporary of the co_await expression (see
  // queued.cpp).
  const std::function<boost::asio::awaitable<void>()> steps = [this, &message] {
    return routes::Pipeline(steps_, message->message);
  };
  const Ran ran = co_await RunSteps(steps, metrics_);
  if (!ForgetAfter(ran.outcome)) {
    // No database call: only the in-process entry goes, here on the loop.
    guard_.Finish(key);
    co_return ran.outcome;
  }
  co_await guard_.Forget(key);
  std::rethrow_exception(ran.failure);
}

}  // namespace delivery
